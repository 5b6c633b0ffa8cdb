// SPDX-License-Identifier: MIT
/* The command line: qcsv COMMAND [OPTIONS] [ARGS] [FILE], options anywhere,
 * read with getopt_long. Every mistake is found here, before a file is
 * loaded, and reported in one line that points to the help. */
#include "qcsv.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

/* Option bits: which options a command accepts. */
enum {
    // Each option has a bit of its own, because the same values are combined in three places: the
    // bit of an option_table row, the accepts mask of a command and the given mask of a scan.
    OPT_DELIMITER = 1 << 0,
    OPT_ENCODING = 1 << 1,
    OPT_NO_HEADER = 1 << 2,
    OPT_LIMIT = 1 << 3,
    OPT_OFFSET = 1 << 4,
    OPT_IGNORE_CASE = 1 << 5,
    OPT_DESC = 1 << 6,
    OPT_PRETTY = 1 << 7,
    OPT_NDJSON = 1 << 8,
    OPT_TABLE = 1 << 9,
    OPT_CSV = 1 << 10,
    OPT_JSON = 1 << 11,
    OPT_ALL = 1 << 12,
    OPT_PORT = 1 << 13,
    OPT_BIND = 1 << 14,
    OPT_OPEN = 1 << 15,
    OPT_NA = 1 << 16,
    OPT_NA_DEFAULT = 1 << 17,
    OPT_COMMENT = 1 << 18,
    OPT_SKIP = 1 << 19,
    OPT_TRIM = 1 << 20,
    OPT_JOBS = 1 << 21,
    OPT_PART_SIZE = 1 << 22,
    OPT_ALL_RECORDS = 1 << 23
};

// Groups from which the accepts masks in commands are put together. An option left out of a
// command's mask is refused by check_options and missing from that command's help.
enum {
    LOADING = OPT_DELIMITER | OPT_ENCODING | OPT_NO_HEADER | OPT_NA | OPT_NA_DEFAULT | OPT_COMMENT |
              OPT_SKIP | OPT_TRIM,
    /* A partitioned table's load: also its threads and part size. */
    PARTS_LOADING = LOADING | OPT_JOBS | OPT_PART_SIZE,
    DOCUMENT = PARTS_LOADING | OPT_PRETTY | OPT_NDJSON | OPT_TABLE | OPT_JSON,
    ROWS = DOCUMENT | OPT_LIMIT | OPT_OFFSET | OPT_CSV | OPT_ALL,
    // Also the test for output options: check_options refuses two of them, and parse_options looks
    // for a terminal view only when none was given. A new output option has to be added here as
    // well as in take_option and format_of.
    FORMATS = OPT_PRETTY | OPT_NDJSON | OPT_TABLE | OPT_CSV | OPT_JSON,
    SERVING = OPT_PORT | OPT_BIND | OPT_OPEN
};

/* getopt_long codes of the options that have no short form. */
enum {
    // Starting at 256 keeps these codes apart from the characters of the short options and from
    // getopt_long's own results 1, '?' and ':'.
    LONG_OFFSET = 256,
    LONG_DESC,
    LONG_PRETTY,
    LONG_NDJSON,
    LONG_TABLE,
    LONG_CSV,
    LONG_JSON,
    LONG_ALL,
    LONG_PORT,
    LONG_BIND,
    LONG_OPEN,
    LONG_NA,
    LONG_NA_DEFAULT,
    LONG_COMMENT,
    LONG_SKIP,
    LONG_TRIM,
    LONG_PART_SIZE,
    LONG_ALL_RECORDS
};

// One option for all its uses: the parsing by getopt_long, the wording of messages, the check
// against the command and the help text.
struct option_info {
    // val is the key that option_by_code searches for, so it must be unique. flag stays NULL,
    // which makes getopt_long return val instead of storing it.
    struct option getopt; /* name, has_arg, flag, val */
    const char *shown;    /* as written in messages */
    unsigned bit;         /* 0: every command takes it */
    const char *help;     /* its lines in the help */
};

