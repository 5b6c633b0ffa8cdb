/* qcsv: the command-line face of the quendle_csv library, a plain caller of
 * its public API.
 *
 * Usage: qcsv [-n] FILE [COMMAND [ARGS]]
 *
 * FILE is loaded with its delimiter and encoding detected; -n says its first
 * record is data, not column names. Without a command, qcsv prints a
 * summary: the counts, the column names, the first rows and the column
 * statistics. Commands print one JSON document each. */
#include <quendle_csv.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char usage[] =
    "usage: qcsv [-n] FILE [COMMAND [ARGS]]\n"
    "  -n                   the first record is data; columns are named 1, 2, ...\n"
    "  (no command)         counts, column names, first rows and statistics\n"
    "  headers              the column names\n"
    "  rows [OFFSET LIMIT]  rows, all or a page\n"
    "  select COLUMNS       all rows, only the listed columns (names or numbers)\n"
    "  search COLUMN TEXT [-i]  rows whose cell contains TEXT (-i: ignore case)\n"
    "  sort COLUMN [-d]     all rows ordered by COLUMN (-d: descending)\n"
    "  stats                column statistics\n"
    "  warnings             what parsing found irregular\n"
    "  csv                  the table as comma-separated text\n";

/* Prints a document, or the thread's error when there is none. */
static int print_doc(const char *label, const char *doc) {
    if (!doc) {
        fprintf(stderr, "qcsv: %s\n", csv_last_error());
        return 1;
    }
    if (label) printf("%s: ", label);
    printf("%s\n", doc);
    return 0;
}

static int print_summary(int h) {
    printf("rows: %d\ncolumns: %d\nwarnings: %d\n", csv_row_count(h), csv_col_count(h),
           csv_parse_warning_count(h));
    int rc = print_doc("headers", csv_headers(h));
    rc |= print_doc("first rows", csv_rows(h, 0, 3));
    rc |= print_doc("stats", csv_stats(h));
    return rc;
}

static int write_csv(int h) {
    csv_table_lock();
    csv_table *t = csv_table_get(h);
    t->write_header = 1;
    int rc = csv_emit_csv_fp(t, stdout);
    t->write_header = 0;
    csv_table_unlock();
    if (rc != 0) fprintf(stderr, "qcsv: write failed\n");
    return rc != 0;
}

/* Reads a whole decimal int; 0 when text is not one. */
static int parse_int(const char *text, int *out) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
    *out = (int)v;
    return 1;
}

static int is_flag(int argc, char **argv, int i, const char *flag) {
    return i < argc && strcmp(argv[i], flag) == 0;
}

/* Runs one command on the loaded table; 2 for a command that is not known
 * or lacks arguments. */
static int run(int h, int argc, char **argv) {
    const char *cmd = argv[0];
    if (strcmp(cmd, "headers") == 0 && argc == 1) return print_doc(NULL, csv_headers(h));
    if (strcmp(cmd, "rows") == 0 && argc == 1) return print_doc(NULL, csv_rows(h, 0, -1));
    int offset, limit;
    if (strcmp(cmd, "rows") == 0 && argc == 3 && parse_int(argv[1], &offset) &&
        parse_int(argv[2], &limit))
        return print_doc(NULL, csv_rows(h, offset, limit));
    if (strcmp(cmd, "select") == 0 && argc == 2) return print_doc(NULL, csv_select(h, argv[1]));
    if (strcmp(cmd, "search") == 0 && (argc == 3 || (argc == 4 && is_flag(argc, argv, 3, "-i"))))
        return print_doc(NULL, csv_search(h, argv[1], argv[2], argc == 4));
    if (strcmp(cmd, "sort") == 0 && (argc == 2 || (argc == 3 && is_flag(argc, argv, 2, "-d"))))
        return print_doc(NULL, csv_sort(h, argv[1], argc == 3));
    if (strcmp(cmd, "stats") == 0 && argc == 1) return print_doc(NULL, csv_stats(h));
    if (strcmp(cmd, "warnings") == 0 && argc == 1) return print_doc(NULL, csv_parse_warnings(h));
    if (strcmp(cmd, "csv") == 0 && argc == 1) return write_csv(h);
    fputs(usage, stderr);
    return 2;
}

int main(int argc, char **argv) {
    int first = 1, has_header = 1;
    if (is_flag(argc, argv, first, "-n")) {
        has_header = 0;
        first++;
    }
    if (first >= argc || is_flag(argc, argv, first, "-h") || is_flag(argc, argv, first, "--help")) {
        fputs(usage, first >= argc ? stderr : stdout);
        return first >= argc ? 2 : 0;
    }
    int h = csv_load_ex(argv[first], has_header, 0, CSV_ENC_AUTO);
    if (h < 0) {
        fprintf(stderr, "qcsv: %s\n", csv_last_error());
        return 1;
    }
    int rc = first + 1 < argc ? run(h, argc - first - 1, argv + first + 1) : print_summary(h);
    csv_close(h);
    return rc;
}
