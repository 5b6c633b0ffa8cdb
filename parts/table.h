// SPDX-License-Identifier: MIT
// The partitioned table: the tables of a file's consecutive ranges, all as
// wide as the widest, with the first row of each and the warnings of the
// whole file. Shared by the table's loading and its documents.
#ifndef QUENDLE_CSV_PARTS_TABLE_H
#define QUENDLE_CSV_PARTS_TABLE_H

#include <quendle_csv_parts.h>

struct csvp_table {
    csv_table *parts;   // n_parts tables, every one n_cols wide
    int n_parts;        // at least 1
    bool borrowed;      // the one part's buffers are the caller's
    int jobs;           // threads the answers may use
    int64_t *first_row; // n_parts + 1 entries: part i holds rows [first_row[i], first_row[i + 1])
    csv_table warnings; // only its warning fields: those of the whole file
    csvp_dialect_info dialect; // the dialect load's facts; all zero for other loads
};

namespace parts {

// The part that holds row (0 <= row < the table's rows).
int part_of_row(const csvp_table *t, int64_t row);

} // namespace parts

#endif
