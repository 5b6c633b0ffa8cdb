/* A program of a library user: built against an installed copy of the
 * library, it loads the file named on its command line and prints what the
 * header and the library say. */
#include <quendle_csv.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    int h = csv_load_ex(argv[1], 1, 0, CSV_ENC_AUTO);
    if (h < 0) {
        fprintf(stderr, "consumer: %s\n", csv_last_error());
        return 1;
    }
    printf("quendle_csv %s (%d.%d.%d): %d rows, %d columns\n", QUENDLE_CSV_VERSION_STRING,
           QUENDLE_CSV_VERSION_MAJOR, QUENDLE_CSV_VERSION_MINOR, QUENDLE_CSV_VERSION_PATCH,
           csv_row_count(h), csv_col_count(h));
    const char *doc = csv_headers(h);
    if (doc) puts(doc);
    csv_close(h);
    return doc ? 0 : 1;
}
