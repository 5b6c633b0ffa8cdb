// SPDX-License-Identifier: MIT
/* The bytes of a file as a stream: as they are, or decompressed when the
 * file begins with the magic bytes of gzip, zstd, xz or bzip2. The stream is
 * read in blocks, so neither the compressed file nor its content is held
 * whole here; a corrupt or cut stream is an error carrying the
 * decompressor's reason, never an early end. */
#ifndef QUENDLE_CSV_PARTS_DECOMPRESS_H
#define QUENDLE_CSV_PARTS_DECOMPRESS_H

#include <quendle_csv_parts.h>

#include <cstddef>
#include <cstdint>

namespace parts {

struct byte_source;

/* The compression (CSVP_COMPRESSION_*) that the first len bytes of a file
 * show. */
int compression_of_magic(const unsigned char *head, size_t len);

/* Opens path for reading. NULL with the message ("cannot open file: %s
 * (%s)", "cannot read file: %s (%s)", "out of memory", or the
 * decompressor's own failure to start). */
byte_source *source_open(const char *path);

/* Up to cap bytes of the content into buf: their count, 0 at the end, or -1
 * with the message ("cannot read file: %s (%s)", "cannot decompress %s
 * input: %s (%s)" with the format, the path and the reason). */
int64_t source_read(byte_source *s, unsigned char *buf, size_t cap);

/* CSVP_COMPRESSION_* of the open source. */
int source_compression(const byte_source *s);

/* Bytes of the file consumed so far, and its size (0 when unknown), for
 * progress. */
uint64_t source_consumed(const byte_source *s);
uint64_t source_size(const byte_source *s);

/* Closes the file and frees the source; NULL is ignored. */
void source_close(byte_source *s);

} // namespace parts

#endif
