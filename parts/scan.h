// SPDX-License-Identifier: MIT
// Where records begin, by the parser's own rules, without building a
// table: a quote opens a field only at its start, the bytes after a
// closing quote up to the next delimiter or line end belong to that field,
// records end at LF, CR or CRLF outside quotes, and a quote left open runs
// to the end of the text.
#pragma once

#include <cstdint>

namespace parts {

struct walk_masks;
struct walk_kernel;

// One record scanned from its start.
struct record_scan {
    enum { COMPLETE, NEEDS_MORE } state;
    uint64_t next;   // where the following record starts (the text's end for the last)
    int64_t cells;   // cells of the record
    bool line_end;   // it ended at a line end (else at the end of the text)
    bool blank;      // one cell with no content, ended by a line end: a blank line
    bool open_quote; // a quoted field ran to the end of the text
};

// Scans the record that starts at offset at of the len bytes of text.
// final: the text ends there; otherwise a record that reaches the end of
// what is held, or whose last byte held is a CR or a quote that the next
// byte might pair with, needs more text (NEEDS_MORE).
record_scan scan_record(const char *text, uint64_t len, uint64_t at, unsigned char delim,
                        bool final);

// Walks the records of a text fed to it in pieces of any size, counting
// them and the cells of the widest, and keeping only its state between
// pieces: a record longer than every piece costs no memory.
class record_counter {
  public:
    static constexpr uint64_t NOT_REACHED = ~uint64_t{0};

    explicit record_counter(unsigned char delim) : delim_(delim) {}
    // Walks the n bytes at text. Returns the offset in them of the first
    // record start at or after offset stop, or after max_records records
    // in all, where the walk pauses (the next feed goes on from there), or
    // NOT_REACHED after all n bytes.
    uint64_t feed(const char *text, uint64_t n, uint64_t stop = NOT_REACHED,
                  int64_t max_records = INT64_MAX);
    // Ends the text; a record it leaves open is counted.
    void finish();
    int64_t records() const { return records_; }
    int64_t widest() const { return widest_; }
    // The last record ended was a blank line (one cell of no content).
    bool last_blank() const { return last_blank_; }

  private:
    enum class state { field_start, unquoted, quoted, quote_seen, after_cr };

    void record_done();
    uint64_t walk_block(const char *block, uint64_t len, const walk_masks &m, uint64_t base,
                        uint64_t stop, int64_t max_records);
    __attribute__((always_inline)) bool whole_block(const char *block, const walk_masks &m,
                                                    int64_t max_records);
    __attribute__((always_inline)) uint64_t walk(const walk_kernel &kernel, const char *text,
                                                 uint64_t n, uint64_t stop, int64_t max_records);
    uint64_t walk_popcnt(const walk_kernel &kernel, const char *text, uint64_t n, uint64_t stop,
                         int64_t max_records);
    static bool empty_so_far(const char *block, uint64_t x, uint64_t end, state st, bool fe);

    state state_ = state::field_start;
    unsigned char delim_;
    bool begun_ = false; // a byte or a delimiter of the current record was seen
    // The current field has no content so far; read only while it is its
    // record's first.
    bool field_empty_ = true;
    bool last_blank_ = false;
    int64_t cells_ = 0; // fields of the current record ended so far
    int64_t records_ = 0, widest_ = 0;
};

// Whether the first record of text[from, len), as delimiter detection sees
// it, ends within it: a quote anywhere flips the in-quotes state (kept in
// *in_quotes across calls), and LF or CR outside quotes ends the record.
bool detection_record_ends(const char *text, uint64_t from, uint64_t len, bool *in_quotes);

} // namespace parts
