// SPDX-License-Identifier: MIT
// Kernels over the bytes of a text for the stages after the parse: the stops
// of a check for shown text, the candidates of the case-blind search, runs
// of ASCII in UTF-16. Each is written with SSE2 (which every x86-64 CPU has,
// so there is nothing to choose at run time) or a word at a time, beside the
// byte-at-a-time reference that tests/test_text_bytes.cpp holds it to. They
// are inline: each runs once per 8 or 16 bytes of a loop of its caller.
#ifndef QUENDLE_SCAN_TEXT_BYTES_H
#define QUENDLE_SCAN_TEXT_BYTES_H

#include "common/words.h"

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

namespace quendle {

// ---------------------------------------------------------------------------
// Stops: where a check of table text stops before it enters a document.

// A text scan stops at a NUL and at every byte that is not ASCII; while the
// text is not yet known to need escaping in JSON (Escapes), also at the
// bytes that JSON escapes: control characters, '"' and '\\'. The reference
// of the kernels below.
template <bool Escapes> inline bool stops_at(unsigned char c) {
    return c == 0 || c >= 0x80 || (Escapes && (c < 0x20 || c == '"' || c == '\\'));
}

// The top bit of each byte of w at which stops_at stops. Only the lowest
// flag is exact.
template <bool Escapes> inline uint64_t stops_in_word(uint64_t w) {
    uint64_t stops = w | bytes_below(w, Escapes ? 0x20 : 1);
    if constexpr (Escapes)
        stops |= bytes_below(w ^ ('"' * LOW_BITS), 1) | bytes_below(w ^ ('\\' * LOW_BITS), 1);
    return stops & HIGH_BITS;
}

// Flags of the stops among the 16 bytes at p, one bit per byte from bit 0;
// every flag is exact.
template <bool Escapes> inline unsigned stops_16(const unsigned char *p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i stops;
    if constexpr (Escapes) // bytes from 0x80 on are negative, so below 0x20
        stops = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    else
        stops = _mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
}

template <bool Escapes> inline uint64_t stops_8(const unsigned char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return stops_in_word<Escapes>(w);
}

// Offset of the first stop from i on, or len. Texts of 16 bytes and more
// are read 16 bytes at a time, shorter ones 8; the last load overlaps bytes
// already passed, whose flags are shifted out. Reads no byte outside
// [p, p + len). Always inline: the loop of the text check calls it once
// for each of its two kinds of stop, and a call would cost it.
template <bool Escapes>
[[gnu::always_inline]] inline size_t skip_to_stop(const unsigned char *p, size_t i, size_t len) {
    if (len - i >= 16) {
        for (; len - i >= 16; i += 16)
            if (unsigned m = stops_16<Escapes>(p + i)) return i + std::countr_zero(m);
        if (i == len) return len;
        unsigned m = stops_16<Escapes>(p + len - 16) >> (16 - (len - i));
        return m ? i + std::countr_zero(m) : len;
    }
    if (len - i >= 8) {
        if (uint64_t m = stops_8<Escapes>(p + i)) return i + std::countr_zero(m) / 8;
        i += 8;
        if (i == len) return len;
        uint64_t m = stops_8<Escapes>(p + len - 8) >> (8 * (8 - (len - i)));
        return m ? i + std::countr_zero(m) / 8 : len;
    }
    for (; i < len; i++)
        if (stops_at<Escapes>(p[i])) return i;
    return len;
}

// Whether a text shorter than 16 bytes is plain ASCII with nothing that
// JSON escapes (no stop of stops_at<true>): most cells are, and one or two
// words settle them.
inline bool short_text_is_plain(const unsigned char *p, size_t len) {
    assert(len < 16);
    if (len < 8) return !stops_in_word<true>(short_text_word(p, len));
    uint64_t first, last;
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + len - 8, 8);
    return !(stops_in_word<true>(first) | stops_in_word<true>(last));
}

// ---------------------------------------------------------------------------
// Folding: the case-blind search compares ASCII letters as one case.

// ASCII letters A to Z become a to z; every other byte stays.
inline unsigned char fold(unsigned char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
}

// Bit i set where fold(p[i]) is first, for the 16 bytes at p; first is a
// folded byte (no letter A to Z). A letter is matched in either case by
// setting the case bit of every byte, which makes no other byte equal to a
// lower-case letter.
inline unsigned folded_hits_16(const unsigned char *p, unsigned char first) {
    assert(fold(first) == first);
    const bool letter = first >= 'a' && first <= 'z';
    const __m128i want = _mm_set1_epi8(static_cast<char>(first));
    const __m128i lower = _mm_set1_epi8(letter ? 0x20 : 0);
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(bytes, lower), want)));
}

// ---------------------------------------------------------------------------
// UTF-16: runs of ASCII, the common case of a UTF-16 file, four units at once.

// The code unit at p in the given byte order.
template <bool BigEndian> inline uint32_t unit_at(const unsigned char *p) {
    return BigEndian ? (uint32_t{p[0]} << 8) | p[1] : p[0] | (uint32_t{p[1]} << 8);
}

// Copies four units at p that all lie in U+0001 .. U+007F to dst as four
// bytes; false, writing nothing, when any does not. The units are read as
// the 16-bit lanes of one little-endian word.
template <bool BigEndian> inline bool four_ascii_units(const unsigned char *p, unsigned char *dst) {
    static_assert(std::endian::native == std::endian::little);
    constexpr uint64_t LOW_BYTES = 0x00FF00FF00FF00FFu;
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (BigEndian) w = ((w >> 8) & LOW_BYTES) | ((w & LOW_BYTES) << 8);
    if ((w & 0xFF80FF80FF80FF80u) != 0) return false; // a unit above U+007F
    constexpr uint64_t BIT7 = 0x0080008000800080u;
    if (((w + 0x007F007F007F007Fu) & BIT7) != BIT7) return false; // a zero unit
    dst[0] = static_cast<unsigned char>(w);
    dst[1] = static_cast<unsigned char>(w >> 16);
    dst[2] = static_cast<unsigned char>(w >> 32);
    dst[3] = static_cast<unsigned char>(w >> 48);
    return true;
}

} // namespace quendle

#endif
