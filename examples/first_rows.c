// SPDX-License-Identifier: MIT
/* first_rows: prints a CSV file's column names, its row count and its first
 * rows, holding no more of it than those rows, through the companion
 * library quendle_csv_parts. Files of any size, also beyond 4 GiB, take
 * the same little memory.
 *
 * Usage: first_rows FILE N
 *
 * Build against an installed library with
 *   cc -o first_rows first_rows.c $(pkg-config --cflags --libs quendle_csv_parts) */
#include <quendle_csv_parts.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: first_rows FILE N\n");
        return 2;
    }
    int64_t n = atoll(argv[2]);
    /* One read of the file in blocks, no table built. */
    int64_t count = csvp_count_rows(argv[1], NULL, NULL);
    /* Batches of n rows; only the first is read. */
    csvp_batches *batches = count >= 0 ? csvp_batches_open(argv[1], NULL, 0, n > 0 ? n : 1) : NULL;
    csv_table first = {0};
    if (!batches || csvp_batches_next(batches, &first, NULL) < 0) {
        fprintf(stderr, "first_rows: %s\n", csv_last_error());
        csvp_batches_free(batches);
        return 1;
    }
    printf("%lld rows\n", (long long)count);
    /* The documents are the library's, in the calling thread's buffer. */
    printf("%s\n", csv_emit_headers(csvp_batches_header(batches)));
    printf("%s\n", csv_emit_rows(&first, NULL, first.n_rows, NULL, 0, 0, (int)n));
    csv_table_free(&first);
    csvp_batches_free(batches);
    return 0;
}
