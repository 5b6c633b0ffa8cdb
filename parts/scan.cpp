// SPDX-License-Identifier: MIT
// The record scanner: the separators found 16 bytes at a time, quoted
// fields skipped from quote to quote; and the record walker over the masks
// of the active kernel (walk.h).
#include "scan.h"

#include "walk.h"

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

// Walks the len bytes of a block (zeros after them) through the states, a
// field at a time: the next separator or quote is the lowest bit of a mask.
// The bytes after a closing quote belong to its field up to the next
// separator, as an unquoted field's do: both are unquoted here, but only an
// unquoted field's are its content. Returns the offset in the block where
// the walk pauses, or NOT_REACHED.
uint64_t record_counter::walk_block(const char *block, uint64_t len, const walk_masks &m,
                                    uint64_t base, uint64_t stop, int64_t max_records) {
    const uint64_t seps = m.delims | m.line_ends;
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
            if (reached()) return p;
            break;
        case state::field_start:
            begun_ = true;
            field_empty_ = true;
            if (block[p] == '"') {
                p++;
                state_ = state::quoted;
            } else {
                field_empty_ = (seps >> p & 1) != 0;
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
            // A second quote makes a pair, one quote of content; any other
            // byte follows a closing quote.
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
                uint64_t q = seps & (~uint64_t{0} << p);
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
                        return p;
                    }
                }
                if (p == len || block[p] == '"') {
                    state_ = state::field_start;
                    break;
                }
                begun_ = true; // the next field, unquoted, begins at p
                field_empty_ = (seps >> p & 1) != 0;
            }
            break;
        }
    }
    return NOT_REACHED;
}

namespace {

// The bits set in x: the POPCNT instruction where the function it is
// inlined into is compiled for it.
__attribute__((always_inline)) inline int64_t popcount(uint64_t x) {
    return __builtin_popcountll(x);
}

// The bits below bit i (i below 64).
uint64_t below(uint64_t i) {
    return (uint64_t{1} << i) - 1;
}

uint64_t highest_bit(uint64_t x) {
    return 63 - static_cast<uint64_t>(__builtin_clzll(x));
}

} // namespace

// Whether the first field of a record, walked from x in state st with
// field_empty_ fe up to end (no separator outside quotes between), has no
// content so far: the field_empty_ the states would leave at end.
bool record_counter::empty_so_far(const char *block, uint64_t x, uint64_t end, state st, bool fe) {
    if (st == state::field_start) {
        if (x == end) return true;
        if (block[x] != '"') return false;
        x++;
        fe = true;
        st = state::quoted;
    }
    if (st == state::quoted)
        return fe && (x == end || (block[x] == '"' && (x + 1 == end || block[x + 1] != '"')));
    return fe;
}

