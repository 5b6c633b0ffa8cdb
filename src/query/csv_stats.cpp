// SPDX-License-Identifier: MIT
// Column statistics: filled and empty cells, distinct texts (counted by
// query/distinct_count.h), and the range and mean of numeric columns.
#include "quendle_csv.h"

#include "common/hash.h"
#include "common/memory.h"
#include "common/table.h"
#include "common/words.h"
#include "query/distinct_count.h"
#include "query/numbers.h"
#include "query/stats.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <optional>

using namespace quendle;

namespace {

// How many rows ahead of its use a cell's text is fetched.
constexpr int64_t TEXT_AHEAD = 64;

// Running figures of the numeric cells.
struct value_range {
    int64_t values = 0;
    double sum = 0, min = 0, max = 0;

    void add(double v) {
        if (values == 0) {
            min = max = v;
        } else {
            if (v < min) min = v;
            if (v > max) max = v;
        }
        sum += v;
        values++;
    }
};

// The running figures of one column in a walk over its rows.
class column_pass {
  public:
    column_pass(const csv_table *t, distinct_scratch &scratch)
        : t_(t), distinct_(t, scratch, true) {}
    column_pass(const column_pass &) = delete;
    column_pass &operator=(const column_pass &) = delete;

    // Announces the cell of a later row to the distinct count.
    [[gnu::always_inline]] void expect(csv_span cell) { distinct_.expect(cell); }

    // Takes the cell of the next row.
    [[gnu::always_inline]] void add(csv_span cell) {
        distinct_counter::value_memo memo;
        // Once the set cannot grow, the distinct count is given up (0).
        if (distinct_ok_ && !distinct_.count_next(cell.length, &memo)) distinct_ok_ = false;
        if (cell.length == 0) {
            out_.nulls++;
            return;
        }
        out_.count++;
        if (!all_numeric_) return; // no figure needs the values any more
        double v;
        if (memo.known) {
            v = std::bit_cast<double>(*memo.value);
        } else if (numbers_.read(span_text(t_, cell), cell.length, &v)) {
            if (memo.value) *memo.value = std::bit_cast<uint64_t>(v);
        } else {
            all_numeric_ = false;
            distinct_.drop_values();
            return;
        }
        range_.add(v);
    }

    // The figures, the parts of the distinct count counted with counting;
    // false when the count could not get its memory.
    bool finish(distinct_scratch &counting, column_figures *out) {
        if (distinct_ok_) distinct_ok_ = distinct_.finish(counting);
        if (all_numeric_ && range_.values > 0) {
            out_.numeric = 1;
            out_.min = range_.min;
            out_.max = range_.max;
            out_.mean = range_.sum / static_cast<double>(range_.values);
        }
        out_.unique = distinct_ok_ ? distinct_.count() : 0;
        *out = out_;
        return distinct_ok_;
    }

  private:
    const csv_table *t_;
    column_figures out_{};
    value_range range_;
    number_reader numbers_;
    distinct_counter distinct_;
    bool all_numeric_ = true, distinct_ok_ = true;
};

// The distinct count alone of one column, in a walk over its rows.
class distinct_pass {
  public:
    distinct_pass(const csv_table *t, distinct_scratch &scratch) : distinct_(t, scratch, false) {}

    [[gnu::always_inline]] void expect(csv_span cell) { distinct_.expect(cell); }

    // Takes the cell of the next row; once the set cannot grow, the count
    // is given up.
    [[gnu::always_inline]] void add(csv_span cell) {
        distinct_counter::value_memo memo;
        if (ok_ && !distinct_.count_next(cell.length, &memo)) ok_ = false;
    }

    // The count into *out, the parts counted with counting; false when it
    // could not get its memory.
    bool finish(distinct_scratch &counting, int *out) {
        if (ok_) ok_ = distinct_.finish(counting);
        if (ok_) *out = distinct_.count();
        return ok_;
    }

