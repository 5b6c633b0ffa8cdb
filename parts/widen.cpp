// SPDX-License-Identifier: MIT
// Widening a table by columns as the parser does, on the C allocator that
// owns its arrays.
#include "frame.h"

#include <quendle_csv_parts.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Everything that can fail is done on new arrays before the table's own are freed, so a failure
// leaves its columns and cells in place.
int widen(csv_table *t, int32_t n) {
    if (!t) {
        csv_set_error("table is NULL");
        return -1;
    }
    if (n <= t->n_cols) return 0;
    const int32_t old = t->n_cols;
    const uint64_t mark = t->blob_len; // the names appended, taken back on failure
    auto *names = static_cast<csv_span *>(std::calloc(static_cast<size_t>(n), sizeof(csv_span)));
    csv_span *cells = nullptr;
    if (names && t->row_cap > 0) {
        uint64_t count = static_cast<uint64_t>(t->row_cap) * static_cast<uint64_t>(n);
        // The division shows whether the product wrapped; the second test keeps the byte count
        // within size_t.
        if (count / static_cast<uint64_t>(n) == static_cast<uint64_t>(t->row_cap) &&
            count <= SIZE_MAX / sizeof(csv_span))
            cells = static_cast<csv_span *>(std::calloc(count, sizeof(csv_span)));
    }
    if (!names || (t->row_cap > 0 && !cells)) {
        std::free(names);
        csv_set_error("out of memory");
        return -1;
    }
    if (old) std::memcpy(names, t->col_names, static_cast<size_t>(old) * sizeof(csv_span));
    for (int32_t c = old; c < n; c++) {
        // Names are numbers from 1: widening from 3 columns to 5 adds "4" and "5".
        char number[16];
        int len = std::snprintf(number, sizeof number, "%d", c + 1);
        if (csv_blob_append(t, number, static_cast<uint64_t>(len), &names[c]) != 0) {
            if (!csv_last_error()[0]) csv_set_error("out of memory");
            t->blob_len = mark;
            std::free(names);
            std::free(cells);
            return -1;
        }
    }
    // Rows lie end to end, so a wider row moves each start: going from 2 columns to 3, row 1 moves
    // from cell 2 to cell 3. The new cells, and the rows from n_rows up to row_cap, keep calloc's
    // zeros.
    for (int64_t r = 0; cells && r < t->n_rows; r++)
        std::memcpy(cells + r * n, t->cells + r * old, static_cast<size_t>(old) * sizeof(csv_span));
    std::free(t->col_names);
    t->col_names = names;
    if (cells) {
        std::free(t->cells);
        t->cells = cells;
    }
    t->n_cols = n;
    return 0;
}

} // namespace

extern "C" int csvp_table_widen(csv_table *t, int32_t n_cols) {
    return parts::entry(-1, [&] { return widen(t, n_cols); });
}
