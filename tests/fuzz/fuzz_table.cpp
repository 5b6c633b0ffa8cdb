// SPDX-License-Identifier: MIT
// libFuzzer target: parses the input as CSV under options taken from its first
// bytes, runs every document builder and query on the table, writes it back as
// CSV, runs the encoding helpers on the CSV bytes, and traps on any broken
// invariant. Input layout:
//   byte 0  delimiter (0 and anything the parser refuses mean ',')
//   byte 1  flags: bit 0 has_header, bit 1 write the name line when writing
//           back, bits 2-3 bytes of the CSV skipped before UTF-16 transcoding
//   byte 2  sort column, byte 3 search column: value % (n_cols + 1), so that
//           n_cols is out of range; 0xFF is -1
//   byte 4  page offset, byte 5 page limit: signed, 0x7F is INT32_MAX and
//           0x80 is INT32_MIN
//   then a column list and a query, each ended by a NUL byte, then the CSV.
#include "fuzz_common.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace fuzz;

// ---- table structure ----

const char *text_of(const csv_table &t, csv_span s) {
    return s.length ? t.blob + s.offset : "";
}

csv_span cell(const csv_table &t, int64_t row, int col) {
    return t.cells[row * t.n_cols + col];
}

void check_span(const csv_table &t, csv_span s) {
    if (s.length == 0) {
        check(s.offset == 0);
        return;
    }
    check(t.blob != nullptr);
    check(uint64_t{s.offset} + s.length < t.blob_len);
    check(t.blob[s.offset + s.length] == '\0');
}

int64_t warning_total(const csv_table &t) {
    return t.ragged_rows + t.blank_rows + t.unterminated_quote + t.truncated_utf16;
}

// Columns without a name of their own are named by their 1-based number.
void check_numbered_names(const csv_table &t, int first_numbered) {
    for (int c = first_numbered; c < t.n_cols; c++) {
        char want[16];
        int n = std::snprintf(want, sizeof want, "%d", c + 1);
        csv_span s = t.col_names[c];
        check(s.length == static_cast<uint32_t>(n) && std::memcmp(text_of(t, s), want, n) == 0);
    }
}

void check_samples(const csv_table &t) {
    check(t.n_samples >= 0 && t.n_samples <= CSV_MAX_SAMPLES);
    int64_t total = warning_total(t);
    check(t.n_samples == (total < CSV_MAX_SAMPLES ? total : CSV_MAX_SAMPLES));
    int64_t last_row = 0;
    for (int i = 0; i < t.n_samples; i++) {
        const csv_warning &w = t.samples[i];
        check(w.kind >= CSV_WARN_RAGGED && w.kind <= CSV_WARN_UNTERMINATED_QUOTE);
        check(w.row > last_row); // one warning per record at most, in input order
        last_row = w.row;
    }
    check(t.unterminated_quote == (t.unterminated_row != 0));
}

void check_table(const csv_table &t, int has_header) {
    check(t.in_use == 1 && t.truncated_utf16 == 0);
    check(t.n_cols >= 0 && t.n_rows >= 0 && t.n_rows <= t.row_cap);
    check(t.n_rows == 0 || (t.cells && t.n_cols > 0));
    check(t.n_cols == 0 || t.col_names);
    check(t.blob_len <= t.blob_cap);
    for (int c = 0; c < t.n_cols; c++) check_span(t, t.col_names[c]);
    for (int64_t r = 0; r < t.n_rows; r++)
        for (int c = 0; c < t.n_cols; c++) check_span(t, cell(t, r, c));
    check_numbered_names(t, has_header ? t.expected_cols : 0);
    check_samples(t);
}

// ---- documents ----

void check_failed_with_message(bool failed) {
    check(failed && csv_last_error()[0] != '\0');
}

