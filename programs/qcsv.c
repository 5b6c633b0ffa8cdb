/* qcsv: a command-line caller of the quendle_csv library.
 *
 * Usage: qcsv FILE
 * Loads FILE (its first record holds the column names) and prints its row
 * and column counts. */
#include <quendle_csv.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    int h = csv_load(argv[1], 1);
    if (h < 0) {
        fprintf(stderr, "qcsv: %s\n", csv_last_error());
        return 1;
    }
    printf("rows: %d\ncolumns: %d\n", csv_row_count(h), csv_col_count(h));
    csv_close(h);
    return 0;
}
