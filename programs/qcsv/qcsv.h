// SPDX-License-Identifier: MIT
/* qcsv: the command-line face of the quendle_csv library, a plain caller of
 * its public headers. This header joins the tool's parts: the command line
 * (options.c), the input (spool.c, progress.c), the commands (commands.c,
 * and streaming.c for those that walk the file) and the output forms
 * (output.c, table_view.c). */
#ifndef QCSV_H
#define QCSV_H

#include <quendle_csv.h>
#include <quendle_csv_parts.h>

#include <stdint.h>
#include <yyjson.h>

/* Exit codes. */
enum {
    QCSV_OK = 0,
    QCSV_FAILED = 1,       /* a load, query or write failed */
    QCSV_USAGE = 2,        /* the command line was wrong */
    QCSV_INTERRUPTED = 130 /* Ctrl-C during the load */
};

enum command {
    CMD_SUMMARY,
    CMD_HEADERS,
    CMD_COUNT,
    CMD_ROWS,
    CMD_SELECT,
    CMD_SEARCH,
    CMD_SORT,
    CMD_STATS,
    CMD_FREQ,
    CMD_WARNINGS,
    CMD_CSV,
    CMD_VIEW,
    CMD_HELP
};

enum format { FMT_JSON, FMT_PRETTY, FMT_NDJSON, FMT_TABLE, FMT_CSV };

enum { MAX_NA_LISTS = 16 };

/* What the command line asked for. */
struct options {
    enum command command;
    const char *file;   /* NULL or "-": standard input */
    const char *column; /* select's column list, search's and sort's column */
    const char *text;   /* search's text */
    int delimiter;      /* 0 detects it */
    int encoding;       /* CSV_ENC_* */
    int has_header;
    int jobs;           /* 0: the CPUs the process may use */
    uint64_t part_size; /* 0: the library's default */
    int64_t offset;
    int64_t limit; /* -1: no limit */
    int ignore_case;
    int descending;
    int all;         /* --all: every row, also on a terminal */
    int all_records; /* headers --all-records: the names of every record's columns */
    int screen_cut;  /* limit set to the terminal's first screen */
    /* The dialect of the load; all off by default (see dialect.c). */
    const char *na_lists[MAX_NA_LISTS]; /* each --na: comma-separated texts */
    int n_na_lists;
    int na_default; /* --na-default */
    int comment;    /* --comment: a byte, 0 for none */
    int skip;       /* --skip: lines before the header */
    int trim;       /* --trim */
    enum format format;
    enum command help_topic; /* for CMD_HELP; CMD_HELP itself: the tool */
    int port;                /* view: 0 picks a free one */
    const char *bind;        /* view: the numeric address to listen on */
    int open_browser;        /* view: hand the address to xdg-open */
};

/* Parses the command line into *o. Returns -1 to go on, or the exit code
 * after printing help, the version or a usage error. */
int parse_options(int argc, char **argv, struct options *o);

/* Prints the tool's or one command's help on standard output. */
void print_help(enum command topic);

/* Reports a failure as "qcsv: MESSAGE" on standard error. */
void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The path the library can load for file (NULL or "-" is standard input):
 * a copy of file itself when it is a regular file, a folder or missing
 * (the library reports those), else of a temporary file holding its bytes
 * (*spooled set). Returns 0, or -1 after reporting the failure (quietly
 * when Ctrl-C ended the copy). */
int spool_input(const char *file, char **out_path, int *spooled);

/* Removes a temporary copy made by spool_input and frees the path. */
void release_input(char *path, int spooled);

/* A temporary file holding the decompressed content of path, for the
 * commands that walk a file. Returns 0 with *out_path set (released with
 * release_input), or -1 with the message in csv_last_error() (quietly
 * when Ctrl-C ended the copy). */
int spool_decompressed(const char *path, char **out_path);

/* Ctrl-C handling around a load: while armed, the first Ctrl-C sets a flag
 * (a second one ends the process); disarming restores the default. */
void arm_interrupt(void);
void disarm_interrupt(void);
int interrupted(void);

/* The index of the column that ref names, or -1 after reporting it as
 * unknown together with the closest names. */
int resolve_column(const csv_table *t, const char *ref);

/* Reports ref as an unknown column, with the names closest to it. */
void fail_unknown_column(const csv_table *t, const char *ref);

/* select's column list: references, ranges ("2-4", "5-") and exclusions
 * ("!name", "!2-4") of names or 1-based numbers, expanded into a malloc'd
 * array of indices in list order (all columns first when the list only
 * excludes). A list of plain references is the library's own. Returns 0,
 * or -1 after reporting the failure. */
int expand_columns(const csv_table *t, const char *list, int **out, int *out_count);

