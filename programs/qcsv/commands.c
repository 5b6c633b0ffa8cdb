// SPDX-License-Identifier: MIT
/* The commands, run on the loaded table under the registry lock through
 * the library's working functions: a limited sort or search builds only
 * the rows it shows. */
#include "qcsv.h"

#include <quendle_csv_parts.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { SUMMARY_ROWS = 3 };

/* The page [offset, offset + limit) of row_count positions. */
static void choose_page(struct row_answer *a, const struct options *o) {
    a->first = o->offset < a->row_count ? o->offset : a->row_count;
    int64_t rest = a->row_count - a->first;
    a->shown = o->limit >= 0 && o->limit < rest ? o->limit : rest;
    a->screen_cut = o->screen_cut && a->shown < rest;
}

/* The row list of a search or sort; 0, or -1 after reporting. */
static int query_rows(const csv_table *t, const struct options *o, int64_t **rows, int64_t *count) {
    int col = resolve_column(t, o->column);
    if (col < 0) return -1;
    int rc = o->command == CMD_SEARCH
                 ? csv_search_rows(t, col, o->text, o->ignore_case, rows, count)
                 : csv_sort_rows(t, col, o->descending, rows, count);
    if (rc != 0) fail("%s", csv_last_error());
    return rc;
}

static int answer_rows(const csv_table *t, const struct options *o) {
    struct row_answer a;
    memset(&a, 0, sizeof a);
    a.table = t;
    a.row_count = t->n_rows;
    int64_t *rows = NULL;
    int *cols = NULL;
    int rc = 0;
    if (o->command == CMD_SELECT) {
        rc = expand_columns(t, o->column, &cols, &a.col_count);
        a.cols = (const int32_t *)cols;
    } else if (o->command == CMD_SEARCH || o->command == CMD_SORT) {
        rc = query_rows(t, o, &rows, &a.row_count);
        a.rows = rows;
    }
    if (rc == 0) {
        choose_page(&a, o);
        rc = write_rows(&a, o->format, o->has_header);
    }
    free(rows);
    free(cols);
    return rc;
}

static void col_figures(const csv_table *t, int col, struct col_figures *f) {
    csv_col_stats(t, col, &f->count, &f->nulls, &f->unique, &f->numeric, &f->min, &f->max,
                  &f->mean);
}

/* A figure as JSON: null when it is not finite. */
static yyjson_mut_val *figure_value(yyjson_mut_doc *doc, double v, int *finite) {
    if (isfinite(v)) return yyjson_mut_real(doc, v);
    *finite = 0;
    return yyjson_mut_null(doc);
}

static yyjson_mut_val *column_object(yyjson_mut_doc *doc, yyjson_val *name,
                                     const struct col_figures *f) {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_val(doc, obj, "name", yyjson_val_mut_copy(doc, name));
    yyjson_mut_obj_add_int(doc, obj, "count", f->count);
    yyjson_mut_obj_add_int(doc, obj, "nulls", f->nulls);
    yyjson_mut_obj_add_int(doc, obj, "unique", f->unique);
    yyjson_mut_obj_add_bool(doc, obj, "numeric", f->numeric);
    if (f->numeric) {
        int finite = 1;
        yyjson_mut_obj_add_val(doc, obj, "min", figure_value(doc, f->min, &finite));
        yyjson_mut_obj_add_val(doc, obj, "max", figure_value(doc, f->max, &finite));
        yyjson_mut_obj_add_val(doc, obj, "mean", figure_value(doc, f->mean, &finite));
        if (!finite) yyjson_mut_obj_add_bool(doc, obj, "finite", 0);
    }
    return obj;
}

/* A library document parsed back, for a part of a larger one. */
static yyjson_doc *read_document(const char *json) {
    if (!json) {
        fail("%s", csv_last_error());
        return NULL;
    }
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    if (!doc) fail("out of memory");
    return doc;
}

/* One object per column, named from the headers document's names, with a
 * figure that is not finite written as null. */
static yyjson_mut_val *stats_columns(yyjson_mut_doc *doc, const csv_table *t,
                                     const struct col_figures *f, yyjson_val *names) {
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    for (int c = 0; c < t->n_cols; c++)
        yyjson_mut_arr_append(arr, column_object(doc, yyjson_arr_get(names, (size_t)c), &f[c]));
    return arr;
}

struct summary_parts {
    yyjson_doc *headers, *first_rows, *warnings;
};

/* The headers document and, for the summary, the first rows and warnings. */
static int read_summary_parts(const csv_table *t, struct summary_parts *p, int summary) {
    memset(p, 0, sizeof *p);
    p->headers = read_document(csv_emit_headers(t));
    if (!p->headers) return -1;
    if (!summary) return 0;
    p->first_rows = read_document(csv_emit_rows(t, NULL, t->n_rows, NULL, 0, 0, SUMMARY_ROWS));
    if (p->first_rows) p->warnings = read_document(warnings_document(t));
    return p->warnings ? 0 : -1;
}

static void free_summary_parts(struct summary_parts *p) {
    yyjson_doc_free(p->headers);
    yyjson_doc_free(p->first_rows);
    yyjson_doc_free(p->warnings);
}

