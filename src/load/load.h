// SPDX-License-Identifier: MIT
// Loading: a file read, decoded and parsed into a table; and what it is
// made of, delimiter detection over a text that arrives in pieces and the
// transcoding of UTF-16 a piece at a time.
#ifndef QUENDLE_LOAD_LOAD_H
#define QUENDLE_LOAD_LOAD_H

#include "quendle_csv.h"

#include <cstdint>

namespace quendle {

// Reads the file at path a read at a time with no lock held, decoding it
// under the encoding mode, settles the delimiter (0: detected), and parses
// each read as it comes into *table (zero state), calling progress. Returns
// 0, or -1 with the message set and the table zeroed.
int load_file(const char *path, int has_header, int delimiter, int encoding,
              csv_progress_fn progress, void *user_data, csv_table *table);

// The counts of delimiter detection over the first record of a text that
// may arrive in pieces: each candidate's count outside quotes, and whether a
// quote is open where the counted bytes end.
struct delimiter_count {
    uint64_t counts[4] = {0, 0, 0, 0}; // ',', TAB, ';', '|'
    bool in_quotes = false;
};

// Counts the bytes from .. len of text into *count, up to the first line end
// outside quotes: whether that line end, which ends the first record, is
// among them.
bool count_first_record(delimiter_count *count, const unsigned char *text, uint64_t from,
                        uint64_t len);

// The delimiter that the counts choose: the most frequent candidate, ties
// going to the earlier; ',' when none occurred.
int counted_delimiter(const delimiter_count &count);

// Transcodes the whole UTF-16 code units of the n bytes at src to UTF-8 at
// dst, which has room for 3 bytes per 2 of src. When more bytes follow
// (more), a high surrogate as the last unit is left for them. Returns the
// bytes of src taken; *out_len gets the bytes written.
uint64_t utf16_piece_to_utf8(const unsigned char *src, uint64_t n, bool big_endian, bool more,
                             unsigned char *dst, uint64_t *out_len);

// For tests: makes the loaders read files bytes at a time (0: the usual
// 1 MiB). Not for use while another thread loads.
void force_read_size(uint64_t bytes);

} // namespace quendle

#endif
