// SPDX-License-Identifier: MIT
// What the merges over part tables share: the parts as one row space, work
// spread over threads, the commonest numbers read without the core, the
// order key of a number, and texts cut at their first NUL with their
// hashes.
#pragma once

#include "plan.h"
#include "workers.h"

#include <quendle_csv.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <langinfo.h>
#include <string_view>
#include <type_traits>
#include <vector>

namespace parts {

// An ordered array of part tables as the rows of one table: part p holds
// the global rows [first[p], first[p] + parts[p]->n_rows).
struct part_rows {
    const csv_table *const *parts;
    int n;
    std::vector<int64_t> first; // n + 1 entries, the last the total

    part_rows(const csv_table *const *p, int count) : parts(p), n(count), first(count + 1, 0) {
        for (int i = 0; i < n; i++) first[i + 1] = first[i] + parts[i]->n_rows;
    }
    int64_t total() const { return first[n]; }
    // The part that holds global row r (0 <= r < total()).
    int part_of(int64_t r) const {
        return static_cast<int>(std::upper_bound(first.begin(), first.end(), r) - first.begin()) -
               1;
    }
};

// Checks the arguments every merge takes: parts for n_parts >= 1 tables,
// none NULL, all of the same column count. Sets the message and returns
// false otherwise.
inline bool valid_parts(const csv_table *const *parts, int n_parts) {
    if (!parts || n_parts < 1) {
        csv_set_error("no parts");
        return false;
    }
    for (int i = 0; i < n_parts; i++) {
        if (!parts[i]) {
            csv_set_error("part %d is NULL", i);
            return false;
        }
        if (parts[i]->n_cols != parts[0]->n_cols) {
            csv_set_error("part %d has %d columns, part 0 has %d", i, parts[i]->n_cols,
                          parts[0]->n_cols);
            return false;
        }
    }
    return true;
}

// The cell of row r and column c of a table.
inline csv_span cell_of(const csv_table *t, int64_t r, int c) {
    return t->cells[r * t->n_cols + c];
}

// Whether a word holds a zero byte.
inline bool has_zero_byte(uint64_t w) {
    return ((w - 0x0101010101010101u) & ~w & 0x8080808080808080u) != 0;
}

// The 8 bytes at p as a word.
inline uint64_t word_at(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The text of a cell up to its first NUL.
inline std::string_view cut_text(const csv_table *t, csv_span s) {
    if (s.length == 0) return {};
    const char *text = t->blob + s.offset;
    // Short texts, most of them, are looked through in place: those of 8
    // to 16 bytes as their first and last 8 bytes.
    if (s.length >= 8 && s.length <= 16 && !has_zero_byte(word_at(text)) &&
        !has_zero_byte(word_at(text + s.length - 8)))
        return {text, s.length};
    if (s.length < 8) {
        uint32_t n = 0;
        while (n < s.length && text[n]) n++;
        return {text, n};
    }
    return {text, strnlen(text, s.length)};
}

// A cell on its way into a text set: its text up to the first NUL, that
// text's first 8 bytes (zero above a shorter one) and its 64-bit hash.
struct hashed_cell {
    csv_span cell{};
    std::string_view text;
    uint64_t head = 0, hash = 0;

    hashed_cell() = default;
    hashed_cell(const csv_table *t, csv_span s) : cell(s) {
        if (s.length && s.length < 8) {
            // A short cell as one word, cut at its first NUL.
            const char *p = t->blob + s.offset;
            uint64_t w = short_word(p, s.length);
            uint64_t nul = (w - 0x0101010101010101u) & ~w & 0x8080808080808080u &
                           ((uint64_t{1} << 8 * s.length) - 1);
            uint32_t n = nul ? static_cast<uint32_t>(__builtin_ctzll(nul)) / 8 : s.length;
            if (n == 0) return;
            text = {p, n};
            head = n < s.length ? w & ((uint64_t{1} << 8 * n) - 1) : w;
            hash = head_hash(head);
            return;
        }
        text = cut_text(t, s);
        if (text.empty()) return;
        std::memcpy(&head, text.data(), text.size() < 8 ? text.size() : 8);
        if (text.size() <= 8)
            hash = head_hash(head);
        else if (text.size() <= 16)
            hash = pair_hash(head, word_at(text.data() + text.size() - 8) ^ text.size());
        else
            hash = std::hash<std::string_view>{}(text);
    }

  private:
    // The n bytes at p (1 to 7) in the low bytes of a word, zeros above,
    // gathered with two loads that stay inside them.
    static uint64_t short_word(const char *p, uint32_t n) {
        if (n >= 4) {
            uint32_t first, last;
            std::memcpy(&first, p, 4);
            std::memcpy(&last, p + n - 4, 4);
            return first | uint64_t{last} << 8 * (n - 4);
        }
        if (n >= 2) {
            uint16_t first, last;
            std::memcpy(&first, p, 2);
            std::memcpy(&last, p + n - 2, 2);
            return first | uint64_t{last} << 8 * (n - 2);
        }
        return static_cast<unsigned char>(*p);
    }

    // The hash of a text of at most 8 bytes, all in its head (which holds
    // no NUL below the text's end, so that the head alone tells it): the
    // two halves of the head's 128-bit product with an odd constant, mixed
    // again, so that every byte reaches the high bits and the low ones.
    static uint64_t head_hash(uint64_t head) {
        unsigned __int128 p = static_cast<unsigned __int128>(head) * 0x9e3779b97f4a7c15u;
        uint64_t h = static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
        return h * 0xff51afd7ed558ccdu ^ (h >> 29);
    }

    // The hash of a text of 9 to 16 bytes from its first and last 8 (the
    // last mixed with its length): the halves of the product of the two,
    // each offset by a constant, mixed as above.
    static uint64_t pair_hash(uint64_t first, uint64_t last) {
        unsigned __int128 p = static_cast<unsigned __int128>(first ^ 0x9e3779b97f4a7c15u) *
                              (last ^ 0xc2b2ae3d27d4eb4fu);
        uint64_t h = static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
        return h * 0xff51afd7ed558ccdu ^ (h >> 29);
    }
};

// The threads a merge uses: jobs, or the CPUs the process may use when
// jobs <= 0, and never more than there are tasks.
inline int worker_count(int jobs, int64_t tasks) {
    int n = thread_count(jobs);
    return static_cast<int>(tasks < n ? (tasks > 0 ? tasks : 1) : n);
}

// Runs task(i) for every i in [0, n) on up to `workers` threads through the
// companion's workers. A task returns nothing, or false with the message
// set; one that throws ran out of memory. False with the message of the
// failed task.
template <class Task> bool run_each(int workers, int64_t n, Task &&task) {
    using task_type = std::remove_reference_t<Task>;
    auto call = [](void *ctx, int64_t i) -> int {
        task_type &run = *static_cast<task_type *>(ctx);
        try {
            if constexpr (std::is_same_v<decltype(run(i)), bool>)
                return run(i) ? 0 : -1;
            else
                run(i);
            return 0;
        } catch (...) {
            csv_set_error("out of memory");
            return -1;
        }
    };
    return run_tasks(workers, n, call, &task) == 0;
}

// Whether the calling thread reads numbers as plain_decimal does: rounding
// to nearest, with '.' as the decimal point.
inline bool reads_plain_decimals() {
    return std::fegetround() == FE_TONEAREST && std::strcmp(nl_langinfo(RADIXCHAR), ".") == 0;
}

// The k bytes at p (0 to 8) in the top k bytes of a word, the last one
// highest, zeros below; reads no byte outside them.
inline uint64_t top_bytes(const char *p, uint32_t k) {
    if (k >= 4) {
        uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + k - 4, 4);
        return uint64_t{first} << 8 * (8 - k) | uint64_t{last} << 32;
    }
    if (k >= 2) {
        uint16_t first, last;
        std::memcpy(&first, p, 2);
        std::memcpy(&last, p + k - 2, 2);
        return uint64_t{first} << 8 * (8 - k) | uint64_t{last} << 48;
    }
    return k ? uint64_t{static_cast<unsigned char>(*p)} << 56 : 0;
}

// The top bit of each byte of w that is not a digit: its bytes xor '0'
// are digits when below 10, and adding 0x76 to the low 7 bits of a byte
// carries into its top bit from 10 on, never into the next byte.
inline uint64_t non_digit_bytes(uint64_t w) {
    constexpr uint64_t LOW = 0x0101010101010101u, HIGH = 0x8080808080808080u;
    uint64_t v = w ^ '0' * LOW;
    return (v | ((v & ~HIGH) + (0x80 - 10) * LOW)) & HIGH;
}

// The value of eight digits, the lowest byte the most significant; a zero
// byte counts as the digit 0.
inline uint64_t digits_value(uint64_t w) {
    w = (w & 0x0F0F0F0F0F0F0F0Fu) * 2561 >> 8;
    w = (w & 0x00FF00FF00FF00FFu) * 6553601 >> 16;
    return (w & 0x0000FFFF0000FFFFu) * 42949672960001 >> 32;
}

// Takes the byte of w flagged by flag out: the bytes below it move up one
// and `in` comes in at the bottom.
inline uint64_t without_byte(uint64_t w, uint64_t flag, uint64_t in) {
    uint64_t below = (flag >> 7) - 1, kept = ~((flag >> 7 << 8) - 1);
    return (w & kept) | (w & below) << 8 | in;
}

// Reads the commonest numbers without a call into the core: an optional
// '-', then 1 to 15 digits with at most one point between two of them.
// Their value, m / 10^k of the digits m and the k after the point, is one
// correctly rounded division of exact doubles: what strtod gives, and so
// the core, while reads_plain_decimals() holds. False for every other text,
// which the core then reads. The bytes after the sign are read as two
// words, the last 8 and those before them, each right-aligned with zeros
// as leading digits.
inline bool plain_decimal(const char *text, uint32_t len, double *out) {
    static constexpr double POWERS[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    constexpr uint64_t HIGH = 0x8080808080808080u;
    bool negative = len && text[0] == '-';
    const char *p = text + negative;
    uint32_t n = len - negative;
    if (n == 0 || n > 16) return false;
    uint32_t in_low = n > 8 ? n - 8 : 0;
    uint64_t low = top_bytes(p, in_low), high = top_bytes(p + in_low, n - in_low);
    uint64_t low_flags = in_low ? non_digit_bytes(low) & HIGH << 8 * (8 - in_low) : 0;
    uint64_t high_flags = non_digit_bytes(high) & (n >= 8 ? HIGH : HIGH << 8 * (8 - n));
    uint32_t fraction = 0;
    if (low_flags | high_flags) {
        // One point, with a digit before and after it.
        uint64_t flag = low_flags | high_flags;
        if ((low_flags && high_flags) || (flag & (flag - 1))) return false;
        uint32_t at = static_cast<uint32_t>(__builtin_ctzll(flag)) / 8; // its byte in its word
        uint64_t w = low_flags ? low : high;
        if (static_cast<unsigned char>(w >> 8 * at) != '.') return false;
        fraction = 7 - at + (low_flags ? 8 : 0);
        if (fraction == 0 || fraction + 1 >= n) return false;
        if (low_flags) {
            low = without_byte(low, flag, 0);
        } else {
            high = without_byte(high, flag, low >> 56);
            low <<= 8;
        }
    } else if (n > 15) {
        return false;
    }
    uint64_t m = digits_value(low) * 100000000 + digits_value(high);
    double v = static_cast<double>(m) / POWERS[fraction];
    *out = negative ? -v : v;
    return true;
}

// The number of a non-empty cell as the core reads it: plain_decimal when
// plain (reads_plain_decimals() of the calling thread), else or when that
// declines, the core. False for a cell that is not a number.
inline bool cell_number(const csv_table *t, csv_span s, bool plain, double *out) {
    const char *text = t->blob + s.offset;
    return (plain && plain_decimal(text, s.length, out)) ||
           csv_is_numeric_field(text, s.length, out);
}

// The order key of a number: unsigned order is numeric order, -0 equal to
// 0, and every NaN one key above all numbers.
inline uint64_t number_order_key(double v) {
    if (std::isnan(v)) return UINT64_MAX;
    uint64_t bits;
    double zeroed = v == 0 ? 0.0 : v;
    std::memcpy(&bits, &zeroed, sizeof bits);
    return bits >> 63 ? ~bits : bits | uint64_t{1} << 63;
}

} // namespace parts
