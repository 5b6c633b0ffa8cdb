// SPDX-License-Identifier: MIT
/* The figures the page draws beside the statistics: for a numeric column a
 * histogram of its finite values in equal bins between the smallest and
 * the largest, for any other column its most frequent non-empty texts,
 * counted exactly in a hash table of the column's distinct texts. Texts
 * are compared up to their first NUL, as the documents show them. */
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

/* A cell's text up to its first NUL, and its length. */
static const char *cell_text(const csv_table *t, int64_t row, int col, size_t *len) {
    const csv_span *s = csv_cell_at(t, row, col);
    if (s->length == 0) {
        *len = 0;
        return "";
    }
    const char *text = t->blob + s->offset;
    const char *nul = memchr(text, '\0', s->length);
    *len = nul ? (size_t)(nul - text) : s->length;
    return text;
}

static void add_histogram(yyjson_mut_doc *doc, yyjson_mut_val *root, const csv_table *t, int col) {
    double lo = INFINITY, hi = -INFINITY, v;
    int64_t nonfinite = 0, counts[HISTOGRAM_BINS] = {0};
    for (int64_t r = 0; r < t->n_rows; r++) {
        const csv_span *s = csv_cell_at(t, r, col);
        if (s->length == 0 || !csv_is_numeric_field(t->blob + s->offset, s->length, &v)) continue;
        if (!isfinite(v)) {
            nonfinite++;
            continue;
        }
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    int bins = lo > hi ? 0 : lo == hi ? 1 : HISTOGRAM_BINS;
    /* Halved, so that no difference of finite values overflows. */
    double half_range = hi / 2 - lo / 2;
    for (int64_t r = 0; bins > 0 && r < t->n_rows; r++) {
        const csv_span *s = csv_cell_at(t, r, col);
        if (s->length == 0 || !csv_is_numeric_field(t->blob + s->offset, s->length, &v) ||
            !isfinite(v))
            continue;
        double part = bins == 1 ? 0 : (v / 2 - lo / 2) / half_range;
        int b = (int)(part * bins);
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

/* One distinct text: where its first cell lies, and how many cells hold it. */
struct tally {
    uint64_t hash; /* 0: an empty slot */
    int64_t row;   /* first row holding it */
    int64_t count;
};

struct tallies {
    struct tally *slots;
    size_t mask; /* slots - 1, a power of two less one */
    size_t used;
};

static uint64_t hash_text(const char *text, size_t len) {
    uint64_t h = 0x9E3779B97F4A7C15u ^ len;
    for (size_t i = 0; i < len; i++) h = (h ^ (unsigned char)text[i]) * 0x100000001B3u;
    h ^= h >> 29;
    return h | 1; /* never 0 */
}

static int grow_tallies(struct tallies *ts) {
    size_t n = (ts->mask + 1) * 2;
    struct tally *slots = calloc(n, sizeof *slots);
    if (!slots) return -1;
    for (size_t i = 0; ts->slots && i <= ts->mask; i++) {
        if (!ts->slots[i].hash) continue;
        size_t at = ts->slots[i].hash & (n - 1);
        while (slots[at].hash) at = (at + 1) & (n - 1);
        slots[at] = ts->slots[i];
    }
    free(ts->slots);
    ts->slots = slots;
    ts->mask = n - 1;
    return 0;
}

static int count_text(struct tallies *ts, const csv_table *t, int col, int64_t row) {
    size_t len, other_len;
    const char *text = cell_text(t, row, col, &len);
    if (len == 0) return 0;
    if ((ts->used + 1) * 2 > ts->mask + 1 && grow_tallies(ts) != 0) return -1;
    uint64_t h = hash_text(text, len);
    size_t at = h & ts->mask;
    for (; ts->slots[at].hash; at = (at + 1) & ts->mask) {
        struct tally *s = &ts->slots[at];
        if (s->hash != h) continue;
        const char *other = cell_text(t, s->row, col, &other_len);
        if (other_len == len && memcmp(other, text, len) == 0) {
            s->count++;
            return 0;
        }
    }
    ts->slots[at] = (struct tally){h, row, 1};
    ts->used++;
    return 0;
}

/* More cells first, then the text seen first. */
static int before(const struct tally *a, const struct tally *b) {
    return a->count != b->count ? a->count > b->count : a->row < b->row;
}

static int add_top_texts(yyjson_mut_doc *doc, yyjson_mut_val *root, const csv_table *t, int col) {
    struct tallies ts = {NULL, 63, 0};
    if (grow_tallies(&ts) != 0) return -1;
    for (int64_t r = 0; r < t->n_rows; r++)
        if (count_text(&ts, t, col, r) != 0) {
            free(ts.slots);
            return -1;
        }
    struct tally top[TOP_TEXTS];
    int n = 0;
    for (size_t i = 0; i <= ts.mask; i++) {
        struct tally s = ts.slots[i];
        if (!s.hash || (n == TOP_TEXTS && !before(&s, &top[n - 1]))) continue;
        int at = n < TOP_TEXTS ? n++ : n - 1;
        for (; at > 0 && before(&s, &top[at - 1]); at--) top[at] = top[at - 1];
        top[at] = s;
    }
    free(ts.slots);
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    for (int i = 0; i < n; i++) {
        size_t len;
        const char *text = cell_text(t, top[i].row, col, &len);
        yyjson_mut_val *item = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_val(doc, item, "text", repaired_text(doc, text, len));
        yyjson_mut_obj_add_int(doc, item, "count", top[i].count);
        yyjson_mut_arr_append(arr, item);
    }
    yyjson_mut_obj_add_val(doc, root, "top", arr);
    yyjson_mut_obj_add_uint(doc, root, "distinct", ts.used);
    return 0;
}

char *distribution_json(const csv_table *t, int col, size_t *len) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : NULL;
    char *text = NULL;
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        const csv_span *name = &t->col_names[col];
        const char *name_text = name->length ? t->blob + name->offset : "";
        yyjson_mut_obj_add_val(doc, root, "name", repaired_text(doc, name_text, strlen(name_text)));
        int numeric = csv_col_is_numeric(t, col);
        yyjson_mut_obj_add_bool(doc, root, "numeric", numeric);
        int rc = 0;
        if (numeric)
            add_histogram(doc, root, t, col);
        else
            rc = add_top_texts(doc, root, t, col);
        if (rc == 0) text = yyjson_mut_write(doc, 0, len);
    }
    yyjson_mut_doc_free(doc);
    return text;
}
