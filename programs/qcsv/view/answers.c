// SPDX-License-Identifier: MIT
/* The HTTP interface: each answer is the document qcsv prints for the same
 * question, line end included. A sorted order or a search result is made
 * once, on the first request for any page of it, and kept for the next
 * pages within a budget of memory; a request that comes while another is
 * making the same list waits for it instead of making it again. */
#include "view.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    PAGE_ROWS = 100, /* rows of a page when no limit is given */
    MAX_PAGE_ROWS = 10000,
    MAX_QUERY_BYTES = 4096
};
/* Memory and number of kept lists beyond which the least recently used go;
 * the number bounds the walk that looks a list up. */
static const size_t LIST_BUDGET_BYTES = (size_t)1 << 30;
enum { MAX_KEPT_LISTS = 256 };

enum { KEPT_NONE, KEPT_MAKING, KEPT_MADE };

/* A sorted order (query NULL) or a search result: the table's rows, as the
 * companion found them. */
struct row_list {
    struct row_list *next;
    int col;
    int flag; /* descending, or ignore case */
    char *query;
    int state;  /* KEPT_MAKING or KEPT_MADE; a failed list is unlinked */
    int users;  /* requests holding it */
    int linked; /* still in the view's lists */
    char error[160];
    int64_t *rows;
    int64_t count;
    size_t bytes; /* what the list holds, counted once it is made */
};

static const char JSON_TYPE[] = "application/json; charset=utf-8";

void view_init(struct view *v, const char *file, int jobs) {
    memset(v, 0, sizeof *v);
    atomic_init(&v->state, VIEW_LOADING);
    v->file = file;
    v->jobs = jobs;
    pthread_mutex_init(&v->lock, NULL);
    pthread_cond_init(&v->changed, NULL);
}

static void free_list(struct row_list *l) {
    free(l->query);
    free(l->rows);
    free(l);
}

void view_free(struct view *v) {
    for (struct row_list *l = v->lists, *next; l; l = next) {
        next = l->next;
        free_list(l);
    }
    free(v->stats.text);
    for (int c = 0; v->distributions && c < csvp_table_col_count(v->table); c++)
        free(v->distributions[c].text);
    free(v->distributions);
    csvp_table_close(v->table);
    pthread_cond_destroy(&v->changed);
    pthread_mutex_destroy(&v->lock);
}

/* ---- replies ---- */

static void reply_text(struct reply *r, int status, const char *text, size_t len) {
    free(r->body);
    r->body = malloc(len + 2);
    if (!r->body) {
        r->status = 500;
        r->len = 0;
        return;
    }
    memcpy(r->body, text, len);
    r->body[len] = '\n';
    r->len = len + 1;
    r->status = status;
    r->type = JSON_TYPE;
}

void reply_error(struct reply *r, int status, const char *fmt, ...) {
    char message[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    int allocated;
    size_t len;
    char *clean = csv_utf8_sanitize(message, strlen(message), &len, &allocated);
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : NULL;
    char *text = NULL;
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        yyjson_mut_obj_add_strn(doc, root, "error", clean, len);
        text = yyjson_mut_write(doc, 0, &len);
    }
    if (text)
        reply_text(r, status, text, len);
    else
        reply_text(r, 500, "{\"error\":\"out of memory\"}", 25);
    free(text);
    yyjson_mut_doc_free(doc);
    if (allocated) free(clean);
}

/* A library document, or its message. */
static void reply_document(struct reply *r, const char *json) {
    if (json)
        reply_text(r, 200, json, strlen(json));
    else
        reply_error(r, 500, "%s", csv_last_error());
}

static void reply_mut(struct reply *r, yyjson_mut_doc *doc) {
    size_t len;
    char *text = doc ? yyjson_mut_write(doc, 0, &len) : NULL;
    if (text)
        reply_text(r, 200, text, len);
    else
        reply_error(r, 500, "out of memory");
    free(text);
}

/* ---- parameters ---- */

static const char *param(const struct params *p, const char *key, size_t *len) {
    for (int i = 0; i < p->n; i++)
        if (strcmp(p->key[i], key) == 0) {
            if (len) *len = p->value_len[i];
            return p->value[i] ? p->value[i] : "";
        }
    return NULL;
}

/* Only the keys of allowed (and the token) are taken, each once, none
 * holding a NUL byte or longer than MAX_QUERY_BYTES. */
