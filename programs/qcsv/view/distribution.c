// SPDX-License-Identifier: MIT
/* The figures the page draws beside the statistics: for a numeric column a
 * histogram of its finite values in equal bins between the smallest and
 * the largest, walked part by part, for any other column its most
 * frequent non-empty texts, counted exactly by the companion's frequency
 * merge over the parts. Texts are compared up to their first NUL, as the
 * documents show them. */
#include "view.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

enum { HISTOGRAM_BINS = 20, TOP_TEXTS = 10 };

static yyjson_mut_val *repaired_text(yyjson_mut_doc *doc, const char *text, size_t len) {
    int allocated;
    size_t out_len;
    char *clean = csv_utf8_sanitize(text, len, &out_len, &allocated);
    yyjson_mut_val *val = yyjson_mut_strncpy(doc, clean, out_len);
    if (allocated) free(clean);
    return val;
}

/* The finite value of a cell, if it holds one; *nonfinite counts the
 * numbers that are not. */
static int finite_value(const csv_table *t, int64_t row, int col, double *v, int64_t *nonfinite) {
    const csv_span *s = csv_cell_at(t, row, col);
    if (s->length == 0 || !csv_is_numeric_field(t->blob + s->offset, s->length, v)) return 0;
    if (isfinite(*v)) return 1;
    (*nonfinite)++;
    return 0;
}

static void add_histogram(yyjson_mut_doc *doc, yyjson_mut_val *root, const csvp_table *t, int col) {
    double lo = INFINITY, hi = -INFINITY, v;
    int64_t nonfinite = 0, ignored = 0, counts[HISTOGRAM_BINS] = {0};
    const csv_table *part;
    for (int p = 0; (part = csvp_table_part(t, p, NULL)); p++)
        for (int64_t r = 0; r < part->n_rows; r++) {
            if (!finite_value(part, r, col, &v, &nonfinite)) continue;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    int bins = lo > hi ? 0 : lo == hi ? 1 : HISTOGRAM_BINS;
    /* Halved, so that no difference of finite values overflows. */
    double half_range = hi / 2 - lo / 2;
    for (int p = 0; bins > 0 && (part = csvp_table_part(t, p, NULL)); p++)
        for (int64_t r = 0; r < part->n_rows; r++) {
            if (!finite_value(part, r, col, &v, &ignored)) continue;
            double share = bins == 1 ? 0 : (v / 2 - lo / 2) / half_range;
            int b = (int)(share * bins);
            counts[b < 0 ? 0 : b < bins ? b : bins - 1]++;
        }
    yyjson_mut_obj_add_val(doc, root, "min",
                           bins ? yyjson_mut_real(doc, lo) : yyjson_mut_null(doc));
    yyjson_mut_obj_add_val(doc, root, "max",
                           bins ? yyjson_mut_real(doc, hi) : yyjson_mut_null(doc));
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    for (int b = 0; b < bins; b++) yyjson_mut_arr_add_int(doc, arr, counts[b]);
    yyjson_mut_obj_add_val(doc, root, "bins", arr);
    yyjson_mut_obj_add_int(doc, root, "nonfinite", nonfinite);
}

/* The text of a cell up to its first NUL, and its length. */
static const char *cell_text(const csvp_table *t, int64_t row, int col, size_t *len) {
    uint32_t n;
    const char *text = csvp_table_cell(t, row, col, &n);
    const char *nul = memchr(text, '\0', n);
    *len = nul ? (size_t)(nul - text) : n;
    return text;
}

/* The frequencies of every distinct text, most frequent first and equal
 * counts by their first rows: the first TOP_TEXTS non-empty ones, and how
 * many non-empty ones there are. */
static int add_top_texts(yyjson_mut_doc *doc, yyjson_mut_val *root, const csvp_table *t, int col,
                         int jobs) {
    int n_parts = csvp_table_part_count(t);
    const csv_table **parts = calloc((size_t)n_parts, sizeof *parts);
    if (!parts) {
        csv_set_error("out of memory");
        return -1;
    }
    for (int p = 0; p < n_parts; p++) parts[p] = csvp_table_part(t, p, NULL);
    csvp_freq_entry *entries = NULL;
    int64_t count = 0;
    int rc = csvp_freq(parts, n_parts, col, -1, jobs, &entries, &count);
    free(parts);
    if (rc != 0) return -1;
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    int64_t distinct = 0;
    for (int64_t i = 0; i < count; i++) {
        size_t len;
        const char *text = cell_text(t, entries[i].row, col, &len);
        if (len == 0) continue;
        if (distinct++ >= TOP_TEXTS) continue;
        yyjson_mut_val *item = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_val(doc, item, "text", repaired_text(doc, text, len));
        yyjson_mut_obj_add_int(doc, item, "count", entries[i].count);
        yyjson_mut_arr_append(arr, item);
    }
    free(entries);
    yyjson_mut_obj_add_val(doc, root, "top", arr);
    yyjson_mut_obj_add_int(doc, root, "distinct", distinct);
    return 0;
}

char *distribution_json(const csvp_table *t, int col, int jobs, size_t *len) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : NULL;
    char *text = NULL;
    int rc = root ? 0 : -1;
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        const csv_table *names = csvp_table_part(t, 0, NULL);
        const csv_span *name = &names->col_names[col];
        const char *name_text = name->length ? names->blob + name->offset : "";
        yyjson_mut_obj_add_val(doc, root, "name", repaired_text(doc, name_text, strlen(name_text)));
        int numeric = csvp_table_col_is_numeric(t, col);
        yyjson_mut_obj_add_bool(doc, root, "numeric", numeric);
        if (numeric)
            add_histogram(doc, root, t, col);
        else
            rc = add_top_texts(doc, root, t, col, jobs);
        if (rc == 0) text = yyjson_mut_write(doc, 0, len);
    }
    if (rc == 0 && !text) csv_set_error("out of memory");
    yyjson_mut_doc_free(doc);
    return text;
}
