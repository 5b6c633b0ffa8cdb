// SPDX-License-Identifier: MIT
// Numbers in cells: the numeric test of one cell and of a column. Short
// integers and decimals are read by a division that is exact (in the
// callers' loops: read_short_decimal in numbers.h), other plain decimal
// forms by fast_float, both rounding correctly as strtod does; every other
// form, and any text fast_float does not take whole, goes to strtod, so
// verdicts and values are always strtod's.
#include "quendle_csv.h"

#include "common/text.h"
#include "query/numbers.h"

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

// The numeric test of a cell that read_short_decimal did not take: blanks
// trimmed, the short forms tried again, then fast_float and strtod.
bool read_number(const char *text, uint64_t len, plain_forms forms, double *out) {
    const char *begin = text, *end = text + len;
    while (begin < end && is_blank(*begin)) begin++;
    while (end > begin && is_blank(end[-1])) end--;
    size_t n = end - begin;
    if (n == 0 || n > MAX_NUMBER) return false;
    if (n < len && read_short_decimal(begin, n, forms, out)) return true;
    double v;
    bool exact = forms != plain_forms::none && read_plain(begin, n, forms, &v);
    if (!exact && !read_with_strtod(begin, n, &v)) return false;
    *out = v;
    return true;
}

} // namespace

namespace quendle {

number_reader::number_reader() : forms_(forms_now()) {}

bool number_reader::read_other(const char *text, uint64_t len, double *out) const {
    return read_number(text, len, forms_, out);
}

} // namespace quendle

extern "C" {

int csv_is_numeric_field(const char *text, uint64_t len, double *out_value) {
    if (!text) return 0;
    double v;
    // An integer of at most 2^53 without a point reads the same in every
    // rounding mode and locale: no need to look them up for it.
    if (!read_short_decimal(text, len, plain_forms::integral, &v) &&
        !number_reader().read(text, len, &v))
        return 0;
    if (out_value) *out_value = v;
    return 1;
}

int csv_col_is_numeric(const csv_table *table, int col_index) {
    return column_numbers(table, col_index, [](int64_t, double) {});
}

} // extern "C"
