// SPDX-License-Identifier: MIT
/* qcsv view FILE: the server starts first, so that the page can show the
 * load's progress; then the file is opened as for every command, Ctrl-C
 * cancelling; then the table is served until Ctrl-C (or SIGTERM) stops the
 * server, after the requests being answered are done. */
#include "view.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

static int on_load_progress(uint64_t done, uint64_t total, int64_t rows, void *user_data) {
    struct view *v = user_data;
    atomic_store(&v->done, done);
    atomic_store(&v->total, total);
    atomic_store(&v->rows, rows);
    return 0;
}

/* xdg-open, its output out of the terminal's way; not waited for. */
static void open_in_browser(const char *url) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    signal(SIGCHLD, SIG_IGN); /* reaped by the system */
    char *argv[] = {"xdg-open", (char *)url, NULL};
    pid_t pid;
    int rc = posix_spawnp(&pid, "xdg-open", &files, NULL, argv, environ);
    if (rc != 0) fail("cannot run xdg-open: %s", strerror(rc));
    posix_spawn_file_actions_destroy(&files);
}

static void print_address(const struct server *s) {
    printf("%s\n", server_address(s));
    fflush(stdout);
    if (isatty(STDERR_FILENO)) fputs("qcsv: serving the file; Ctrl-C stops\n", stderr);
}

int run_view(const struct options *o) {
    struct view v;
    view_init(&v, o->file ? o->file : "-", o->jobs);
    /* The server's threads never take Ctrl-C: during the load it goes to
     * this thread's handler, afterwards to sigwait. */
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    signal(SIGPIPE, SIG_IGN);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    struct server *s = server_start(&v, o->bind, o->port);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    if (!s) {
        view_free(&v);
        return QCSV_FAILED;
    }
    /* Ctrl-C is caught from before the address is shown: a client that
     * has it may stop the load at once. */
    arm_interrupt();
    print_address(s);
    if (o->open_browser) open_in_browser(server_address(s));

    int rc;
    watch_load(on_load_progress, &v);
    csvp_table *t = open_input(o, &rc);
    watch_load(NULL, NULL);
    if (t) {
        pthread_sigmask(SIG_BLOCK, &stops, NULL);
        v.table = t;
        atomic_store(&v.state, VIEW_READY);
        int sig;
        sigwait(&stops, &sig);
        /* A second Ctrl-C ends the process at once. */
        signal(SIGINT, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &stops, NULL);
        rc = QCSV_OK;
    } else {
        atomic_store(&v.state, VIEW_FAILED);
    }
    server_stop(s);
    view_free(&v);
    return rc;
}
