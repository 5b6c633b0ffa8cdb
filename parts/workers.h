// SPDX-License-Identifier: MIT
// Work spread over threads: a count of independent tasks, or a sequence of
// pieces made in parallel and handed on in order. With one job neither
// starts a thread. Errors travel as the core's messages: a task that fails
// leaves its message on its own thread, and the caller's thread gets it.
#ifndef QUENDLE_CSV_PARTS_WORKERS_H
#define QUENDLE_CSV_PARTS_WORKERS_H

#include <cstddef>
#include <cstdint>

namespace parts {

// A task: 0 on success, -1 with the message set on the calling thread.
using task_fn = int (*)(void *ctx, int64_t index);

// Runs task(ctx, i) for every i in [0, n) on up to jobs threads (the
// calling one among them), each index once. Stops taking new indices after
// a failure; returns 0, or -1 with the message of the failed task of the
// lowest index.
int run_tasks(int jobs, int64_t n, task_fn task, void *ctx);

// A made piece: len bytes at text, held in owned (malloc'd, may be NULL
// when text lies elsewhere for the moment).
struct piece {
    const char *text = nullptr;
    size_t len = 0;
    char *owned = nullptr;
};

// make(ctx, i, own, &piece) makes piece i; own nonzero asks for the text in
// owned (it is made on another thread), else it may point into the calling
// thread's result buffer until the next make. put(ctx, &piece) uses it, on
// the calling thread, in index order. Both return 0, or -1 with the
// message. At most a few pieces per job wait at once.
using make_fn = int (*)(void *ctx, int64_t index, int own, piece *out);
using put_fn = int (*)(void *ctx, const piece *p);

int ordered_pieces(int jobs, int64_t n, make_fn make, put_fn put, void *ctx);

} // namespace parts

#endif