static int check_params(const struct params *p, const char *const *allowed, struct reply *r) {
    for (int i = 0; i < p->n; i++) {
        int known = strcmp(p->key[i], "token") == 0;
        for (const char *const *a = allowed; !known && *a; a++) known = strcmp(p->key[i], *a) == 0;
        if (!known) {
            reply_error(r, 400, "unknown parameter: %.64s", p->key[i]);
            return -1;
        }
        for (int j = 0; j < i; j++)
            if (strcmp(p->key[i], p->key[j]) == 0) {
                reply_error(r, 400, "repeated parameter: %s", p->key[i]);
                return -1;
            }
        if (p->value[i] && strlen(p->value[i]) != p->value_len[i]) {
            reply_error(r, 400, "%s holds a NUL byte", p->key[i]);
            return -1;
        }
        if (p->value_len[i] > MAX_QUERY_BYTES) {
            reply_error(r, 400, "%s is longer than %d bytes", p->key[i], MAX_QUERY_BYTES);
            return -1;
        }
    }
    return 0;
}

/* A whole number from 0 to max, or the default when absent. */
static int count_param(const struct params *p, const char *key, int64_t absent, int64_t max,
                       int64_t *out, struct reply *r) {
    const char *text = param(p, key, NULL);
    if (!text) {
        *out = absent;
        return 0;
    }
    int64_t v = 0;
    int valid = *text != '\0';
    for (const char *c = text; *c && valid; c++) {
        valid = *c >= '0' && *c <= '9' && v <= (max - (*c - '0')) / 10;
        if (valid) v = v * 10 + (*c - '0');
    }
    if (!valid) {
        reply_error(r, 400, "invalid %s: '%.32s' (a whole number from 0 to %lld)", key, text,
                    (long long)max);
        return -1;
    }
    *out = v;
    return 0;
}

static int flag_param(const struct params *p, const char *key, int *out, struct reply *r) {
    const char *text = param(p, key, NULL);
    *out = 0;
    if (!text || strcmp(text, "0") == 0 || strcmp(text, "false") == 0) return 0;
    if (strcmp(text, "1") == 0 || strcmp(text, "true") == 0) {
        *out = 1;
        return 0;
    }
    reply_error(r, 400, "invalid %s: '%.32s' (0, 1, false or true)", key, text);
    return -1;
}

/* The column a reference names; -1 after replying. */
static int column_param(struct view *v, const struct params *p, struct reply *r) {
    const char *ref = param(p, "col", NULL);
    if (!ref) {
        reply_error(r, 400, "missing parameter: col");
        return -1;
    }
    int col = csvp_table_resolve_col(v->table, ref);
    if (col < 0) reply_error(r, 400, "unknown column: %s", ref);
    return col;
}

struct page {
    int64_t offset, limit;
};

static int page_params(const struct params *p, struct page *pg, struct reply *r) {
    if (count_param(p, "offset", 0, INT64_MAX, &pg->offset, r) != 0) return -1;
    return count_param(p, "limit", PAGE_ROWS, MAX_PAGE_ROWS, &pg->limit, r);
}

/* ---- kept row lists ---- */

static int same_list(const struct row_list *l, int col, int flag, const char *query) {
    if (l->col != col || l->flag != flag || !l->query != !query) return 0;
    return !query || strcmp(l->query, query) == 0;
}

static void unlink_list(struct view *v, struct row_list *l) {
    for (struct row_list **at = &v->lists; *at; at = &(*at)->next)
        if (*at == l) {
            *at = l->next;
            break;
        }
    if (l->state == KEPT_MADE) {
        v->list_bytes -= l->bytes;
        v->kept_lists--;
    }
    l->linked = 0;
}

/* Puts l first in the lists, as the most recently used. */
static void link_list(struct view *v, struct row_list *l) {
    l->linked = 1;
    l->next = v->lists;
    v->lists = l;
    if (l->state == KEPT_MADE) {
        v->list_bytes += l->bytes;
        v->kept_lists++;
    }
}

/* Lets go of l; the last user of an unlinked list frees it. */
static void release_list(struct view *v, struct row_list *l) {
    pthread_mutex_lock(&v->lock);
    int gone = --l->users == 0 && !l->linked;
    pthread_mutex_unlock(&v->lock);
    if (gone) free_list(l);
}

/* The least recently used lists go, past the budget, the newest (first)
 * one kept whatever its size. */
static void trim_lists(struct view *v) {
    while (v->list_bytes > LIST_BUDGET_BYTES || v->kept_lists > MAX_KEPT_LISTS) {
        struct row_list *oldest = NULL;
        for (struct row_list *l = v->lists->next; l; l = l->next)
            if (l->state == KEPT_MADE) oldest = l;
        if (!oldest) return;
        unlink_list(v, oldest);
        if (oldest->users == 0) free_list(oldest);
    }
}

/* Makes the rows of l through the companion, outside the lock: the table
 * does not change while the viewer serves it. */
