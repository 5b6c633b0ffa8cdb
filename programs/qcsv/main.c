// SPDX-License-Identifier: MIT
/* qcsv COMMAND [OPTIONS] [ARGS] [FILE]: loads one CSV file and answers one
 * question about it. */
#include "qcsv.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

/* The load's message, naming the input as the user gave it rather than by
 * its temporary copy. */
static void report_load_failure(const struct options *o, const char *path, int spooled) {
    const char *msg = csv_last_error();
    const char *at = spooled ? strstr(msg, path) : NULL;
    if (!at) {
        fail("%s", msg);
        return;
    }
    const char *name = o->file && strcmp(o->file, "-") != 0 ? o->file : "standard input";
    fail("%.*s%s%s", (int)(at - msg), msg, name, at + strlen(path));
}

/* The core loads the file unless a dialect option or compressed input
 * needs the companion. */
static int load_path(const char *path, const struct options *o) {
    return dialect_wanted(o, path) ? load_dialect(path, o) : load_with_progress(path, o);
}

/* Loads the input; -1 with the exit code in *rc. */
int load_input(const struct options *o, int *rc) {
    char *path;
    int spooled, h = -1;
    arm_interrupt();
    if (spool_input(o->file, &path, &spooled) == 0) {
        h = interrupted() ? -1 : load_path(path, o);
        if (h < 0 && !interrupted()) report_load_failure(o, path, spooled);
        release_input(path, spooled);
    }
    disarm_interrupt();
    if (h >= 0 && interrupted()) {
        csv_close(h);
        h = -1;
    }
    *rc = interrupted() ? QCSV_INTERRUPTED : QCSV_FAILED;
    return h;
}

/* Answers a command that walks the input instead of loading it: a
 * compressed input is walked as its decompressed copy, and a dialect
 * option has the companion load the input instead. */
static int walk_input(const struct options *o) {
    char *path, *plain = NULL;
    int spooled, rc = QCSV_FAILED, h = -1;
    arm_interrupt();
    int copied = spool_input(o->file, &path, &spooled) == 0;
    int dialect = copied && !interrupted() && dialect_wanted(o, path);
    if (dialect && !dialect_options_set(o)) {
        dialect = 0;
        copied = spool_decompressed(path, &plain) == 0;
        if (!copied && !interrupted()) report_load_failure(o, path, spooled);
    } else if (dialect) {
        h = load_dialect(path, o);
        if (h < 0 && !interrupted()) report_load_failure(o, path, spooled);
    }
    disarm_interrupt();
    if (interrupted())
        rc = QCSV_INTERRUPTED;
    else if (dialect)
        rc = h < 0 ? QCSV_FAILED : run_command(h, o);
    else if (copied)
        rc = run_streaming(plain ? plain : path, o);
    if (h >= 0) csv_close(h);
    release_input(plain, 1);
    release_input(path, spooled);
    return rc;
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
        rc = walk_input(&o);
        return finish_output() == 0 ? rc : QCSV_FAILED;
    }
    int h = load_input(&o, &rc);
    if (h < 0) return rc;
    rc = run_command(h, &o);
    csv_close(h);
    if (finish_output() != 0) rc = QCSV_FAILED;
    return rc;
}