// The order of the rows is the order of the help, and it decides which of several refused options
// check_options names. A row with a short letter needs that letter in short_options too, with a
// ':' when it takes a value.
static const struct option_info option_table[] = {
    {{"delimiter", required_argument, NULL, 'd'},
     "-d/--delimiter",
     OPT_DELIMITER,
     "  -d, --delimiter C   a character, 'tab', or 'auto' (the default: the most\n"
     "                      frequent of , TAB ; | in the first record)\n"},
    {{"encoding", required_argument, NULL, 'e'},
     "-e/--encoding",
     OPT_ENCODING,
     "  -e, --encoding E    auto (the default), utf8, utf16le, utf16be, latin1 or\n"
     "                      cp1252\n"},
    {{"no-header", no_argument, NULL, 'n'},
     "-n/--no-header",
     OPT_NO_HEADER,
     "  -n, --no-header     the first record is data; columns are named 1, 2, ...\n"},
    {{"na", required_argument, NULL, LONG_NA},
     "--na",
     OPT_NA,
     "      --na LIST       cells equal to one of these comma-separated texts are\n"
     "                      empty (missing) for every answer\n"},
    {{"na-default", no_argument, NULL, LONG_NA_DEFAULT},
     "--na-default",
     OPT_NA_DEFAULT,
     "      --na-default    pandas' missing-value texts too (NA, N/A, NULL, NaN, ...)\n"},
    {{"comment", required_argument, NULL, LONG_COMMENT},
     "--comment",
     OPT_COMMENT,
     "      --comment C     records beginning with the character C are skipped\n"},
    {{"skip", required_argument, NULL, LONG_SKIP},
     "--skip",
     OPT_SKIP,
     "      --skip N        pass over N lines before the header\n"},
    {{"trim", no_argument, NULL, LONG_TRIM},
     "--trim",
     OPT_TRIM,
     "      --trim          drop spaces and tabs around fields, quoted ones too\n"},
    {{"jobs", required_argument, NULL, 'j'},
     "-j/--jobs",
     OPT_JOBS,
     "  -j, --jobs N        load and answer on N threads (the default: the CPUs\n"
     "                      the process may use); the answers are the same\n"},
    {{"part-size", required_argument, NULL, LONG_PART_SIZE},
     "--part-size",
     OPT_PART_SIZE,
     "      --part-size B   cut the file into ranges of about B bytes\n"},
    {{"all-records", no_argument, NULL, LONG_ALL_RECORDS},
     "--all-records",
     OPT_ALL_RECORDS,
     "      --all-records   headers: read every record, and also name the columns\n"
     "                      that a record longer than the first adds\n"},
    {{"limit", required_argument, NULL, 'l'},
     "-l/--limit",
     OPT_LIMIT,
     "  -l, --limit N       at most N rows (freq: the N most frequent values)\n"},
    {{"offset", required_argument, NULL, LONG_OFFSET},
     "--offset",
     OPT_OFFSET,
     "      --offset N      skip the first N rows\n"},
    {{"ignore-case", no_argument, NULL, 'i'},
     "-i/--ignore-case",
     OPT_IGNORE_CASE,
     "  -i, --ignore-case   search: fold ASCII letters\n"},
    {{"desc", no_argument, NULL, LONG_DESC},
     "--desc",
     OPT_DESC,
     "      --desc          sort: largest first\n"},
    {{"pretty", no_argument, NULL, LONG_PRETTY},
     "--pretty",
     OPT_PRETTY,
     "      --pretty        indented JSON\n"},
    {{"ndjson", no_argument, NULL, LONG_NDJSON},
     "--ndjson",
     OPT_NDJSON,
     "      --ndjson        one JSON value a line: each row, each name of headers,\n"
     "                      or each value of freq\n"},
    {{"table", no_argument, NULL, LONG_TABLE},
     "--table",
     OPT_TABLE,
     "      --table         an aligned table for people (the default on a terminal)\n"},
    {{"json", no_argument, NULL, LONG_JSON},
     "--json",
     OPT_JSON,
     "      --json          compact JSON (the default to a pipe or a file)\n"},
    {{"all", no_argument, NULL, LONG_ALL},
     "--all",
     OPT_ALL,
     "      --all           on a terminal, every row rather than the first screen\n"},
    {{"csv", no_argument, NULL, LONG_CSV},
     "--csv",
     OPT_CSV,
     "      --csv           the rows (or freq's values) as comma-separated text\n"},
    {{"port", required_argument, NULL, LONG_PORT},
     "--port",
     OPT_PORT,
     "      --port N        view: listen on port N (default: a free one)\n"},
    {{"bind", required_argument, NULL, LONG_BIND},
     "--bind",
     OPT_BIND,
     "      --bind ADDR     view: listen on the numeric address ADDR\n"
     "                      (default 127.0.0.1, this machine only)\n"},
    {{"open", no_argument, NULL, LONG_OPEN},
     "--open",
     OPT_OPEN,
     "      --open          view: open the page in the default browser\n"},
    {{"help", no_argument, NULL, 'h'},
     "-h/--help",
     0,
     "  -h, --help          this help; qcsv COMMAND --help: the command's\n"},
    {{"version", no_argument, NULL, 'V'}, "-V/--version", 0, "  -V, --version       the version\n"},
};
enum { N_OPTIONS = sizeof option_table / sizeof option_table[0] };
/* '-' hands the operands over in order (whatever POSIXLY_CORRECT says), ':'
 * reports a missing value apart from an unknown option. */
