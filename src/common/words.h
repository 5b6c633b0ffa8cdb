// SPDX-License-Identifier: MIT
// Words of eight bytes: the masks that flag bytes of a word, and the loads
// that gather a short text into one word, each with its own contract for
// the bytes that the text does not fill.
#ifndef QUENDLE_COMMON_WORDS_H
#define QUENDLE_COMMON_WORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quendle {

constexpr uint64_t LOW_BITS = 0x0101010101010101u, HIGH_BITS = 0x8080808080808080u;

// The top bit of each byte of w below n (n at most 0x80). Only the lowest
// flag is exact: the borrow out of a flagged byte may flag the one above.
inline uint64_t bytes_below(uint64_t w, unsigned n) {
    return (w - n * LOW_BITS) & ~w;
}

// The bytes of a text shorter than 8 bytes, gathered with overlapping loads
// into one word that holds nothing else (some bytes twice).
inline uint64_t short_text_word(const unsigned char *p, size_t len) {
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

} // namespace quendle

#endif
