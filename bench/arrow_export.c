/* SPDX-License-Identifier: MIT */
/*
 * The Arrow export of a loaded file against the rows document of the same
 * table: loads FILE, then builds one of them (timed on its own, after the
 * load) and prints the load and build times in seconds. Peak memory is
 * measured around the whole process (GNU time).
 *
 * Usage: arrow_export FILE json|arrow|typed [JOBS]
 */
#include <quendle_csv_parts.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: arrow_export FILE json|arrow|typed [JOBS]\n");
        return 2;
    }
    int jobs = argc > 3 ? atoi(argv[3]) : 1;
    double t0 = now();
    int h = csv_load(argv[1], 1);
    if (h < 0) {
        fprintf(stderr, "arrow_export: %s\n", csv_last_error());
        return 1;
    }
    double t1 = now();
    size_t size = 0;
    if (strcmp(argv[2], "json") == 0) {
        const char *doc = csv_rows(h, 0, -1);
        if (!doc) {
            fprintf(stderr, "arrow_export: %s\n", csv_last_error());
            return 1;
        }
        size = strlen(doc);
    } else {
        uint32_t flags =
            strcmp(argv[2], "typed") == 0 ? CSVP_ARROW_TYPED | CSVP_ARROW_NA_DEFAULT : 0;
        struct ArrowSchema schema;
        struct ArrowArray array;
        if (csvp_arrow_export_handle(h, NULL, 0, flags, jobs, &schema, &array) != 0) {
            fprintf(stderr, "arrow_export: %s\n", csv_last_error());
            return 1;
        }
        size = (size_t)array.n_children;
        array.release(&array);
        schema.release(&schema);
    }
    double t2 = now();
    printf("load %.3f s, %s %.3f s (%zu)\n", t1 - t0, argv[2], t2 - t1, size);
    csv_close(h);
    return 0;
}
