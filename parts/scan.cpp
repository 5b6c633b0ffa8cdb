// SPDX-License-Identifier: MIT
// The record scanner: the separators found 16 bytes at a time, quoted
// fields skipped from quote to quote.
#include "scan.h"

#include <cstring>
#include <emmintrin.h>

namespace parts {

namespace {

// The first delimiter, CR or LF at or after p, or end.
const char *next_separator(const char *p, const char *end, unsigned char delim) {
    const __m128i d = _mm_set1_epi8(static_cast<char>(delim)), cr = _mm_set1_epi8('\r'),
                  lf = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, d),
                                   _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)));
        if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(mask);
        p += 16;
    }
    while (p < end && static_cast<unsigned char>(*p) != delim && *p != '\r' && *p != '\n') p++;
    return p;
}

} // namespace

record_scan scan_record(const char *text, uint64_t len, uint64_t at, unsigned char delim,
                        bool final) {
    const char *p = text + at, *const end = text + len;
    record_scan r{record_scan::COMPLETE, len, 0, false, false, false};
    bool empty = true; // the record's only cell so far has no content
    for (;;) {
        const char *sep;
        r.cells++;
        if (p < end && *p == '"') {
            const char *q = p + 1;
            for (;;) {
                q = static_cast<const char *>(std::memchr(q, '"', end - q));
                if (!q) {
                    if (!final) return {record_scan::NEEDS_MORE, 0, 0, false, false, false};
                    r.open_quote = true;
                    return r;
                }
                if (q + 1 == end && !final)
                    return {record_scan::NEEDS_MORE, 0, 0, false, false, false};
                if (q + 1 < end && q[1] == '"') {
                    q += 2;
                    continue;
                }
                break;
            }
            empty = empty && q == p + 1;
            sep = next_separator(q + 1, end, delim);
        } else {
            sep = next_separator(p, end, delim);
            empty = empty && sep == p;
        }
        if (sep == end) {
            if (!final) return {record_scan::NEEDS_MORE, 0, 0, false, false, false};
            return r;
        }
        if (static_cast<unsigned char>(*sep) == delim) {
            p = sep + 1;
            continue;
        }
        const char *next = sep + 1;
        if (*sep == '\r') {
            if (next == end && !final) return {record_scan::NEEDS_MORE, 0, 0, false, false, false};
            if (next < end && *next == '\n') next++;
        }
        r.next = static_cast<uint64_t>(next - text);
        r.line_end = true;
        r.blank = r.cells == 1 && empty;
        return r;
    }
}

void record_counter::record_done() {
    records_++;
    if (cells_ + 1 > widest_) widest_ = cells_ + 1;
    last_blank_ = cells_ == 0 && field_empty_;
    cells_ = 0;
    begun_ = false;
}

namespace {

// The separators (delimiter, CR, LF) and the quotes among 64 bytes, one bit
// per byte.
struct block_masks {
    uint64_t seps, quotes;
};

block_masks masks_of(const char *block, unsigned char delim) {
    const __m128i d = _mm_set1_epi8(static_cast<char>(delim)), cr = _mm_set1_epi8('\r'),
                  lf = _mm_set1_epi8('\n'), quote = _mm_set1_epi8('"');
    block_masks m{0, 0};
    for (int i = 0; i < 4; i++) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i));
        __m128i sep = _mm_or_si128(_mm_cmpeq_epi8(x, d),
                                   _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)));
        m.seps |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(sep))) << (16 * i);
        m.quotes |= static_cast<uint64_t>(
                        static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote))))
                    << (16 * i);
    }
    return m;
}

} // namespace

// The text is walked 64 bytes at a time: within a block the next separator
// or quote is the lowest bit of a mask. The bytes after a closing quote
// belong to its field up to the next separator, as an unquoted field's do:
// both are unquoted here, but only an unquoted field's are its content.
uint64_t record_counter::feed(const char *text, uint64_t n, uint64_t stop, int64_t max_records) {
    for (uint64_t base = 0; base < n; base += 64) {
        char padded[64];
        const char *block = text + base;
        uint64_t len = n - base < 64 ? n - base : 64;
        if (len < 64) { // zero bytes are neither separators nor quotes
            std::memset(padded, 0, sizeof padded);
            std::memcpy(padded, block, len);
            block = padded;
        }
        block_masks m = masks_of(block, delim_);
        uint64_t p = 0;
        // Whether the record start just reached at p is where to pause.
        auto reached = [&] {
            return (stop != NOT_REACHED && base + p >= stop) || records_ >= max_records;
        };
        while (p < len) {
            switch (state_) {
            case state::after_cr:
                if (block[p] == '\n') p++;
                state_ = state::field_start;
                if (reached()) return base + p;
                break;
            case state::field_start:
                begun_ = true;
                field_empty_ = true;
                if (block[p] == '"') {
                    p++;
                    state_ = state::quoted;
                } else {
                    field_empty_ = (m.seps >> p & 1) != 0;
                    state_ = state::unquoted;
                }
                break;
            case state::quoted: {
                uint64_t q = m.quotes & (~uint64_t{0} << p);
                uint64_t at = q ? static_cast<uint64_t>(__builtin_ctzll(q)) : len;
                if (at > p) field_empty_ = false;
                p = q ? at + 1 : len;
                if (q) state_ = state::quote_seen;
                break;
            }
            case state::quote_seen:
                // A second quote makes a pair, one quote of content; any
                // other byte follows a closing quote.
                if (block[p] == '"') {
                    p++;
                    field_empty_ = false;
                    state_ = state::quoted;
                } else {
                    state_ = state::unquoted;
                }
                break;
            case state::unquoted:
                // Field after field within the block while none is quoted.
                for (;;) {
                    uint64_t q = m.seps & (~uint64_t{0} << p);
                    if (!q) {
                        p = len;
                        break;
                    }
                    p = static_cast<uint64_t>(__builtin_ctzll(q));
                    unsigned char c = static_cast<unsigned char>(block[p++]);
                    if (c == delim_) {
                        cells_++;
                    } else {
                        record_done();
                        if (c == '\r') {
                            state_ = state::after_cr;
                            break;
                        }
                        if (reached()) {
                            state_ = state::field_start;
                            return base + p;
                        }
                    }
                    if (p == len || block[p] == '"') {
                        state_ = state::field_start;
                        break;
                    }
                    begun_ = true; // the next field, unquoted, begins at p
                    field_empty_ = (m.seps >> p & 1) != 0;
                }
                break;
            }
        }
    }
    return NOT_REACHED;
}

void record_counter::finish() {
    if (begun_) record_done();
    state_ = state::field_start;
}

bool detection_record_ends(const char *text, uint64_t from, uint64_t len, bool *in_quotes) {
    for (uint64_t i = from; i < len; i++) {
        char c = text[i];
        if (c == '"')
            *in_quotes = !*in_quotes;
        else if (!*in_quotes && (c == '\n' || c == '\r'))
            return true;
    }
    return false;
}

} // namespace parts
