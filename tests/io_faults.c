// SPDX-License-Identifier: MIT
/* Replacements for the file calls that forward to the C library through
 * dlsym(RTLD_NEXT), with the faults of the armed plan; see io_faults.h. */
#define _GNU_SOURCE
#include "io_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static _Thread_local int t_armed;
static _Thread_local struct io_plan t_plan;
static _Thread_local int64_t t_counts[IO_CALL_KINDS];
static _Thread_local int t_hook_done;

void io_faults_arm(const struct io_plan *plan) {
    t_plan = *plan;
    memset(t_counts, 0, sizeof t_counts);
    t_hook_done = 0;
    t_armed = 1;
}

void io_faults_disarm(int64_t *counts) {
    t_armed = 0;
    if (counts) memcpy(counts, t_counts, sizeof t_counts);
}

/* Runs the plan's change once, before the first call of its kind. */
static void change_before(enum io_call kind) {
    if (t_hook_done || !t_plan.change || t_plan.change_at != (int)kind) return;
    t_hook_done = 1;
    t_armed = 0;
    t_plan.change();
    t_armed = 1;
}

/* Counts a call of this kind; nonzero (errno set) when the plan fails it. */
static int fails(enum io_call kind) {
    if (!t_armed) return 0;
    change_before(kind);
    int64_t index = t_counts[kind]++;
    if (t_plan.fail_call != (int)kind || t_plan.fail_index != index) return 0;
    errno = t_plan.error;
    return 1;
}

static void *next_fn(const char *name) {
    return dlsym(RTLD_NEXT, name);
}

/* The next definition of name, looked up once. */
#define NEXT(name)                                                                                 \
    ({                                                                                             \
        static __typeof__(&name) next_;                                                            \
        if (!next_) next_ = (__typeof__(&name))next_fn(#name);                                     \
        next_;                                                                                     \
    })

static mode_t mode_arg(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (fails(IO_OPEN)) return -1;
    return NEXT(open)(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (fails(IO_OPEN)) return -1;
    return NEXT(openat)(dir, path, flags, mode);
}

int fstat(int fd, struct stat *st) {
    if (fails(IO_FSTAT)) return -1;
    return NEXT(fstat)(fd, st);
}

off_t lseek(int fd, off_t offset, int whence) {
    if (fails(IO_LSEEK)) return -1;
    return NEXT(lseek)(fd, offset, whence);
}

ssize_t read(int fd, void *buf, size_t n) {
    if (fails(IO_READ)) return -1;
    if (t_armed && t_plan.max_read && n > t_plan.max_read) n = t_plan.max_read;
    return NEXT(read)(fd, buf, n);
}

/* A failing close still closes: the descriptor is gone either way. */
int close(int fd) {
    int failed = fails(IO_CLOSE);
    int saved = errno;
    int rc = NEXT(close)(fd);
    if (!failed) return rc;
    errno = saved;
    return -1;
}

FILE *fdopen(int fd, const char *mode) {
    if (fails(IO_FDOPEN)) return NULL;
    return NEXT(fdopen)(fd, mode);
}

int fseeko(FILE *f, off_t offset, int whence) {
    if (fails(IO_FSEEKO)) return -1;
    return NEXT(fseeko)(f, offset, whence);
}

off_t ftello(FILE *f) {
    if (fails(IO_FTELLO)) return -1;
    return NEXT(ftello)(f);
}

/* A failing fread reads nothing, as at the end of the file. */
size_t fread(void *buf, size_t size, size_t n, FILE *f) {
    if (fails(IO_FREAD)) return 0;
    return NEXT(fread)(buf, size, n, f);
}

int fclose(FILE *f) {
    int failed = fails(IO_FCLOSE);
    int saved = errno;
    int rc = NEXT(fclose)(f);
    if (!failed) return rc;
    errno = saved;
    return EOF;
}

/* On x86-64 the 64-bit-offset names are the same functions as the plain
 * ones (off_t is 64 bits and struct stat64 is struct stat). */
int open64(const char *path, int flags, ...) __attribute__((alias("open")));
int openat64(int dir, const char *path, int flags, ...) __attribute__((alias("openat")));
int fstat64(int fd, struct stat64 *st) __attribute__((alias("fstat")));
off64_t lseek64(int fd, off64_t offset, int whence) __attribute__((alias("lseek")));
int fseeko64(FILE *f, off64_t offset, int whence) __attribute__((alias("fseeko")));
off64_t ftello64(FILE *f) __attribute__((alias("ftello")));
