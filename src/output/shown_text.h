// SPDX-License-Identifier: MIT
// The text that a document shows for table text: valid UTF-8, and whether
// anything in it is escaped in JSON, found a word or 16 bytes at a time.
#ifndef QUENDLE_OUTPUT_SHOWN_TEXT_H
#define QUENDLE_OUTPUT_SHOWN_TEXT_H

#include "common/words.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <emmintrin.h>

namespace quendle {

// The text that a document shows for len bytes of table text: repaired to
// valid UTF-8 as csv_utf8_sanitize repairs it, up to its first NUL. Valid
// text is shown in place; a repair is a malloc'd copy that the caller frees.
struct shown_text {
    const char *text;
    size_t len;
    char *owned; // the repaired copy, or NULL
    bool plain;  // nothing in it is escaped in a JSON string
};

// The top bit of each byte of w at which a scan of text stops: a NUL, a
// byte that is not ASCII and, with Escapes, a byte that JSON escapes (a
// control character, '"' or '\\'). Only the lowest flag is exact.
template <bool Escapes> inline uint64_t stops_in_word(uint64_t w) {
    uint64_t stops = w | bytes_below(w, Escapes ? 0x20 : 1);
    if constexpr (Escapes)
        stops |= bytes_below(w ^ ('"' * LOW_BITS), 1) | bytes_below(w ^ ('\\' * LOW_BITS), 1);
    return stops & HIGH_BITS;
}

// Flags of the stops of stops_in_word among the 16 bytes at p, one bit per
// byte from bit 0.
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

// Whether a text shorter than 16 bytes is plain ASCII with nothing that
// JSON escapes: most cells are, and one or two words settle them.
inline bool short_text_is_plain(const unsigned char *p, size_t len) {
    assert(len < 16);
    if (len < 8) return !stops_in_word<true>(short_text_word(p, len));
    uint64_t first, last;
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + len - 8, 8);
    return !(stops_in_word<true>(first) | stops_in_word<true>(last));
}

// show_text for a text that is not short and plain: one pass that checks,
// measures and classifies it, and the repair where it must be.
bool show_scanned_text(const char *text, size_t len, shown_text *out);

// Fills out for len bytes at text; false when a repair finds no memory.
inline bool show_text(const char *text, size_t len, shown_text *out) {
    auto *bytes = reinterpret_cast<const unsigned char *>(text);
    if (len < 16 && short_text_is_plain(bytes, len)) {
        *out = shown_text{text, len, nullptr, true};
        return true;
    }
    return show_scanned_text(text, len, out);
}

} // namespace quendle

#endif