// A rows document: one object per page position with one member per column
// of the list that exists.
void check_rows_doc(const csv_table &t, const int64_t *rows, int64_t n_rows, const int32_t *cols,
                    int n_cols, const fuzz_input &in) {
    int64_t members = t.n_cols;
    if (cols && n_cols > 0) {
        members = 0;
        for (int i = 0; i < n_cols; i++) members += cols[i] >= 0 && cols[i] < t.n_cols;
    }
    yyjson_doc *doc = read_doc(csv_emit_rows(&t, rows, n_rows, cols, n_cols, in.offset, in.limit));
    yyjson_val *root = yyjson_doc_get_root(doc);
    check(yyjson_is_arr(root));
    check(static_cast<int64_t>(yyjson_arr_size(root)) == page_length(n_rows, in.offset, in.limit));
    size_t i, max;
    yyjson_val *obj;
    yyjson_arr_foreach(root, i, max, obj) {
        check(static_cast<int64_t>(yyjson_obj_size(obj)) == members);
    }
    yyjson_doc_free(doc);
}

void check_headers_doc(const csv_table &t) {
    yyjson_doc *doc = read_doc(csv_emit_headers(&t));
    yyjson_val *root = yyjson_doc_get_root(doc);
    check(yyjson_is_arr(root) && yyjson_arr_size(root) == static_cast<size_t>(t.n_cols));
    yyjson_doc_free(doc);
}

void check_warnings_doc(const csv_table &t) {
    yyjson_doc *doc = read_doc(csv_emit_warnings(&t));
    yyjson_val *root = yyjson_doc_get_root(doc);
    check(yyjson_get_sint(yyjson_obj_get(root, "count")) == warning_total(t));
    yyjson_val *samples = yyjson_obj_get(root, "samples");
    check(yyjson_is_arr(samples) && yyjson_arr_size(samples) == static_cast<size_t>(t.n_samples));
    check(yyjson_is_null(yyjson_obj_get(root, "first")) == (t.n_samples == 0));
    yyjson_doc_free(doc);
}

// The figures of every column agree with the single-figure functions; the
// document fails only for a non-finite numeric figure.
void check_stats(const csv_table &t) {
    bool non_finite = false;
    for (int c = 0; c < t.n_cols; c++) {
        int64_t count, nulls;
        int unique, numeric;
        double min, max, mean;
        csv_col_stats(&t, c, &count, &nulls, &unique, &numeric, &min, &max, &mean);
        check(count + nulls == t.n_rows);
        check(numeric == csv_col_is_numeric(&t, c));
        check(unique == csv_col_unique(&t, c));
        check(t.n_rows == 0 ? unique == 0 : unique >= 1 && unique <= t.n_rows);
        if (numeric)
            non_finite =
                non_finite || !std::isfinite(min) || !std::isfinite(max) || !std::isfinite(mean);
    }
    const char *json = csv_emit_stats(&t);
    if (non_finite) return check_failed_with_message(json == nullptr);
    yyjson_doc *doc = read_doc(json);
    yyjson_val *root = yyjson_doc_get_root(doc);
    check(yyjson_get_sint(yyjson_obj_get(root, "row_count")) == t.n_rows);
    check(yyjson_arr_size(yyjson_obj_get(root, "columns")) == static_cast<size_t>(t.n_cols));
    yyjson_doc_free(doc);
}

// ---- column list ----

void check_col_list(const csv_table &t, const fuzz_input &in) {
    int *indices = nullptr, count = -1;
    if (csv_parse_col_list(&t, in.col_list, &indices, &count) != 0) {
        check(indices == nullptr && count == 0);
        return check_failed_with_message(true);
    }
    check(count > 0 && indices != nullptr);
    for (int i = 0; i < count; i++) check(indices[i] >= 0 && indices[i] < t.n_cols);
    check_rows_doc(t, nullptr, t.n_rows, indices, count, in);
    std::free(indices);
}

// ---- search ----

// Searches column col in one mode; the rows are ascending and in range.
int64_t *search(const csv_table &t, int col, const char *query, int mode, int64_t *count) {
    int64_t *rows = nullptr;
    *count = -1;
    if (csv_search_rows(&t, col, query, mode, &rows, count) != 0) {
        check(rows == nullptr && *count == 0);
        check_failed_with_message(col < 0 || col >= t.n_cols || !query);
        return nullptr;
    }
    check(col >= 0 && col < t.n_cols && query);
    check((rows == nullptr) == (*count == 0));
    for (int64_t i = 0; i < *count; i++)
        check(rows[i] >= 0 && rows[i] < t.n_rows && (i == 0 || rows[i - 1] < rows[i]));
    if (query[0] == '\0') check(*count == t.n_rows);
    return rows;
}

