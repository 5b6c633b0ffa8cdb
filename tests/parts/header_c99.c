// SPDX-License-Identifier: MIT
/* Compiled as strict C99: the companion's header must be usable from C. */
#include <quendle_csv_parts.h>

#include <stdio.h>

int main(void) {
    csvp_options opts;
    csvp_options_init(&opts);
    csvp_options_init(NULL);
    if (opts.has_header != 1 || opts.encoding != CSV_ENC_AUTO || opts.delimiter != 0) {
        printf("failed: csvp_options_init defaults\n");
        return 1;
    }
    return 0;
}
