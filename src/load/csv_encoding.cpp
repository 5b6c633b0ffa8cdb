// SPDX-License-Identifier: MIT
// Text encoding: UTF-16 transcoding, delimiter detection and UTF-8 repair.
#include "quendle_csv.h"

#include "common/words.h"
#include "load/load.h"
#include "output/shown_text.h"

#include <bit>
#include <cstring>

using namespace quendle;

namespace {

// Length of the well-formed UTF-8 sequence that starts at p, or 0 when none
// starts there (a stray or overlong lead, a following byte out of range, a
// surrogate, a code point above U+10FFFF, or a sequence cut by end).
inline size_t utf8_sequence_length(const unsigned char *p, const unsigned char *end) {
    unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < n; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return n;
}

// Offset of the first byte at which no well-formed sequence starts, or len.
// ASCII runs are stepped over eight bytes at a time.
size_t first_invalid_utf8(const unsigned char *p, size_t len) {
    const unsigned char *end = p + len;
    size_t i = 0;
    while (i < len) {
        uint64_t word;
        while (i + 8 <= len && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080u) == 0))
            i += 8;
        if (i == len) break;
        if (p[i] < 0x80) {
            i++;
            continue;
        }
        size_t n = utf8_sequence_length(p + i, end);
        if (n == 0) return i;
        i += n;
    }
    return len;
}

// A text scan stops at a NUL and at every byte that is not ASCII; while the
// text is not yet known to need escaping in JSON (Escapes), also at the
// bytes that JSON escapes: control characters, '"' and '\\'.
template <bool Escapes> inline bool stops_at(unsigned char c) {
    return c == 0 || c >= 0x80 || (Escapes && (c < 0x20 || c == '"' || c == '\\'));
}

template <bool Escapes> inline uint64_t stops_8(const unsigned char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return stops_in_word<Escapes>(w);
}

// Offset of the first stop from i on, or len. Texts of 16 bytes and more
// are read 16 bytes at a time, shorter ones 8; the last block overlaps bytes
// already passed, whose flags are shifted out.
template <bool Escapes> size_t skip_to_stop(const unsigned char *p, size_t i, size_t len) {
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

// What one pass over a text finds: where its first NUL, or the first byte
// at which no well-formed sequence starts, lies (or the length), and whether
// the bytes before it hold anything that JSON escapes.
struct text_scan {
    size_t valid;
    bool plain;
};

text_scan scan_text(const unsigned char *p, size_t len) {
    const unsigned char *end = p + len;
    size_t i = 0;
    bool plain = true;
    while (i < len) {
        i = plain ? skip_to_stop<true>(p, i, len) : skip_to_stop<false>(p, i, len);
        if (i == len || p[i] == 0) break;
        if (p[i] >= 0x80) {
            size_t n = utf8_sequence_length(p + i, end);
            if (n == 0) break;
            i += n;
        } else { // a byte that JSON escapes
            plain = false;
            i++;
        }
    }
    return {i, plain};
}

// Copies text to out, each byte that starts no well-formed sequence written
// as the two-byte form of the Latin-1 character of its value. Returns the
// bytes written; out has room for 2 * len.
size_t repair_utf8(const unsigned char *text, size_t len, size_t valid_prefix, unsigned char *out) {
    const unsigned char *end = text + len;
    std::memcpy(out, text, valid_prefix);
    unsigned char *dst = out + valid_prefix;
    for (const unsigned char *p = text + valid_prefix; p < end;) {
        size_t n = utf8_sequence_length(p, end);
        if (n) {
            std::memcpy(dst, p, n);
            dst += n;
            p += n;
        } else {
            *dst++ = static_cast<unsigned char>(0xC0 | (*p >> 6));
            *dst++ = static_cast<unsigned char>(0x80 | (*p & 0x3F));
            p++;
        }
    }
    return dst - out;
}

constexpr unsigned char REPLACEMENT[3] = {0xEF, 0xBF, 0xBD}; // U+FFFD

// The code unit at p in the given byte order.
template <bool BigEndian> inline uint32_t unit_at(const unsigned char *p) {
    return BigEndian ? (uint32_t{p[0]} << 8) | p[1] : p[0] | (uint32_t{p[1]} << 8);
}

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

namespace quendle {

bool show_scanned_text(const char *text, size_t len, shown_text *out) {
    auto *bytes = reinterpret_cast<const unsigned char *>(text);
    text_scan scan = scan_text(bytes, len);
    *out = shown_text{text, scan.valid, nullptr, scan.plain};
    if (scan.valid == len || bytes[scan.valid] == 0) return true;
    // Only the text before the first NUL is shown, so only that is repaired.
    const void *nul = std::memchr(text + scan.valid, '\0', len - scan.valid);
    size_t n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : len;
    auto *repaired = static_cast<unsigned char *>(std::malloc(2 * n + 1));
    if (!repaired) return false;
    out->len = repair_utf8(bytes, n, scan.valid, repaired);
    out->owned = reinterpret_cast<char *>(repaired);
    out->text = out->owned;
    out->plain = false;
    return true;
}

} // namespace quendle

bool quendle::count_first_record(delimiter_count *count, const unsigned char *text, uint64_t from,
                                 uint64_t len) {
    for (const unsigned char *p = text + from, *end = text + len; p < end; p++) {
        if (*p == '"') {
            count->in_quotes = !count->in_quotes;
            continue;
        }
        if (count->in_quotes) continue;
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

char *csv_utf8_sanitize(const char *text, size_t len, size_t *out_len, int *allocated) {
    static char empty[1] = "";
    if (out_len) *out_len = text ? len : 0;
    if (allocated) *allocated = 0;
    if (!text) return empty;
    auto *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t valid = first_invalid_utf8(bytes, len);
    if (valid == len) return const_cast<char *>(text);
    auto *out = static_cast<unsigned char *>(std::malloc(2 * len + 1));
    if (!out) return const_cast<char *>(text);
    size_t n = repair_utf8(bytes, len, valid, out);
    out[n] = '\0';
    if (out_len) *out_len = n;
    if (allocated) *allocated = 1;
    return reinterpret_cast<char *>(out);
}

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
