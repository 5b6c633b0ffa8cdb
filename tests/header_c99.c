// SPDX-License-Identifier: MIT
/* Compiled as strict C99: the public header must be usable from C, and its
 * records must keep the layout that callers in other languages read. */
#include <quendle_csv.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* The header's version is the build's (given by the test's definitions). */
#if QUENDLE_CSV_VERSION_MAJOR != BUILD_VERSION_MAJOR ||                                            \
    QUENDLE_CSV_VERSION_MINOR != BUILD_VERSION_MINOR ||                                            \
    QUENDLE_CSV_VERSION_PATCH != BUILD_VERSION_PATCH
#error "the header's version macros differ from the project's version"
#endif

// Relies on an int named failures in the calling function. A failed check prints its own source
// text and the run goes on, so one run lists every mismatch. The do/while wrapper makes each use a
// single statement, even under an unbraced if.
#define EXPECT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            printf("failed: %s\n", #cond);                                                         \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

int main(void) {
    int failures = 0;
    EXPECT(strcmp(QUENDLE_CSV_VERSION_STRING, BUILD_VERSION) == 0);
    EXPECT(sizeof(csv_span) == 8);
    EXPECT(offsetof(csv_span, length) == 4);
    // With row at 8 and actual at 20, the last 4 bytes end exactly at 24, so an array of these
    // records has no tail padding.
    EXPECT(sizeof(csv_warning) == 24);
    EXPECT(offsetof(csv_warning, row) == 8);
    EXPECT(offsetof(csv_warning, actual) == 20);
    EXPECT(offsetof(csv_table, write_header) == 4);
    EXPECT(offsetof(csv_table, n_cols) == 8);
    EXPECT(offsetof(csv_table, n_rows) == 16);
    EXPECT(offsetof(csv_table, col_names) == 32);
    EXPECT(offsetof(csv_table, blob) == 48);
    EXPECT(offsetof(csv_table, blob_cap) == 64);
    EXPECT(offsetof(csv_table, unterminated_quote) == 88);
    EXPECT(offsetof(csv_table, unterminated_row) == 96);
    EXPECT(offsetof(csv_table, truncated_utf16) == 104);
    EXPECT(offsetof(csv_table, n_samples) == 112);
    EXPECT(offsetof(csv_table, samples) == 120);
    // From samples at 120 to the end are 480 bytes, room for 20 warnings of 24 bytes.
    EXPECT(sizeof(csv_table) == 600);
    // Offset 8 needs pointers aligned to 8 bytes, so these layout figures hold for 64-bit builds.
    EXPECT(offsetof(csv_parse_opts, progress) == 8);
    EXPECT(offsetof(csv_parse_opts, total_bytes) == 24);

    csv_table t;
    memset(&t, 0, sizeof t);
    // The length 8 leaves out the closing NUL. The first line becomes the column names, which
    // leaves one row.
    EXPECT(csv_table_parse(&t, "a,b\n1,2\n", 8, 1) == 0);
    EXPECT(t.n_cols == 2 && t.n_rows == 1);
    csv_table_free(&t);
    EXPECT(csv_load(NULL, 1) == -1);
    EXPECT(strcmp(csv_last_error(), "path is NULL") == 0);
    // Reduced to 0 or 1 because an exit status may keep just its low 8 bits, where 256 would read
    // as success.
    return failures ? 1 : 0;
}
