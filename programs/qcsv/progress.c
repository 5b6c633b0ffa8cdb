// SPDX-License-Identifier: MIT
/* The load: a progress bar on a terminal for loads that take a while, and
 * Ctrl-C turned into a cancel through the library's progress callback. */
#include "qcsv.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t g_interrupted;

static void on_interrupt(int sig) {
    (void)sig;
    g_interrupted = 1;
}

void arm_interrupt(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    /* No SA_RESTART, so a blocking read returns; a second Ctrl-C ends the
     * process at once. */
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
}

void disarm_interrupt(void) {
    signal(SIGINT, SIG_DFL);
}

int interrupted(void) {
    return g_interrupted != 0;
}

/* The bar is shown only after this long, so quick loads stay silent. */
static const double BAR_DELAY_SECONDS = 0.5;
enum { BAR_WIDTH = 30 };

struct progress {
    struct timespec start;
    int terminal; /* standard error is a terminal */
    int drawn;    /* a bar is on the screen */
};

static double seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

static void draw_bar(uint64_t done, uint64_t total, int64_t rows) {
    double part = total > 0 ? (double)done / (double)total : 1.0;
    if (part > 1.0) part = 1.0;
    int filled = (int)(part * BAR_WIDTH);
    char bar[BAR_WIDTH + 1];
    memset(bar, '#', (size_t)filled);
    memset(bar + filled, '.', (size_t)(BAR_WIDTH - filled));
    bar[BAR_WIDTH] = '\0';
    fprintf(stderr, "\rloading [%s] %3d%%  %.0f of %.0f MiB, %lld rows", bar, (int)(part * 100),
            (double)done / 1048576.0, (double)total / 1048576.0, (long long)rows);
    fflush(stderr);
}

static csv_progress_fn g_watcher;
static void *g_watcher_data;

void watch_load(csv_progress_fn fn, void *user_data) {
    g_watcher = fn;
    g_watcher_data = user_data;
}

static int on_progress(uint64_t done, uint64_t total, int64_t rows, void *user_data) {
    struct progress *p = user_data;
    if (g_watcher) g_watcher(done, total, rows, g_watcher_data);
    if (g_interrupted) return 1;
    if (p->terminal && seconds_since(&p->start) >= BAR_DELAY_SECONDS) {
        draw_bar(done, total, rows);
        p->drawn = 1;
    }
    return 0;
}

static void start_progress(struct progress *p) {
    memset(p, 0, sizeof *p);
    clock_gettime(CLOCK_MONOTONIC, &p->start);
    p->terminal = isatty(STDERR_FILENO);
}

static void end_progress(const struct progress *p) {
    if (p->drawn) fputs("\r\033[K", stderr);
}

int load_dialect_with_progress(const char *path, csvp_options *opts, csv_table *table,
                               csvp_dialect_info *info) {
    struct progress p;
    start_progress(&p);
    opts->progress = on_progress;
    opts->user_data = &p;
    int rc = csvp_dialect_load(path, opts, table, info);
    end_progress(&p);
    return rc;
}

csvp_table *open_with_progress(const char *path, const struct options *o) {
    struct progress p;
    start_progress(&p);
    csvp_options opts = parts_options(o);
    opts.progress = on_progress;
    opts.user_data = &p;
    csvp_table *t = csvp_table_open(path, &opts);
    end_progress(&p);
    return t;
}
