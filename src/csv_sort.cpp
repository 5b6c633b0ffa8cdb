// Row sort: the rows of a table ordered by one column, as a list of row
// indices, and the entry point that returns them as the rows document.
#include "csv_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace quendle;

namespace {

// The key of one row, prepared once before sorting.
struct sort_item {
    int64_t row_index;
    int32_t is_empty;
    double value;     // the cell's number in a numeric column, else 0
    const char *text; // the cell's text in the string store, not a copy
    uint64_t len;
    uint64_t prefix; // the first 8 bytes, zero-padded, as a big-endian number
};

// Texts whose prefixes differ are in the order of their prefixes, so most
// comparisons of a text column never reach the string store.
uint64_t prefix_of(const char *text, uint64_t len) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, text, len < 8 ? len : 8);
    uint64_t v = 0;
    for (unsigned char b : bytes) v = v << 8 | b;
    return v;
}

inline int sign_of(int v) {
    return (v > 0) - (v < 0);
}

// Ascending order of two numbers, NaN ranking above every number and
// equal to another NaN: -1, 0 or 1.
inline int compare_values(double a, double b) {
    bool a_nan = std::isnan(a), b_nan = std::isnan(b);
    if (a_nan || b_nan) return static_cast<int>(a_nan) - static_cast<int>(b_nan);
    return (a > b) - (a < b);
}

// Byte order of two texts: the common prefix as unsigned bytes, then the
// shorter first. -1, 0 or 1.
inline int compare_texts(const sort_item &a, const sort_item &b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    uint64_t common = std::min(a.len, b.len);
    if (int c = sign_of(std::memcmp(a.text, b.text, common))) return c;
    return (a.len > b.len) - (a.len < b.len);
}

// The strict order std::sort works with: the keys in the chosen direction
// (an empty cell being the smallest key), then the row index, which is never
// reversed, so equal keys keep their file order and no two items are equal.
struct cmp_items {
    bool numeric;
    bool descending;

    int compare_keys(const sort_item &a, const sort_item &b) const {
        if (a.is_empty || b.is_empty) return b.is_empty - a.is_empty;
        return numeric ? compare_values(a.value, b.value) : compare_texts(a, b);
    }
    bool operator()(const sort_item &a, const sort_item &b) const {
        int order = compare_keys(a, b);
        if (descending) order = -order;
        if (order) return order < 0;
        return a.row_index < b.row_index;
    }
};

// Fills one item per row; a numeric column's cells carry their values.
void fill_items(const csv_table *t, int col, bool numeric, sort_item *items) {
    for (int64_t r = 0; r < t->n_rows; r++) {
        csv_span cell = cell_of(t, r, col);
        const char *text = span_text(t, cell);
        sort_item &item = items[r];
        item = sort_item{r, cell.length == 0, 0.0, text, cell.length, prefix_of(text, cell.length)};
        if (numeric && !item.is_empty) csv_is_numeric_field(text, cell.length, &item.value);
    }
}

// The rows document of all rows of t ordered by the column that col names.
const char *sorted_document(const csv_table *t, const char *col, int descending) {
    int col_index = resolve_col_or_fail(t, col);
    int64_t *rows, count;
    if (col_index < 0 || csv_sort_rows(t, col_index, descending, &rows, &count) != 0)
        return nullptr;
    return rows_document(t, rows, count);
}

} // namespace

extern "C" {

int csv_sort_rows(const csv_table *table, int col_index, int descending, int64_t **out_rows,
                  int64_t *out_count) {
    if (!table || !out_rows || !out_count) return -1;
    *out_rows = nullptr;
    *out_count = 0;
    if (!has_column(table, col_index)) return fail_status("column index out of range");
    int64_t n = table->n_rows;
    if (n <= 0) return 0;
    c_array<sort_item> items;
    c_array<int64_t> rows;
    if (!items.allocate(n)) return fail_status("out of memory");
    bool numeric = csv_col_is_numeric(table, col_index);
    fill_items(table, col_index, numeric, items.get());
    std::sort(items.get(), items.get() + n, cmp_items{numeric, descending != 0});
    if (!rows.allocate(n)) return fail_status("out of memory");
    for (int64_t i = 0; i < n; i++) rows[i] = items[i].row_index;
    *out_rows = rows.release();
    *out_count = n;
    return 0;
}

const char *csv_sort(int handle, const char *col, int descending) {
    csv_clear_error();
    if (!col) return fail_text("col is NULL");
    return with_table(handle, no_text,
                      [&](csv_table &t) { return sorted_document(&t, col, descending); });
}

} // extern "C"
