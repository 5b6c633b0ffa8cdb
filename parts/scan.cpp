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
    cells_ = 0;
    begun_ = false;
}

// The bytes after a closing quote belong to its field up to the next
// separator, as an unquoted field's do: both are unquoted here.
void record_counter::feed(const char *p, uint64_t n) {
    const char *const end = p + n;
    while (p < end) {
        switch (state_) {
        case state::after_cr:
            if (*p == '\n') p++;
            state_ = state::field_start;
            break;
        case state::field_start:
            begun_ = true;
            [[fallthrough]];
        case state::quote_seen:
            // A quote at a field's start opens it; one right after a quote
            // in a quoted field is the second of a pair. Any other byte
            // begins an unquoted field, or the bytes after a closing quote.
            if (*p == '"') {
                p++;
                state_ = state::quoted;
            } else {
                state_ = state::unquoted;
            }
            break;
        case state::quoted: {
            auto *q = static_cast<const char *>(std::memchr(p, '"', end - p));
            p = q ? q + 1 : end;
            if (q) state_ = state::quote_seen;
            break;
        }
        case state::unquoted: {
            p = next_separator(p, end, delim_);
            if (p == end) break;
            unsigned char c = static_cast<unsigned char>(*p++);
            if (c == delim_) {
                cells_++;
                state_ = state::field_start;
            } else {
                record_done();
                state_ = c == '\r' ? state::after_cr : state::field_start;
            }
            break;
        }
        }
    }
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
