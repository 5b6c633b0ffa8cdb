// SPDX-License-Identifier: MIT
// Every entry point that takes a handle or makes one: the loaders, close,
// the counts, the queries and the documents. Each follows one pattern:
// clear the calling thread's message; check the arguments that need no
// table; take the registry lock, look the handle up, run the working
// functions and put the document into the thread's result buffer, all in
// with_table; release the lock. The lock rules (frame/frame.h):
// - queries, counts and documents hold the registry lock shared, from the
//   handle lookup until their document is in the thread's buffer;
// - registering a loaded table and csv_close hold it alone;
// - reading, decoding and parsing a file hold no lock, so that the progress
//   callback may call the library;
// - a thread never takes the lock twice: an entry point called while the
//   thread holds it fails with "called while holding the table lock".
#include "quendle_csv.h"

#include "common/errors.h"
#include "common/memory.h"
#include "frame/frame.h"
#include "load/load.h"
#include "output/documents.h"

using namespace quendle;

namespace {

// The loaders' common body, after they have cleared the message: load the
// file with no lock held, then register the table. A successful load
// leaves the message empty even when the progress callback's own calls
// set one.
int load_and_register(const char *path, int has_header, int delimiter, int encoding,
                      csv_progress_fn progress, void *user_data) {
    if (!not_holding_lock()) return -1;
    csv_table table{};
    if (load_file(path, has_header, delimiter, encoding, progress, user_data, &table) != 0)
        return -1;
    int handle = register_table(&table);
    if (handle >= 0) csv_clear_error();
    return handle;
}

// The index of the column that ref names, or -1 with "unknown column: %s".
int resolve_col_or_fail(const csv_table *t, const char *ref) {
    int col = csv_resolve_col(t, ref);
    if (col < 0) csv_set_error("unknown column: %s", ref);
    return col;
}

// The rows document of the rows of t whose cell in column col contains
// query.
const char *search_document(const csv_table *t, const char *col, const char *query, int mode) {
    int col_index = resolve_col_or_fail(t, col);
    int64_t *rows, count;
    if (col_index < 0 || csv_search_rows(t, col_index, query, mode, &rows, &count) != 0)
        return nullptr;
    return rows_document(t, rows, count);
}

// The rows document of the rows of t ordered by column col.
const char *sorted_document(const csv_table *t, const char *col, int descending) {
    int col_index = resolve_col_or_fail(t, col);
    int64_t *rows, count;
    if (col_index < 0 || csv_sort_rows(t, col_index, descending, &rows, &count) != 0)
        return nullptr;
    return rows_document(t, rows, count);
}

} // namespace

extern "C" {

int csv_load(const char *path, int has_header) {
    csv_clear_error();
    return load_and_register(path, has_header, ',', CSV_ENC_UTF8, nullptr, nullptr);
}

int csv_load_ex(const char *path, int has_header, int delimiter, int encoding) {
    csv_clear_error();
    return load_and_register(path, has_header, delimiter, encoding, nullptr, nullptr);
}

int csv_load_ex_progress(const char *path, int has_header, int delimiter, int encoding,
                         csv_progress_fn progress, void *user_data) {
    csv_clear_error();
    return load_and_register(path, has_header, delimiter, encoding, progress, user_data);
}

void csv_close(int handle) {
    if (!lock_registry(false)) return;
    if (csv_table *t = csv_table_get(handle)) csv_table_free(t);
    csv_table_unlock();
}

int csv_row_count(int handle) {
    csv_clear_error();
    int64_t rows = with_table(handle, int64_t{-1}, [](csv_table &t) { return t.n_rows; });
    return rows > INT32_MAX ? INT32_MAX : static_cast<int>(rows);
}

int csv_col_count(int handle) {
    csv_clear_error();
    return with_table(handle, -1, [](csv_table &t) { return static_cast<int>(t.n_cols); });
}

const char *csv_headers(int handle) {
    csv_clear_error();
    return with_table(handle, no_text, [](csv_table &t) { return csv_emit_headers(&t); });
}

const char *csv_rows(int handle, int offset, int limit) {
    csv_clear_error();
    return with_table(handle, no_text, [&](csv_table &t) {
        return csv_emit_rows(&t, nullptr, t.n_rows, nullptr, 0, offset, limit);
    });
}

const char *csv_stats(int handle) {
    csv_clear_error();
    return with_table(handle, no_text, [](csv_table &t) { return csv_emit_stats(&t); });
}

const char *csv_parse_warnings(int handle) {
    csv_clear_error();
    return with_table(handle, no_text, [](csv_table &t) { return csv_emit_warnings(&t); });
}

int csv_parse_warning_count(int handle) {
    csv_clear_error();
    int64_t total = with_table(handle, int64_t{-1}, [](csv_table &t) { return warning_total(t); });
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

const char *csv_select(int handle, const char *cols) {
    csv_clear_error();
    if (!cols) return fail_text("cols is NULL");
    return with_table(handle, no_text, [&](csv_table &t) -> const char * {
        int *indices = nullptr, count = 0;
        if (csv_parse_col_list(&t, cols, &indices, &count) != 0) return nullptr;
        c_array<int> owner(indices);
        return csv_emit_rows(&t, nullptr, t.n_rows, indices, count, 0, -1);
    });
}

const char *csv_search(int handle, const char *col, const char *query, int mode) {
    csv_clear_error();
    if (!col) return fail_text("col is NULL");
    if (!query) return fail_text("query is NULL");
    return with_table(handle, no_text,
                      [&](csv_table &t) { return search_document(&t, col, query, mode); });
}

const char *csv_sort(int handle, const char *col, int descending) {
    csv_clear_error();
    if (!col) return fail_text("col is NULL");
    return with_table(handle, no_text,
                      [&](csv_table &t) { return sorted_document(&t, col, descending); });
}

} // extern "C"
