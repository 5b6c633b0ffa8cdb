// SPDX-License-Identifier: MIT
// libFuzzer target through the public entry points by handle: the CSV of the
// input is written to a file and loaded with csv_load_ex (delimiter 0) in
// every encoding mode, then every query and document of the handle is
// checked against answers worked out here, from the cells of the loaded
// table, without the library: headers, rows and pages, select, search in both
// modes, sort in both directions, statistics, warnings and counts. The table
// written as CSV reads back with the same cells, and a UTF-16 copy of the
// input (when it is valid UTF-8) loads to the same table. The input layout is
// that of fuzz_table.cpp (README.md): byte 0 is not used, since the
// delimiter is detected.
#include "fuzz_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace fuzz;

// ---- the loaded table, copied out ----

struct model {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
    int64_t ragged = 0, blank = 0;
    int unterminated = 0, truncated = 0;
    int64_t unterminated_row = 0;
    bool operator==(const model &) const = default;
};

std::string span_text(const csv_table &t, csv_span s) {
    return s.length ? std::string(t.blob + s.offset, s.length) : std::string();
}

model model_of(int handle) {
    model m;
    csv_table_lock();
    const csv_table *t = csv_table_get(handle);
    check(t != nullptr);
    for (int c = 0; c < t->n_cols; c++) m.names.push_back(span_text(*t, t->col_names[c]));
    for (int64_t r = 0; r < t->n_rows; r++) {
        std::vector<std::string> row;
        for (int c = 0; c < t->n_cols; c++) row.push_back(span_text(*t, *csv_cell_at(t, r, c)));
        m.rows.push_back(row);
    }
    m.ragged = t->ragged_rows;
    m.blank = t->blank_rows;
    m.unterminated = t->unterminated_quote;
    m.truncated = t->truncated_utf16;
    m.unterminated_row = t->unterminated_row;
    csv_table_unlock();
    return m;
}

// ---- documents, worked out independently ----

// A text as documents show it: cut at its first NUL, then repaired.
std::string json_text(const std::string &s) {
    std::string cut = s.substr(0, std::strlen(s.c_str()));
    std::string out(2 * cut.size(), '\0');
    size_t n = expected_repair(reinterpret_cast<const unsigned char *>(cut.data()), cut.size(),
                               reinterpret_cast<unsigned char *>(out.data()));
    out.resize(n);
    return out;
}

