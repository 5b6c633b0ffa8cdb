// SPDX-License-Identifier: MIT
/* The dialect options of csvp_options, in the order text travels: the file's
 * bytes (decompressed, see decompress.h) decoded to UTF-8 (the core's
 * decoding, or latin1/cp1252 by a table of code points), then filtered
 * (lines before the header, comment records, spaces around fields) into
 * text the core's parser reads by its own rules; after parsing, the
 * warnings are renumbered to the records of the file as written and the
 * missing-value texts become empty cells. */
#ifndef QUENDLE_CSV_PARTS_DIALECT_H
#define QUENDLE_CSV_PARTS_DIALECT_H

#include <quendle_csv_parts.h>

#include <cstdint>

namespace parts {

/* Where records were taken out of the text: after kept_before records of
 * the filtered text, removed records in all up to and including this run. */
struct removed_run {
    int64_t kept_before;
    int64_t removed;
};

/* A file's text ready for the core's parser, and what reading found. */
struct dialect_text {
    unsigned char *text = nullptr; /* NUL-terminated */
    uint64_t len = 0;
    uint64_t mapped = 0;         /* bytes of the mapping text is in; 0: malloc'd */
    int32_t delimiter = 0;       /* the given or detected one */
    int32_t truncated_utf16 = 0; /* UTF-16 data had an odd last byte */
    csvp_dialect_info info{};
    removed_run *runs = nullptr; /* in text order */
    int64_t n_runs = 0, runs_cap = 0;
    int64_t comment_rows[CSV_MAX_SAMPLES]{}; /* record numbers of the first comments */
    int32_t n_comment_rows = 0;
};

/* False when the len bytes at text cannot be one of the default
 * missing-value texts. Every text of the list but the empty one is 2 to 8
 * bytes long ("#N/A N/A") and begins with '#', '<', 'N', 'n', "1." or '-'
 * and one of '1', 'N', 'n': the first two bytes turn most numbers away,
 * inline, before any call. */
inline bool may_be_na_default(const char *text, uint64_t len) {
    if (len < 2 || len > 8) return false;
    switch (text[0]) {
    case '#':
    case '<':
    case 'N':
    case 'n':
        return true;
    case '1':
        return text[1] == '.';
    case '-':
        return text[1] == '1' || text[1] == 'N' || text[1] == 'n';
    default:
        return false;
    }
}

/* True when opts change the text before parsing (a single-byte encoding,
 * comment, trim, skip_lines), so that the file is read as one range. */
bool dialect_changes_text(const csvp_options *opts);

/* True when the file at path is read by the dialect load, as one part: a
 * dialect option is set (the missing-value texts too) or the file is
 * compressed. A file that cannot be opened is left to its loader. */
bool dialect_loads(const char *path, const csvp_options *opts);

/* 0 when opts are valid, else -1 with the message ("invalid delimiter:
 * %d", "invalid comment character: %d", "invalid skip_lines: %lld",
 * "na_values is NULL"). */
int dialect_check(const csvp_options *opts);

/* Reads and decodes the file at path, decides the delimiter (the given
 * one, or detected from the header record) and filters the text. 0, or -1
 * with the message and *out empty. */
int dialect_read(const char *path, const csvp_options *opts, dialect_text *out);

/* Frees the text (once parsed it is no longer needed), and with
 * dialect_text_free the record runs too. */
void release_text(dialect_text *d);
void dialect_text_free(dialect_text *d);

/* The record number in the file of record r of the filtered text. */
int64_t dialect_file_record(const dialect_text *d, int64_t r);

/* After the text of d was parsed into t: the truncated UTF-16 warning, the
 * warnings renumbered to the file's records, and the comment samples
 * merged in input order. */
void dialect_finish_warnings(csv_table *t, const dialect_text *d);

/* Empties the cells of t that equal a missing-value text of opts (set the
 * span to {0, 0}). 0, or -1 with "out of memory". */
int dialect_apply_na(csv_table *t, const csvp_options *opts);

} // namespace parts

#endif
