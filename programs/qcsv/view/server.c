// SPDX-License-Identifier: MIT
/* The HTTP server, libmicrohttpd with one thread for each connection, so
 * that a long first sort holds up only its own connection. Before anything
 * is answered, a request must be a GET or HEAD, name this server in its
 * Host header (a browser tricked into another name by DNS rebinding is
 * refused) and carry the token of the address printed; the server's own
 * limits bound the request line and headers, the connections at once and
 * how long an idle connection stays. Only the page, its two files and the
 * interface are served, nothing from the file system. */
#include "view.h"

#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
    MAX_CONNECTIONS = 64,
    REQUEST_BYTES = 32 * 1024, /* request line, headers and the server's working memory */
    IDLE_SECONDS = 30,
    TOKEN_BYTES = 16
};

struct server {
    struct MHD_Daemon *daemon;
    struct view *view;
    char token[2 * TOKEN_BYTES + 1];
    int port;
    int family;                /* AF_INET or AF_INET6 */
    unsigned char address[16]; /* the address listened on */
    int wildcard;              /* 0.0.0.0 or :: */
    int loopback;
    char *page; /* page.html with the token in its links */
    size_t page_len;
    char url[128];
};

static const char PAGE_POLICY[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

static int make_token(char *out) {
    unsigned char bytes[TOKEN_BYTES];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        got += (size_t)n;
    }
    for (size_t i = 0; i < sizeof bytes; i++) sprintf(out + 2 * i, "%02x", bytes[i]);
    return 0;
}

/* Compares in a time that does not depend on where a guess goes wrong. */
static int token_matches(const struct server *s, const char *given, size_t len) {
    if (!given || len != strlen(s->token)) return 0;
    unsigned char diff = 0;
    for (size_t i = 0; i < len; i++) diff |= (unsigned char)(given[i] ^ s->token[i]);
    return diff == 0;
}

/* page.html with every @TOKEN@ replaced by the token. */
static int make_page(struct server *s) {
    static const char mark[] = "@TOKEN@";
    const char *html = (const char *)view_page_html, *end = html + view_page_html_size;
    s->page = malloc(view_page_html_size * 2 + 1);
    if (!s->page) return -1;
    char *out = s->page;
    for (const char *p = html; p < end;) {
        const char *at = memmem(p, (size_t)(end - p), mark, sizeof mark - 1);
        size_t n = at ? (size_t)(at - p) : (size_t)(end - p);
        memcpy(out, p, n);
        out += n;
        p += n;
        if (at) {
            out = stpcpy(out, s->token);
            p += sizeof mark - 1;
        }
    }
    s->page_len = (size_t)(out - s->page);
    return 0;
}

/* Host: NAME[:PORT], NAME a numeric address or localhost. */
static int host_allowed(const struct server *s, const char *host) {
    if (!host) return 0;
    char name[64];
    const char *rest;
    if (host[0] == '[') {
        const char *close = strchr(host, ']');
        if (!close || close - host - 1 >= (long)sizeof name) return 0;
        memcpy(name, host + 1, (size_t)(close - host - 1));
        name[close - host - 1] = '\0';
        rest = close + 1;
    } else {
        size_t n = strcspn(host, ":");
        if (n >= sizeof name) return 0;
        memcpy(name, host, n);
        name[n] = '\0';
        rest = host + n;
    }
    if (*rest == ':') {
        char *end;
        long port = strtol(rest + 1, &end, 10);
        if (*end || end == rest + 1 || port != s->port) return 0;
    } else if (*rest || s->port != 80) {
        return 0;
    }
    if (strcasecmp(name, "localhost") == 0) return s->loopback || s->wildcard;
    unsigned char addr[16];
    int family = inet_pton(AF_INET, name, addr) == 1    ? AF_INET
                 : inet_pton(AF_INET6, name, addr) == 1 ? AF_INET6
                                                        : 0;
    if (!family) return 0;
    if (s->wildcard) return 1;
    return family == s->family && memcmp(addr, s->address, family == AF_INET ? 4 : 16) == 0;
}

