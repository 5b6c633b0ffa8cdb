// SPDX-License-Identifier: MIT
/* The commands, run on the opened table through the companion's
 * partitioned table: a limited sort or search builds only the rows it
 * shows. Column references go by the names of its first part, which are
 * the table's. */
#include "qcsv.h"

#include <quendle_csv_parts.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Answers one parsed command from the loaded table. run_command picks the path: row commands fill
// a struct row_answer with an optional row list, an optional column list and a page for
// write_rows, while summary and stats gather the column figures in all_figures and write them as
// JSON or as a table. The helpers report a failure through fail and return -1 or NULL, so callers
// pass it on without a second message, and run_command turns the result into the exit status.
enum { SUMMARY_ROWS = 3 };

const csv_table *names_of(const csvp_table *t) {
    return csvp_table_part(t, 0, NULL);
}

/* The page [offset, offset + limit) of row_count positions. */
static void choose_page(struct row_answer *a, const struct options *o) {
    // An offset past the end is pulled back to row_count, which leaves an empty page instead of a
    // negative rest: with 10 rows and an offset of 25, first is 10 and shown is 0.
    a->first = o->offset < a->row_count ? o->offset : a->row_count;
    int64_t rest = a->row_count - a->first;
    // A negative limit means no limit. The limit is compared with what is left and not added to
    // the offset, since both may be as large as INT64_MAX and the sum could overflow. With 100
    // rows, offset 95 and limit 20, rest is 5 and shown is 5.
    a->shown = o->limit >= 0 && o->limit < rest ? o->limit : rest;
    // The flag survives only when rows really remain after the page, so a result that fits the
    // screen does not count as cut.
    a->screen_cut = o->screen_cut && a->shown < rest;
}

/* The row list of a search or sort; 0, or -1 after reporting. */
static int query_rows(const csvp_table *t, const struct options *o, int64_t **rows,
                      int64_t *count) {
    int col = resolve_column(names_of(t), o->column);
    if (col < 0) return -1;
    int rc = o->command == CMD_SEARCH
                 ? csvp_table_search_rows(t, col, o->text, o->ignore_case, rows, count)
                 : csvp_table_sort_rows(t, col, o->descending, rows, count);
    if (rc != 0) fail("%s", csv_last_error());
    return rc;
}

static int answer_rows(const csvp_table *t, const struct options *o) {
    struct row_answer a;
    memset(&a, 0, sizeof a);
    a.table = t;
    // This count serves plain rows and select; a search or sort overwrites it with the length of
    // its own list, and the page is then cut from that list.
    a.row_count = csvp_table_row_count(t);
    int64_t *rows = NULL;
    int *cols = NULL;
    int rc = 0;
    if (o->command == CMD_SELECT) {
        rc = expand_columns(names_of(t), o->column, &cols, &a.col_count);
        a.cols = (const int32_t *)cols;
    } else if (o->command == CMD_SEARCH || o->command == CMD_SORT) {
        rc = query_rows(t, o, &rows, &a.row_count);
        a.rows = rows;
    }
    if (rc == 0) {
        choose_page(&a, o);
        rc = write_rows(&a, o->format, o->has_header);
    }
    // Both lists start as NULL, so the frees also hold for commands that build neither, and they
    // come after write_rows because a points into them.
    free(rows);
    free(cols);
    return rc;
}

