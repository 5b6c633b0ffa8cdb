// SPDX-License-Identifier: MIT
/* Fault injection for the file calls: the test program that links
 * io_faults.c replaces open, openat, fstat, lseek, read and close, and the
 * stdio calls over them (fdopen, fseeko, ftello, fread, fclose). Each
 * forwards to the next definition (the C library's) and, while armed on the
 * calling thread, counts its calls and can fail one of them, shorten reads,
 * or run a hook before the first call of one kind (to shrink or grow the
 * file at that point of the load). */
#ifndef QUENDLE_IO_FAULTS_H
#define QUENDLE_IO_FAULTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum io_call {
    IO_OPEN,
    IO_FSTAT,
    IO_LSEEK,
    IO_READ,
    IO_CLOSE,
    IO_FDOPEN,
    IO_FSEEKO,
    IO_FTELLO,
    IO_FREAD,
    IO_FCLOSE,
    IO_CALL_KINDS
};

struct io_plan {
    int fail_call;        /* an io_call, or -1 for none */
    int64_t fail_index;   /* which call of that kind fails, from 0 */
    int error;            /* errno of the failure */
    uint64_t max_read;    /* bytes one read(2) returns at most; 0: no cap */
    int change_at;        /* an io_call: change runs once, disarmed, before its first call */
    void (*change)(void); /* NULL for none */
};

/* Arms the plan on the calling thread and zeroes its call counts. */
void io_faults_arm(const struct io_plan *plan);
/* Disarms; counts (IO_CALL_KINDS entries) receives the calls made while armed. */
void io_faults_disarm(int64_t *counts);

#ifdef __cplusplus
}
#endif

#endif
