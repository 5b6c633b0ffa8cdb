// SPDX-License-Identifier: MIT
/* qcsv COMMAND [OPTIONS] [ARGS] [FILE]: loads one CSV file and answers one
 * question about it. */
#include "qcsv.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Display widths of the table view need a UTF-8 character type, whatever
 * the environment says; numbers keep the C locale the library reads them
 * in. */
static void use_utf8_characters(void) {
    const char *name = setlocale(LC_CTYPE, "");
    if (!name || (!strstr(name, "UTF-8") && !strstr(name, "utf8"))) setlocale(LC_CTYPE, "C.UTF-8");
}

/* Standard input read by default only when something is piped into it. */
static int reads_terminal(const struct options *o) {
    return !o->file && isatty(STDIN_FILENO);
}

void report_load_failure(const struct options *o, const char *path, int spooled) {
    const char *msg = csv_last_error();
    const char *at = spooled ? strstr(msg, path) : NULL;
    if (!at) {
        fail("%s", msg);
        return;
    }
    const char *name = o->file && strcmp(o->file, "-") != 0 ? o->file : "standard input";
    fail("%.*s%s%s", (int)(at - msg), msg, name, at + strlen(path));
}

/* The file to load or walk: path itself, or for a compressed input its
 * decompressed copy, put in *plain (released by the caller), which the
 * core's loader and walkers then read in little memory, as they read a
 * pipe's copy. -1 with the message when the copy failed; a file that
 * cannot be opened is left to its loader. */
static int plain_input(const char *path, char **plain, const char **use) {
    *plain = NULL;
    *use = path;
    if (csvp_file_compression(path) <= 0) return 0;
    if (spool_decompressed(path, plain) != 0) return -1;
    *use = *plain;
    return 0;
}

/* Standard input by a name the companion opens: a pipe or a device, or a
 * file read from its start, is then read only as far as it needs. */
static const char *const STDIN_NAME = "/dev/stdin";

/* The input headers reads the first record of by its name, with no copy:
 * the file named, or standard input by its name; NULL when the input is
 * copied first instead (--all-records, a dialect option, or standard input
 * that cannot be opened by a name, as a socket). */
static const char *first_record_input(const struct options *o) {
    if (o->command != CMD_HEADERS || o->all_records || dialect_options_set(o)) return NULL;
    if (o->file && strcmp(o->file, "-") != 0) return o->file;
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0 || access(STDIN_NAME, R_OK) != 0) return NULL;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return STDIN_NAME;
    return S_ISREG(st.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0 ? STDIN_NAME : NULL;
}

/* Answers a command that walks the input instead of loading it (a
 * compressed input as its decompressed copy); a dialect option has the
 * companion load the input instead. */
static int walk_input(const struct options *o) {
    char *path, *plain = NULL;
    const char *use = NULL;
    int spooled, rc = QCSV_FAILED;
    csvp_table *t = NULL;
    arm_interrupt();
    int copied = spool_input(o->file, &path, &spooled) == 0;
    if (copied && !interrupted() && plain_input(path, &plain, &use) != 0) {
        copied = 0;
        if (!interrupted()) report_load_failure(o, path, spooled);
    }
    int dialect = copied && !interrupted() && dialect_options_set(o);
    if (dialect) {
        t = open_dialect(use, o);
        if (!t && !interrupted()) report_load_failure(o, use, plain || spooled);
    }
    disarm_interrupt();
    if (interrupted())
        rc = QCSV_INTERRUPTED;
    else if (dialect)
        rc = t ? run_command(t, o) : QCSV_FAILED;
    else if (copied)
        rc = run_streaming(use, o);
    csvp_table_close(t);
    release_input(plain, 1);
    release_input(path, spooled);
    return rc;
}

csvp_table *open_input(const struct options *o, int *rc) {
    char *path, *plain = NULL;
    const char *use = NULL;
    int spooled;
    csvp_table *t = NULL;
    arm_interrupt();
    if (spool_input(o->file, &path, &spooled) == 0) {
        if (!interrupted() && plain_input(path, &plain, &use) != 0) {
            if (!interrupted()) report_load_failure(o, path, spooled);
        } else if (!interrupted()) {
            t = dialect_options_set(o) ? open_dialect(use, o) : open_with_progress(use, o);
            if (!t && !interrupted()) report_load_failure(o, use, plain || spooled);
        }
        release_input(plain, 1);
        release_input(path, spooled);
    }
    disarm_interrupt();
    if (t && interrupted()) {
        csvp_table_close(t);
        t = NULL;
    }
    *rc = interrupted() ? QCSV_INTERRUPTED : QCSV_FAILED;
    return t;
}

int main(int argc, char **argv) {
    struct options o;
    int rc = parse_options(argc, argv, &o);
    if (rc >= 0) return finish_output() == 0 ? rc : QCSV_FAILED;
    if (reads_terminal(&o)) {
        fail("no file given and standard input is a terminal (see qcsv --help)");
        return QCSV_USAGE;
    }
    if (o.command == CMD_VIEW) {
        rc = run_view(&o);
        return finish_output() == 0 ? rc : QCSV_FAILED;
    }
    if (o.format == FMT_TABLE) use_utf8_characters();
    if (streams(&o)) {
        const char *first = first_record_input(&o);
        rc = first ? run_streaming(first, &o) : walk_input(&o);
        return finish_output() == 0 ? rc : QCSV_FAILED;
    }
    csvp_table *t = open_input(&o, &rc);
    if (!t) return rc;
    rc = run_command(t, &o);
    csvp_table_close(t);
    if (finish_output() != 0) rc = QCSV_FAILED;
    return rc;
}
