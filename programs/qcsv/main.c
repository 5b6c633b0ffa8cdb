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

int load_input(const struct options *o, int *rc) {
    char *path;
    int spooled, h = -1;
    arm_interrupt();
    if (spool_input(o->file, &path, &spooled) == 0) {
        h = interrupted() ? -1 : load_with_progress(path, o);
        if (h < 0 && !interrupted()) fail("%s", csv_last_error());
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

/* Answers a command that walks the input instead of loading it. */
static int walk_input(const struct options *o) {
    char *path;
    int spooled, rc = QCSV_FAILED;
    arm_interrupt();
    int copied = spool_input(o->file, &path, &spooled) == 0;
    disarm_interrupt();
    if (interrupted())
        rc = QCSV_INTERRUPTED;
    else if (copied)
        rc = run_streaming(path, o);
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
