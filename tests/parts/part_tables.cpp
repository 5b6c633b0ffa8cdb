// SPDX-License-Identifier: MIT
#include "part_tables.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace test {

namespace {

// A new table holding rows [from, to) of whole, its texts copied.
csv_table *copy_rows(const csv_table &whole, int64_t from, int64_t to) {
    auto *t = static_cast<csv_table *>(std::calloc(1, sizeof(csv_table)));
    size_t n_cols = static_cast<size_t>(whole.n_cols);
    t->in_use = 1;
    t->n_cols = whole.n_cols;
    t->expected_cols = whole.expected_cols;
    // The counts get one extra entry because calloc may return null for a request of zero bytes,
    // which a part without rows or columns would otherwise make for its cells or names.
    t->col_names = static_cast<csv_span *>(std::calloc(n_cols + 1, sizeof(csv_span)));
    t->n_rows = to - from;
    t->row_cap = t->n_rows;
    t->cells = static_cast<csv_span *>(
        std::calloc(static_cast<size_t>(t->n_rows) * n_cols + 1, sizeof(csv_span)));
    auto copy = [&](csv_span s, csv_span *out) {
        if (csv_blob_append(t, whole.blob + s.offset, s.length, out) != 0)
            throw std::runtime_error("csv_blob_append failed");
    };
    for (size_t c = 0; c < n_cols; c++) copy(whole.col_names[c], &t->col_names[c]);
    for (int64_t r = from; r < to; r++)
        for (size_t c = 0; c < n_cols; c++)
            copy(whole.cells[r * whole.n_cols + c], &t->cells[(r - from) * whole.n_cols + c]);
    return t;
}

} // namespace

part_tables::part_tables(const csv_table &whole, const std::vector<int64_t> &cuts) {
    int64_t from = 0;
    // The loop runs once more than there are cuts, to take the rows after the last one: cuts {2,
    // 5} of 7 rows give [0, 2), [2, 5) and [5, 7), and no cuts give one whole copy.
    for (size_t i = 0; i <= cuts.size(); i++) {
        int64_t to = i < cuts.size() ? std::min(cuts[i], whole.n_rows) : whole.n_rows;
        tables_.push_back(copy_rows(whole, from, to));
        from = to;
    }
    for (csv_table *t : tables_) pointers_.push_back(t);
}

part_tables::~part_tables() {
    for (csv_table *t : tables_) {
        // The struct itself came from calloc in copy_rows, so it is freed separately, after
        // csv_table_free has had its contents.
        csv_table_free(t);
        std::free(t);
    }
}

} // namespace test