std::string str_of(yyjson_val *v) {
    check(yyjson_is_str(v));
    return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

// The document lists, in order, the given rows of the page with the given
// columns, each as name : cell.
void check_rows_doc(const char *json, const model &m, const std::vector<int64_t> &rows,
                    const std::vector<int> &cols, int offset, int limit) {
    yyjson_doc *doc = read_doc(json);
    yyjson_val *root = yyjson_doc_get_root(doc);
    check(yyjson_is_arr(root));
    int64_t n = static_cast<int64_t>(rows.size());
    int64_t start = offset > 0 ? std::min<int64_t>(offset, n) : 0;
    check(static_cast<int64_t>(yyjson_arr_size(root)) == page_length(n, offset, limit));
    size_t i, max;
    yyjson_val *obj;
    yyjson_arr_foreach(root, i, max, obj) {
        const std::vector<std::string> &row = m.rows[rows[start + static_cast<int64_t>(i)]];
        check(yyjson_is_obj(obj) && yyjson_obj_size(obj) == cols.size());
        size_t k, kmax;
        yyjson_val *key, *val;
        yyjson_obj_foreach(obj, k, kmax, key, val) {
            check(str_of(key) == json_text(m.names[cols[k]]));
            check(str_of(val) == json_text(row[cols[k]]));
        }
    }
    yyjson_doc_free(doc);
}

std::vector<int64_t> all_rows(const model &m) {
    std::vector<int64_t> rows(m.rows.size());
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

std::vector<int> all_cols(const model &m) {
    std::vector<int> cols(m.names.size());
    std::iota(cols.begin(), cols.end(), 0);
    return cols;
}

void check_headers(int h, const model &m) {
    yyjson_doc *doc = read_doc(csv_headers(h));
    yyjson_val *root = yyjson_doc_get_root(doc);
    check(yyjson_is_arr(root) && yyjson_arr_size(root) == m.names.size());
    for (size_t c = 0; c < m.names.size(); c++)
        check(str_of(yyjson_arr_get(root, c)) == json_text(m.names[c]));
    yyjson_doc_free(doc);
}

// ---- column references ----

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A column's exact name first (names compared as C strings, up to a NUL),
// then its 1-based number as strtol reads it (white space before it
// allowed, no sign, nothing after it).
int resolve(const model &m, const std::string &ref) {
    if (ref.empty()) return -1;
    for (size_t c = 0; c < m.names.size(); c++)
        if (ref == m.names[c].c_str()) return static_cast<int>(c);
    size_t p = 0;
    while (p < ref.size() && std::strchr(" \t\n\v\f\r", ref[p])) p++;
    if (ref[0] == '+' || ref[0] == '-' || p == ref.size()) return -1;
    if (ref[p] == '+') p++;
    if (p == ref.size() || !std::isdigit(static_cast<unsigned char>(ref[p]))) return -1;
    int64_t v = 0;
    for (; p < ref.size(); p++) {
        if (!std::isdigit(static_cast<unsigned char>(ref[p]))) return -1;
        v = std::min<int64_t>(v * 10 + (ref[p] - '0'), INT64_MAX / 20);
    }
    return v >= 1 && v <= static_cast<int64_t>(m.names.size()) ? static_cast<int>(v - 1) : -1;
}

// The columns of a list, or the message its failure gives.
bool resolve_list(const model &m, const std::string &list, std::vector<int> *cols,
                  std::string *message) {
    size_t p = 0;
    while (p < list.size()) {
        while (p < list.size() && is_blank(list[p])) p++;
        if (p == list.size()) break;
        size_t comma = list.find(',', p);
        size_t end = comma == std::string::npos ? list.size() : comma;
        std::string item = list.substr(p, end - p);
        while (!item.empty() && is_blank(item.back())) item.pop_back();
        p = comma == std::string::npos ? list.size() : comma + 1;
        if (item.empty()) continue;
        if (item.size() > 255) {
            *message = "column name too long";
            return false;
        }
        int c = resolve(m, item);
        if (c < 0) {
            *message = "unknown column: " + item;
            return false;
        }
        cols->push_back(c);
    }
    if (cols->empty()) *message = "no columns selected";
    return !cols->empty();
}

// The reference a pick byte stands for: its number, 0 and beyond the last
// column included.
std::string reference(uint8_t pick, const model &m) {
    return std::to_string(pick % (m.names.size() + 2));
}

void check_failure(const char *result, const std::string &message) {
    check(result == nullptr && message == csv_last_error());
}

void check_select(int h, const model &m, const fuzz_input &in) {
    std::vector<int> cols;
    std::string message;
    const char *json = csv_select(h, in.col_list);
    if (!resolve_list(m, in.col_list, &cols, &message)) return check_failure(json, message);
    check_rows_doc(json, m, all_rows(m), cols, 0, -1);
}

// ---- search ----

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string folded(std::string s) {
    for (char &c : s) c = fold(c);
    return s;
}

// Exact: the cell up to its first NUL holds the query; folded: the whole
// cell, ASCII letters folded, holds the folded query.
bool matches(const std::string &cell, const std::string &query, int mode) {
    if (mode == 0) return std::string(cell.c_str()).find(query) != std::string::npos;
    return folded(cell).find(folded(query)) != std::string::npos;
}

void check_search(int h, const model &m, const fuzz_input &in) {
    std::string ref = reference(in.search_pick, m);
    int col = resolve(m, ref);
    for (int mode = 0; mode < 2; mode++) {
        const char *json = csv_search(h, ref.c_str(), in.query, mode);
        if (col < 0) {
            check_failure(json, "unknown column: " + ref);
            continue;
        }
        std::vector<int64_t> hits;
        for (size_t r = 0; r < m.rows.size(); r++)
            if (matches(m.rows[r][col], in.query, mode)) hits.push_back(static_cast<int64_t>(r));
        check_rows_doc(json, m, hits, all_cols(m), 0, -1);
    }
}

// ---- sort ----

// A number as the library reads one: trimmed of spaces and tabs, at most
// 127 bytes, all of it read by strtod.
bool numeric_value(const std::string &cell, double *out) {
    size_t b = 0, e = cell.size();
    while (b < e && is_blank(cell[b])) b++;
    while (e > b && is_blank(cell[e - 1])) e--;
    if (b == e || e - b > 127) return false;
    std::string text = cell.substr(b, e - b);
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return false;
    *out = v;
    return true;
}

bool column_is_numeric(const model &m, int col) {
    bool any = false;
    for (const auto &row : m.rows) {
        double v;
        if (row[col].empty()) continue;
        if (!numeric_value(row[col], &v)) return false;
        any = true;
    }
    return any;
}

// Ascending key order: empty cells first; numbers by value, NaN above all;
// other cells by their bytes.
bool key_less(const std::string &a, const std::string &b, bool numeric) {
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    if (!numeric) return a < b;
    double x = 0, y = 0;
    numeric_value(a, &x);
    numeric_value(b, &y);
    if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
    return x < y;
}

void check_sort(int h, const model &m, const fuzz_input &in) {
    std::string ref = reference(in.sort_pick, m);
    int col = resolve(m, ref);
    for (int descending = 0; descending < 2; descending++) {
        const char *json = csv_sort(h, ref.c_str(), descending);
        if (col < 0) {
            check_failure(json, "unknown column: " + ref);
            continue;
        }
        bool numeric = column_is_numeric(m, col);
        std::vector<int64_t> order = all_rows(m);
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
            const std::string &x = m.rows[a][col], &y = m.rows[b][col];
            return descending ? key_less(y, x, numeric) : key_less(x, y, numeric);
        });
        check_rows_doc(json, m, order, all_cols(m), 0, -1);
    }
}