/* The parameters of a request, and its first token wherever it stands. */
struct request_params {
    struct params p;
    const char *token;
    size_t token_len;
};

static enum MHD_Result take_param(void *cls, enum MHD_ValueKind kind, const char *key,
                                  size_t key_len, const char *value, size_t value_len) {
    (void)kind;
    (void)key_len;
    struct request_params *rp = cls;
    struct params *p = &rp->p;
    if (strcmp(key, "token") == 0 && !rp->token) {
        rp->token = value;
        rp->token_len = value_len;
    }
    if (p->n == MAX_PARAMS) {
        p->too_many = 1;
        return MHD_YES;
    }
    p->key[p->n] = key;
    p->value[p->n] = value;
    p->value_len[p->n] = value_len;
    p->n++;
    return MHD_YES;
}

static void reply_asset(struct reply *r, const void *data, size_t len, const char *type) {
    r->body = malloc(len + 1);
    if (!r->body) {
        reply_error(r, 500, "out of memory");
        return;
    }
    memcpy(r->body, data, len);
    r->len = len;
    r->status = 200;
    r->type = type;
}

static void route(struct server *s, const char *url, const struct params *p, struct reply *r) {
    if (strcmp(url, "/") == 0)
        reply_asset(r, s->page, s->page_len, "text/html; charset=utf-8");
    else if (strcmp(url, "/page.js") == 0)
        reply_asset(r, view_page_js, view_page_js_size, "text/javascript; charset=utf-8");
    else if (strcmp(url, "/page.css") == 0)
        reply_asset(r, view_page_css, view_page_css_size, "text/css; charset=utf-8");
    else if (strncmp(url, "/api/", 5) == 0)
        answer_api(s->view, url + 5, p, r);
    else
        reply_error(r, 404, "no such page");
}

static void answer(struct server *s, struct MHD_Connection *c, const char *url, const char *method,
                   struct reply *r) {
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
        reply_error(r, 405, "only GET and HEAD are answered");
        return;
    }
    if (!host_allowed(s, MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host"))) {
        reply_error(r, 403, "this server answers only at its own address");
        return;
    }
    struct request_params rp;
    memset(&rp, 0, sizeof rp);
    MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, take_param, &rp);
    if (!token_matches(s, rp.token, rp.token_len))
        reply_error(r, 403, "missing or wrong token");
    else if (rp.p.too_many)
        reply_error(r, 400, "more than %d parameters", MAX_PARAMS);
    else
        route(s, url, &rp.p, r);
}