static yyjson_mut_doc *figures_document(const csv_table *t, const struct col_figures *f,
                                        const struct summary_parts *p) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    if (!doc) return NULL;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_int(doc, root, "row_count", t->n_rows);
    yyjson_mut_obj_add_int(doc, root, "col_count", t->n_cols);
    yyjson_val *names = yyjson_doc_get_root(p->headers);
    if (p->warnings) {
        yyjson_val *count = yyjson_obj_get(yyjson_doc_get_root(p->warnings), "count");
        yyjson_mut_obj_add_val(doc, root, "warning_count", yyjson_val_mut_copy(doc, count));
        yyjson_mut_obj_add_val(doc, root, "headers", yyjson_val_mut_copy(doc, names));
        yyjson_mut_obj_add_val(doc, root, "first_rows",
                               yyjson_val_mut_copy(doc, yyjson_doc_get_root(p->first_rows)));
    }
    yyjson_mut_obj_add_val(doc, root, "columns", stats_columns(doc, t, f, names));
    return doc;
}

static int write_figures_json(const csv_table *t, const struct col_figures *f,
                              const struct options *o) {
    struct summary_parts p;
    int rc = read_summary_parts(t, &p, o->command == CMD_SUMMARY);
    yyjson_mut_doc *doc = rc == 0 ? figures_document(t, f, &p) : NULL;
    if (rc == 0 && !doc) fail("out of memory");
    rc = doc ? write_mut_document(doc, o->format) : -1;
    yyjson_mut_doc_free(doc);
    free_summary_parts(&p);
    return rc;
}

static int write_summary_table(const csv_table *t, const struct col_figures *f) {
    yyjson_doc *warnings = read_document(warnings_document(t));
    if (!warnings) return -1;
    uint64_t n_warnings = yyjson_get_uint(yyjson_obj_get(yyjson_doc_get_root(warnings), "count"));
    yyjson_doc_free(warnings);
    struct row_answer a;
    memset(&a, 0, sizeof a);
    a.table = t;
    a.row_count = t->n_rows;
    a.shown = t->n_rows < SUMMARY_ROWS ? t->n_rows : SUMMARY_ROWS;
    if (printf("%lld rows, %d columns, %llu warnings\n\n", (long long)t->n_rows, t->n_cols,
               (unsigned long long)n_warnings) < 0)
        return write_failed();
    if (write_stats_table(t, f) != 0) return -1;
    if (putchar('\n') == EOF) return write_failed();
    return write_rows_table(&a);
}

/* The figures of every column, taken one column at a time, so that one
 * figure that is not finite costs only that figure; NULL after reporting. */
static struct col_figures *all_figures(const csv_table *t) {
    struct col_figures *f = calloc((size_t)t->n_cols + 1, sizeof *f);
    if (!f) {
        fail("out of memory");
        return NULL;
    }
    for (int c = 0; c < t->n_cols; c++) col_figures(t, c, &f[c]);
    return f;
}

char *stats_json(const csv_table *t, size_t *len) {
    struct col_figures *f = all_figures(t);
    if (!f) return NULL;
    struct summary_parts p;
    char *text = NULL;
    if (read_summary_parts(t, &p, 0) == 0) {
        yyjson_mut_doc *doc = figures_document(t, f, &p);
        text = doc ? yyjson_mut_write(doc, 0, len) : NULL;
        if (!text) fail("out of memory");
        yyjson_mut_doc_free(doc);
    }
    free_summary_parts(&p);
    free(f);
    return text;
}

/* The summary and stats. */
static int answer_figures(const csv_table *t, const struct options *o) {
    struct col_figures *f = all_figures(t);
    if (!f) return -1;
    int rc;
    if (o->format != FMT_TABLE)
        rc = write_figures_json(t, f, o);
    else if (o->command == CMD_SUMMARY)
        rc = write_summary_table(t, f);
    else
        rc = write_stats_table(t, f);
    free(f);
    return rc;
}

/* The frequencies of the column's values, counted on every CPU over the
 * table as one part. */
static int answer_freq(const csv_table *t, const struct options *o) {
    int col = resolve_column(t, o->column);
    if (col < 0) return -1;
    const csv_table *parts[] = {t};
    return write_freq(csvp_freq_document(parts, 1, col, o->limit, 0), o->format);
}

static int answer(const csv_table *t, const struct options *o) {
    switch (o->command) {
    case CMD_SUMMARY:
    case CMD_STATS:
        return answer_figures(t, o);
    case CMD_HEADERS:
        return o->format == FMT_TABLE ? write_headers_table(t)
                                      : write_document(csv_emit_headers(t), o->format);
    case CMD_COUNT:
        return printf("%lld\n", (long long)t->n_rows) < 0 ? write_failed() : 0;
    case CMD_FREQ:
        return answer_freq(t, o);
    case CMD_WARNINGS:
        return o->format == FMT_TABLE ? write_warnings_table(t)
                                      : write_document(warnings_document(t), o->format);
    default:
        return answer_rows(t, o);
    }
}

int run_command(int handle, const struct options *o) {
    csv_table_lock();
    const csv_table *t = csv_table_get(handle);
    int rc = t ? answer(t, o) : -1;
    csv_table_unlock();
    return rc == 0 ? QCSV_OK : QCSV_FAILED;
}
