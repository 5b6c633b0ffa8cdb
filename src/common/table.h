// SPDX-License-Identifier: MIT
// Reading a table record: its columns, cells and their texts, and the
// warning samples it keeps.
#ifndef QUENDLE_COMMON_TABLE_H
#define QUENDLE_COMMON_TABLE_H

#include "quendle_csv.h"

#include <cassert>
#include <cstdint>

namespace quendle {

// Records a warning sample while the table has room for one; the counters
// are the caller's.
inline void add_warning_sample(csv_table *t, int32_t kind, int64_t row, int32_t actual) {
    if (t->n_samples < CSV_MAX_SAMPLES)
        t->samples[t->n_samples++] = csv_warning{kind, row, t->expected_cols, actual};
}

// Whether col is a column of t (t may be NULL).
inline bool has_column(const csv_table *t, int col) {
    return t && col >= 0 && col < t->n_cols;
}

// The cell of row r and column col, both within the table.
inline csv_span cell_of(const csv_table *t, int64_t r, int col) {
    assert(r >= 0 && r < t->n_rows && col >= 0 && col < t->n_cols);
    return t->cells[r * t->n_cols + col];
}

// The text of a span: "" for an empty span or a table without a store.
inline const char *span_text(const csv_table *t, csv_span s) {
    return (s.length == 0 || !t->blob) ? "" : t->blob + s.offset;
}

} // namespace quendle

#endif
