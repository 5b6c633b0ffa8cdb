// SPDX-License-Identifier: MIT
// Where records begin, by the parser's own rules, without building a
// table: a quote opens a field only at its start, the bytes after a
// closing quote up to the next delimiter or line end belong to that field,
// records end at LF, CR or CRLF outside quotes, and a quote left open runs
// to the end of the text.
#pragma once

#include <cstdint>

namespace parts {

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

// Whether the first record of text[from, len), as delimiter detection sees
// it, ends within it: a quote anywhere flips the in-quotes state (kept in
// *in_quotes across calls), and LF or CR outside quotes ends the record.
bool detection_record_ends(const char *text, uint64_t from, uint64_t len, bool *in_quotes);

} // namespace parts
