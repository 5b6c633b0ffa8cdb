// SPDX-License-Identifier: MIT
/* Output forms of documents and row answers: the library's compact JSON,
 * indented JSON, one value a line, and CSV text through the library's
 * writer. Every write is checked, so lost output is never a success. */
#include "qcsv.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int g_write_reported;

int write_failed(void) {
    if (!g_write_reported) fail("cannot write output: %s", strerror(errno ? errno : EIO));
    g_write_reported = 1;
    return -1;
}

int finish_output(void) {
    int failed = ferror(stdout);
    if (fclose(stdout) != 0) failed = 1;
    return failed ? write_failed() : 0;
}

static int put_line(const char *text, size_t len) {
    if (fwrite(text, 1, len, stdout) != len || putchar('\n') == EOF) return write_failed();
    return 0;
}

/* Writes a value as compact or indented JSON on its own line. */
static int put_value(yyjson_val *val, yyjson_write_flag flags) {
    size_t len;
    char *text = yyjson_val_write(val, flags, &len);
    if (!text) {
        fail("out of memory");
        return -1;
    }
    int rc = put_line(text, len);
    free(text);
    return rc;
}

/* An array's elements one a line; any other value on one line. */
static int write_lines(yyjson_val *root) {
    if (!yyjson_is_arr(root)) return put_value(root, 0);
    size_t i, n;
    yyjson_val *item;
    yyjson_arr_foreach(root, i, n, item) {
        if (put_value(item, 0) != 0) return -1;
    }
    return 0;
}

int write_document(const char *json, enum format fmt) {
    if (!json) {
        fail("%s", csv_last_error());
        return -1;
    }
    if (fmt != FMT_PRETTY && fmt != FMT_NDJSON) return put_line(json, strlen(json));
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    if (!doc) {
        fail("out of memory");
        return -1;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    int rc = fmt == FMT_PRETTY ? put_value(root, YYJSON_WRITE_PRETTY) : write_lines(root);
    yyjson_doc_free(doc);
    return rc;
}

int write_mut_document(yyjson_mut_doc *doc, enum format fmt) {
    size_t len;
    char *text = yyjson_mut_write(doc, 0, &len);
    if (!text) {
        fail("out of memory");
        return -1;
    }
    int rc = write_document(text, fmt);
    free(text);
    return rc;
}

int64_t answer_row(const struct row_answer *a, int64_t i) {
    int64_t p = a->first + i;
    return a->rows ? a->rows[p] : p;
}

int answer_cols(const struct row_answer *a) {
    return a->cols ? a->col_count : csvp_table_col_count(a->table);
}

int answer_col(const struct row_answer *a, int i) {
    return a->cols ? a->cols[i] : i;
}

/* A failed write of the companion's writers: the stream's error, else the
 * library's message. */
static int writer_failed(void) {
    if (ferror(stdout)) return write_failed();
    fail("%s", csv_last_error());
    return -1;
}

/* One row a line, built a block of rows at a time, so that a large answer
 * never needs its whole document. */
enum { NDJSON_BLOCK_ROWS = 4096 };

static int write_ndjson(const struct row_answer *a) {
    int n_cols = a->cols ? a->col_count : 0;
    for (int64_t done = 0; done < a->shown; done += NDJSON_BLOCK_ROWS) {
        int64_t rows = a->shown - done < NDJSON_BLOCK_ROWS ? a->shown - done : NDJSON_BLOCK_ROWS;
        const char *json = csvp_table_emit_rows(a->table, a->rows, a->row_count, a->cols, n_cols,
                                                a->first + done, rows);
        if (write_document(json, FMT_NDJSON) != 0) return -1;
    }
    return 0;
}

int write_rows(const struct row_answer *a, enum format fmt, int has_header) {
    int n_cols = a->cols ? a->col_count : 0;
    if (fmt == FMT_CSV)
        return csvp_table_write_csv(a->table, a->rows, a->row_count, a->cols, n_cols, a->first,
                                    a->shown, has_header, stdout) == 0
                   ? 0
                   : writer_failed();
    if (fmt == FMT_TABLE) return write_rows_table(a);
    if (fmt == FMT_NDJSON) return write_ndjson(a);
    if (fmt == FMT_PRETTY)
        return write_document(csvp_table_emit_rows(a->table, a->rows, a->row_count, a->cols, n_cols,
                                                   a->first, a->shown),
                              fmt);
    /* Compact JSON goes out as it is made, never held whole. */
    if (csvp_table_write_rows(a->table, a->rows, a->row_count, a->cols, n_cols, a->first, a->shown,
                              stdout) != 0)
        return writer_failed();
    return putchar('\n') == EOF ? write_failed() : 0;
}

/* A table of the frequency entries' values and counts, its texts in its own
 * store, for the library's CSV writer. */
static int freq_csv_table(yyjson_val *entries, csv_table *t) {
    size_t n = yyjson_arr_size(entries);
    t->n_cols = 2;
    t->write_header = 1;
    t->col_names = calloc(2, sizeof *t->col_names);
    t->cells = calloc(2 * n + 1, sizeof *t->cells);
    if (!t->col_names || !t->cells) return -1;
    if (csv_blob_append(t, "value", 5, &t->col_names[0]) != 0 ||
        csv_blob_append(t, "count", 5, &t->col_names[1]) != 0)
        return -1;
    size_t i, max;
    yyjson_val *entry;
    yyjson_arr_foreach(entries, i, max, entry) {
        yyjson_val *value = yyjson_obj_get(entry, "value");
        char count[24];
        int len = snprintf(count, sizeof count, "%llu",
                           (unsigned long long)yyjson_get_uint(yyjson_obj_get(entry, "count")));
        if (csv_blob_append(t, yyjson_get_str(value), yyjson_get_len(value), &t->cells[2 * i]) !=
                0 ||
            csv_blob_append(t, count, (uint64_t)len, &t->cells[2 * i + 1]) != 0)
            return -1;
    }
    t->n_rows = (int64_t)n;
    t->row_cap = (int64_t)n;
    return 0;
}

static int write_freq_csv(yyjson_val *entries) {
    csv_table t;
    memset(&t, 0, sizeof t);
    int rc = freq_csv_table(entries, &t);
    if (rc != 0)
        fail("out of memory");
    else if (csv_emit_csv_fp(&t, stdout) != 0)
        rc = write_failed();
    csv_table_free(&t);
    return rc;
}

int write_freq(const char *json, enum format fmt) {
    if (!json || (fmt != FMT_TABLE && fmt != FMT_CSV)) return write_document(json, fmt);
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    if (!doc) {
        fail("out of memory");
        return -1;
    }
    yyjson_val *entries = yyjson_doc_get_root(doc);
    int rc = fmt == FMT_CSV ? write_freq_csv(entries) : write_freq_table(entries);
    yyjson_doc_free(doc);
    return rc;
}

int write_headers(const csv_table *names, enum format fmt) {
    return fmt == FMT_TABLE ? write_headers_table(names)
                            : write_document(csv_emit_headers(names), fmt);
}
