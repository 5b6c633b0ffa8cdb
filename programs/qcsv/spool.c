// SPDX-License-Identifier: MIT
/* Input that the library cannot load by path (standard input, pipes,
 * devices, process substitution) is copied into a temporary file first. */
#include "qcsv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns an input into a path that can be opened by name, and cleans up after it. A regular file, a
// folder or a missing name passes through as a duplicated string; other input goes through a 64
// KiB buffer into a mkstemp file. Decompression fills such a file too, but leaves its message in
// the library's error slot instead of printing it. The copy loops poll the flag set by Ctrl-C, so
// arm_interrupt must run first for a cancel to end them with cleanup.
static int needs_copy(const char *file) {
    struct stat st;
    if (!file || strcmp(file, "-") == 0) return 1;
    /* A missing file or a folder is left to the library to report. */
    return stat(file, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Builds the template that mkstemp later rewrites in place. The sizeof counts the terminating NUL,
// so "/tmp" gives 4 + 13 = 17 bytes, an exact fit.
static char *temporary_path(void) {
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    size_t len = strlen(dir) + sizeof "/qcsv-XXXXXX";
    char *path = malloc(len);
    if (path) snprintf(path, len, "%s/qcsv-XXXXXX", dir);
    return path;
}

static int write_all(int fd, const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        // A signal other than Ctrl-C only retries the write; after Ctrl-C the same EINTR falls
        // through to the failure return.
        if (n < 0 && errno == EINTR && !interrupted()) continue;
        if (n < 0) return -1;
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Copies everything from in to out. Returns 0, or -1 after reporting a
 * failure (nothing is reported when Ctrl-C ended the copy). */
static int copy_stream(int in, int out, const char *name) {
    static char buf[1 << 16];
    for (;;) {
        // A read broken off by Ctrl-C returns EINTR and loops back here, which is where the copy
        // ends.
        if (interrupted()) return -1;
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail("cannot read %s: %s", name, strerror(errno));
            return -1;
        }
        if (write_all(out, buf, (size_t)n) != 0) {
            if (!interrupted()) fail("cannot write a temporary copy: %s", strerror(errno));
            return -1;
        }
    }
}

static int open_source(const char *file) {
    if (!file || strcmp(file, "-") == 0) return STDIN_FILENO;
    int fd = open(file, O_RDONLY);
    if (fd < 0 && !interrupted()) fail("cannot open file: %s (%s)", file, strerror(errno));
    return fd;
}

int spool_input(const char *file, char **out_path, int *spooled) {
    *spooled = 0;
    *out_path = NULL;
    if (!needs_copy(file)) {
        *out_path = strdup(file);
        if (!*out_path) fail("out of memory");
        return *out_path ? 0 : -1;
    }
    char *path = temporary_path();
    int out = path ? mkstemp(path) : -1;
    if (out < 0) {
        fail("cannot make a temporary copy: %s", path ? strerror(errno) : "out of memory");
        free(path);
        return -1;
    }
    int in = open_source(file);
    const char *name = in == STDIN_FILENO ? "standard input" : file;
    int rc = in < 0 ? -1 : copy_stream(in, out, name);
    // Skips both a failed open (-1) and standard input, which this function did not open.
    if (in > STDIN_FILENO) close(in);
    // Closing can reveal a late write error; testing rc keeps an earlier failure from being
    // reported twice.
    if (close(out) != 0 && rc == 0) {
        fail("cannot write a temporary copy: %s", strerror(errno));
        rc = -1;
    }
    if (rc != 0) {
        unlink(path);
        free(path);
        return -1;
    }
    *out_path = path;
    *spooled = 1;
    return 0;
}

void release_input(char *path, int spooled) {
    if (path && spooled) unlink(path);
    free(path);
}

// A nonzero result asks the decompression to stop.
static int stop_when_interrupted(uint64_t done, uint64_t total, int64_t rows, void *user_data) {
    (void)done, (void)total, (void)rows, (void)user_data;
    return interrupted();
}

int spool_decompressed(const char *path, char **out_path) {
    *out_path = NULL;
    char *copy = temporary_path();
    int fd = copy ? mkstemp(copy) : -1;
    if (fd < 0) {
        csv_set_error("cannot make a temporary copy: %s", copy ? strerror(errno) : "out of memory");
        free(copy);
        return -1;
    }
    int rc = csvp_decompress_to(path, fd, stop_when_interrupted, NULL);
    if (close(fd) != 0 && rc == 0) {
        csv_set_error("cannot write a temporary copy: %s", strerror(errno));
        rc = -1;
    }
    // On failure the partial file is removed here, since the caller gets no path to release.
    if (rc != 0) {
        unlink(copy);
        free(copy);
        return -1;
    }
    *out_path = copy;
    return 0;
}