static enum MHD_Result on_request(void *cls, struct MHD_Connection *c, const char *url,
                                  const char *method, const char *version, const char *upload_data,
                                  size_t *upload_data_size, void **con_cls) {
    (void)version;
    (void)upload_data;
    (void)upload_data_size;
    (void)con_cls;
    struct server *s = cls;
    struct reply r = {0, NULL, 0, NULL, -1};
    answer(s, c, url, method, &r);
    struct MHD_Response *res =
        r.body ? MHD_create_response_from_buffer(r.len, r.body, MHD_RESPMEM_MUST_FREE) : NULL;
    if (!res) {
        free(r.body);
        return MHD_NO; /* no memory even for the answer: the connection closes */
    }
    MHD_add_response_header(res, "Content-Type", r.type);
    MHD_add_response_header(res, "Cache-Control", "no-store");
    MHD_add_response_header(res, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(res, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(res, "X-Frame-Options", "DENY");
    MHD_add_response_header(res, "Content-Security-Policy", PAGE_POLICY);
    if (r.status == 405) MHD_add_response_header(res, "Allow", "GET, HEAD");
    if (r.row_count >= 0) {
        char count[24];
        snprintf(count, sizeof count, "%lld", (long long)r.row_count);
        MHD_add_response_header(res, "X-Row-Count", count);
    }
    enum MHD_Result rc = MHD_queue_response(c, (unsigned)r.status, res);
    MHD_destroy_response(res);
    return rc;
}

/* The address as a socket address, and what kind it is. */
static int choose_address(struct server *s, const char *bind, int port,
                          struct sockaddr_storage *sa) {
    memset(sa, 0, sizeof *sa);
    if (inet_pton(AF_INET, bind, s->address) == 1) {
        struct sockaddr_in *in = (struct sockaddr_in *)sa;
        in->sin_family = AF_INET;
        in->sin_port = htons((uint16_t)port);
        memcpy(&in->sin_addr, s->address, 4);
        s->family = AF_INET;
        s->wildcard = in->sin_addr.s_addr == htonl(INADDR_ANY);
        s->loopback = s->address[0] == 127;
        return 0;
    }
    if (inet_pton(AF_INET6, bind, s->address) != 1) return -1;
    struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)sa;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons((uint16_t)port);
    memcpy(&in6->sin6_addr, s->address, 16);
    s->family = AF_INET6;
    s->wildcard = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
    s->loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    return 0;
}

/* The printed address: a wildcard is reached through the loopback one. */
static void make_url(struct server *s, const char *bind) {
    const char *host = !s->wildcard ? bind : s->family == AF_INET ? "127.0.0.1" : "::1";
    const char *open = s->family == AF_INET6 ? "[" : "", *close = s->family == AF_INET6 ? "]" : "";
    snprintf(s->url, sizeof s->url, "http://%s%s%s:%d/?token=%s", open, host, close, s->port,
             s->token);
}

/* The listening socket, made here so that its port (a free one for port
 * 0) is known before the server's threads read it. -1 with errno. */
static int listen_on(struct server *s, const struct sockaddr_storage *sa) {
    socklen_t len = s->family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    int fd = socket(s->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (s->family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    struct sockaddr_storage bound;
    socklen_t bound_len = sizeof bound;
    if (bind(fd, (const struct sockaddr *)sa, len) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, (struct sockaddr *)&bound, &bound_len) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    s->port = ntohs(s->family == AF_INET ? ((struct sockaddr_in *)&bound)->sin_port
                                         : ((struct sockaddr_in6 *)&bound)->sin6_port);
    return fd;
}

struct server *server_start(struct view *v, const char *bind, int port) {
    struct server *s = calloc(1, sizeof *s);
    struct sockaddr_storage sa;
    if (!s || make_token(s->token) != 0 || make_page(s) != 0) {
        fail("cannot start the server: %s", s ? strerror(errno ? errno : ENOMEM) : "out of memory");
        server_stop(s);
        return NULL;
    }
    s->view = v;
    if (choose_address(s, bind, port, &sa) != 0) {
        fail("invalid address: '%s'", bind);
        server_stop(s);
        return NULL;
    }
    int fd = listen_on(s, &sa);
    if (fd < 0) {
        fail("cannot listen on %s port %d: %s", bind, port, strerror(errno));
        server_stop(s);
        return NULL;
    }
    make_url(s, bind);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
    if (s->family == AF_INET6) flags |= MHD_USE_IPv6;
    /* Once started, the server owns the socket and closes it when it stops. */
    s->daemon =
        MHD_start_daemon(flags, 0, NULL, NULL, on_request, s, MHD_OPTION_LISTEN_SOCKET, fd,
                         MHD_OPTION_CONNECTION_LIMIT, (unsigned)MAX_CONNECTIONS,
                         MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)REQUEST_BYTES,
                         MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)IDLE_SECONDS, MHD_OPTION_END);
    if (!s->daemon) {
        close(fd);
        fail("cannot start the server on %s port %d", bind, s->port);
        server_stop(s);
        return NULL;
    }
    return s;
}

const char *server_address(const struct server *s) {
    return s->url;
}

void server_stop(struct server *s) {
    if (!s) return;
    if (s->daemon) MHD_stop_daemon(s->daemon);
    free(s->page);
    free(s);
}
