// Row search: the rows whose cell in one column contains a text, and the
// entry point that returns them as the rows document.
#include "csv_internal.h"

#include <cstring>

using namespace quendle;

namespace {

constexpr int64_t FIRST_MATCHES = 16;
constexpr int64_t MAX_MATCHES = INT64_MAX / static_cast<int64_t>(sizeof(int64_t));

// The rows document of the rows of t whose cell in the column that col names
// contains query.
const char *search_document(const csv_table *t, const char *col, const char *query, int mode) {
    int col_index = resolve_col_or_fail(t, col);
    int64_t *rows, count;
    if (col_index < 0 || csv_search_rows(t, col_index, query, mode, &rows, &count) != 0)
        return nullptr;
    return rows_document(t, rows, count);
}

} // namespace

extern "C" {

int csv_search_rows(const csv_table *table, int col_index, const char *query, int mode,
                    int64_t **out_rows, int64_t *out_count) {
    if (!table || !out_rows || !out_count) return -1;
    *out_rows = nullptr;
    *out_count = 0;
    if (!has_column(table, col_index)) return fail_status("column index out of range");
    if (!query) return fail_status("query is NULL");
    size_t query_len = std::strlen(query);
    c_array<int64_t> rows;
    int64_t count = 0, cap = 0;
    for (int64_t r = 0; r < table->n_rows; r++) {
        csv_span cell = cell_of(table, r, col_index);
        if (!text_contains(span_text(table, cell), cell.length, query, query_len, mode != 0))
            continue;
        if (!rows.reserve(cap, count + 1, FIRST_MATCHES, MAX_MATCHES))
            return fail_status("out of memory");
        rows[count++] = r;
    }
    *out_rows = rows.release();
    *out_count = count;
    return 0;
}

const char *csv_search(int handle, const char *col, const char *query, int mode) {
    csv_clear_error();
    if (!col) return fail_text("col is NULL");
    if (!query) return fail_text("query is NULL");
    return with_table(handle, no_text,
                      [&](csv_table &t) { return search_document(&t, col, query, mode); });
}

} // extern "C"
