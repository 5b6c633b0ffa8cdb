// SPDX-License-Identifier: MIT
/* Loads by the companion library's dialect options (--na, --na-default,
 * --comment, --skip, --trim, -e latin1/cp1252); without them the core
 * loads the file. */
#include "qcsv.h"

#include <stdlib.h>
#include <string.h>

static csvp_dialect_info g_info;
static int g_loaded; /* the table came from open_dialect */

static int is_single_byte(int encoding) {
    return encoding == CSVP_ENC_LATIN1 || encoding == CSVP_ENC_CP1252;
}

int dialect_options_set(const struct options *o) {
    return o->n_na_lists || o->na_default || o->comment || o->skip || o->trim ||
           is_single_byte(o->encoding);
}

/* The texts of every --na, split at commas into one buffer: *texts points
 * into *buf. Both are freed by the caller. 0, or -1 when out of memory. */
static int split_na_lists(const struct options *o, char **buf, const char ***texts, int *count) {
    size_t len = 0, items = 0;
    for (int i = 0; i < o->n_na_lists; i++) {
        len += strlen(o->na_lists[i]) + 1;
        for (const char *p = o->na_lists[i]; *p; p++) items += *p == ',';
        items++;
    }
    *buf = malloc(len + 1);
    *texts = malloc((items + 1) * sizeof **texts);
    *count = 0;
    if (!*buf || !*texts) return -1;
    char *w = *buf;
    for (int i = 0; i < o->n_na_lists; i++) {
        size_t n = strlen(o->na_lists[i]);
        memcpy(w, o->na_lists[i], n + 1);
        for (char *item = w;; item++) {
            char *comma = strchr(item, ',');
            (*texts)[(*count)++] = item;
            if (!comma) break;
            *comma = '\0';
            item = comma;
        }
        w += n + 1;
    }
    return 0;
}

/* Loads path by the options into *table: 0, or -1 with the library's
 * message. */
static int dialect_load(const char *path, const struct options *o, csv_table *table) {
    csvp_options opts = parts_options(o);
    opts.na_default = o->na_default;
    opts.comment = o->comment;
    opts.skip_lines = o->skip;
    opts.trim = o->trim;
    char *buf = NULL;
    const char **texts = NULL;
    int count = 0, rc = -1;
    if (split_na_lists(o, &buf, &texts, &count) != 0) {
        csv_set_error("out of memory");
    } else {
        opts.na_values = texts;
        opts.n_na_values = count;
        rc = load_dialect_with_progress(path, &opts, table, &g_info);
    }
    free(texts);
    free(buf);
    g_loaded = rc == 0;
    return rc;
}

csvp_table *open_dialect(const char *path, const struct options *o) {
    csv_table t;
    memset(&t, 0, sizeof t);
    return dialect_load(path, o, &t) == 0 ? csvp_table_from_parts(&t, 1, o->jobs) : NULL;
}

const char *warnings_document(const csvp_table *t) {
    return g_loaded ? csvp_dialect_warnings(names_of(t), &g_info) : csvp_table_warnings(t);
}

const csvp_dialect_info *dialect_info(void) {
    return g_loaded ? &g_info : NULL;
}
