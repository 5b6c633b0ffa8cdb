// SPDX-License-Identifier: MIT
// The numeric test of cells: the short decimals read a word at a time,
// the reader of every other number, and the numbers of a column.
#ifndef QUENDLE_QUERY_NUMBERS_H
#define QUENDLE_QUERY_NUMBERS_H

#include "common/table.h"
#include "common/words.h"

#include <cstdint>
#include <cstring>

namespace quendle {

// The number forms that read_short_decimal may take now: none when the
// rounding mode is not to nearest, only those without a point when the
// locale's decimal point is not '.', else all.
enum class plain_forms { none, integral, all };

// Powers of ten that a double holds exactly.
inline constexpr double EXACT_POWERS[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The top bit of each byte of w that is not a digit '0'..'9'; exact for
// every byte, since no sum carries out of its byte.
inline uint64_t non_digits(uint64_t w) {
    uint64_t values = w ^ '0' * LOW_BITS; // the digits become 0..9
    return (values | ((values & ~HIGH_BITS) + (0x80 - 10) * LOW_BITS)) & HIGH_BITS;
}

// The value of eight digit bytes, the first the most significant; a zero
// byte counts as the digit 0.
inline uint64_t eight_digits(uint64_t w) {
    w = (w & 0x0F0F0F0F0F0F0F0Fu) * 2561 >> 8;
    w = (w & 0x00FF00FF00FF00FFu) * 6553601 >> 16;
    return (w & 0x0000FFFF0000FFFFu) * 42949672960001 >> 32;
}

// Takes the byte of *w flagged by flag (one byte's top bit) out of *w: the
// bytes below it move up one, and the top byte of lower comes in below
// them. False when that byte is not a point; else *fraction is the number
// of bytes above it.
inline bool take_out_point(uint64_t *w, uint64_t flag, uint64_t lower, unsigned *fraction) {
    unsigned at = static_cast<unsigned>(__builtin_ctzll(flag)) - 7;
    if (static_cast<unsigned char>(*w >> at) != '.') return false;
    *fraction = (56 - at) / 8;
    uint64_t above = -(flag << 1), moved = *w << 8 | lower >> 56;
    *w = ((*w ^ moved) & above) ^ moved;
    return true;
}

// Reads the commonest cells, an optional '-' and at most 16 bytes of digits
// with at most one point among them, when the digits as an integer m are at
// most 2^53: m and the power of ten are then exact doubles, so the one
// rounding of m / 10^k is the correct rounding to nearest that strtod gives.
// The bytes are taken as two words, right-aligned so that the digits read
// as a number eight at a time. False for any other text (blanks around it
// included), which the general readers then take.
[[gnu::always_inline]] inline bool read_short_decimal(const char *text, uint64_t n,
                                                      plain_forms forms, double *out) {
    if (n == 0 || forms == plain_forms::none) return false;
    bool negative = text[0] == '-';
    const char *p = text + negative;
    uint64_t len = n - negative;
    if (len - 1 > 15) return false;
    uint64_t high, low, high_flags, low_flags;
    if (len > 8) {
        std::memcpy(&high, p + len - 8, 8);
        std::memcpy(&low, p, 8);
        low <<= 8 * (16 - len);
        high_flags = non_digits(high);
        low_flags = non_digits(low) & (HIGH_BITS << 8 * (16 - len));
    } else {
        high = right_aligned_word(p, len);
        low = low_flags = 0;
        high_flags = non_digits(high) & (HIGH_BITS << 8 * (8 - len));
    }
    unsigned fraction = 0;
    if (high_flags | low_flags) {
        // One byte that is not a digit, a point, and a digit beside it.
        uint64_t flags = high_flags | low_flags;
        if ((high_flags && low_flags) || (flags & (flags - 1)) || forms != plain_forms::all ||
            len == 1)
            return false;
        if (high_flags) {
            if (!take_out_point(&high, high_flags, low, &fraction)) return false;
            low <<= 8;
        } else {
            if (!take_out_point(&low, low_flags, 0, &fraction)) return false;
            fraction += 8;
        }
    }
    // Most numbers have at most eight digits, all in the high word.
    uint64_t m = (low ? eight_digits(low) * 100000000 : 0) + eight_digits(high);
    if (m > (uint64_t{1} << 53)) return false;
    double v = static_cast<double>(m) / EXACT_POWERS[fraction];
    *out = negative ? -v : v;
    return true;
}

// Reads cell numbers as csv_is_numeric_field does, with the calling
// thread's rounding mode and decimal point looked up once, when made.
class number_reader {
  public:
    number_reader();
    // Whether the len bytes at text are a number; its value in *out if so.
    [[gnu::always_inline]] bool read(const char *text, uint64_t len, double *out) const {
        return read_short_decimal(text, len, forms_, out) || read_other(text, len, out);
    }

  private:
    // The same for the texts that read_short_decimal does not take.
    bool read_other(const char *text, uint64_t len, double *out) const;

    plain_forms forms_;
};

// Whether column col of t is numeric: it has rows, a non-empty cell, and
// every non-empty cell is a number. on_value(row, value) is called for each
// non-empty cell in row order until the first that is not a number.
template <class OnValue> bool column_numbers(const csv_table *t, int col, OnValue &&on_value) {
    if (!has_column(t, col) || t->n_rows <= 0) return false;
    number_reader reader;
    bool seen = false;
    // The texts of one column lie a record apart in the store: each is
    // fetched some rows before it is read, so that reading does not wait.
    constexpr int64_t AHEAD = 16;
    for (int64_t r = 0; r < t->n_rows; r++) {
        if (r + AHEAD < t->n_rows && t->blob)
            __builtin_prefetch(t->blob + cell_of(t, r + AHEAD, col).offset);
        csv_span cell = cell_of(t, r, col);
        if (cell.length == 0) continue;
        double v;
        if (!reader.read(span_text(t, cell), cell.length, &v)) return false;
        on_value(r, v);
        seen = true;
    }
    return seen;
}

} // namespace quendle

#endif
