// SPDX-License-Identifier: MIT
/* qcsv view: one file served to a browser on this machine.
 *
 * The file is opened as the other commands open it, a partitioned table
 * loaded on -j threads in ranges of --part-size bytes (view.c); once
 * opened, the table is only read, so any number of connections query it
 * side by side through the companion's functions, with no lock. The
 * server checks every request before anything else and routes it
 * (server.c); answers.c answers the HTTP interface, keeping each sorted
 * order and search result it makes for the next page; distribution.c
 * makes the figures only the page shows, a column's histogram or its most
 * frequent texts. The page, its script and its styles (page.html,
 * page.js, page.css) are built into the program. */
#ifndef QCSV_VIEW_H
#define QCSV_VIEW_H

#include "../qcsv.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>

enum view_state { VIEW_LOADING, VIEW_READY, VIEW_FAILED };

/* A document made once, on its first request, and kept. */
struct kept_doc {
    int state; /* KEPT_NONE, KEPT_MAKING or KEPT_MADE */
    char *text;
    size_t len;
};

struct row_list;

struct view {
    csvp_table *table; /* set once state is VIEW_READY */
    int jobs;          /* threads of the answers that take a number */
    atomic_int state;
    atomic_uint_fast64_t done, total; /* the load's progress, in bytes */
    atomic_int_fast64_t rows;         /* rows stored so far */
    const char *file;                 /* as given on the command line */
    pthread_mutex_t lock;             /* everything below */
    pthread_cond_t changed;           /* a list or document was made */
    struct row_list *lists;           /* sorted orders and search results, newest first */
    size_t list_bytes;                /* memory of the made ones */
    int kept_lists;                   /* how many are made */
    struct kept_doc stats;
    struct kept_doc *distributions; /* one per column */
};

/* The parameters of a request, in the order given. */
enum { MAX_PARAMS = 8 };
struct params {
    int n;
    int too_many; /* more than MAX_PARAMS were given */
    const char *key[MAX_PARAMS];
    const char *value[MAX_PARAMS]; /* NULL for a key without '=' */
    size_t value_len[MAX_PARAMS];
};

/* The answer to one request. */
struct reply {
    int status;
    char *body; /* malloc'd */
    size_t len;
    const char *type;  /* its Content-Type */
    int64_t row_count; /* rows of the whole answer (X-Row-Count), or -1 */
};

void view_init(struct view *v, const char *file, int jobs);
void view_free(struct view *v);

/* Answers GET /api/NAME with its parameters; 404 for an unknown name. */
void answer_api(struct view *v, const char *name, const struct params *p, struct reply *r);

/* r as a JSON error {"error":MESSAGE} with the status. */
void reply_error(struct reply *r, int status, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* The figures the page draws for column col: a histogram of a numeric
 * column, the most frequent texts of another (counted on jobs threads),
 * as malloc'd compact JSON with its length; NULL with the message in
 * csv_last_error(). */
char *distribution_json(const csvp_table *t, int col, int jobs, size_t *len);

struct server;

/* Listens on the numeric address bind and port (0: a free one) with a new
 * random token; NULL after reporting the failure. */
struct server *server_start(struct view *v, const char *bind, int port);

/* The address to open, with the token in it; valid until server_stop. */
const char *server_address(const struct server *s);

/* Stops listening, waits for the requests being answered, and frees. */
void server_stop(struct server *s);

/* The page, its script and its styles, built into the program. */
extern const unsigned char view_page_html[], view_page_js[], view_page_css[];
extern const size_t view_page_html_size, view_page_js_size, view_page_css_size;

#endif
