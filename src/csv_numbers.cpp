// SPDX-License-Identifier: MIT
// Numbers in cells: the numeric test of one cell and of a column. Short
// integers and decimals are read by a division that is exact, other plain
// decimal forms by fast_float, both rounding correctly as strtod does; every
// other form, and any text fast_float does not take whole, goes to strtod,
// so verdicts and values are always strtod's.
#include "csv_internal.h"

#include <cfenv>
#include <cstring>
#include <fast_float/fast_float.h>
#include <langinfo.h>

using namespace quendle;

namespace {

// Longest trimmed text that can be numeric: it must fit strtod's buffer.
constexpr size_t MAX_NUMBER = 127;

// The bytes of the plain decimal forms: digits, sign, point and exponent.
// A text of other bytes (letters of inf, nan and hexadecimal, white space, a
// locale's other decimal point, NUL) goes to strtod.
struct plain_bytes {
    bool member[256] = {};
    constexpr plain_bytes() {
        for (char c : "0123456789.eE+-")
            if (c) member[static_cast<unsigned char>(c)] = true;
    }
};
constexpr plain_bytes PLAIN;

// What the plain-form reader may take: 0 nothing, else the forms without
// a point, or all of them when the decimal point is '.' in this locale.
enum class plain_forms { none, integral, all };

// The forms fast_float reads as strtod would now: strtod follows the
// calling thread's rounding mode and decimal point, fast_float neither.
plain_forms forms_now() {
    if (std::fegetround() != FE_TONEAREST) return plain_forms::none;
    return std::strcmp(nl_langinfo(RADIXCHAR), ".") == 0 ? plain_forms::all : plain_forms::integral;
}

// Reads the n trimmed bytes at text (1..127) with strtod: numeric only when
// it takes them all.
bool read_with_strtod(const char *text, size_t n, double *out) {
    char digits[MAX_NUMBER + 1];
    std::memcpy(digits, text, n);
    digits[n] = '\0';
    char *stop;
    double v = std::strtod(digits, &stop);
    if (stop == digits || stop != digits + n) return false;
    *out = v;
    return true;
}

// Reads a plain decimal form with fast_float: false when the text is not
// one (a leading '+', a point the locale does not use, another byte) or
// fast_float does not take all of it.
bool read_plain(const char *text, size_t n, plain_forms forms, double *out) {
    if (text[0] == '+') return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!PLAIN.member[c] || (c == '.' && forms != plain_forms::all)) return false;
    }
    auto result = fast_float::from_chars(text, text + n, *out);
    return result.ec == std::errc() && result.ptr == text + n;
}

// Powers of ten that a double holds exactly.
constexpr double EXACT_POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                   1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};

// Reads the commonest cells, an optional '-' and at most 19 digits with at
// most one point among them, when the digits as an integer m are at most
// 2^53: m and the power of ten are then exact doubles, so the one rounding
// of m / 10^k is the correct rounding to nearest that strtod gives. False
// for any other text, which the general readers then take.
bool read_short_decimal(const char *text, size_t n, plain_forms forms, double *out) {
    bool negative = text[0] == '-';
    const char *p = text + negative, *end = text + n;
    uint64_t m = 0;
    auto digits_from = [&](const char *from) {
        for (unsigned d; p < end && (d = static_cast<unsigned char>(*p) - unsigned{'0'}) < 10; p++)
            m = m * 10 + d;
        return static_cast<size_t>(p - from);
    };
    size_t digits = digits_from(p), fraction = 0;
    if (p < end) {
        if (*p != '.' || forms != plain_forms::all) return false;
        fraction = digits_from(++p);
        if (p < end) return false;
    }
    digits += fraction;
    if (digits == 0 || digits > 19 || m > (uint64_t{1} << 53)) return false;
    double v = static_cast<double>(m) / EXACT_POWERS[fraction];
    *out = negative ? -v : v;
    return true;
}

// The numeric test of one cell with the forms fast_float may read.
bool read_number(const char *text, uint64_t len, plain_forms forms, double *out) {
    const char *begin = text, *end = text + len;
    while (begin < end && is_blank(*begin)) begin++;
    while (end > begin && is_blank(end[-1])) end--;
    size_t n = end - begin;
    if (n == 0 || n > MAX_NUMBER) return false;
    double v;
    bool exact = forms != plain_forms::none &&
                 (read_short_decimal(begin, n, forms, &v) || read_plain(begin, n, forms, &v));
    if (!exact && !read_with_strtod(begin, n, &v)) return false;
    *out = v;
    return true;
}

} // namespace

namespace quendle {

number_reader::number_reader() : forms_(static_cast<int>(forms_now())) {}

bool number_reader::read(const char *text, uint64_t len, double *out) const {
    return read_number(text, len, static_cast<plain_forms>(forms_), out);
}

} // namespace quendle

extern "C" {

int csv_is_numeric_field(const char *text, uint64_t len, double *out_value) {
    if (!text) return 0;
    double v;
    if (!number_reader().read(text, len, &v)) return 0;
    if (out_value) *out_value = v;
    return 1;
}

int csv_col_is_numeric(const csv_table *table, int col_index) {
    return column_numbers(table, col_index, [](int64_t, double) {});
}

} // extern "C"