static const char short_options[] = "-:d:e:nj:l:ihV";

// One command as the parser and the help see it. accepts serves both: it limits the options and
// selects the option lines that the command's help prints.
struct command_info {
    const char *name;
    enum command command;
    // Begins with a space when not empty: print_help sets it right behind the name, and
    // take_operands skips that space with + 1.
    const char *args; /* the command's own arguments, as shown */
    // Counts the required arguments only. help has 0 although it shows [COMMAND], because its
    // topic is optional and read by take_help_topic.
    int n_args;
    unsigned accepts;
    const char *what; /* one line for the tool's help */
    const char *help; /* the command's help, after its usage line */
};

// The summary must stay the first row, since choose_command and command_of fall back to
// commands[0].
static const struct command_info commands[] = {
    {"summary", CMD_SUMMARY, "", 0, DOCUMENT,
     "counts, names, first rows and column figures (the default)",
     "The row, column and warning counts, the column names, the first three\n"
     "rows and the figures of every column. A figure that is not a finite\n"
     "number (an inf or NaN cell) is written as null and its column gets\n"
     "\"finite\":false.\n"},
    {"headers", CMD_HEADERS, "", 0, DOCUMENT | OPT_ALL_RECORDS, "the column names",
     "The column names in order, as a JSON array: those of the first record,\n"
     "read alone, so a file of any size answers at once, compressed or piped\n"
     "too. --all-records reads every record and adds the columns that a\n"
     "longer record makes, named by their numbers, as the other commands see\n"
     "them.\n"},
    {"count", CMD_COUNT, "", 0, DOCUMENT, "the number of data rows",
     "The number of data rows (a header record is not one).\n"},
    {"rows", CMD_ROWS, "", 0, ROWS, "the rows, all or a page",
     "The rows in file order, one object per row. -l and --offset choose a page.\n"},
    {"select", CMD_SELECT, " COLUMNS", 1, ROWS, "the rows, only the listed columns",
     "The rows restricted to COLUMNS: column names or 1-based numbers separated\n"
     "by commas, in the order wanted (repeats allowed).\n"},
    {"search", CMD_SEARCH, " COLUMN TEXT", 2, ROWS | OPT_IGNORE_CASE,
     "the rows whose cell in COLUMN contains TEXT",
     "The rows whose cell in COLUMN (a name or a 1-based number) contains TEXT,\n"
     "in file order. -i folds ASCII letters. A TEXT that begins with '-' goes\n"
     "after '--'.\n"},
    {"sort", CMD_SORT, " COLUMN", 1, ROWS | OPT_DESC, "the rows ordered by COLUMN",
     "The rows ordered by COLUMN: by value when every filled cell is a number,\n"
     "else by bytes; empty cells first (last with --desc); equal keys keep\n"
     "their file order. With -l only the rows shown are built.\n"},
    {"stats", CMD_STATS, "", 0, DOCUMENT, "figures of every column",
     "For every column: filled and empty cells, distinct texts and, for a\n"
     "numeric column, the smallest, largest and mean value (null when not\n"
     "finite, with \"finite\":false).\n"},
    {"freq", CMD_FREQ, " COLUMN", 1, DOCUMENT | OPT_LIMIT | OPT_CSV,
     "each distinct value of COLUMN with its count",
     "Each distinct value of COLUMN (a name or a 1-based number) with the number\n"
     "of its cells, most frequent first, equal counts in the order the values\n"
     "first occur; the empty value counts the empty cells. -l N keeps the N most\n"
     "frequent. Values are compared up to a NUL byte, and shown as valid UTF-8.\n"},
    {"warnings", CMD_WARNINGS, "", 0, DOCUMENT, "what parsing found irregular",
     "Ragged rows, blank lines, a quoted field left open and a truncated UTF-16\n"
     "source, with their counts and the first samples.\n"},
    {"csv", CMD_CSV, "", 0, PARTS_LOADING | OPT_LIMIT | OPT_OFFSET | OPT_CSV,
     "the table as comma-separated text",
     "The table written back as comma-separated text, the name line first\n"
     "(none with -n). -l and --offset choose a page.\n"},
    {"view", CMD_VIEW, "", 0, PARTS_LOADING | SERVING, "look at the table in a browser",
     "Loads the file and serves it to a browser on this machine: a page with\n"
     "the rows, sorting, searching and the column figures, and an HTTP\n"
     "interface that answers as the other commands do. Prints the address to\n"
     "open, with its access token; Ctrl-C stops the server.\n"},
    {"help", CMD_HELP, " [COMMAND]", 0, 0, "this help, or a command's", ""},
};
enum { N_COMMANDS = sizeof commands / sizeof commands[0] };

