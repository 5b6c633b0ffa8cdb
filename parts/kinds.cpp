// SPDX-License-Identifier: MIT
// What a column's cells are, and the type the Arrow export gives it.
#include "kinds.h"

#include "merge_common.h"

#include <climits>
#include <cstring>

namespace parts {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool equals_folded(const char *t, uint32_t len, const char *word) {
    for (uint32_t i = 0; i < len; ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return word[len] == '\0';
}

// Whether a number holds an x or X, eight bytes at a time: a byte of w is
// zero where it was one.
bool is_hexadecimal(const char *t, uint32_t len) {
    uint32_t i = 0;
    for (; i + 8 <= len; i += 8)
        if (has_zero_byte((word_at(t + i) | 0x2020202020202020u) ^ 0x7878787878787878u))
            return true;
    for (; i < len; ++i)
        if ((t[i] | 0x20) == 'x') return true;
    return false;
}

// An integer of at most 2^53 is a number whose float64 is exactly its
// value, in any rounding mode; a text of at most this many bytes is one the
// library's numeric test takes whole.
constexpr uint64_t kExactMagnitude = uint64_t(1) << 53;
constexpr uint32_t kExactBytes = 24;

// Whether an integer's float64 is known without the library's numeric test;
// if so it is written at *out.
bool read_exact(uint32_t len, bool negative, uint64_t magnitude, double *out) {
    if (len > kExactBytes || magnitude > kExactMagnitude) return false;
    double v = static_cast<double>(magnitude);
    *out = negative ? -v : v;
    return true;
}

} // namespace

const char *arrow_format(column_kind kind, bool large) {
    switch (kind) {
    case column_kind::floating:
        return "g";
    case column_kind::integer:
        return "l";
    case column_kind::unsigned_integer:
        return "L";
    case column_kind::boolean:
        return "b";
    case column_kind::text:
        break;
    }
    return large ? "U" : "u";
}

bool parse_integer(const char *t, uint32_t len, bool *negative, uint64_t *magnitude,
                   bool *overflow) {
    const char *p = t, *end = t + len;
    while (p < end && is_blank(*p)) ++p;
    while (end > p && is_blank(end[-1])) --end;
    *negative = false;
    if (p < end && (*p == '+' || *p == '-')) *negative = *p++ == '-';
    if (p == end) return false;
    uint64_t v = 0;
    // Nineteen digits never exceed 64 bits: they are read without the test.
    for (const char *unchecked = end - p > 19 ? p + 19 : end; p < unchecked; ++p) {
        unsigned d = static_cast<unsigned char>(*p) - '0';
        if (d > 9) return false;
        v = v * 10 + d;
    }
    for (; p < end; ++p) {
        unsigned d = static_cast<unsigned char>(*p) - '0';
        if (d > 9) return false;
        if (v > (UINT64_MAX - d) / 10) {
            *overflow = true;
            while (++p < end)
                if (static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') > 9) return false;
            return false;
        }
        v = v * 10 + d;
    }
    *magnitude = v;
    return true;
}

int boolean_of(const char *t, uint32_t len) {
    if (len == 4 && equals_folded(t, len, "true")) return 1;
    if (len == 5 && equals_folded(t, len, "false")) return 0;
    return -1;
}

void note_value(cell_facts &f, const char *t, uint32_t len, bool typed, double *value) {
    bool read = false; // *value written from the integer
    if (typed && f.integers) {
        bool negative, overflow = false;
        uint64_t m;
        if (parse_integer(t, len, &negative, &m, &overflow)) {
            f.negative |= negative;
            f.below_zero |= negative && m != 0;
            if (negative ? m > uint64_t(INT64_MAX) + 1 : m > uint64_t(INT64_MAX))
                f.fits_int = false;
            read = value && read_exact(len, negative, m, value);
            f.exact &= read;
        } else {
            f.integers = false;
            f.overflow = overflow;
        }
    }
    if (!read && f.numbers && value &&
        (!csv_is_numeric_field(t, len, value) || (typed && is_hexadecimal(t, len))))
        f.numbers = false;
    if (typed && f.booleans && boolean_of(t, len) < 0) f.booleans = false;
}

void fold_facts(cell_facts &all, const cell_facts &next) {
    all.nulls += next.nulls;
    all.text_bytes += next.text_bytes;
    all.numbers &= next.numbers;
    all.booleans &= next.booleans;
    all.fits_int &= next.fits_int;
    all.negative |= next.negative;
    all.below_zero |= next.below_zero;
    // pandas reads integers until the first value that is not one: an
    // integer beyond 64 bits then keeps the texts, anything else tries
    // numbers. The first run with such a value decides.
    if (all.integers && !next.integers) all.overflow = next.overflow;
    all.integers &= next.integers;
    all.verbatim &= next.verbatim;
    all.exact &= next.exact;
}

column_kind choose_kind(const cell_facts &all, uint32_t flags, int64_t rows) {
    if (flags & CSVP_ARROW_TEXT) return column_kind::text;
    if (!(flags & CSVP_ARROW_TYPED))
        return all.nulls < rows && all.numbers ? column_kind::floating : column_kind::text;
    if (all.nulls == rows) return rows ? column_kind::floating : column_kind::text;
    if (all.booleans) return column_kind::boolean;
    if (all.overflow) return column_kind::text; // an integer beyond 64 bits: pandas keeps the texts
    if (all.integers && !all.nulls)
        return all.fits_int   ? column_kind::integer
               : all.negative ? column_kind::text
                              : column_kind::unsigned_integer;
    return all.numbers ? column_kind::floating : column_kind::text;
}

} // namespace parts