/* A figure as JSON: null when it is not finite. */
static yyjson_mut_val *figure_value(yyjson_mut_doc *doc, double v, int *finite) {
    // yyjson's writer rejects infinities and NaN by default, and one such value would cost the
    // whole document.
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
        // One flag is shared by the three figures: any of them can clear it, and the finite key is
        // written only then, so its absence on a numeric column means that all three are finite.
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
static yyjson_mut_val *stats_columns(yyjson_mut_doc *doc, const csvp_table *t,
                                     const struct col_figures *f, yyjson_val *names) {
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    for (int c = 0; c < csvp_table_col_count(t); c++)
        yyjson_mut_arr_append(arr, column_object(doc, yyjson_arr_get(names, (size_t)c), &f[c]));
    return arr;
}

// Parsed library documents that figures_document copies values from. After a successful read
// headers is set, while warnings stays NULL for stats, and that is how figures_document tells the
// two commands apart.
struct summary_parts {
    yyjson_doc *headers, *first_rows, *warnings;
};

/* The headers document and, for the summary, the first rows and warnings. */
static int read_summary_parts(const csvp_table *t, struct summary_parts *p, int summary) {
    // Cleared before anything can fail, so that free_summary_parts may follow a failed read too.
    memset(p, 0, sizeof *p);
    p->headers = read_document(csvp_table_headers(t));
    if (!p->headers) return -1;
    if (!summary) return 0;
    p->first_rows = read_document(csvp_table_rows(t, 0, SUMMARY_ROWS));
    // Skipped when the first rows failed, so only one message is printed; a NULL in warnings then
    // stands for either failure.
    if (p->first_rows) p->warnings = read_document(warnings_document(t));
    return p->warnings ? 0 : -1;
}

static void free_summary_parts(struct summary_parts *p) {
    yyjson_doc_free(p->headers);
    yyjson_doc_free(p->first_rows);
    yyjson_doc_free(p->warnings);
}

// Builds the document of stats, or of the summary when p has warnings. What comes from p is
// deep-copied into the new document, so the two can be freed in any order.
static yyjson_mut_doc *figures_document(const csvp_table *t, const struct col_figures *f,
                                        const struct summary_parts *p) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    if (!doc) return NULL;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_int(doc, root, "row_count", csvp_table_row_count(t));
    yyjson_mut_obj_add_int(doc, root, "col_count", csvp_table_col_count(t));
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

static int write_figures_json(const csvp_table *t, const struct col_figures *f,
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

static int write_summary_table(const csvp_table *t, const struct col_figures *f) {
    // The warnings are read before the first printf, so a failure here leaves no half-written
    // summary.
    yyjson_doc *warnings = read_document(warnings_document(t));
    if (!warnings) return -1;
    uint64_t n_warnings = yyjson_get_uint(yyjson_obj_get(yyjson_doc_get_root(warnings), "count"));
    yyjson_doc_free(warnings);
    int64_t n_rows = csvp_table_row_count(t);
    struct row_answer a;
    memset(&a, 0, sizeof a);
    a.table = t;
    a.row_count = n_rows;
    // The other fields stay zero from the memset, as for the plain rows command without an offset:
    // a table of 2 rows shows 2, one of 500 shows 3.
    a.shown = n_rows < SUMMARY_ROWS ? n_rows : SUMMARY_ROWS;
    if (printf("%lld rows, %d columns, %llu warnings\n\n", (long long)n_rows,
               csvp_table_col_count(t), (unsigned long long)n_warnings) < 0)
        return write_failed();
    if (write_stats_table(names_of(t), f) != 0) return -1;
    if (putchar('\n') == EOF) return write_failed();
    return write_rows_table(&a);
}

/* The table's parts, for the companion's merges over them; NULL after
 * reporting. */
static const csv_table **parts_of(const csvp_table *t) {
    int n = csvp_table_part_count(t);
    // Only this array belongs to the caller; the callers here free it alone and leave the parts to
    // the table.
    const csv_table **parts = calloc((size_t)n, sizeof *parts);
    if (!parts) {
        fail("out of memory");
        return NULL;
    }
    for (int i = 0; i < n; i++) parts[i] = csvp_table_part(t, i, NULL);
    return parts;
}

/* The figures of every column, merged over the parts; NULL after
 * reporting. */
static struct col_figures *all_figures(const csvp_table *t, int jobs) {
    int n = csvp_table_col_count(t);
    const csv_table **parts = parts_of(t);
    // The extra entry keeps the size above zero for a table without columns, where calloc could
    // return NULL with no lack of memory.
    struct col_figures *f = calloc((size_t)n + 1, sizeof *f);
    csvp_col_stats *s = calloc((size_t)n + 1, sizeof *s);
    int rc = -1;
    if (parts && (!f || !s)) {
        fail("out of memory");
    } else if (parts) {
        rc = csvp_merge_stats(parts, csvp_table_part_count(t), jobs, s);
        if (rc != 0) fail("%s", csv_last_error());
    }
    // The values are assigned by position, so this list must follow the field order of struct
    // col_figures.
    for (int c = 0; rc == 0 && c < n; c++)
        f[c] = (struct col_figures){s[c].count, s[c].nulls, s[c].unique, s[c].numeric,
                                    s[c].min,   s[c].max,   s[c].mean};
    free(parts);
    free(s);
    if (rc == 0) return f;
    free(f);
    return NULL;
}

// Gives the stats document as compact JSON text, built by the same figures_document as the
// command. The caller releases the text with free; NULL means that the failure was already
// reported.
char *stats_json(const csvp_table *t, int jobs, size_t *len) {
    struct col_figures *f = all_figures(t, jobs);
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
static int answer_figures(const csvp_table *t, const struct options *o) {
    struct col_figures *f = all_figures(t, o->jobs);
    if (!f) return -1;
    int rc;
    if (o->format != FMT_TABLE)
        rc = write_figures_json(t, f, o);
    else if (o->command == CMD_SUMMARY)
        rc = write_summary_table(t, f);
    else
        rc = write_stats_table(names_of(t), f);
    free(f);
    return rc;
}

/* The frequencies of the column's values, counted over the table's parts
 * on its jobs. */
static int answer_freq(const csvp_table *t, const struct options *o) {
    int col = resolve_column(names_of(t), o->column);
    const csv_table **parts = col < 0 ? NULL : parts_of(t);
    if (!parts) return -1;
    int rc = write_freq(csvp_freq_document(parts, csvp_table_part_count(t), col, o->limit, o->jobs),
                        o->format);
    free(parts);
    return rc;
}

/* The names of the columns, of the first record's alone unless
 * --all-records asks for all; the loaded table holds them all, widened
 * columns included, and its first record's cell count. */
static int answer_headers(const csvp_table *t, const struct options *o) {
    // A shallow copy, so that n_cols can be lowered without touching the loaded table; the name
    // arrays are shared and not freed here. With a first record of 3 cells and a later one of 5,
    // n_cols goes from 5 to 3.
    csv_table names = *names_of(t);
    int first = csvp_table_warning_record(t)->expected_cols;
    if (!o->all_records && first < names.n_cols) names.n_cols = first;
    return write_headers(&names, o->format);
}

int run_command(const csvp_table *t, const struct options *o) {
    int rc;
    switch (o->command) {
    case CMD_SUMMARY:
    case CMD_STATS:
        rc = answer_figures(t, o);
        break;
    case CMD_HEADERS:
        rc = answer_headers(t, o);
        break;
    case CMD_COUNT:
        rc = printf("%lld\n", (long long)csvp_table_row_count(t)) < 0 ? write_failed() : 0;
        break;
    case CMD_FREQ:
        rc = answer_freq(t, o);
        break;
    case CMD_WARNINGS:
        rc = o->format == FMT_TABLE ? write_warnings_table(csvp_table_warning_record(t))
                                    : write_document(warnings_document(t), o->format);
        break;
    // Commands without a case of their own, such as rows, select, search and sort, are answered as
    // rows.
    default:
        rc = answer_rows(t, o);
    }
    return rc == 0 ? QCSV_OK : QCSV_FAILED;
}