// ---- statistics ----

struct figures {
    int64_t count = 0, nulls = 0, unique = 0;
    bool numeric = false;
    double min = 0, max = 0, mean = 0;
    // A NaN, or a value so large that the sum may overflow in another
    // order: min, max and mean are then not checked.
    bool unsure = false;
};

figures figures_of(const model &m, int col) {
    figures f;
    std::set<std::string> distinct;
    double sum = 0;
    f.numeric = column_is_numeric(m, col);
    bool first = true;
    for (const auto &row : m.rows) {
        const std::string &cell = row[col];
        distinct.insert(cell.c_str());
        if (cell.empty()) {
            f.nulls++;
            continue;
        }
        f.count++;
        double v = 0;
        if (!f.numeric || !numeric_value(cell, &v)) continue;
        f.min = first || v < f.min ? v : f.min;
        f.max = first || v > f.max ? v : f.max;
        first = false;
        sum += v;
        f.unsure = f.unsure || std::isnan(v) || std::fabs(v) > 1e300;
    }
    f.unique = static_cast<int64_t>(distinct.size());
    if (f.numeric) f.mean = sum / static_cast<double>(f.count);
    return f;
}

bool same_figure(yyjson_val *v, double want) {
    return yyjson_is_num(v) && yyjson_get_num(v) == want;
}

// The document fails exactly when a figure is not finite.
void check_stats(int h, const model &m) {
    std::vector<figures> all;
    bool must_fail = false, may_fail = false;
    for (size_t c = 0; c < m.names.size(); c++) {
        figures f = figures_of(m, static_cast<int>(c));
        if (f.numeric && !f.unsure)
            must_fail = must_fail || !std::isfinite(f.min) || !std::isfinite(f.max) ||
                        !std::isfinite(f.mean);
        may_fail = may_fail || (f.numeric && f.unsure);
        all.push_back(f);
    }
    const char *json = csv_stats(h);
    if (!json) {
        check(must_fail || may_fail);
        return check_failure(json, "failed to serialize JSON");
    }
    check(!must_fail);
    yyjson_doc *doc = read_doc(json);
    yyjson_val *root = yyjson_doc_get_root(doc);
    check(yyjson_get_sint(yyjson_obj_get(root, "row_count")) ==
          static_cast<int64_t>(m.rows.size()));
    check(yyjson_get_sint(yyjson_obj_get(root, "col_count")) ==
          static_cast<int64_t>(m.names.size()));
    yyjson_val *columns = yyjson_obj_get(root, "columns");
    check(yyjson_arr_size(columns) == m.names.size());
    for (size_t c = 0; c < m.names.size(); c++) {
        yyjson_val *col = yyjson_arr_get(columns, c);
        const figures &f = all[c];
        check(str_of(yyjson_obj_get(col, "name")) == json_text(m.names[c]));
        check(yyjson_get_sint(yyjson_obj_get(col, "count")) == f.count);
        check(yyjson_get_sint(yyjson_obj_get(col, "nulls")) == f.nulls);
        check(yyjson_get_sint(yyjson_obj_get(col, "unique")) == f.unique);
        check(yyjson_get_bool(yyjson_obj_get(col, "numeric")) == f.numeric);
        check(yyjson_obj_size(col) == (f.numeric ? 8u : 5u));
        if (!f.numeric || f.unsure) continue;
        check(same_figure(yyjson_obj_get(col, "min"), f.min));
        check(same_figure(yyjson_obj_get(col, "max"), f.max));
        double mean = yyjson_get_num(yyjson_obj_get(col, "mean"));
        double scale = std::max(std::fabs(f.min), std::fabs(f.max));
        check(std::fabs(mean - f.mean) <= 1e-9 * scale);
    }
    yyjson_doc_free(doc);
}

