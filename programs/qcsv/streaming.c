// SPDX-License-Identifier: MIT
/* The commands answered by walking the file through the companion library
 * instead of loading it whole: count, headers and rows with a limit. They
 * hold the first rows at most, so files of any size take little memory.
 * headers reads the first record alone, of a compressed file or a pipe
 * too. The others, and headers with
 * --all-records, answer as the loaded table: a streaming count finds the
 * rows and the widest record, and the first rows are widened to it. */
#include "qcsv.h"

#include <quendle_csv_parts.h>

#include <stdio.h>
#include <string.h>

int streams(const struct options *o) {
    return o->command == CMD_COUNT || o->command == CMD_HEADERS ||
           (o->command == CMD_ROWS && o->limit >= 0);
}

csvp_options parts_options(const struct options *o) {
    csvp_options opts;
    csvp_options_init(&opts);
    opts.has_header = o->has_header;
    opts.delimiter = o->delimiter;
    opts.encoding = o->encoding;
    opts.jobs = o->jobs;
    opts.part_size = o->part_size;
    return opts;
}

/* The table's names and first rows up to the page's end, in *first, and
 * its row count. 0, or -1 after reporting the failure. */
static int first_rows(const char *path, const struct options *o, csv_table *first, int64_t *rows) {
    csvp_options opts = parts_options(o);
    int64_t page_end = o->command != CMD_ROWS             ? 0
                       : o->limit > INT64_MAX - o->offset ? INT64_MAX
                                                          : o->offset + o->limit;
    csvp_batches *b = csvp_batches_open(path, &opts, 0, page_end > 0 ? page_end : 1);
    int32_t n_cols = 0;
    int rc = b && (*rows = csvp_count_rows(path, &opts, &n_cols)) >= 0 &&
                     csvp_batches_next(b, first, NULL) == 1 && csvp_table_widen(first, n_cols) == 0
                 ? 0
                 : -1;
    if (rc != 0) fail("%s", csv_last_error());
    csvp_batches_free(b);
    return rc;
}

/* The page [offset, offset + limit) of the first rows; a table view tells
 * how many rows there are in all. */
static int write_first_rows(const struct options *o, const csv_table *t, int64_t rows) {
    csvp_table *first = csvp_table_wrap(t, 1);
    if (!first) {
        fail("%s", csv_last_error());
        return -1;
    }
    struct row_answer a;
    memset(&a, 0, sizeof a);
    a.table = first;
    a.row_count = o->format == FMT_TABLE ? rows : t->n_rows;
    a.first = o->offset < t->n_rows ? o->offset : t->n_rows;
    a.shown = o->limit < t->n_rows - a.first ? o->limit : t->n_rows - a.first;
    a.screen_cut = o->screen_cut && a.shown < rows - a.first;
    int rc = write_rows(&a, o->format, o->has_header);
    csvp_table_close(first);
    return rc;
}

/* The names of the file's first record, read alone. */
static int answer_first_names(const char *path, const struct options *o) {
    csvp_options opts = parts_options(o);
    csv_table names;
    if (csvp_read_header(path, &opts, &names) != 0) {
        report_load_failure(o, path, 1);
        return -1;
    }
    int rc = write_headers(&names, o->format);
    csv_table_free(&names);
    return rc;
}

static int answer_streaming(const char *path, const struct options *o) {
    if (o->command == CMD_HEADERS && !o->all_records) return answer_first_names(path, o);
    if (o->command == CMD_COUNT) {
        csvp_options opts = parts_options(o);
        int64_t rows = csvp_count_rows(path, &opts, NULL);
        if (rows < 0) {
            fail("%s", csv_last_error());
            return -1;
        }
        return printf("%lld\n", (long long)rows) < 0 ? write_failed() : 0;
    }
    csv_table t;
    memset(&t, 0, sizeof t);
    int64_t rows = 0;
    int rc = first_rows(path, o, &t, &rows);
    if (rc == 0 && o->command == CMD_HEADERS)
        rc = write_headers(&t, o->format);
    else if (rc == 0)
        rc = write_first_rows(o, &t, rows);
    csv_table_free(&t);
    return rc;
}

int run_streaming(const char *path, const struct options *o) {
    return answer_streaming(path, o) == 0 ? QCSV_OK : QCSV_FAILED;
}
