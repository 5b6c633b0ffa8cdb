// SPDX-License-Identifier: MIT
/* The library's side of the peer comparison: loads a file with csv_load and
 * answers one question, writing the answer to standard output. With -j JOBS
 * the companion opens the file as a partitioned table on JOBS threads and
 * answers instead.
 *
 * Usage: compare_driver [-j JOBS] count|stats|rows FILE
 *        compare_driver [-j JOBS] search FILE COLUMN TEXT   (ASCII case folded)
 *        compare_driver [-j JOBS] sort FILE COLUMN          (ascending)
 *
 * With QUENDLE_CHECK=PREFIX set it also writes what the comparison checks
 * against the peers: PREFIX.json ({"rows":N}, or the statistics document)
 * and, for sort, PREFIX.keys (the key column in answer order, one a line). */
#include <quendle_csv.h>
#include <quendle_csv_parts.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int usage(void) {
    fputs("usage: compare_driver [-j JOBS] count|stats|rows|search|sort FILE [COLUMN [TEXT]]\n",
          stderr);
    return 2;
}

static int fail(void) {
    fprintf(stderr, "compare_driver: %s\n", csv_last_error());
    return 1;
}

static FILE *open_check_file(const char *prefix, const char *suffix) {
    char path[4096];
    snprintf(path, sizeof path, "%s%s", prefix, suffix);
    FILE *f = fopen(path, "w");
    if (!f) perror(path);
    return f;
}

/* The end of the JSON string whose opening quote is at p. */
static const char *string_end(const char *p) {
    for (p++; *p != '"'; p++)
        if (*p == '\\') p++;
    return p;
}

/* Walks a rows document (an array of objects whose members are all
 * strings): returns the number of objects and writes the value of member
 * `key` of each, one a line, to keys (may be NULL). */
static long walk_rows(const char *doc, const char *key, FILE *keys) {
    long objects = 0;
    size_t key_len = key ? strlen(key) : 0;
    int is_key = 1, wanted = 0;
    for (const char *p = doc; *p; p++) {
        if (*p == '{') {
            objects++;
            is_key = 1;
        } else if (*p == '"') {
            const char *e = string_end(p);
            if (!is_key && wanted && keys) fprintf(keys, "%.*s\n", (int)(e - p - 1), p + 1);
            if (is_key)
                wanted = key && (size_t)(e - p - 1) == key_len && !memcmp(p + 1, key, key_len);
            is_key = !is_key;
            p = e;
        }
    }
    return objects;
}

static int write_check(const char *prefix, const char *op, const char *answer, const char *key,
                       long long count) {
    FILE *json = open_check_file(prefix, ".json");
    if (!json) return 1;
    if (strcmp(op, "stats") == 0) {
        fputs(answer, json);
    } else {
        FILE *keys = strcmp(op, "sort") == 0 ? open_check_file(prefix, ".keys") : NULL;
        long long rows = answer ? walk_rows(answer, key, keys) : count;
        fprintf(json, "{\"rows\":%lld}\n", rows);
        if (keys) fclose(keys);
    }
    return fclose(json) != 0;
}

/* The companion's side: op on the partitioned table of the file args[0]
 * (then the column and the text asked for) loaded on jobs threads. The
 * rows of a search or a sort are found, then written by the stream writer
 * in pieces, as large documents are written with the companion. Returns the
 * exit status. */
static int parts_main(const char *op, char **args, int jobs) {
    csvp_options opts;
    csvp_options_init(&opts);
    opts.jobs = jobs;
    csvp_table *t = csvp_table_open(args[0], &opts);
    if (!t) return fail();
    int64_t *rows = NULL, n = csvp_table_row_count(t);
    const char *stats = NULL;
    int col = strcmp(op, "search") == 0 || strcmp(op, "sort") == 0
                  ? csvp_table_resolve_col(t, args[1])
                  : 0;
    int rc = col < 0 ? -1 : 0;
    if (rc == 0 && strcmp(op, "stats") == 0) {
        stats = csvp_table_stats(t);
        rc = stats ? fputs(stats, stdout) < 0 : -1;
    } else if (rc == 0 && strcmp(op, "count") == 0) {
        printf("%lld\n", (long long)n);
    } else if (rc == 0) {
        if (strcmp(op, "search") == 0) rc = csvp_table_search_rows(t, col, args[2], 1, &rows, &n);
        if (strcmp(op, "sort") == 0) rc = csvp_table_sort_rows(t, col, 0, &rows, &n);
        if (rc == 0) rc = csvp_table_write_rows(t, rows, n, NULL, 0, 0, -1, stdout);
    }
    const char *check = getenv("QUENDLE_CHECK");
    if (rc == 0 && check) rc = write_check(check, op, stats, NULL, n);
    if (rc == 0 && check && strcmp(op, "sort") == 0) {
        FILE *keys = open_check_file(check, ".keys");
        rc = keys ? 0 : -1;
        for (int64_t i = 0; keys && i < n; i++) {
            uint32_t len;
            const char *cell = csvp_table_cell(t, rows[i], col, &len);
            fwrite(cell, 1, len, keys);
            fputc('\n', keys);
        }
        if (keys && fclose(keys) != 0) rc = -1;
    }
    free(rows);
    csvp_table_close(t);
    return rc == 0 ? 0 : fail();
}

int main(int argc, char **argv) {
    int jobs = 0;
    if (argc > 2 && strcmp(argv[1], "-j") == 0) {
        jobs = atoi(argv[2]);
        if (jobs < 1) return usage();
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) return usage();
    const char *op = argv[1], *column = argc > 3 ? argv[3] : NULL;
    static const char *const ops[] = {"count", "stats", "rows", "search", "sort"};
    static const int op_args[] = {0, 0, 0, 2, 1};
    int known = 0;
    for (int i = 0; i < 5; i++) known |= strcmp(op, ops[i]) == 0 && argc == 3 + op_args[i];
    if (!known) return usage();
    if (jobs) return parts_main(op, argv + 2, jobs);
    int h = csv_load(argv[2], 1);
    if (h < 0) return fail();
    const char *answer = NULL;
    int count = -1;
    if (strcmp(op, "count") == 0)
        count = csv_row_count(h);
    else if (strcmp(op, "stats") == 0)
        answer = csv_stats(h);
    else if (strcmp(op, "rows") == 0)
        answer = csv_rows(h, 0, -1);
    else if (strcmp(op, "search") == 0)
        answer = csv_search(h, column, argv[4], 1);
    else
        answer = csv_sort(h, column, 0);
    if (!answer && count < 0) return fail();
    if (answer)
        fwrite(answer, 1, strlen(answer), stdout);
    else
        printf("%d\n", count);
    const char *check = getenv("QUENDLE_CHECK");
    if (check && write_check(check, op, answer, column, count)) return 1;
    csv_close(h);
    return 0;
}