/* Opens the input of o as a partitioned table (main.c): spooled or
 * decompressed when needed, by the companion's dialect load when a dialect
 * option is set, with the progress bar, a Ctrl-C cancelling. NULL after
 * reporting the failure (quietly for a Ctrl-C) with the exit code in
 * *rc. */
csvp_table *open_input(const struct options *o, int *rc);

/* Hands every progress report of the next loads to fn (NULL: none) with
 * user_data; its result is ignored. */
void watch_load(csv_progress_fn fn, void *user_data);

/* The companion's load options of the command line: header, delimiter,
 * encoding, jobs and part size (streaming.c). */
csvp_options parts_options(const struct options *o);

/* Opens path as a partitioned table with a progress bar on a terminal's
 * standard error for loads that last over half a second; a Ctrl-C cancels
 * (progress.c). NULL with the library's message. */
csvp_table *open_with_progress(const char *path, const struct options *o);

/* The names of the table's columns: those of its first part. */
const csv_table *names_of(const csvp_table *t);

/* Runs the command on the opened table and writes its answer. Returns the
 * exit code. */
int run_command(const csvp_table *t, const struct options *o);

/* The view command: opens o->file and serves it to a browser until Ctrl-C
 * (view/view.c). Returns the exit code. */
int run_view(const struct options *o);
/* Nonzero when a dialect option is set: the companion loads the file
 * (dialect.c). */
int dialect_options_set(const struct options *o);
/* Loads path by the options as a partitioned table of one part; NULL with
 * the library's message (csv_last_error). */
csvp_table *open_dialect(const char *path, const struct options *o);
/* The companion's dialect load into *table with the progress bar
 * (progress.c); 0, or -1. */
int load_dialect_with_progress(const char *path, csvp_options *opts, csv_table *table,
                               csvp_dialect_info *info);
/* The warnings document of the opened table, and what a dialect load found
 * (NULL for a load by the core). */
const char *warnings_document(const csvp_table *t);
const csvp_dialect_info *dialect_info(void);

/* Whether the command is answered by walking the file (streaming.c) rather
 * than loading it: count, headers, and rows with a limit. */
int streams(const struct options *o);

/* Runs such a command on the file at path and writes its answer. Returns
 * the exit code. headers reads the first record alone, from a compressed
 * file or a pipe as well. */
int run_streaming(const char *path, const struct options *o);

/* Reports the library's message of a failed read of path, naming the input
 * as the user gave it when path stands for it (spooled: a temporary copy,
 * or standard input by its name). */
void report_load_failure(const struct options *o, const char *path, int spooled);

/* A row answer: the positions [first, first + shown) of a row list of
 * row_count positions (rows NULL: position p is row p), over the columns
 * of cols (NULL: all of them). */
struct row_answer {
    const csvp_table *table;
    const int64_t *rows;
    int64_t row_count;
    const int32_t *cols;
    int col_count;  /* 0 with cols NULL: all columns */
    int64_t first;  /* first position shown */
    int64_t shown;  /* positions shown */
    int screen_cut; /* cut to the first screen: the note says how to see more */
};

/* The answer's number of columns, its column at index i, and its row at
 * index i of the positions shown. */
int answer_cols(const struct row_answer *a);
int answer_col(const struct row_answer *a, int i);
int64_t answer_row(const struct row_answer *a, int64_t i);

/* Output forms. Each returns 0, or -1 after reporting the failure. A failed
 * write is reported once, by write_failed; finish_output closes standard
 * output and reports a write that failed on the way. */
int write_failed(void);
int finish_output(void);
int write_rows(const struct row_answer *a, enum format fmt, int has_header);
int write_document(const char *json, enum format fmt);
int write_mut_document(yyjson_mut_doc *doc, enum format fmt);
int write_rows_table(const struct row_answer *a);
int write_headers_table(const csv_table *t);
/* The headers document of the names of the columns of names, in the form
 * fmt. */
int write_headers(const csv_table *names, enum format fmt);
int write_warnings_table(const csv_table *t);
/* The frequency document (NULL: the library's failure) in the form fmt,
 * and its table view from the parsed document's array. */
int write_freq(const char *json, enum format fmt);
int write_freq_table(yyjson_val *entries);

/* Figures of one column as the summary and stats show them. */
struct col_figures {
    int64_t count, nulls;
    int unique, numeric;
    double min, max, mean;
};
int write_stats_table(const csv_table *t, const struct col_figures *f);

/* The stats command's compact JSON, its figures merged on jobs threads,
 * without the line end, malloc'd with its length in *len; NULL after
 * reporting the failure. */
char *stats_json(const csvp_table *t, int jobs, size_t *len);

#endif