// Every exact match is also a case-folded one: the exact search sees each
// cell up to its first NUL, the folded one sees all of it.
void check_subset(const int64_t *exact, int64_t n_exact, const int64_t *folded, int64_t n_folded) {
    int64_t j = 0;
    for (int64_t i = 0; i < n_exact; i++) {
        while (j < n_folded && folded[j] < exact[i]) j++;
        check(j < n_folded && folded[j] == exact[i]);
    }
}

void check_search(const csv_table &t, const fuzz_input &in) {
    int col = pick_column(in.search_pick, t.n_cols);
    int64_t n_exact, n_folded, n_null;
    int64_t *exact = search(t, col, in.query, 0, &n_exact);
    int64_t *folded = search(t, col, in.query, 1, &n_folded);
    search(t, col, nullptr, 0, &n_null);
    check_subset(exact, n_exact, folded, n_folded);
    check_rows_doc(t, folded, n_folded, nullptr, 0, in);
    std::free(exact);
    std::free(folded);
}

// ---- sort ----

// Ascending key order of two rows in column col: empty cells first; numbers
// by value with NaN above every number; other text by its bytes.
int compare_rows(const csv_table &t, int col, bool numeric, int64_t a, int64_t b) {
    csv_span x = cell(t, a, col), y = cell(t, b, col);
    if (x.length == 0 || y.length == 0) return (y.length == 0) - (x.length == 0);
    if (numeric) {
        double u = 0, v = 0;
        check(csv_is_numeric_field(text_of(t, x), x.length, &u) == 1);
        check(csv_is_numeric_field(text_of(t, y), y.length, &v) == 1);
        if (std::isnan(u) || std::isnan(v)) return std::isnan(u) - std::isnan(v);
        return (u > v) - (u < v);
    }
    uint32_t common = x.length < y.length ? x.length : y.length;
    if (int c = std::memcmp(text_of(t, x), text_of(t, y), common)) return c < 0 ? -1 : 1;
    return (x.length > y.length) - (x.length < y.length);
}

// Every row appears exactly once.
void check_permutation(const csv_table &t, const int64_t *rows) {
    auto *seen = static_cast<bool *>(std::calloc(t.n_rows, sizeof(bool)));
    check(seen != nullptr);
    for (int64_t i = 0; i < t.n_rows; i++) {
        check(rows[i] >= 0 && rows[i] < t.n_rows && !seen[rows[i]]);
        seen[rows[i]] = true;
    }
    std::free(seen);
}

void check_order(const csv_table &t, int col, bool descending, const int64_t *rows) {
    bool numeric = csv_col_is_numeric(&t, col) == 1;
    for (int64_t i = 1; i < t.n_rows; i++) {
        int order = compare_rows(t, col, numeric, rows[i - 1], rows[i]);
        if (descending) order = -order;
        check(order < 0 || (order == 0 && rows[i - 1] < rows[i]));
    }
}

void check_sort(const csv_table &t, const fuzz_input &in) {
    int col = pick_column(in.sort_pick, t.n_cols);
    for (int descending = 0; descending < 2; descending++) {
        int64_t *rows = nullptr, count = -1;
        if (csv_sort_rows(&t, col, descending, &rows, &count) != 0) {
            check(rows == nullptr && count == 0);
            check_failed_with_message(col < 0 || col >= t.n_cols);
            continue;
        }
        check(count == t.n_rows && (rows == nullptr) == (count == 0));
        check_permutation(t, rows);
        check_order(t, col, descending, rows);
        check_rows_doc(t, rows, count, nullptr, 0, in);
        std::free(rows);
    }
}

// ---- CSV round trip ----

bool same_text(const csv_table &a, csv_span x, const csv_table &b, csv_span y) {
    return x.length == y.length && std::memcmp(text_of(a, x), text_of(b, y), x.length) == 0;
}

