// SPDX-License-Identifier: MIT
// Row search: the finder of a text in cells, the rows whose cell in one
// column contains a text, and csv_substr.
#include "quendle_csv.h"

#include "common/errors.h"
#include "common/memory.h"
#include "common/table.h"
#include "query/text_finder.h"
#include "scan/text_bytes.h"

#include <cstring>

using namespace quendle;

namespace {

// The start of the maximal suffix of the folded needle x (m bytes) in byte
// order, or in the reverse order, and its period in *period: the first half
// of the needle's critical factorization (Crochemore and Perrin).
int64_t maximal_suffix(const unsigned char *x, int64_t m, bool reversed, int64_t *period) {
    int64_t start = -1, j = 0, k = 1, p = 1;
    while (j + k < m) {
        unsigned char a = fold(x[j + k]), b = fold(x[start + k]);
        if (reversed ? a > b : a < b) {
            j += k;
            k = 1;
            p = j - start;
        } else if (a == b) {
            if (k != p) {
                k++;
            } else {
                j += p;
                k = 1;
            }
        } else {
            start = j++;
            k = p = 1;
        }
    }
    *period = p;
    return start;
}

// Whether the folded bytes of a and b agree over n bytes.
inline bool folded_equal(const unsigned char *a, const unsigned char *b, int64_t n) {
    for (int64_t i = 0; i < n; i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Bytes the first-byte scan may spend on comparing candidates, beyond the
// bytes it has passed, before the rest of the text goes to Two-Way.
constexpr uint64_t SCAN_ALLOWANCE = 256;

constexpr int64_t FIRST_MATCHES = 16;
constexpr int64_t MAX_MATCHES = INT64_MAX / static_cast<int64_t>(sizeof(int64_t));

// The rows document of the rows of t whose cell in the column that col names
// contains query.
} // namespace

namespace quendle {

text_finder::text_finder(const char *needle, size_t needle_len, bool fold_case)
    : needle_(reinterpret_cast<const unsigned char *>(needle)), len_(needle_len), fold_(fold_case) {
    if (!fold_ || len_ < 2) return;
    int64_t m = static_cast<int64_t>(len_), p, q;
    int64_t i = maximal_suffix(needle_, m, false, &p), j = maximal_suffix(needle_, m, true, &q);
    split_ = i > j ? i : j;
    period_ = i > j ? p : q;
    periodic_ = folded_equal(needle_, needle_ + period_, split_ + 1);
    if (!periodic_) period_ = (split_ + 1 > m - split_ - 1 ? split_ + 1 : m - split_ - 1) + 1;
}

bool text_finder::in(const char *haystack, uint64_t hay_len) const {
    if (len_ == 0) return true;
    if (len_ > hay_len) return false;
    if (!fold_) return std::strstr(haystack, reinterpret_cast<const char *>(needle_)) != nullptr;
    const auto *hay = reinterpret_cast<const unsigned char *>(haystack);
    return hay_len < 16 ? in_short_folded(hay, hay_len) : in_folded(hay, hay_len);
}

// The folded search of a text shorter than one block of the scan: each
// place tried in turn, which costs less than setting up the scan.
bool text_finder::in_short_folded(const unsigned char *y, uint64_t hay_len) const {
    const unsigned char first = fold(needle_[0]);
    const int64_t tail = static_cast<int64_t>(len_) - 1;
    for (uint64_t pos = 0; pos + len_ <= hay_len; pos++)
        if (fold(y[pos]) == first && folded_equal(needle_ + 1, y + pos + 1, tail)) return true;
    return false;
}

// Two-Way over the folded bytes, from start position start on: each step
// compares the right part of the needle, then the left, and moves by what
// the factorization allows, so no byte of the text is passed more than
// twice.
bool text_finder::two_way_from(const unsigned char *y, uint64_t hay_len, uint64_t start) const {
    const unsigned char *x = needle_;
    int64_t m = static_cast<int64_t>(len_), n = static_cast<int64_t>(hay_len);
    int64_t ell = split_, per = period_, memory = -1;
    for (int64_t j = static_cast<int64_t>(start); j <= n - m;) {
        int64_t i = (periodic_ && memory > ell ? memory : ell) + 1;
        while (i < m && fold(x[i]) == fold(y[i + j])) i++;
        if (i < m) {
            j += i - ell;
            memory = -1;
            continue;
        }
        int64_t low = periodic_ ? memory : -1;
        for (i = ell; i > low && fold(x[i]) == fold(y[i + j]);) i--;
        if (i <= low) return true;
        j += per;
        if (periodic_) memory = m - per - 1;
    }
    return false;
}

// The folded search: a scan 16 bytes at a time for the needle's first byte
// in either case, each candidate then compared. When the comparisons cost
// more than the scan has passed (a text such as "aaaa...a" and a needle
// such as "aa...ab"), Two-Way takes over, which keeps the search linear.
bool text_finder::in_folded(const unsigned char *y, uint64_t hay_len) const {
    const unsigned char first = fold(needle_[0]);
    const uint64_t last = hay_len - len_, tail = len_ - 1;
    uint64_t spent = 0;
    // Compares the candidate at c; on false, Two-Way may have taken over
    // and given the answer in *done.
    auto candidate = [&](uint64_t c, bool *done) {
        if (folded_equal(needle_ + 1, y + c + 1, static_cast<int64_t>(tail))) return *done = true;
        spent += len_;
        if (spent > c + SCAN_ALLOWANCE) {
            *done = true;
            return two_way_from(y, hay_len, c + 1);
        }
        return false;
    };
    bool done = false;
    uint64_t pos = 0;
    for (; pos + 16 <= last + 1; pos += 16) {
        for (unsigned hits = folded_hits_16(y + pos, first); hits; hits &= hits - 1) {
            bool found = candidate(pos + __builtin_ctz(hits), &done);
            if (done) return found;
        }
    }
    for (; pos <= last; pos++) {
        if (fold(y[pos]) != first) continue;
        bool found = candidate(pos, &done);
        if (done) return found;
    }
    return false;
}

} // namespace quendle

extern "C" {

int csv_search_rows(const csv_table *table, int col_index, const char *query, int mode,
                    int64_t **out_rows, int64_t *out_count) {
    if (!table || !out_rows || !out_count) return -1;
    *out_rows = nullptr;
    *out_count = 0;
    if (!has_column(table, col_index)) return fail_status("column index out of range");
    if (!query) return fail_status("query is NULL");
    text_finder finder(query, std::strlen(query), mode != 0);
    c_array<int64_t> rows;
    int64_t count = 0, cap = 0;
    for (int64_t r = 0; r < table->n_rows; r++) {
        csv_span cell = cell_of(table, r, col_index);
        if (!finder.in(span_text(table, cell), cell.length)) continue;
        if (!rows.reserve(cap, count + 1, FIRST_MATCHES, MAX_MATCHES))
            return fail_status("out of memory");
        rows[count++] = r;
    }
    *out_rows = rows.release();
    *out_count = count;
    return 0;
}

int csv_substr(const char *haystack, uint64_t hay_len, const char *needle, int ignore_case) {
    if (!haystack || !needle) return 0;
    // The exact search of the table's texts relies on the NUL after each;
    // a caller's haystack ends at its first NUL or after hay_len bytes.
    if (!ignore_case)
        return ::memmem(haystack, strnlen(haystack, hay_len), needle, std::strlen(needle)) !=
               nullptr;
    return text_finder(needle, std::strlen(needle), true).in(haystack, hay_len);
}

} // extern "C"
