// SPDX-License-Identifier: MIT
#include "workers.h"

#include <quendle_csv.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace parts {

namespace {

// The first failure of a group of threads, by index: its message, to be
// set again on the caller's thread.
struct failure {
    std::mutex lock;
    int64_t index = -1;
    char message[512] = "";

    // Keeps the calling thread's message when index is the lowest so far.
    void note(int64_t at) {
        std::lock_guard<std::mutex> hold(lock);
        if (index >= 0 && index < at) return;
        index = at;
        std::snprintf(message, sizeof message, "%s", csv_last_error());
    }
    int report() {
        if (index < 0) return 0;
        csv_set_error("%s", message);
        return -1;
    }
};

// Starts body(arg) on count - 1 new threads and on the calling one, and
// waits for all of them. A thread that cannot be started leaves its share
// to the others.
void run_on_threads(int count, void *(*body)(void *), void *arg) {
    pthread_t *threads =
        count > 1 ? static_cast<pthread_t *>(std::calloc(count - 1, sizeof(pthread_t))) : nullptr;
    int started = 0;
    for (int i = 0; threads && i < count - 1; i++)
        if (pthread_create(&threads[started], nullptr, body, arg) == 0) started++;
    body(arg);
    for (int i = 0; i < started; i++) pthread_join(threads[i], nullptr);
    std::free(threads);
}

struct task_group {
    task_fn task;
    void *ctx;
    int64_t n;
    std::atomic<int64_t> next{0};
    std::atomic<bool> stop{false};
    failure failed;
};

void *run_group(void *arg) {
    auto *g = static_cast<task_group *>(arg);
    for (;;) {
        if (g->stop.load(std::memory_order_relaxed)) break;
        int64_t i = g->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= g->n) break;
        if (g->task(g->ctx, i) != 0) {
            g->failed.note(i);
            g->stop.store(true, std::memory_order_relaxed);
        }
    }
    return nullptr;
}

// The pieces of ordered_pieces in flight: a ring of slots, made by the
// worker threads and put by the calling thread in index order.
struct piece_ring {
    make_fn make;
    void *ctx;
    int64_t n;
    int64_t window;
    piece *slots;
    bool *ready;
    std::mutex lock;
    std::condition_variable space, made;
    int64_t next_make = 0, next_put = 0;
    bool stop = false;
    failure failed;
};

void *make_pieces(void *arg) {
    auto *r = static_cast<piece_ring *>(arg);
    std::unique_lock<std::mutex> hold(r->lock);
    for (;;) {
        r->space.wait(hold, [r] {
            return r->stop || r->next_make >= r->n || r->next_make < r->next_put + r->window;
        });
        if (r->stop || r->next_make >= r->n) break;
        int64_t i = r->next_make++;
        hold.unlock();
        piece p;
        int rc = r->make(r->ctx, i, 1, &p);
        if (rc != 0) r->failed.note(i);
        hold.lock();
        if (rc != 0) {
            r->stop = true;
        } else {
            r->slots[i % r->window] = p;
            r->ready[i % r->window] = true;
        }
        r->made.notify_all();
        if (rc != 0) r->space.notify_all();
    }
    return nullptr;
}

// Puts the pieces in order as they are made: 0, or -1 when a piece could
// not be made (the message is the maker's, still to be reported) or put
// (*put_failed set, the message already on this thread).
int put_in_order(piece_ring *r, put_fn put, bool *put_failed) {
    for (int64_t i = 0; i < r->n; i++) {
        std::unique_lock<std::mutex> hold(r->lock);
        r->made.wait(hold, [r, i] { return r->stop || r->ready[i % r->window]; });
        if (r->stop) return -1;
        piece p = r->slots[i % r->window];
        hold.unlock();
        int rc = put(r->ctx, &p);
        std::free(p.owned);
        hold.lock();
        r->ready[i % r->window] = false;
        r->next_put = i + 1;
        if (rc != 0) {
            r->stop = true;
            *put_failed = true;
        }
        r->space.notify_all();
        if (rc != 0) return -1;
    }
    return 0;
}

} // namespace

int run_tasks(int jobs, int64_t n, task_fn task, void *ctx) {
    if (jobs <= 1 || n <= 1) {
        for (int64_t i = 0; i < n; i++)
            if (task(ctx, i) != 0) return -1;
        return 0;
    }
    task_group g;
    g.task = task;
    g.ctx = ctx;
    g.n = n;
    run_on_threads(n < jobs ? static_cast<int>(n) : jobs, run_group, &g);
    return g.failed.report();
}

int ordered_pieces(int jobs, int64_t n, make_fn make, put_fn put, void *ctx) {
    if (jobs <= 1 || n <= 1) {
        for (int64_t i = 0; i < n; i++) {
            piece p;
            int rc = make(ctx, i, 0, &p);
            if (rc == 0) rc = put(ctx, &p);
            std::free(p.owned);
            if (rc != 0) return -1;
        }
        return 0;
    }
    piece_ring r;
    r.make = make;
    r.ctx = ctx;
    r.n = n;
    r.window = 2 * static_cast<int64_t>(jobs);
    r.slots = static_cast<piece *>(std::calloc(r.window, sizeof(piece)));
    r.ready = static_cast<bool *>(std::calloc(r.window, sizeof(bool)));
    if (!r.slots || !r.ready) {
        std::free(r.slots);
        std::free(r.ready);
        csv_set_error("out of memory");
        return -1;
    }
    // Up to jobs threads make the pieces while the calling one puts them.
    if (n < jobs) jobs = static_cast<int>(n);
    pthread_t *threads = static_cast<pthread_t *>(std::calloc(jobs, sizeof(pthread_t)));
    int started = 0;
    for (int i = 0; threads && i < jobs; i++)
        if (pthread_create(&threads[started], nullptr, make_pieces, &r) == 0) started++;
    if (started == 0) {
        std::free(threads);
        std::free(r.slots);
        std::free(r.ready);
        return ordered_pieces(1, n, make, put, ctx);
    }
    bool put_failed = false;
    int rc = put_in_order(&r, put, &put_failed);
    {
        std::lock_guard<std::mutex> hold(r.lock);
        r.stop = true;
    }
    r.space.notify_all();
    for (int i = 0; i < started; i++) pthread_join(threads[i], nullptr);
    std::free(threads);
    for (int64_t i = 0; i < r.window; i++)
        if (r.ready[i]) std::free(r.slots[i].owned);
    std::free(r.slots);
    std::free(r.ready);
    if (rc == 0 || put_failed) return rc;
    return r.failed.report();
}

} // namespace parts