// ---- warnings and counts ----

void check_warnings(int h, const model &m) {
    int64_t total = m.ragged + m.blank + m.unterminated + m.truncated;
    check(csv_parse_warning_count(h) == total);
    yyjson_doc *doc = read_doc(csv_parse_warnings(h));
    yyjson_val *root = yyjson_doc_get_root(doc);
    check(yyjson_get_sint(yyjson_obj_get(root, "count")) == total);
    check(yyjson_get_sint(yyjson_obj_get(root, "ragged")) == m.ragged);
    check(yyjson_get_sint(yyjson_obj_get(root, "blank")) == m.blank);
    check(yyjson_get_bool(yyjson_obj_get(root, "unterminated_quote")) == (m.unterminated != 0));
    check(yyjson_get_bool(yyjson_obj_get(root, "truncated_utf16")) == (m.truncated != 0));
    yyjson_val *row = yyjson_obj_get(root, "unterminated_row");
    check((row != nullptr) == (m.unterminated != 0));
    if (row) check(yyjson_get_sint(row) == m.unterminated_row);
    size_t samples = yyjson_arr_size(yyjson_obj_get(root, "samples"));
    check(static_cast<int64_t>(samples) == std::min<int64_t>(total, CSV_MAX_SAMPLES));
    yyjson_doc_free(doc);
}

void check_counts(int h, const model &m) {
    check(csv_row_count(h) == static_cast<int>(m.rows.size()));
    check(csv_col_count(h) == static_cast<int>(m.names.size()));
    for (const auto &row : m.rows) check(row.size() == m.names.size());
}

// ---- the writer ----

// The table written as CSV parses back to the same cells, and names when
// the name line is written.
void check_written_back(int h, const model &m, int write_header) {
    char *text = nullptr;
    size_t len = 0;
    FILE *stream = open_memstream(&text, &len);
    check(stream != nullptr);
    csv_table_lock();
    csv_table *t = csv_table_get(h);
    t->write_header = write_header;
    check(csv_emit_csv_fp(t, stream) == 0);
    csv_table_unlock();
    check(std::fclose(stream) == 0);
    csv_table back{};
    check(csv_table_parse(&back, text, len, write_header) == 0);
    check(back.n_rows == static_cast<int64_t>(m.rows.size()));
    if (write_header || !m.rows.empty()) check(back.n_cols == static_cast<int>(m.names.size()));
    for (int c = 0; write_header && c < back.n_cols; c++)
        check(span_text(back, back.col_names[c]) == m.names[c]);
    for (int64_t r = 0; r < back.n_rows; r++)
        for (int c = 0; c < back.n_cols; c++)
            check(span_text(back, *csv_cell_at(&back, r, c)) == m.rows[r][c]);
    csv_table_free(&back);
    std::free(text);
}

// ---- files ----

std::string g_dir;

std::string write_file(const char *name, const std::string &bytes) {
    std::string path = g_dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    check(std::fclose(f) == 0);
    return path;
}

