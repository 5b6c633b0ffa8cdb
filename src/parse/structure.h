// SPDX-License-Identifier: MIT
// The masks of a text being parsed, scanned a batch of blocks at a time by
// the active kernel as the parser moves forward. Included by the parser
// alone.
#ifndef QUENDLE_PARSE_STRUCTURE_H
#define QUENDLE_PARSE_STRUCTURE_H

#include "scan/scan.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace quendle {

// The masks of the text being parsed, scanned a batch of blocks at a time
// as the parser moves forward, and the two searches the parser makes in
// them.
class structure {
  public:
    structure(const char *begin, const char *end, unsigned char delim)
        : begin_(reinterpret_cast<const unsigned char *>(begin)), len_(end - begin),
          blocks_((len_ + SCAN_BLOCK - 1) / SCAN_BLOCK), delim_(delim),
          kernel_(active_scan_kernel()) {}

    // Offset of the first delimiter, CR or LF at or after offset at, or the
    // length when there is none.
    uint64_t next_sep(uint64_t at) {
        uint64_t b = at / SCAN_BLOCK;
        if (b >= blocks_) return len_;
        uint64_t m = masks_of(b).seps & (~uint64_t{0} << (at % SCAN_BLOCK));
        while (!m) {
            if (++b == blocks_) return len_;
            m = masks_of(b).seps;
        }
        uint64_t found = b * SCAN_BLOCK + __builtin_ctzll(m);
        return found < len_ ? found : len_;
    }

    // The end of the quoted field whose opening quote is at offset open.
    struct quoted_end {
        uint64_t after; // offset after the closing quote; the length when unclosed
        bool closed;
        bool doubled; // the content holds doubled quotes
    };

    // Past the opening quote, each doubled quote flips the quote parity
    // twice; the field closes before the first byte that is no quote and
    // sees the parity flipped an odd number of times. When the text ends
    // first, it closes only if its last byte is such a quote.
    quoted_end quoted_field_end(uint64_t open) {
        constexpr uint64_t NONE = ~uint64_t{0};
        uint64_t b = open / SCAN_BLOCK;
        const block_masks *m = &masks_of(b);
        uint64_t opening = (m->parity >> (open % SCAN_BLOCK) & 1) ? ~uint64_t{0} : 0;
        uint64_t after_open = ~uint64_t{1} << (open % SCAN_BLOCK);
        uint64_t first_quote = NONE;
        for (;;) {
            uint64_t quotes = m->quotes & after_open;
            if (first_quote == NONE && quotes)
                first_quote = b * SCAN_BLOCK + __builtin_ctzll(quotes);
            uint64_t closing = ~m->quotes & (m->parity ^ opening) & after_open;
            if (closing) {
                uint64_t after = b * SCAN_BLOCK + __builtin_ctzll(closing);
                if (after > len_) after = len_;
                return {after, true, first_quote < after - 1};
            }
            if (++b == blocks_) {
                if (parity_after(m->parity) != opening) return {len_, true, first_quote < len_ - 1};
                return {len_, false, first_quote != NONE};
            }
            m = &masks_of(b);
            after_open = ~uint64_t{0};
        }
    }

    uint64_t blocks() const { return blocks_; }
    // The separators of block b, which lies at or after the first block of
    // the batch before the one last scanned.
    uint64_t seps_of(uint64_t b) { return masks_of(b).seps; }
    // The quotes of block b, on the same terms.
    uint64_t quotes_of(uint64_t b) { return masks_of(b).quotes; }

    // Blocks that a parse may step back over: a record that started no
    // more than this many blocks before the last one asked for can be
    // parsed again from its start.
    static constexpr uint64_t LOOKBACK = 128;

  private:
    static constexpr uint64_t BATCH = LOOKBACK;

    // Two batches of masks: the one last scanned and the one before it, so
    // that a parse can go back to where a record started.
    struct batch {
        uint64_t first = 0, count = 0;
        block_masks masks[BATCH];
    };

    const block_masks &masks_of(uint64_t b) {
        while (b - current_->first >= current_->count) {
            if (b - previous_->first < previous_->count)
                return previous_->masks[b - previous_->first];
            scan_next_batch();
        }
        return current_->masks[b - current_->first];
    }

    // Scans the batch after the current one. The last batch takes the
    // partial last block too, so that every batch but the last is whole and
    // the one before the current always reaches back LOOKBACK blocks.
    __attribute__((noinline)) void scan_next_batch() {
        uint64_t first = current_->first + current_->count;
        std::swap(current_, previous_);
        current_->first = first;
        uint64_t whole = len_ / SCAN_BLOCK;
        uint64_t count = first + BATCH <= whole ? BATCH : whole > first ? whole - first : 0;
        if (count)
            carry_ = kernel_(begin_ + first * SCAN_BLOCK, count, delim_, carry_, current_->masks);
        if (count < BATCH && first + count < blocks_) {
            // The partial last block, padded with zero bytes, which are
            // never a delimiter, a line end or a quote.
            unsigned char tail[SCAN_BLOCK] = {};
            std::memcpy(tail, begin_ + whole * SCAN_BLOCK, len_ - whole * SCAN_BLOCK);
            carry_ = kernel_(tail, 1, delim_, carry_, current_->masks + count);
            count++;
        }
        current_->count = count;
    }

    const unsigned char *begin_;
    uint64_t len_, blocks_;
    unsigned char delim_;
    scan_kernel kernel_;
    uint64_t carry_ = 0;
    batch batches_[2];
    batch *current_ = &batches_[0], *previous_ = &batches_[1];
};

} // namespace quendle

#endif
