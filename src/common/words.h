// SPDX-License-Identifier: MIT
// Words of eight bytes: the masks that flag bytes of a word, and the loads
// that gather a short text into one word. The loads, side by side, differ
// in the bytes that the text does not fill:
// - short_text_word: 0 to 7 bytes, repeated to fill the word (some twice),
//   for a test that flags any byte of the text;
// - right_aligned_word: 0 to 8 bytes in the top of the word, zeros below,
//   so that digits read as a number;
// - text_word: 1 to 7 bytes that a NUL follows, in the bottom of the word,
//   zeros above, so that the word is the text's own;
// - four_and_four_word, three_bytes_word: 4 to 7 bytes (some twice), or 1
//   to 3 bytes, in a word that holds nothing else, for the text hash, which
//   reads the rest of a text a word at a time.
#ifndef QUENDLE_COMMON_WORDS_H
#define QUENDLE_COMMON_WORDS_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quendle {

constexpr uint64_t LOW_BITS = 0x0101010101010101u, HIGH_BITS = 0x8080808080808080u;

// The top bit of each byte of w below n (n at most 0x80). Only the lowest
// flag is exact: the borrow out of a flagged byte may flag the one above.
inline uint64_t bytes_below(uint64_t w, unsigned n) {
    assert(n <= 0x80);
    return (w - n * LOW_BITS) & ~w;
}

// The bytes of a text shorter than 8 bytes, gathered with overlapping loads
// into one word that holds nothing else (some bytes twice).
inline uint64_t short_text_word(const unsigned char *p, size_t len) {
    assert(len < 8);
    if (len >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + len - 4, 4);
        return lo | (uint64_t{hi} << 32);
    }
    if (len >= 2) {
        uint16_t lo, hi;
        std::memcpy(&lo, p, 2);
        std::memcpy(&hi, p + len - 2, 2);
        return (lo | (uint64_t{hi} << 16)) * 0x0000000100000001u;
    }
    return (len ? p[0] : 'a') * LOW_BITS;
}

// The n bytes at p (0..8) in the top n bytes of a word, the last byte
// highest, zeros below; reads no byte outside them.
inline uint64_t right_aligned_word(const char *p, size_t n) {
    assert(n <= 8);
    if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        return (uint64_t{head} << 8 * (8 - n)) | uint64_t{tail} << 32;
    }
    if (n >= 2) {
        uint16_t head, tail;
        std::memcpy(&head, p, 2);
        std::memcpy(&tail, p + n - 2, 2);
        return (uint64_t{head} << 8 * (8 - n)) | uint64_t{tail} << 48;
    }
    return n ? uint64_t{static_cast<unsigned char>(p[0])} << 56 : 0;
}

// The n bytes at text (1 to 7), which a NUL follows, as a word:
// in order from the lowest byte, zero above, gathered with two loads that
// stay inside them and their NUL. For a text without NUL the word is never
// 0 and is the text's own: two texts have the same word only when they are
// the same.
inline uint64_t text_word(const char *text, uint32_t n) {
    assert(n >= 1 && n <= 7);
    if (n < 4) {
        uint16_t lo, hi; // past the text, they read only its NUL
        std::memcpy(&lo, text, 2);
        std::memcpy(&hi, text + n - 1, 2);
        return lo | uint64_t{hi} << (8 * (n - 1));
    }
    uint32_t lo, hi;
    std::memcpy(&lo, text, 4);
    std::memcpy(&hi, text + n - 4, 4);
    return lo | uint64_t{hi} << (8 * (n - 4));
}

// The n bytes at p (4 to 7): the first four in the low half of the word,
// the last four (overlapping them) in the high half.
inline uint64_t four_and_four_word(const char *p, size_t n) {
    assert(n >= 4 && n <= 7);
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return uint64_t{hi} << 32 | lo;
}

// The n bytes at p (1 to 3) as its first, middle and last byte, in the low
// three bytes of the word: each of the n is among them.
inline uint64_t three_bytes_word(const char *p, size_t n) {
    assert(n >= 1 && n <= 3);
    auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    return byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
}

} // namespace quendle

#endif