static int make_rows(struct view *v, struct row_list *l) {
    int rc = l->query
                 ? csvp_table_search_rows(v->table, l->col, l->query, l->flag, &l->rows, &l->count)
                 : csvp_table_sort_rows(v->table, l->col, l->flag, &l->rows, &l->count);
    if (rc != 0) snprintf(l->error, sizeof l->error, "%s", csv_last_error());
    return rc;
}

/* The kept list for the question, made now when nobody has; the caller
 * releases it. NULL after replying. */
static struct row_list *get_list(struct view *v, int col, int flag, const char *query,
                                 struct reply *r) {
    pthread_mutex_lock(&v->lock);
    struct row_list *l = v->lists;
    while (l && !same_list(l, col, flag, query)) l = l->next;
    if (l) {
        l->users++;
        unlink_list(v, l);
        link_list(v, l);
        while (l->state == KEPT_MAKING && l->linked) pthread_cond_wait(&v->changed, &v->lock);
        int made = l->state == KEPT_MADE;
        pthread_mutex_unlock(&v->lock);
        if (made) return l;
        reply_error(r, 500, "%s", l->error);
        release_list(v, l);
        return NULL;
    }
    l = calloc(1, sizeof *l);
    if (l && query && !(l->query = strdup(query))) {
        free(l);
        l = NULL;
    }
    if (!l) {
        pthread_mutex_unlock(&v->lock);
        reply_error(r, 500, "out of memory");
        return NULL;
    }
    l->col = col;
    l->flag = flag;
    l->state = KEPT_MAKING;
    l->users = 1;
    link_list(v, l);
    pthread_mutex_unlock(&v->lock);

    int rc = make_rows(v, l);
    pthread_mutex_lock(&v->lock);
    if (rc == 0) {
        unlink_list(v, l);
        l->state = KEPT_MADE;
        l->bytes =
            sizeof *l + (l->query ? strlen(l->query) + 1 : 0) + (size_t)l->count * sizeof *l->rows;
        link_list(v, l);
        trim_lists(v);
    } else {
        unlink_list(v, l); /* the next request tries again */
    }
    pthread_cond_broadcast(&v->changed);
    pthread_mutex_unlock(&v->lock);
    if (rc == 0) return l;
    reply_error(r, 500, "%s", l->error);
    release_list(v, l);
    return NULL;
}

/* The page of a kept list, as qcsv prints it with --offset and -l. */
static void reply_page(struct reply *r, const csvp_table *t, const struct row_list *l,
                       const struct page *pg) {
    reply_document(r, csvp_table_emit_rows(t, l->rows, l->count, NULL, 0, pg->offset, pg->limit));
    r->row_count = l->count;
}

/* ---- kept documents ---- */

/* The document made by make, once: a request that comes while another
 * makes it waits; a failure is not kept, so the next request tries again. */
static void reply_kept(struct view *v, struct kept_doc *d,
                       char *(*make)(struct view *, int, size_t *), int arg, struct reply *r) {
    pthread_mutex_lock(&v->lock);
    while (d->state == KEPT_MAKING) pthread_cond_wait(&v->changed, &v->lock);
    if (d->state == KEPT_NONE) {
        d->state = KEPT_MAKING;
        pthread_mutex_unlock(&v->lock);
        size_t len = 0;
        char *text = make(v, arg, &len);
        pthread_mutex_lock(&v->lock);
        d->text = text;
        d->len = len;
        d->state = text ? KEPT_MADE : KEPT_NONE;
        pthread_cond_broadcast(&v->changed);
    }
    if (d->state == KEPT_MADE)
        reply_text(r, 200, d->text, d->len);
    else
        reply_error(r, 500, "out of memory");
    pthread_mutex_unlock(&v->lock);
}

static char *make_stats(struct view *v, int unused, size_t *len) {
    (void)unused;
    return stats_json(v->table, v->jobs, len);
}

static char *make_distribution(struct view *v, int col, size_t *len) {
    return distribution_json(v->table, col, v->jobs, len);
}

/* ---- the interface ---- */

static void answer_headers(struct view *v, const struct params *p, struct reply *r) {
    static const char *const allowed[] = {NULL};
    if (check_params(p, allowed, r) == 0) reply_document(r, csvp_table_headers(v->table));
}

static void answer_rows(struct view *v, const struct params *p, struct reply *r) {
    static const char *const allowed[] = {"offset", "limit", NULL};
    struct page pg;
    if (check_params(p, allowed, r) != 0 || page_params(p, &pg, r) != 0) return;
    reply_document(r, csvp_table_rows(v->table, pg.offset, pg.limit));
    r->row_count = csvp_table_row_count(v->table);
}

