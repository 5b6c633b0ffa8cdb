// SPDX-License-Identifier: MIT
/* quickstart: loads a CSV file and prints its counts, its column names and
 * the three rows with the largest values in one column.
 *
 * Usage: quickstart FILE COLUMN
 *
 * Build against an installed library with
 *   cc -o quickstart quickstart.c $(pkg-config --cflags --libs quendle_csv)
 * or with the CMakeLists.txt next to this file. */
#include <quendle_csv.h>

#include <stdio.h>
#include <stdlib.h>

/* Prints the first n rows of the table ordered by col, largest first. The
 * everyday csv_sort would build the document of every row; the working
 * functions build only n of them, under the registry lock. */
static int print_top_rows(int handle, const char *col, int n) {
    int64_t *rows = NULL; /* malloc'd by csv_sort_rows, released with free() */
    int64_t count = 0;
    const char *doc = NULL;

    csv_table_lock();
    const csv_table *table = csv_table_get(handle);
    int index = csv_resolve_col(table, col); /* -1 also for a NULL table */
    if (index < 0)
        csv_set_error("unknown column: %s", col);
    else if (csv_sort_rows(table, index, 1, &rows, &count) == 0)
        doc = csv_emit_rows(table, rows, count, NULL, 0, 0, n);
    csv_table_unlock();
    free(rows);

    if (!doc) {
        fprintf(stderr, "quickstart: %s\n", csv_last_error());
        return 1;
    }
    puts(doc); /* this thread's buffer: valid until its next document */
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: quickstart FILE COLUMN\n");
        return 2;
    }
    /* The first record holds the names; delimiter and encoding detected. */
    int handle = csv_load_ex(argv[1], 1, 0, CSV_ENC_AUTO);
    if (handle < 0) {
        fprintf(stderr, "quickstart: %s\n", csv_last_error());
        return 1;
    }
    printf("quendle_csv %s: %d rows, %d columns\n", QUENDLE_CSV_VERSION_STRING,
           csv_row_count(handle), csv_col_count(handle));
    const char *headers = csv_headers(handle);
    int status = headers ? puts(headers) < 0 : 1;
    status |= print_top_rows(handle, argv[2], 3);
    csv_close(handle);
    return status;
}