// Every table, irregular ones included, reads back from its CSV text with
// the same names (when written) and cells: ragged rows were padded, so the
// text is regular.
void check_round_trip(csv_table &t, const fuzz_input &in) {
    t.write_header = in.write_header;
    char *text = nullptr;
    size_t len = 0;
    FILE *stream = open_memstream(&text, &len);
    check(stream != nullptr);
    check(csv_emit_csv_fp(&t, stream) == 0);
    check(std::fclose(stream) == 0);
    csv_table back{};
    check(csv_table_parse_ex(&back, text, len, t.write_header, nullptr) == 0);
    check(back.ragged_rows == 0 && back.unterminated_quote == 0);
    check(back.n_rows == t.n_rows);
    if (t.write_header || t.n_rows > 0) check(back.n_cols == t.n_cols);
    for (int c = 0; t.write_header && c < t.n_cols; c++)
        check(same_text(t, t.col_names[c], back, back.col_names[c]));
    for (int64_t r = 0; r < t.n_rows; r++)
        for (int c = 0; c < t.n_cols; c++)
            check(same_text(t, cell(t, r, c), back, cell(back, r, c)));
    csv_table_free(&back);
    std::free(text);
}

// ---- encoding helpers on the raw bytes ----

void check_utf16(const uint8_t *data, size_t size, int big_endian, uint64_t skip) {
    unsigned char *out = nullptr;
    uint64_t out_len = 0;
    int truncated = -1;
    check(csv_utf16_to_utf8(data, size, big_endian, skip, &out, &out_len, &truncated) == 0);
    uint64_t unit_bytes = size > skip ? size - skip : 0;
    check(truncated == static_cast<int>(unit_bytes & 1));
    check(out_len <= unit_bytes / 2 * 3);
    check(out[out_len] == '\0' && std::memchr(out, 0, out_len) == nullptr);
    check(is_valid_utf8(out, out_len));
    std::free(out);
}

void check_sanitize(const char *text, size_t len) {
    size_t n = 0;
    int allocated = -1;
    char *clean = csv_utf8_sanitize(text, len, &n, &allocated);
    check(clean != nullptr);
    if (is_valid_utf8(text, len)) {
        check(clean == text && n == len && allocated == 0);
        return;
    }
    check(allocated == 1 && clean[n] == '\0');
    auto *want = static_cast<unsigned char *>(std::malloc(2 * len));
    check(want != nullptr);
    check(expected_repair(reinterpret_cast<const unsigned char *>(text), len, want) == n);
    check(std::memcmp(clean, want, n) == 0);
    std::free(want);
    size_t again_len = 0;
    int again_allocated = -1;
    char *again = csv_utf8_sanitize(clean, n, &again_len, &again_allocated);
    check(again == clean && again_len == n && again_allocated == 0);
    std::free(clean);
}

void check_detect(const char *text, size_t len, uint64_t start) {
    int d = csv_detect_delimiter(reinterpret_cast<const unsigned char *>(text), len, start);
    check(d == ',' || d == '\t' || d == ';' || d == '|');
}

void check_encodings(const fuzz_input &in) {
    auto *bytes = reinterpret_cast<const uint8_t *>(in.csv);
    check_utf16(bytes, in.csv_len, 0, in.utf16_skip);
    check_utf16(bytes, in.csv_len, 1, in.utf16_skip);
    check_sanitize(in.csv, in.csv_len);
    check_detect(in.csv, in.csv_len, 0);
    check_detect(in.csv, in.csv_len, 3);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in = read_input(data, size);
    check_encodings(in);

    csv_parse_opts opts{in.delimiter, nullptr, nullptr, 0};
    csv_table table{};
    // Inputs this small never reach a limit of the store, so parsing succeeds.
    check(csv_table_parse_ex(&table, in.csv, in.csv_len, in.has_header, &opts) == 0);
    check_table(table, in.has_header);

    check_headers_doc(table);
    check_rows_doc(table, nullptr, table.n_rows, nullptr, 0, in);
    const int32_t odd_cols[] = {-1, table.n_cols, INT32_MIN, 0, table.n_cols - 1};
    check_rows_doc(table, nullptr, table.n_rows, odd_cols, 5, in);
    check_col_list(table, in);
    check_stats(table);
    check_warnings_doc(table);
    check_search(table, in);
    check_sort(table, in);
    check_round_trip(table, in);

    csv_table_free(&table);
    return 0;
}