static void answer_sort(struct view *v, const struct params *p, struct reply *r) {
    static const char *const allowed[] = {"col", "desc", "offset", "limit", NULL};
    struct page pg;
    int desc, col;
    if (check_params(p, allowed, r) != 0 || flag_param(p, "desc", &desc, r) != 0 ||
        page_params(p, &pg, r) != 0 || (col = column_param(v, p, r)) < 0)
        return;
    struct row_list *l = get_list(v, col, desc, NULL, r);
    if (!l) return;
    reply_page(r, v->table, l, &pg);
    release_list(v, l);
}

static void answer_search(struct view *v, const struct params *p, struct reply *r) {
    static const char *const allowed[] = {"col", "q", "ignore_case", "offset", "limit", NULL};
    struct page pg;
    int ignore_case, col;
    if (check_params(p, allowed, r) != 0 || flag_param(p, "ignore_case", &ignore_case, r) != 0 ||
        page_params(p, &pg, r) != 0 || (col = column_param(v, p, r)) < 0)
        return;
    const char *query = param(p, "q", NULL);
    if (!query) {
        reply_error(r, 400, "missing parameter: q");
        return;
    }
    struct row_list *l = get_list(v, col, ignore_case, query, r);
    if (!l) return;
    reply_page(r, v->table, l, &pg);
    release_list(v, l);
}

static void answer_stats(struct view *v, const struct params *p, struct reply *r) {
    static const char *const allowed[] = {NULL};
    if (check_params(p, allowed, r) == 0) reply_kept(v, &v->stats, make_stats, 0, r);
}

static void answer_warnings(struct view *v, const struct params *p, struct reply *r) {
    static const char *const allowed[] = {NULL};
    if (check_params(p, allowed, r) == 0) reply_document(r, warnings_document(v->table));
}

static void answer_distribution(struct view *v, const struct params *p, struct reply *r) {
    static const char *const allowed[] = {"col", NULL};
    int col;
    if (check_params(p, allowed, r) != 0 || (col = column_param(v, p, r)) < 0) return;
    pthread_mutex_lock(&v->lock);
    if (!v->distributions)
        v->distributions = calloc((size_t)csvp_table_col_count(v->table), sizeof *v->distributions);
    struct kept_doc *d = v->distributions ? &v->distributions[col] : NULL;
    pthread_mutex_unlock(&v->lock);
    if (d)
        reply_kept(v, d, make_distribution, col, r);
    else
        reply_error(r, 500, "out of memory");
}

/* The load's progress, then the table's size, or why it failed. */
static void answer_status(struct view *v, const struct params *p, struct reply *r) {
    static const char *const allowed[] = {NULL};
    if (check_params(p, allowed, r) != 0) return;
    int state = atomic_load(&v->state);
    yyjson_mut_doc *doc = yyjson_mut_doc_new(NULL);
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : NULL;
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        static const char *const names[] = {"loading", "ready", "failed"};
        yyjson_mut_obj_add_str(doc, root, "state", names[state]);
        int allocated;
        size_t len;
        char *file = csv_utf8_sanitize(v->file, strlen(v->file), &len, &allocated);
        yyjson_mut_obj_add_strncpy(doc, root, "file", file, len);
        if (allocated) free(file);
        yyjson_mut_obj_add_uint(doc, root, "done", atomic_load(&v->done));
        yyjson_mut_obj_add_uint(doc, root, "total", atomic_load(&v->total));
        if (state == VIEW_READY) {
            yyjson_mut_obj_add_int(doc, root, "rows", csvp_table_row_count(v->table));
            yyjson_mut_obj_add_int(doc, root, "cols", csvp_table_col_count(v->table));
        } else {
            yyjson_mut_obj_add_int(doc, root, "rows", atomic_load(&v->rows));
        }
    }
    reply_mut(r, root ? doc : NULL);
    yyjson_mut_doc_free(doc);
}

void answer_api(struct view *v, const char *name, const struct params *p, struct reply *r) {
    static const struct {
        const char *name;
        void (*answer)(struct view *, const struct params *, struct reply *);
    } routes[] = {{"headers", answer_headers},
                  {"rows", answer_rows},
                  {"sort", answer_sort},
                  {"search", answer_search},
                  {"stats", answer_stats},
                  {"warnings", answer_warnings},
                  {"distribution", answer_distribution},
                  {"status", answer_status}};
    for (size_t i = 0; i < sizeof routes / sizeof routes[0]; i++) {
        if (strcmp(routes[i].name, name) != 0) continue;
        if (routes[i].answer != answer_status && atomic_load(&v->state) != VIEW_READY)
            reply_error(r, 503, "the file is not loaded yet");
        else
            routes[i].answer(v, p, r);
        return;
    }
    reply_error(r, 404, "no such page");
}
