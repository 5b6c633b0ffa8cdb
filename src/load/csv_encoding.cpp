// SPDX-License-Identifier: MIT
// Text encoding: UTF-16 transcoding and delimiter detection.
#include "quendle_csv.h"

#include "load/load.h"
#include "scan/text_bytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace quendle;

namespace {

constexpr unsigned char REPLACEMENT[3] = {0xEF, 0xBF, 0xBD}; // U+FFFD

inline bool is_high_surrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
inline bool is_low_surrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Writes a code point of the Basic Multilingual Plane from U+0080 on as two
// or three UTF-8 bytes.
inline unsigned char *put_bmp(unsigned char *dst, uint32_t u) {
    if (u < 0x800) {
        dst[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
        dst[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        return dst + 2;
    }
    dst[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
    dst[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
    dst[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    return dst + 3;
}

// Writes a code point above U+FFFF as four UTF-8 bytes.
inline unsigned char *put_supplementary(unsigned char *dst, uint32_t cp) {
    dst[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    dst[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    dst[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    dst[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return dst + 4;
}

// Transcodes the whole code units in [p, end) (an even number of bytes) to
// dst and returns the end of the output. Every unit gives at most three
// bytes and a surrogate pair four, so 3 bytes per 2 input bytes always fit.
template <bool BigEndian>
unsigned char *utf16_units_to_utf8(const unsigned char *p, const unsigned char *end,
                                   unsigned char *dst) {
    while (p < end) {
        uint32_t u = unit_at<BigEndian>(p);
        p += 2;
        if (u - 1 < 0x7F) { // U+0001 .. U+007F, the common case: take the run
            *dst++ = static_cast<unsigned char>(u);
            while (end - p >= 8 && four_ascii_units<BigEndian>(p, dst)) {
                p += 8;
                dst += 4;
            }
            continue;
        }
        if (u == 0) continue; // zero units never reach the text
        if (is_high_surrogate(u) && p < end) {
            uint32_t low = unit_at<BigEndian>(p);
            if (is_low_surrogate(low)) {
                dst = put_supplementary(dst, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                p += 2;
                continue;
            }
        }
        if (is_high_surrogate(u) || is_low_surrogate(u)) {
            std::memcpy(dst, REPLACEMENT, sizeof REPLACEMENT);
            dst += sizeof REPLACEMENT;
            continue;
        }
        dst = put_bmp(dst, u);
    }
    return dst;
}

// The delimiter candidates, in the order that breaks ties.
constexpr unsigned char CANDIDATES[4] = {',', '\t', ';', '|'};

} // namespace

bool quendle::count_first_record(delimiter_count *count, const unsigned char *text, uint64_t from,
                                 uint64_t len) {
    for (const unsigned char *p = text + from, *end = text + len; p < end; p++) {
        if (count->in_quotes) {
            // Inside quotes only the next quote matters, however far it is.
            p = static_cast<const unsigned char *>(std::memchr(p, '"', end - p));
            if (!p) return false;
            count->in_quotes = false;
            continue;
        }
        if (*p == '"') {
            count->in_quotes = true;
            continue;
        }
        if (*p == '\n' || *p == '\r') return true;
        for (int rank = 0; rank < 4; rank++) count->counts[rank] += *p == CANDIDATES[rank];
    }
    return false;
}

int quendle::counted_delimiter(const delimiter_count &count) {
    int best = 0; // ties keep the earlier candidate
    for (int rank = 1; rank < 4; rank++)
        if (count.counts[rank] > count.counts[best]) best = rank;
    return CANDIDATES[best];
}

uint64_t quendle::utf16_piece_to_utf8(const unsigned char *src, uint64_t n, bool big_endian,
                                      bool more, unsigned char *dst, uint64_t *out_len) {
    uint64_t whole = n & ~uint64_t{1};
    if (more && whole >= 2) {
        const unsigned char *last = src + whole - 2;
        uint32_t u = big_endian ? unit_at<true>(last) : unit_at<false>(last);
        if (is_high_surrogate(u)) whole -= 2; // its partner may begin the next piece
    }
    unsigned char *stop = big_endian ? utf16_units_to_utf8<true>(src, src + whole, dst)
                                     : utf16_units_to_utf8<false>(src, src + whole, dst);
    *out_len = static_cast<uint64_t>(stop - dst);
    return whole;
}

extern "C" {

int csv_utf16_to_utf8(const unsigned char *src, uint64_t len, int big_endian, uint64_t skip,
                      unsigned char **out, uint64_t *out_len, int *truncated) {
    if (!src || !out || !out_len) return -1;
    *out = nullptr;
    *out_len = 0;
    uint64_t start = skip < len ? skip : len;
    uint64_t n = len - start;
    if (truncated) *truncated = static_cast<int>(n & 1);
    // (3 * n) / 2 + 8 bytes, written so that it cannot wrap; no allocation
    // of more than half the address space can succeed anyway.
    auto *text =
        n > UINT64_MAX / 2 ? nullptr : static_cast<unsigned char *>(std::malloc(n + n / 2 + 8));
    if (!text) {
        csv_set_error("out of memory while transcoding UTF-16");
        return -1;
    }
    const unsigned char *begin = src + start, *end = begin + (n & ~uint64_t{1});
    unsigned char *stop = big_endian ? utf16_units_to_utf8<true>(begin, end, text)
                                     : utf16_units_to_utf8<false>(begin, end, text);
    *stop = '\0';
    *out = text;
    *out_len = static_cast<uint64_t>(stop - text);
    return 0;
}

int csv_detect_delimiter(const unsigned char *text, uint64_t len, uint64_t start) {
    if (!text || start >= len) return ',';
    delimiter_count count;
    count_first_record(&count, text, start, len);
    return counted_delimiter(count);
}

} // extern "C"
