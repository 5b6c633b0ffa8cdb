// SPDX-License-Identifier: MIT
/* Column references as people write them: select's ranges ("2-4", "5-")
 * and exclusions ("!name", "!2-4") expanded into column indices before the
 * library sees a list, and the names closest to a reference that names no
 * column. */
#include "qcsv.h"

#include <stdlib.h>
#include <string.h>

enum {
    MAX_SUGGESTIONS = 3,
    MAX_REF = 256 /* a longer item is no column the library resolves either */
};

/* The name of column c as the library stores it, up to its first NUL. */
static const char *name_of(const csv_table *t, int c) {
    const csv_span *s = &t->col_names[c];
    return s->length && t->blob ? t->blob + s->offset : "";
}

static int fold(int ch) {
    return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch;
}

/* Edit distance between a and b with ASCII letters folded, or limit + 1
 * once it is sure to pass limit. */
static size_t distance(const char *a, const char *b, size_t limit) {
    size_t la = strlen(a), lb = strlen(b);
    if (la > lb + limit || lb > la + limit || lb >= MAX_REF) return limit + 1;
    size_t row[MAX_REF + 1];
    for (size_t j = 0; j <= lb; j++) row[j] = j;
    for (size_t i = 1; i <= la; i++) {
        size_t diag = row[0], best = row[0] = i;
        for (size_t j = 1; j <= lb; j++) {
            size_t up = row[j];
            size_t cost = fold((unsigned char)a[i - 1]) == fold((unsigned char)b[j - 1]) ? 0 : 1;
            size_t v = diag + cost;
            if (up + 1 < v) v = up + 1;
            if (row[j - 1] + 1 < v) v = row[j - 1] + 1;
            row[j] = v;
            diag = up;
            if (v < best) best = v;
        }
        if (best > limit) return limit + 1;
    }
    return row[lb];
}

void fail_unknown_column(const csv_table *t, const char *ref) {
    size_t len = strlen(ref);
    size_t limit = len < 3 ? 1 : len / 3;
    int picked[MAX_SUGGESTIONS];
    size_t dist[MAX_SUGGESTIONS];
    int n = 0;
    for (int c = 0; len < MAX_REF && c < t->n_cols; c++) {
        size_t d = distance(ref, name_of(t, c), limit);
        if (d > limit) continue;
        /* Keep the closest, earlier columns first among equals. */
        int at = n;
        while (at > 0 && dist[at - 1] > d) at--;
        if (at >= MAX_SUGGESTIONS) continue;
        if (n < MAX_SUGGESTIONS) n++;
        memmove(&picked[at + 1], &picked[at], sizeof picked[0] * (size_t)(n - 1 - at));
        memmove(&dist[at + 1], &dist[at], sizeof dist[0] * (size_t)(n - 1 - at));
        picked[at] = c;
        dist[at] = d;
    }
    if (n == 0) {
        fail("unknown column: %s", ref);
        return;
    }
    char hint[3 * (MAX_REF + 2)];
    size_t used = 0;
    hint[0] = '\0';
    for (int i = 0; i < n; i++) {
        const char *name = name_of(t, picked[i]);
        size_t room = sizeof hint - used;
        int w = snprintf(hint + used, room, "%s%.*s", i ? ", " : "", MAX_REF, name);
        used += w > 0 && (size_t)w < room ? (size_t)w : 0;
    }
    fail("unknown column: %s (did you mean: %s?)", ref, hint);
}

int resolve_column(const csv_table *t, const char *ref) {
    int col = csv_resolve_col(t, ref);
    if (col < 0) fail_unknown_column(t, ref);
    return col;
}

/* One item of a list, trimmed of spaces and tabs as the library trims. */
struct item {
    char text[MAX_REF];
    int excluded;
};

static int is_blank(char ch) {
    return ch == ' ' || ch == '\t';
}

/* Copies the item that ends at end into *it; 0, or -1 when it is too long. */
static int take_item(const char *begin, const char *end, struct item *it) {
    while (begin < end && is_blank(*begin)) begin++;
    while (end > begin && is_blank(end[-1])) end--;
    it->excluded = 0;
    if (begin < end && *begin == '!') {
        it->excluded = 1;
        begin++;
        while (begin < end && is_blank(*begin)) begin++;
    }
    size_t len = (size_t)(end - begin);
    if (len >= sizeof it->text) return -1;
    memcpy(it->text, begin, len);
    it->text[len] = '\0';
    return 0;
}