// The code points of valid UTF-8 text.
std::vector<uint32_t> code_points(const std::string &s) {
    std::vector<uint32_t> out;
    auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_sequence(p + i, s.size() - i);
        uint32_t cp = n == 1 ? p[i] : p[i] & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; k++) cp = cp << 6 | (p[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The text as UTF-16 in one byte order, with its byte-order mark.
std::string utf16_of(const std::string &utf8, bool big_endian) {
    std::string out;
    auto unit = [&](uint32_t u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    };
    unit(0xFEFF);
    for (uint32_t cp : code_points(utf8)) {
        if (cp < 0x10000) {
            unit(cp);
        } else {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// Whether the automatic mode takes these bytes as they are: no UTF-16 mark
// and no zero-byte pattern of UTF-16 in the first 4096 bytes.
bool auto_keeps_bytes(const std::string &s) {
    if (s.size() >= 2 && (s.compare(0, 2, "\xFF\xFE") == 0 || s.compare(0, 2, "\xFE\xFF") == 0))
        return false;
    if (s.size() >= 3 && s.compare(0, 3, "\xEF\xBB\xBF") == 0) return true;
    size_t sample = std::min<size_t>(s.size(), 4096), low = 0, high = 0;
    for (size_t i = 0; i + 1 < sample; i += 2) {
        low += s[i] != 0 && s[i + 1] == 0;
        high += s[i] == 0 && s[i + 1] != 0;
    }
    return !((high > low && high > 8) || (low > high && low > 8));
}

int load(const std::string &path, int has_header, int mode) {
    int h = csv_load_ex(path.c_str(), has_header, 0, mode);
    check(h >= 0 && csv_last_error()[0] == '\0'); // small inputs always load
    return h;
}

// Every question of the handle, each answer checked.
model check_handle(int h, const fuzz_input &in) {
    model m = model_of(h);
    check_counts(h, m);
    check_headers(h, m);
    check_rows_doc(csv_rows(h, in.offset, in.limit), m, all_rows(m), all_cols(m), in.offset,
                   in.limit);
    check_select(h, m, in);
    check_search(h, m, in);
    check_sort(h, m, in);
    check_stats(h, m);
    check_warnings(h, m);
    check_written_back(h, m, in.write_header);
    return m;
}

// The folder of the input files, removed when the fuzzer exits.
void remove_files() {
    for (const char *name : {"/input.csv", "/utf16.csv"}) std::remove((g_dir + name).c_str());
    rmdir(g_dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char pattern[] = "/tmp/fuzz_handles_XXXXXX";
    check(mkdtemp(pattern) != nullptr);
    g_dir = pattern;
    std::atexit(remove_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in = read_input(data, size);
    std::string csv(in.csv, in.csv_len);
    std::string path = write_file("input.csv", csv);

    model as_bytes;
    for (int mode : {CSV_ENC_UTF8, CSV_ENC_AUTO, CSV_ENC_UTF16LE, CSV_ENC_UTF16BE}) {
        int h = load(path, in.has_header, mode);
        model m = check_handle(h, in);
        csv_close(h);
        check(csv_row_count(h) == -1); // closed
        if (mode == CSV_ENC_UTF8) as_bytes = m;
        if (mode == CSV_ENC_AUTO && auto_keeps_bytes(csv)) check(m == as_bytes);
        if (mode == CSV_ENC_UTF16LE || mode == CSV_ENC_UTF16BE) {
            uint64_t skip =
                csv.size() >= 2 &&
                csv.compare(0, 2, mode == CSV_ENC_UTF16LE ? "\xFF\xFE" : "\xFE\xFF") == 0;
            check(m.truncated == static_cast<int>((csv.size() - 2 * skip) & 1));
        }
    }

    // Text that UTF-16 can carry (no zero code units, which transcoding
    // drops) loads the same from either UTF-16 copy, in the automatic mode
    // and in its own.
    if (is_valid_utf8(csv.data(), csv.size()) && csv.find('\0') == std::string::npos) {
        for (bool big_endian : {false, true}) {
            std::string copy = write_file("utf16.csv", utf16_of(csv, big_endian));
            for (int mode : {CSV_ENC_AUTO, big_endian ? CSV_ENC_UTF16BE : CSV_ENC_UTF16LE}) {
                int h = load(copy, in.has_header, mode);
                check(model_of(h) == as_bytes);
                csv_close(h);
            }
        }
    }
    return 0;
}
