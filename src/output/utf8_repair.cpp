// SPDX-License-Identifier: MIT
// UTF-8 repair: the text that a document shows for table text, checked a
// word or 16 bytes at a time, and csv_utf8_sanitize.
#include "quendle_csv.h"

#include "output/shown_text.h"

#include <cstdint>
#include <cstdlib>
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

} // extern "C"