/* The columns [*first, *last] that text names: one column, or a range
 * "A-B" or "A-" of references. A whole name always wins over a range. */
static int item_columns(const csv_table *t, char *text, int *first, int *last) {
    int col = csv_resolve_col(t, text);
    if (col >= 0) {
        *first = *last = col;
        return 0;
    }
    for (char *dash = strchr(text, '-'); dash; dash = strchr(dash + 1, '-')) {
        *dash = '\0';
        int a = dash > text ? csv_resolve_col(t, text) : -1;
        int b = dash[1] ? csv_resolve_col(t, dash + 1) : t->n_cols - 1;
        *dash = '-';
        if (a >= 0 && b >= 0) {
            *first = a;
            *last = b;
            return 0;
        }
    }
    fail_unknown_column(t, text);
    return -1;
}

/* Whether the list uses anything beyond plain references: an exclusion,
 * or an item that only reads as a range. */
static int needs_expanding(const csv_table *t, const char *list) {
    for (const char *p = list;;) {
        const char *end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        struct item it;
        if (take_item(p, end, &it) == 0 &&
            (it.excluded || (strchr(it.text, '-') && csv_resolve_col(t, it.text) < 0)))
            return 1;
        if (!*end) return 0;
        p = end + 1;
    }
}

static int push(int **cols, int *n, int *cap, int col) {
    if (*n == *cap) {
        int grown = *cap ? *cap * 2 : 8;
        int *more = realloc(*cols, sizeof **cols * (size_t)grown);
        if (!more) return -1;
        *cols = more;
        *cap = grown;
    }
    (*cols)[(*n)++] = col;
    return 0;
}

/* Marks or lists the columns of every item: the exclusions into dropped,
 * the rest in list order into *cols. */
static int walk_items(const csv_table *t, const char *list, char *dropped, int **cols, int *n,
                      int *cap, int *included) {
    for (const char *p = list;;) {
        const char *end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        struct item it;
        if (take_item(p, end, &it) != 0) {
            fail("column name too long");
            return -1;
        }
        int first, last;
        if (item_columns(t, it.text, &first, &last) != 0) return -1;
        int step = first <= last ? 1 : -1;
        for (int c = first;; c += step) {
            if (it.excluded)
                dropped[c] = 1;
            else if (push(cols, n, cap, c) != 0) {
                fail("out of memory");
                return -1;
            }
            if (c == last) break;
        }
        *included |= !it.excluded;
        if (!*end) return 0;
        p = end + 1;
    }
}

/* Keeps the columns of cols (all columns when the list named none) that no
 * exclusion dropped. */
static int keep_columns(const csv_table *t, const char *dropped, int included, int **cols, int *n,
                        int *cap) {
    if (!included) {
        *n = 0;
        for (int c = 0; c < t->n_cols; c++)
            if (push(cols, n, cap, c) != 0) {
                fail("out of memory");
                return -1;
            }
    }
    int kept = 0;
    for (int i = 0; i < *n; i++)
        if (!dropped[(*cols)[i]]) (*cols)[kept++] = (*cols)[i];
    *n = kept;
    if (kept == 0) {
        fail("no columns selected");
        return -1;
    }
    return 0;
}

int expand_columns(const csv_table *t, const char *list, int **out, int *out_count) {
    *out = NULL;
    *out_count = 0;
    if (!needs_expanding(t, list)) {
        int rc = csv_parse_col_list(t, list, out, out_count);
        if (rc == 0) return 0;
        const char *msg = csv_last_error();
        const char *prefix = "unknown column: ";
        if (strncmp(msg, prefix, strlen(prefix)) == 0) {
            char ref[MAX_REF];
            snprintf(ref, sizeof ref, "%s", msg + strlen(prefix));
            fail_unknown_column(t, ref);
        } else {
            fail("%s", msg);
        }
        return -1;
    }
    char *dropped = calloc((size_t)t->n_cols + 1, 1);
    int *cols = NULL, n = 0, cap = 0, included = 0;
    int rc = dropped ? 0 : -1;
    if (rc != 0) fail("out of memory");
    if (rc == 0) rc = walk_items(t, list, dropped, &cols, &n, &cap, &included);
    if (rc == 0) rc = keep_columns(t, dropped, included, &cols, &n, &cap);
    free(dropped);
    if (rc != 0) {
        free(cols);
        return -1;
    }
    *out = cols;
    *out_count = n;
    return 0;
}
