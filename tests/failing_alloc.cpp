// SPDX-License-Identifier: MIT
#include "failing_alloc.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// The C library's own entry points: calling malloc from its replacement below would recurse.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

thread_local int64_t t_countdown = -1; // allocations left before the failure; -1: off
thread_local bool t_failed = false;
// Shared by all threads, since a block may be freed on another thread than the one that allocated
// it.
std::atomic<int64_t> g_live{0};

// True when this allocation is the one to fail.
bool should_fail() {
    if (t_countdown < 0) return false;
    // With 2 armed, two calls see 2 and 1 and pass; the third sees 0, fails and leaves -1, which
    // turns injection off.
    if (t_countdown-- > 0) return false;
    t_failed = true;
    errno = ENOMEM;
    return true;
}

} // namespace

namespace test {

void fail_allocation(int64_t n) {
    t_failed = false;
    t_countdown = n;
}

bool stop_failing() {
    t_countdown = -1;
    return t_failed;
}

int64_t live_blocks() {
    return g_live.load();
}

} // namespace test

extern "C" {

void *malloc(size_t n) {
    if (should_fail()) return nullptr;
    void *p = __libc_malloc(n);
    if (p) g_live++;
    return p;
}

void *calloc(size_t n, size_t size) {
    if (should_fail()) return nullptr;
    void *p = __libc_calloc(n, size);
    if (p) g_live++;
    return p;
}

void *realloc(void *old, size_t n) {
    if (should_fail()) return nullptr;
    void *p = __libc_realloc(old, n);
    // Resizing a live block keeps the count, and so does a failure with n above 0, which leaves
    // old allocated.
    if (!old && p) g_live++;
    // A null result for size 0 means old was freed.
    if (old && !p && n == 0) g_live--;
    return p;
}

void free(void *p) {
    if (p) g_live--;
    __libc_free(p);
}

} // extern "C"
