// SPDX-License-Identifier: MIT
// The parser as the loaders drive it: a parse of text that arrives in
// pieces, into a table whose store holds at most STORE_LIMIT bytes.
#ifndef QUENDLE_PARSE_PARSE_H
#define QUENDLE_PARSE_PARSE_H

#include "quendle_csv.h"

#include <cstdint>

namespace quendle {

// Largest size the string store (and so any span) may reach.
constexpr uint64_t STORE_LIMIT = 4294967295u;

// A parse of text that arrives in pieces, as the loaders read a file.
struct text_parse;

// Starts a parse into t (zero state) of text of about size_hint bytes,
// reporting total to the progress callback. NULL with "out of memory".
text_parse *parse_begin(csv_table *t, int has_header, const csv_parse_opts *opts,
                        uint64_t size_hint, uint64_t total);

// Parses the records of the len bytes at data, which lie at offset of the
// whole text. When more text follows (!last), the record that reaches the
// end of the piece is left: *used is where it starts, and the next piece
// must begin with it. Returns 0, or -1 with the parser's message, the
// table zeroed and the parse released.
int parse_piece(text_parse *p, const char *data, uint64_t len, uint64_t offset, bool last,
                uint64_t *used);

// Reports progress at pos, the bytes of text read so far, while a record
// longer than the text held is being read, at the cadence of the progress
// calls between records. Returns 0, or -1 for a cancel (message set, table
// zeroed, parse released).
int parse_reading(text_parse *p, uint64_t pos);

// Ends a parse of len bytes with the final progress call and releases it.
// Returns 0, or -1 for a cancel (message set, table zeroed).
int parse_end(text_parse *p, uint64_t len);

// Releases a parse that will not be ended, and its table.
void parse_discard(text_parse *p);

} // namespace quendle

#endif