  private:
    distinct_counter distinct_;
    bool ok_ = true;
};

// Feeds the rows' cells of the N columns from first (table with rows) to
// their passes, each announced ahead rows before it is taken. N is a
// constant, which the compiler folds into the loop over the columns.
template <int N, class Pass>
void walk_rows(const csv_table *table, int first, std::optional<Pass> *passes) {
    int64_t rows = table->n_rows, stride = table->n_cols;
    int64_t ahead = rows < distinct_counter::AHEAD ? rows : distinct_counter::AHEAD;
    // The group's cells of each row in turn; those of the rows announced and
    // fetched then lie the steps after them.
    const csv_span *group = table->cells + first;
    const int64_t announce_step = ahead * stride, fetch_step = TEXT_AHEAD * stride;
    for (int64_t r = 0; r < ahead; r++)
        for (int i = 0; i < N; i++) passes[i]->expect(group[r * stride + i]);
    for (int64_t r = 0, at = 0; r < rows; r++, at += stride) {
        const csv_span *cells = group + at;
        // The texts of the group's cells lie together, a row apart from
        // those of the next row: too far apart for the hardware to see the
        // pattern, so they are fetched ahead, and the cells that say where
        // they are as far ahead again.
        if (r + TEXT_AHEAD < rows) __builtin_prefetch(table->blob + cells[fetch_step].offset);
        if (r + 2 * TEXT_AHEAD < rows) __builtin_prefetch(cells + 2 * fetch_step);
        bool announce = r + ahead < rows;
        for (int i = 0; i < N; i++) {
            if (announce) passes[i]->expect(cells[announce_step + i]);
            passes[i]->add(cells[i]);
        }
    }
}

// Counts the distinct texts of column col (valid, table with rows) into
// *out. False when the set cannot get its memory.
bool count_distinct(const csv_table *t, int col, int *out) {
    distinct_scratch scratch;
    std::optional<distinct_pass> pass;
    pass.emplace(t, scratch);
    walk_rows<1>(t, col, &pass);
    return pass->finish(scratch, out);
}

} // namespace

namespace quendle {

bool group_stats(const csv_table *table, int first, int n, distinct_scratch *scratch,
                 column_figures *out) {
    assert(n >= 1 && n <= STATS_GROUP);
    for (int i = 0; i < n; i++) out[i] = column_figures{};
    if (table->n_rows <= 0) return true;
    std::optional<column_pass> passes[STATS_GROUP];
    for (int i = 0; i < n; i++) passes[i].emplace(table, scratch[i]);
    static_assert(STATS_GROUP == 4, "one walk for each size of group");
    switch (n) {
    case 1:
        walk_rows<1>(table, first, passes);
        break;
    case 2:
        walk_rows<2>(table, first, passes);
        break;
    case 3:
        walk_rows<3>(table, first, passes);
        break;
    default:
        walk_rows<4>(table, first, passes);
        break;
    }
    // The parts of each column are counted in turn in the first scratch.
    bool ok = true;
    for (int i = 0; i < n; i++) ok &= passes[i]->finish(scratch[0], &out[i]);
    return ok;
}

bool column_stats(const csv_table *table, int col, distinct_scratch &scratch, column_figures *out) {
    *out = column_figures{};
    if (!has_column(table, col)) return true;
    return group_stats(table, col, 1, &scratch, out);
}

} // namespace quendle

extern "C" {

int csv_cmp_cstr(const void *a, const void *b) {
    const char *x = *static_cast<const char *const *>(a);
    const char *y = *static_cast<const char *const *>(b);
    return std::strcmp(x ? x : "", y ? y : "");
}

int csv_col_unique(const csv_table *table, int col_index) {
    if (!has_column(table, col_index) || table->n_rows <= 0) return 0;
    int unique = 0;
    return count_distinct(table, col_index, &unique) ? unique : 0;
}

void csv_col_stats(const csv_table *table, int col_index, int64_t *count, int64_t *nulls,
                   int *unique, int *numeric, double *min, double *max, double *mean) {
    column_figures f;
    distinct_scratch scratch;
    column_stats(table, col_index, scratch, &f);
    *count = f.count;
    *nulls = f.nulls;
    *unique = f.unique;
    *numeric = f.numeric;
    *min = f.min;
    *max = f.max;
    *mean = f.mean;
}

} // extern "C"
