// SPDX-License-Identifier: MIT
// The documents as they were built before they were written in batches:
// one yyjson tree for the whole document, every text passed through
// csv_utf8_sanitize and cut at its first NUL, the tree written once. The
// differential tests hold the library's documents to these, byte for byte.
#pragma once

#include <quendle_csv.h>

#include <cstdint>
#include <string>

namespace reference {

// Each gives the document's text, or "error: " and the message.
std::string headers(const csv_table &t);
std::string rows(const csv_table &t, const int64_t *rows, int64_t row_count, const int32_t *cols,
                 int col_count, int offset, int limit);
std::string stats(const csv_table &t);

// The figures of one column, as csv_col_stats gives them.
struct column_figures {
    int64_t count, nulls;
    int unique, numeric;
    double min, max, mean;
};
// The statistics document with the figures of each column from figures_of.
std::string stats_from(const csv_table &t, column_figures (*figures_of)(const csv_table &, int));
std::string warnings(const csv_table &t);

} // namespace reference