static const char exit_codes_help[] =
    "FILE '-' or no FILE reads standard input.\n"
    "Exit status: 0 success, 1 failure (load, query or write), 2 wrong command\n"
    "line, 130 interrupted by Ctrl-C during the load.\n";

// Writes one line to standard error and returns; it does not end the program, so the caller still
// has to pass on a failure status. The newline is added here and does not belong in fmt.
void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("qcsv: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

static const struct command_info *find_command(const char *name) {
    for (int i = 0; i < N_COMMANDS; i++)
        if (strcmp(commands[i].name, name) == 0) return &commands[i];
    return NULL;
}

// A command without a row would get the summary's, so the result is never NULL.
static const struct command_info *command_of(enum command c) {
    for (int i = 0; i < N_COMMANDS; i++)
        if (commands[i].command == c) return &commands[i];
    return &commands[0];
}

// Finds short and long options alike by getopt_long's code; NULL when no row has it.
static const struct option_info *option_by_code(int code) {
    for (int i = 0; i < N_OPTIONS; i++)
        if (option_table[i].getopt.val == code) return &option_table[i];
    return NULL;
}

/* The help lines of the options that accepts names, and of those every
 * command takes. */
static void print_options_help(unsigned accepts) {
    printf("Options:\n");
    for (int i = 0; i < N_OPTIONS; i++)
        if (!option_table[i].bit || (option_table[i].bit & accepts))
            fputs(option_table[i].help, stdout);
}

void print_help(enum command topic) {
    if (topic == CMD_HELP) {
        printf("usage: qcsv COMMAND [OPTIONS] [ARGS] [FILE]\n"
               "       qcsv FILE  (the summary)\n\n"
               "Loads a CSV file and answers one question about it, as compact JSON\n"
               "unless an output option says otherwise.\n\nCommands:\n");
        for (int i = 0; i < N_COMMANDS; i++) {
            // Name and arguments are joined first so that %-20s pads them as one column. The
            // longest, "search COLUMN TEXT", takes 18 characters; a longer one than 20 would push
            // its description out of line.
            char head[32];
            snprintf(head, sizeof head, "%s%s", commands[i].name, commands[i].args);
            printf("  %-20s%s\n", head, commands[i].what);
        }
        putchar('\n');
        // With all bits set no option is filtered out, so the general help lists the whole table.
        print_options_help(~0u);
        printf("\n%s", exit_codes_help);
        return;
    }
    const struct command_info *c = command_of(topic);
    printf("usage: qcsv %s%s [OPTIONS] [FILE]\n\n%s\n", c->name, c->args, c->help);
    print_options_help(c->accepts);
    printf("\n%s", exit_codes_help);
}

/* Reports a usage error in one line, pointing to the help of the command
 * when one is known. */
static int usage_error(const struct command_info *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Returns QCSV_USAGE so that a caller can report and leave in one statement. A NULL command, or
// help itself, points to the general help.
static int usage_error(const struct command_info *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("qcsv: ", stderr);
    vfprintf(stderr, fmt, ap);
    if (c && c->command != CMD_HELP)
        fprintf(stderr, " (see qcsv %s --help)\n", c->name);
    else
        fputs(" (see qcsv --help)\n", stderr);
    va_end(ap);
    return QCSV_USAGE;
}

/* A whole number from 0 to most. */
static int parse_number(const char *text, int64_t most, int64_t *out) {
    // An empty text is no number. *out is written only on success, so a refused text leaves the
    // option's default in place.
    if (!*text) return 0;
    int64_t v = 0;
    for (const char *p = text; *p; p++) {
        // Only digits pass, so signs, spaces and decimal points are refused.
        if (*p < '0' || *p > '9') return 0;
        // Tests v * 10 + digit against most before computing it, so the product cannot overflow.
        // With most 4096, "4096" reaches v = 409 and digit 6, where (4096 - 6) / 10 = 409 lets it
        // pass; for "4097" the bound is 408 and it is refused. most must be at least 9, or the
        // subtraction could go below zero.
        if (v > (most - (*p - '0')) / 10) return 0;
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return 1;
}

static int parse_count(const char *text, int *out) {
    int64_t v;
    // The bound of INT_MAX is what makes the cast to int lossless.
    if (!parse_number(text, INT_MAX, &v)) return 0;
    *out = (int)v;
    return 1;
}

static int parse_jobs(const char *text, int *out) {
    int64_t v;
    // Zero is refused because parse_options leaves jobs at 0 when -j is not given.
    if (!parse_number(text, 4096, &v) || v < 1) return 0;
    *out = (int)v;
    return 1;
}

/* A numeric IPv4 or IPv6 address. */
static int parse_address(const char *text) {
    // Sixteen bytes hold an IPv6 address, the larger of the two. The bytes are thrown away, as
    // only the form matters here; inet_pton looks up no names, so a host name such as localhost is
    // refused.
    unsigned char addr[16];
    return inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1;
}

static int parse_delimiter(const char *text, int *out) {
    // Zero stands for auto, the same value that the memset in parse_options leaves when -d is not
    // given.
    if (strcmp(text, "auto") == 0) {
        *out = 0;
        return 1;
    }
    // The second form is a backslash and a t, as they arrive when the shell does not turn them
    // into a tab. A real tab character passes below as a single byte.
    if (strcmp(text, "tab") == 0 || strcmp(text, "\\t") == 0) {
        *out = '\t';
        return 1;
    }
    // Read as unsigned so that a byte above 127 does not become a negative number. A character of
    // several UTF-8 bytes fails the test of text[1], and an empty text fails the test for 0.
    unsigned char c = (unsigned char)text[0];
    if (c == 0 || text[1] != '\0' || c == '"' || c == '\n' || c == '\r') return 0;
    *out = c;
    return 1;
}

// Names are compared exactly, case included. The CSV_ENC and CSVP_ENC modes share one int; latin1
// and cp1252 are the two that make dialect_options_set choose the companion's loader.
static int parse_encoding(const char *text, int *out) {
    static const struct {
        const char *name;
        int mode;
    } names[] = {{"auto", CSV_ENC_AUTO},        {"utf8", CSV_ENC_UTF8},
                 {"utf-8", CSV_ENC_UTF8},       {"utf16le", CSV_ENC_UTF16LE},
                 {"utf-16le", CSV_ENC_UTF16LE}, {"utf16be", CSV_ENC_UTF16BE},
                 {"utf-16be", CSV_ENC_UTF16BE}, {"latin1", CSVP_ENC_LATIN1},
                 {"latin-1", CSVP_ENC_LATIN1},  {"iso-8859-1", CSVP_ENC_LATIN1},
                 {"cp1252", CSVP_ENC_CP1252},   {"windows-1252", CSVP_ENC_CP1252}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (strcmp(text, names[i].name) == 0) {
            *out = names[i].mode;
            return 1;
        }
    return 0;
}

/* A comment character: one byte that cannot begin a quoted field or end a
 * line. */
static int parse_comment(const char *text, int *out) {
    // Refusing 0 keeps that value free to mean that no comment character was given, as
    // dialect_options_set reads it.
    unsigned char c = (unsigned char)text[0];
    if (c == 0 || text[1] != '\0' || c == '"' || c == '\n' || c == '\r') return 0;
    *out = c;
    return 1;
}

/* What getopt_long found, before the command is known. */
enum { MAX_OPERANDS = 8, SCREEN_ROWS = 20 };

// Options may stand before the command, so nothing can be judged while scanning. parse_options
// reads this record once the first operand has settled the command.
struct scan {
    char *operands[MAX_OPERANDS]; /* the first ones, in order */
    // May exceed MAX_OPERANDS. The stored ones are enough: the furthest one read is the operand
    // after a command word, two arguments and a file, at index 4.
    int n_operands;               /* all of them */
    unsigned given;               /* option bits seen */
    int help, version;
    char error[160]; /* the first mistake, reported once the command is known */
};

static void note_error(struct scan *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void note_error(struct scan *s, const char *fmt, ...) {
    // Later mistakes are dropped, so the one reported is the first in scanning order.
    if (s->error[0]) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s->error, sizeof s->error, fmt, ap);
    va_end(ap);
}

// Stores the value of an option that takes one. A bad value is only noted and the scan goes on,
// because the command whose help the message points to may still follow.
static void take_value(struct scan *s, struct options *o, int code, const char *arg) {
    switch (code) {
    case 'd':
        if (!parse_delimiter(arg, &o->delimiter))
            note_error(s, "invalid delimiter: '%s' (one character, 'tab' or 'auto')", arg);
        break;
    case 'e':
        if (!parse_encoding(arg, &o->encoding))
            note_error(s, "invalid encoding: '%s' (auto, utf8, utf16le, utf16be, latin1 or cp1252)",
                       arg);
        break;
    case 'l':
        if (!parse_number(arg, INT64_MAX, &o->limit))
            note_error(s, "invalid limit: '%s' (a whole number, 0 or more)", arg);
        break;
    case LONG_OFFSET:
        if (!parse_number(arg, INT64_MAX, &o->offset))
            note_error(s, "invalid offset: '%s' (a whole number, 0 or more)", arg);
        break;
    case LONG_PORT:
        // parse_count stores the number before the range is tested, so port may hold 70000 here;
        // the noted error makes parse_options stop before a command runs with it.
        if (!parse_count(arg, &o->port) || o->port > 65535)
            note_error(s, "invalid port: '%s' (0 to 65535)", arg);
        break;
    case LONG_BIND:
        // Points into argv, as the --na lists and the operands do, so nothing has to be freed.
        o->bind = arg;
        if (!parse_address(arg))
            note_error(s, "invalid address: '%s' (a numeric IPv4 or IPv6 address)", arg);
        break;
    case LONG_SKIP:
        if (!parse_count(arg, &o->skip))
            note_error(s, "invalid skip: '%s' (a whole number, 0 or more)", arg);
        break;
    case LONG_COMMENT:
        if (!parse_comment(arg, &o->comment))
            note_error(s, "invalid comment character: '%s' (one byte, not a quote)", arg);
        break;
    case LONG_NA:
        // Repeated --na options add up instead of replacing each other, up to the size of
        // na_lists. The commas inside each list are left for split_na_lists.
        if (o->n_na_lists < MAX_NA_LISTS)
            o->na_lists[o->n_na_lists++] = arg;
        else
            note_error(s, "too many --na options (at most %d)", MAX_NA_LISTS);
        break;
    case 'j':
        if (!parse_jobs(arg, &o->jobs))
            note_error(s, "invalid jobs: '%s' (a whole number from 1 to 4096)", arg);
        break;
    case LONG_PART_SIZE: {
        int64_t v;
        // With v at least 1, a part_size of 0 remains the sign that the option was not given, and
        // the cast to unsigned is exact.
        if (!parse_number(arg, INT64_MAX, &v) || v < 1)
            note_error(s, "invalid part size: '%s' (a whole number of bytes, 1 or more)", arg);
        else
            o->part_size = (uint64_t)v;
        break;
    }
    }
}

// Anything that is not one of the first four codes comes out as CSV, so only the output options
// may be passed.
static enum format format_of(int code) {
    return code == LONG_PRETTY   ? FMT_PRETTY
           : code == LONG_NDJSON ? FMT_NDJSON
           : code == LONG_TABLE  ? FMT_TABLE
           : code == LONG_JSON   ? FMT_JSON
                                 : FMT_CSV;
}

static void take_option(struct scan *s, struct options *o, int code, const char *arg) {
    const struct option_info *info = option_by_code(code);
    // Noted even for an option that the command will refuse, since check_options compares the
    // whole mask later.
    if (info) s->given |= info->bit;
    switch (code) {
    case 'h':
        s->help = 1;
        break;
    case 'V':
        s->version = 1;
        break;
    case 'n':
        o->has_header = 0;
        break;
    case 'i':
        o->ignore_case = 1;
        break;
    case LONG_DESC:
        o->descending = 1;
        break;
    case LONG_OPEN:
        o->open_browser = 1;
        break;
    case LONG_PRETTY:
    case LONG_NDJSON:
    case LONG_TABLE:
    case LONG_CSV:
    case LONG_JSON:
        // A later output option replaces an earlier one here; two different ones are refused
        // afterwards by check_options.
        o->format = format_of(code);
        break;
    case LONG_ALL:
        o->all = 1;
        break;
    case LONG_NA_DEFAULT:
        o->na_default = 1;
        break;
    case LONG_TRIM:
        o->trim = 1;
        break;
    case LONG_ALL_RECORDS:
        o->all_records = 1;
        break;
    default:
        // The remaining codes are those of the options with a value, so arg is set there.
        take_value(s, o, code, arg);
    }
}

static void take_operand(struct scan *s, char *arg) {
    // The count goes on after the array is full, so surplus operands are still noticed without
    // being written past its end.
    if (s->n_operands < MAX_OPERANDS) s->operands[s->n_operands] = arg;
    s->n_operands++;
}

/* Runs getopt_long over argv, collecting the options into *o and *s and
 * the operands into s->operands. */
static void scan_options(int argc, char **argv, struct scan *s, struct options *o) {
    // getopt_long finds the end of the list by an entry of zeros, for which the extra element is
    // kept.
    struct option longs[N_OPTIONS + 1];
    for (int i = 0; i < N_OPTIONS; i++) longs[i] = option_table[i].getopt;
    memset(&longs[N_OPTIONS], 0, sizeof longs[N_OPTIONS]);
    // Silences getopt_long's own messages; note_error words them instead.
    opterr = 0;
    int code;
    while ((code = getopt_long(argc, argv, short_options, longs, NULL)) != -1) {
        // The leading '-' in short_options makes getopt_long return each operand as the value of
        // an option with code 1, so operands and options may be mixed freely.
        if (code == 1) {
            take_operand(s, optarg);
        } else if (code == '?') {
            /* A known code here is a long option without a value given one. */
            const struct option_info *info = optopt ? option_by_code(optopt) : NULL;
            // For --trim=x optopt holds LONG_TRIM, which has a row. An unknown short letter has
            // none and is shown as a letter, and an unknown long option leaves optopt at 0, so the
            // word itself is taken from argv.
            if (info)
                note_error(s, "%s takes no value", info->shown);
            else if (optopt)
                note_error(s, "unknown option: -%c", optopt);
            else
                note_error(s, "unknown option: %s", argv[optind - 1]);
        } else if (code == ':') {
            const struct option_info *info = option_by_code(optopt);
            note_error(s, "%s needs a value", info ? info->shown : argv[optind - 1]);
        } else {
            take_option(s, o, code, optarg);
        }
    }
    while (optind < argc) take_operand(s, argv[optind++]); /* after "--" */
}

static int check_options(const struct command_info *c, const struct scan *s) {
    // Help and version have bit 0 and so can never be refused.
    unsigned refused = s->given & ~c->accepts;
    for (int i = 0; i < N_OPTIONS; i++)
        if (option_table[i].bit & refused)
            return usage_error(c, "%s does not take %s", c->name, option_table[i].shown);
    // Counts different output options, so --json given twice is still one.
    if (__builtin_popcount(s->given & FORMATS) > 1)
        return usage_error(c, "choose one output option");
    // As in the other steps of parse_options, -1 means to go on, while 0 or more is an exit status
    // to leave with.
    return -1;
}

/* A word that names no command and no file, and does not look like a
 * path, is taken for a mistyped command. */
static int looks_like_command(const char *word) {
    struct stat st;
    // A missing "data.csv" has a dot and is left for the loader to report, while "sumary" is
    // called an unknown command unless a file of that name exists.
    return strcmp(word, "-") != 0 && !strchr(word, '.') && !strchr(word, '/') &&
           stat(word, &st) != 0;
}

static int names_file(const char *word) {
    struct stat st;
    return strcmp(word, "-") != 0 && stat(word, &st) == 0 && !S_ISDIR(st.st_mode);
}

/* A command short of its arguments, or given only its arguments the last
 * of which names a file: the file was surely meant as the input. */
static int missing_arguments(const struct command_info *c, char **ops, int n) {
    // More operands than arguments means that a file was named after them. For "qcsv sort
    // data.csv" n and n_args are both 1, and an existing data.csv is taken for the input with the
    // COLUMN missing; "qcsv sort price" passes when no file is called price, and reads standard
    // input.
    if (n > c->n_args || c->n_args == 0) return 0;
    return n < c->n_args || names_file(ops[n - 1]);
}

/* The command's arguments and the file from the operands. */
static int take_operands(const struct command_info *c, char **ops, int n, struct options *o) {
    if (missing_arguments(c, ops, n)) {
        /* The usage line is the whole hint. */
        const char *args = c->args + 1;
        fail("%s needs %s%s: qcsv %s %s [OPTIONS] [FILE]", c->name,
             strcmp(args, "COLUMN") == 0 ? "a " : "", args, c->name, args);
        return QCSV_USAGE;
    }
    // For "search name foo data.csv" n_args is 2: column is name, text is foo and file is
    // data.csv. Without the last operand file stays NULL, which stands for standard input.
    if (c->n_args >= 1) o->column = ops[0];
    if (c->n_args >= 2) o->text = ops[1];
    if (n > c->n_args) o->file = ops[c->n_args];
    if (n > c->n_args + 1) return usage_error(c, "unexpected argument: '%s'", ops[c->n_args + 1]);
    return -1;
}

// Without an operand the topic stays CMD_HELP, for which print_help prints the general help; "qcsv
// help sort" sets CMD_SORT.
static int take_help_topic(char **ops, int n, struct options *o) {
    o->help_topic = CMD_HELP;
    if (n == 0) return -1;
    const struct command_info *c = find_command(ops[0]);
    if (!c) return usage_error(NULL, "unknown command: '%s'", ops[0]);
    if (n > 1) return usage_error(NULL, "unexpected argument: '%s'", ops[1]);
    o->help_topic = c->command;
    return -1;
}

/* The command named by the first operand; a first operand that names none
 * is the file of the summary. */
static const struct command_info *choose_command(char **ops, int n, int *used) {
    const struct command_info *c = n > 0 ? find_command(ops[0]) : NULL;
    *used = c != NULL;
    return c ? c : &commands[0];
}

/* Without an output option, people at a terminal get the table view and,
 * for rows, the first screen of them unless -l or --all says otherwise; a
 * pipe or a file gets the library's compact JSON. */
static void choose_terminal_view(const struct command_info *c, struct options *o) {
    // csv and count keep their own output on a terminal, and nothing changes when the output is
    // not one.
    if (c->command == CMD_CSV || c->command == CMD_COUNT || !isatty(STDOUT_FILENO)) return;
    o->format = FMT_TABLE;
    // The mask leaves out commands that take no -l, such as stats, but lets freq in. A limit below
    // 0 means that -l was not given, so an explicit -l 0 is respected.
    if ((c->accepts & OPT_LIMIT) && o->limit < 0 && !o->all) {
        struct winsize ws;
        int lines = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_row : 0;
        // Four lines are kept free for what surrounds the rows: a window of 50 lines shows 46. A
        // window of 8 lines or fewer, or one whose size is unknown, falls back to SCREEN_ROWS.
        o->limit = lines > 8 ? lines - 4 : SCREEN_ROWS;
        // Tells choose_page that this limit was not asked for by the user.
        o->screen_cut = 1;
    }
}

// Returns -1 when *o is ready for a command to run, or the exit status when the version, help or a
// mistake has already been answered. The options are scanned first, the command is chosen next,
// and the checks that depend on the command follow.
int parse_options(int argc, char **argv, struct options *o) {
    memset(o, 0, sizeof *o);
    o->has_header = 1;
    // 0 is a valid limit, so the absence of one needs a negative value.
    o->limit = -1;
    o->bind = "127.0.0.1";
    struct scan s;
    memset(&s, 0, sizeof s);
    scan_options(argc, argv, &s, o);
    char **ops = s.operands;
    int n = s.n_operands, used;
    const struct command_info *c = choose_command(ops, n, &used);
    // used is 1 when the first operand was the command word and 0 otherwise, so ops now begins
    // with the command's own operands.
    ops += used;
    n -= used;
    if (s.version) {
        printf("qcsv %s\n", QUENDLE_CSV_VERSION_STRING);
        return QCSV_OK;
    }
    // Comes before the test of s.error, so help is printed even when another option was wrong.
    // "qcsv sort --help" prints the help of sort, while "qcsv data.csv --help" names no command
    // and gets the general one.
    if (s.help || c->command == CMD_HELP) {
        int rc = c->command == CMD_HELP ? take_help_topic(ops, n, o) : -1;
        if (rc >= 0) return rc;
        print_help(c->command == CMD_HELP ? o->help_topic : used ? c->command : CMD_HELP);
        return QCSV_OK;
    }
    if (s.error[0]) return usage_error(c, "%s", s.error);
    // Catches "qcsv data.csv sort": no command was used, n is 2 and the second word is one, so the
    // message shows the right order.
    if (!used && n > 1 && find_command(ops[1]))
        return usage_error(NULL, "the command comes first: qcsv %s ... %s", ops[1], ops[0]);
    if (!used && n > 0 && looks_like_command(ops[0]))
        return usage_error(NULL, "unknown command: '%s'", ops[0]);
    int rc = check_options(c, &s);
    // Both are 0 when not given, so the test of comment by itself keeps the defaults from being
    // taken for a clash.
    if (rc < 0 && o->comment && o->comment == o->delimiter)
        rc = usage_error(c, "the comment character is the delimiter: '%c'", o->comment);
    // Each step runs only while rc is negative, so a command line gets one message at most.
    if (rc < 0) rc = take_operands(c, ops, n, o);
    if (rc >= 0) return rc;
    o->command = c->command;
    // csv needs no output option to write CSV, and choose_terminal_view returns early for it, so
    // this format stays.
    if (o->command == CMD_CSV) o->format = FMT_CSV;
    if (!(s.given & FORMATS)) choose_terminal_view(c, o);
    return -1;
}
