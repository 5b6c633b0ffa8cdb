// SPDX-License-Identifier: MIT
// What is decided once for a file before any part of it is parsed: its
// decoding, the delimiter (given, or detected as csv_load_ex detects it),
// where its first record ends, and the text that stands for that record
// before a later piece, so that the piece parses as it does in the whole.
#pragma once

#include "source.h"

#include <quendle_csv_parts.h>

#include <string>

namespace parts {

struct layout {
    decoding how;
    unsigned char delim = ',';
    bool has_header = true;
    uint64_t text_start = 0;  // text offset of the first record: 3 after a UTF-8 mark
    uint64_t first_end = 0;   // text offset where the second record starts
    bool whole = true;        // the first record runs to the end of the text (or there is none)
    bool first_blank = false; // the first record is a blank line
    int32_t first_cols = 0;   // cells of the first record
    // The first record with a line end after which any text begins a new
    // record: the file's own with a header, else the names "1", "2", ...
    std::string prefix;
    csv_table names{}; // the prefix parsed: the first record's names, no rows
    layout() = default;
    layout(const layout &) = delete;
    layout &operator=(const layout &) = delete;
    ~layout() { csv_table_free(&names); }
};

// Reads a source's first 4096 bytes and chooses its decoding by the
// encoding mode of opts. False with the message set.
bool read_decoding(const byte_reader &src, const csvp_options &opts, decoding *out);

// Fills *out from the start of the text that stream holds (nothing of it
// consumed yet), reading more of it as the delimiter detection and the
// first record need. False with the message set.
bool read_layout(text_stream &stream, const csvp_options &opts, layout *out);

// The options, or the defaults for NULL; false with the message set when
// they are invalid or change the text (see csvp_dialect_load).
bool checked_options(const csvp_options *given, csvp_options *out);

// Puts a parsed piece's warnings in the whole text's terms: drops the
// prefix's own blank-line warning, numbers records as the whole text does
// (its first record being number first_record), and, when the piece ended
// with a blank line that more text follows, counts it as the whole parse
// does. piece_first: the piece was parsed from the text's start, without
// a prefix.
void piece_in_whole(const layout &lay, bool piece_first, int64_t first_record, bool ends_blank,
                    bool more_follows, csv_table *t);

// The bytes to keep in front of a piece's text for the prefix.
inline uint64_t prefix_room(const layout &lay, bool piece_first) {
    return piece_first ? 0 : lay.prefix.size();
}

// Parses a piece into *out (zeroed): buf holds prefix_room() bytes, which
// this fills with the prefix, then the piece's text, len bytes in all; the
// cells equal to a missing-value text of opts are then emptied. Returns 0,
// or -1 with the message set and *out zeroed.
int parse_piece(const layout &lay, const csvp_options &opts, char *buf, uint64_t len,
                bool piece_first, int64_t first_record, bool ends_blank, bool more_follows,
                csv_table *out);

} // namespace parts
