// SPDX-License-Identifier: MIT
/* arrow_stream: sums a number column of a CSV file of any size, read as an
 * Arrow C stream of batches of about 8 MiB through the companion library
 * quendle_csv_parts, holding one batch at a time.
 *
 * Usage: arrow_stream FILE COLUMN
 *
 * Build against an installed library with
 *   cc -o arrow_stream arrow_stream.c $(pkg-config --cflags --libs quendle_csv_parts) */
#include <quendle_csv_parts.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: arrow_stream FILE COLUMN\n");
        return 2;
    }
    struct ArrowArrayStream stream;
    if (csvp_arrow_stream_open(argv[1], NULL, 8 << 20, 0, 0, &stream) != 0) {
        fprintf(stderr, "arrow_stream: %s\n", csv_last_error());
        return 1;
    }
    struct ArrowSchema schema;
    int64_t col = -1;
    if (stream.get_schema(&stream, &schema) == 0) {
        for (int64_t i = 0; i < schema.n_children; i++)
            if (strcmp(schema.children[i]->name, argv[2]) == 0 &&
                strcmp(schema.children[i]->format, "g") == 0)
                col = i;
        schema.release(&schema);
    }
    double sum = 0;
    int64_t rows = 0;
    int rc = col < 0 ? -1 : 0;
    while (rc == 0) {
        struct ArrowArray batch;
        rc = stream.get_next(&stream, &batch);
        if (rc != 0 || !batch.release) break; /* an error, or the end */
        const struct ArrowArray *c = batch.children[col];
        const uint8_t *valid = c->buffers[0];
        const double *values = c->buffers[1];
        for (int64_t r = 0; r < c->length; r++)
            if (!valid || (valid[r >> 3] >> (r & 7)) & 1) sum += values[r];
        rows += batch.length;
        batch.release(&batch);
    }
    if (rc != 0)
        fprintf(stderr, "arrow_stream: %s\n",
                col < 0 ? "no such number column" : stream.get_last_error(&stream));
    else
        printf("%lld rows, sum of %s: %.17g\n", (long long)rows, argv[2], sum);
    stream.release(&stream);
    return rc != 0;
}
