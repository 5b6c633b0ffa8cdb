// SPDX-License-Identifier: MIT
// Column statistics: the figures of a column and the working memory of its
// distinct count.
#ifndef QUENDLE_QUERY_STATS_H
#define QUENDLE_QUERY_STATS_H

#include "quendle_csv.h"

#include <cstdint>
#include <cstdlib>

namespace quendle {

// The figures of one column, as csv_col_stats reports them.
struct column_figures {
    int64_t count, nulls;
    int unique, numeric;
    double min, max, mean;
};

// The memory of distinct counts, kept from one column to the next so that
// the statistics of a whole table allocate and page it in once, not once
// per column. Four areas: the hash table and the one it grows into, and
// for a column of many distinct texts its cells by part and a part's cells
// by bucket.
struct distinct_scratch {
    void *areas[4] = {nullptr, nullptr, nullptr, nullptr};
    uint64_t area_bytes[4] = {0, 0, 0, 0};
    // The capacity the next table starts with: what the last one needed.
    uint64_t start_cap = 0;

    distinct_scratch() = default;
    ~distinct_scratch() {
        for (void *area : areas) std::free(area);
    }
    distinct_scratch(const distinct_scratch &) = delete;
    distinct_scratch &operator=(const distinct_scratch &) = delete;
};

// Computes the figures of column col, counting distinct texts in scratch.
// False when the distinct count could not get its working memory: unique is
// then 0 and the other figures stand.
bool column_stats(const csv_table *table, int col, distinct_scratch &scratch, column_figures *out);

// The most columns whose figures are worked out in one walk over the rows:
// each walk reads the rows' cells and texts from memory once for all of
// them, and holds the distinct texts of each.
constexpr int STATS_GROUP = 4;

// Computes the figures of the n columns from first (1 <= n <= STATS_GROUP,
// all of them valid) into out[0..n), counting the distinct texts of column
// first + i in scratch[i]. False when a distinct count could not get its
// working memory: its unique is then 0 and the other figures stand.
bool group_stats(const csv_table *table, int first, int n, distinct_scratch *scratch,
                 column_figures *out);

} // namespace quendle

#endif
