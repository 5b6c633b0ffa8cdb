// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test {

// Surrounding spaces and tabs are cut first, so " 12\t" gives b = 1, e = 3 and digits "12". Blank
// text and text over 127 bytes return false before *out is written.
bool strtod_reads(const std::string &text, double *out) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) b++;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) e--;
    if (e == b || e - b > 127) return false;
    std::string digits = text.substr(b, e - b);
    char *stop;
    *out = std::strtod(digits.c_str(), &stop);
    // The first test rejects text with no number at all. The second rejects leftovers: "1x" stops
    // after one of two bytes, and an embedded NUL ends the reading short of size().
    return stop != digits.c_str() && stop == digits.c_str() + digits.size();
}

void plain_numbers::add(const std::string &cell) {
    double v;
    if (!strtod_reads(cell, &v)) {
        all = false;
        return;
    }
    // The first value seeds both ends, so the initial zeros never enter the range of a column such
    // as 5, 7. A NaN here stays, as later comparisons with it are false.
    if (values == 0) lo = hi = v;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
    sum += v;
    values++;
}

temp_dir::temp_dir() {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "quendle_csv_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    // With an error code, a failed removal is reported there instead of thrown out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::write(const std::string &name, const std::string &bytes) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
}

parsed::parsed(const std::string &text, int has_header, const csv_parse_opts *opts)
    : rc(csv_table_parse_ex(&t, text.data(), text.size(), has_header, opts)) {}

std::string span_str(const csv_table &t, csv_span s) {
    if (s.length == 0 || !t.blob) return "";
    return std::string(t.blob + s.offset, s.length);
}

std::vector<std::string> names(const csv_table &t) {
    std::vector<std::string> out;
    for (int c = 0; c < t.n_cols; c++) out.push_back(span_str(t, t.col_names[c]));
    return out;
}

std::vector<std::vector<std::string>> rows(const csv_table &t) {
    std::vector<std::vector<std::string>> out;
    for (int64_t r = 0; r < t.n_rows; r++) {
        std::vector<std::string> row;
        for (int c = 0; c < t.n_cols; c++) row.push_back(span_str(t, *csv_cell_at(&t, r, c)));
        out.push_back(row);
    }
    return out;
}

std::vector<int> open_handles() {
    std::vector<int> out;
    csv_table_lock();
    for (int h = 0; h < CSV_MAX_HANDLES; h++)
        if (csv_table_get(h)) out.push_back(h);
    csv_table_unlock();
    return out;
}

registry_guard::~registry_guard() {
    // open_handles has released the lock by the time the loop closes anything, which matters
    // because csv_close takes that lock itself.
    for (int h : open_handles())
        if (std::find(before_.begin(), before_.end(), h) == before_.end()) csv_close(h);
}

} // namespace test