// A whole block in one step, from its masks, where they show the states'
// walk: the quote parity marks the quoted bytes as long as every quote that
// it takes for an opening one stands where a field starts (after a
// separator outside quotes, or first in the block in field_start) or right
// after a closing quote (a pair). Then the separators outside quotes are
// the structural ones, and the records, their widths and the last one's
// blankness follow from them. False, changing nothing, where the masks do
// not decide (a quote inside an unquoted field, a state that looks at the
// block's first byte) or where the walk may pause in the block.
inline bool record_counter::whole_block(const char *block, const walk_masks &m,
                                        int64_t max_records) {
    if (state_ == state::quote_seen || state_ == state::after_cr) return false;
    const uint64_t inside = m.quote_parity ^ (state_ == state::quoted ? ~uint64_t{0} : 0);
    const uint64_t closing = m.quotes & ~inside, seps = (m.delims | m.line_ends) & ~inside;
    const uint64_t field_starts =
        (seps | closing) << 1 | (state_ == state::field_start ? uint64_t{1} : 0);
    if (m.quotes & inside & ~field_starts) return false;
    const uint64_t delims = m.delims & seps, crs = m.crs & seps;
    // A CR followed by LF: the LF ends no second record.
    const uint64_t crlf = crs & m.line_ends >> 1 & ~(m.crs >> 1);
    const uint64_t ends = m.line_ends & seps & ~(crlf << 1);
    const int64_t n_ends = popcount(ends);
    if (n_ends != 0 && records_ + n_ends >= max_records) return false;
    auto after = [&](uint64_t e) { return e + 1 + (crlf >> e & 1); };
    if (n_ends == 0) {
        if (cells_ == 0 && delims == 0)
            field_empty_ = empty_so_far(block, 0, WALK_BLOCK, state_, field_empty_);
        cells_ += popcount(delims);
        begun_ = true;
    } else {
        // Each record's width, unless none can pass the widest.
        if (cells_ + popcount(delims) + 1 > widest_) {
            uint64_t d = delims;
            int64_t cells = cells_;
            for (uint64_t rest = ends; rest; rest &= rest - 1) {
                uint64_t mine = d & ((rest & -rest) - 1);
                if (cells + popcount(mine) + 1 > widest_) widest_ = cells + popcount(mine) + 1;
                d &= ~mine;
                cells = 0;
            }
        }
        const uint64_t last = highest_bit(ends), earlier = ends & below(last);
        if (earlier) {
            uint64_t from = after(highest_bit(earlier));
            last_blank_ = (delims & below(last) & ~below(from)) == 0 &&
                          empty_so_far(block, from, last, state::field_start, true);
        } else {
            last_blank_ = cells_ == 0 && (delims & below(last)) == 0 &&
                          empty_so_far(block, 0, last, state_, field_empty_);
        }
        records_ += n_ends;
        const uint64_t tail = after(last);
        begun_ = tail < WALK_BLOCK;
        cells_ = begun_ ? popcount(delims >> tail) : 0;
        if (cells_ == 0)
            field_empty_ = empty_so_far(block, tail, WALK_BLOCK, state::field_start, true);
    }
    if (inside >> 63)
        state_ = state::quoted;
    else if (closing >> 63)
        state_ = state::quote_seen;
    else if (crs >> 63)
        state_ = state::after_cr;
    else if (seps >> 63)
        state_ = state::field_start;
    else
        state_ = state::unquoted;
    return true;
}

inline uint64_t record_counter::walk(const walk_kernel &kernel, const char *text, uint64_t n,
                                     uint64_t stop, int64_t max_records) {
    constexpr uint64_t BATCH = 16;
    // Blocks in one step need quotes and line ends that are not the delimiter.
    const bool whole = kernel.whole_blocks && delim_ != '"' && delim_ != '\r' && delim_ != '\n';
    walk_masks masks[BATCH];
    char padded[WALK_BLOCK];
    for (uint64_t base = 0; base < n;) {
        uint64_t blocks = (n - base) / WALK_BLOCK, len = WALK_BLOCK;
        const char *block = text + base;
        if (blocks > BATCH) blocks = BATCH;
        if (blocks == 0) { // zero bytes are neither separators nor quotes
            std::memset(padded, 0, sizeof padded);
            std::memcpy(padded, block, n - base);
            block = padded;
            blocks = 1;
            len = n - base;
        }
        kernel.masks(block, blocks, delim_, masks);
        for (uint64_t b = 0; b < blocks; b++, block += len, base += len) {
            // The walk may pause at a record start up to the block's end.
            bool far = stop == NOT_REACHED || (stop > base && stop - base > len);
            if (whole && len == WALK_BLOCK && far && whole_block(block, masks[b], max_records))
                continue;
            uint64_t at = walk_block(block, len, masks[b], base, stop, max_records);
            if (at != NOT_REACHED) return base + at;
        }
    }
    return NOT_REACHED;
}

__attribute__((target("popcnt"))) uint64_t record_counter::walk_popcnt(const walk_kernel &kernel,
                                                                       const char *text, uint64_t n,
                                                                       uint64_t stop,
                                                                       int64_t max_records) {
    return walk(kernel, text, n, stop, max_records);
}

uint64_t record_counter::feed(const char *text, uint64_t n, uint64_t stop, int64_t max_records) {
    const walk_kernel &kernel = active_walk_kernel();
    return kernel.popcnt ? walk_popcnt(kernel, text, n, stop, max_records)
                         : walk(kernel, text, n, stop, max_records);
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
