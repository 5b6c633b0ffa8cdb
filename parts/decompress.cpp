// SPDX-License-Identifier: MIT
/* Plain and compressed file input, one block at a time. Each decompressor
 * runs over a fixed input buffer; concatenated streams (as `cat a.gz b.gz`
 * or parallel compressors make them) are read one after the other. */
#include "decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace parts {

namespace {

// Opens a file, tells its compression from its first bytes and hands out the content in pieces of
// the caller's size. source_open reads enough for the longest magic and starts the matching
// decoder; source_read then picks the reader for that format. The readers share one byte_source:
// fill refills the input buffer only when it is used up, and in_pos moves on by what the decoder
// took. A decoder loops until it has output or its last stream is done, because a count of 0 means
// the end to the caller.
constexpr size_t INPUT_BLOCK = 1 << 18;

const char *format_name(int compression) {
    switch (compression) {
    case CSVP_COMPRESSION_GZIP:
        return "gzip";
    case CSVP_COMPRESSION_ZSTD:
        return "zstd";
    case CSVP_COMPRESSION_XZ:
        return "xz";
    case CSVP_COMPRESSION_BZIP2:
        return "bzip2";
    default:
        return "plain";
    }
}

const char *lzma_reason(lzma_ret rc) {
    switch (rc) {
    case LZMA_MEM_ERROR:
        return "out of memory";
    case LZMA_FORMAT_ERROR:
        return "not in the xz format";
    case LZMA_OPTIONS_ERROR:
        return "unsupported compression options";
    case LZMA_DATA_ERROR:
        return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
        return "unexpected end of input";
    case LZMA_UNSUPPORTED_CHECK:
        return "unsupported integrity check";
    default:
        return "internal error";
    }
}

// BZ_DATA_ERROR_MAGIC can also come up late: bytes after a finished stream are taken as the start
// of another one.
const char *bzip2_reason(int rc) {
    switch (rc) {
    case BZ_MEM_ERROR:
        return "out of memory";
    case BZ_DATA_ERROR:
        return "data integrity error";
    case BZ_DATA_ERROR_MAGIC:
        return "not in the bzip2 format";
    default:
        return "internal error";
    }
}

} // namespace

// The unread input is in[in_pos, in_len). z_open and bz_open tell source_close which decoders need
// ending; the zstd pointer and the xz initialiser can be released even if never started.
struct byte_source {
    int fd = -1;
    const char *path = nullptr;
    int compression = CSVP_COMPRESSION_NONE;
    int eof = 0;         /* the file has no more bytes */
    int stream_done = 0; /* the decompressor finished its last stream */
    int failed = 0;      /* an error was reported; later reads repeat it */
    uint64_t consumed = 0;
    uint64_t size = 0;
    unsigned char *in = nullptr; /* INPUT_BLOCK bytes */
    size_t in_pos = 0, in_len = 0;
    z_stream z{};
    ZSTD_DStream *zstd = nullptr;
    size_t zstd_hint = 0; /* 0 when the last frame ended */
    lzma_stream xz = LZMA_STREAM_INIT;
    bz_stream bz{};
    int bz_open = 0;
    int z_open = 0;
};

// Each length test comes before the bytes it guards, so a head shorter than a magic just fails to
// match it. The fourth byte of bzip2 is its block size digit, 1 to 9.
int compression_of_magic(const unsigned char *head, size_t len) {
    static const unsigned char xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    static const unsigned char zstd_magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    if (len >= 2 && head[0] == 0x1F && head[1] == 0x8B) return CSVP_COMPRESSION_GZIP;
    if (len >= 4 && memcmp(head, zstd_magic, 4) == 0) return CSVP_COMPRESSION_ZSTD;
    if (len >= 6 && memcmp(head, xz_magic, 6) == 0) return CSVP_COMPRESSION_XZ;
    if (len >= 4 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h' && head[3] >= '1' &&
        head[3] <= '9')
        return CSVP_COMPRESSION_BZIP2;
    return CSVP_COMPRESSION_NONE;
}

namespace {

// Reads errno, so it must be called straight after the failing call.
int fail_read(byte_source *s) {
    csv_set_error("cannot read file: %s (%s)", s->path, strerror(errno));
    s->failed = 1;
    return -1;
}

int fail_decompress(byte_source *s, const char *reason) {
    csv_set_error("cannot decompress %s input: %s (%s)", format_name(s->compression), s->path,
                  reason);
    s->failed = 1;
    return -1;
}

/* Reads what the file has ready, up to the buffer's end: a pipe gives what
 * was written so far, without waiting for a whole block. 0, or -1 after a
 * read error. */
int read_more(byte_source *s) {
    // The buffer must have room left: a read of 0 bytes returns 0, which would be taken for the
    // end of the file.
    ssize_t n;
    do n = read(s->fd, s->in + s->in_len, INPUT_BLOCK - s->in_len);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail_read(s);
    if (n == 0) s->eof = 1;
    s->in_len += (size_t)n;
    s->consumed += (uint64_t)n;
    return 0;
}

/* Refills the input buffer when it is empty. 0, or -1 after a read error. */
int fill(byte_source *s) {
    // Unread bytes are kept, and once eof is set the file is not read again. After a 0 from here,
    // an empty buffer therefore means the end of the file.
    if (s->in_pos < s->in_len || s->eof) return 0;
    s->in_pos = 0;
    s->in_len = 0;
    return read_more(s);
}

size_t in_left(const byte_source *s) {
    return s->in_len - s->in_pos;
}

/* More input after the end of a stream begins another one; the end of the
 * file ends the content. */
int another_stream(byte_source *s) {
    // The stream may have ended exactly at the buffer's end, so a refill is needed before judging.
    // Gives 1 for more input, 0 for none, -1 after a read error.
    if (fill(s) != 0) return -1;
    return in_left(s) > 0 ? 1 : 0;
}

int start_decoder(byte_source *s) {
    switch (s->compression) {
    case CSVP_COMPRESSION_GZIP:
        // 15 is zlib's largest window; adding 16 makes it accept only the gzip wrapper.
        if (inflateInit2(&s->z, 15 + 16) != Z_OK) return fail_decompress(s, "out of memory");
        s->z_open = 1;
        return 0;
    case CSVP_COMPRESSION_ZSTD:
        s->zstd = ZSTD_createDStream();
        if (!s->zstd) return fail_decompress(s, "out of memory");
        return 0;
    case CSVP_COMPRESSION_XZ: {
        // UINT64_MAX sets no memory limit. With LZMA_CONCATENATED liblzma goes from stream to
        // stream itself, so read_xz has no use for another_stream.
        lzma_ret rc = lzma_stream_decoder(&s->xz, UINT64_MAX, LZMA_CONCATENATED);
        return rc == LZMA_OK ? 0 : fail_decompress(s, lzma_reason(rc));
    }
    case CSVP_COMPRESSION_BZIP2: {
        int rc = BZ2_bzDecompressInit(&s->bz, 0, 0);
        if (rc != BZ_OK) return fail_decompress(s, bzip2_reason(rc));
        s->bz_open = 1;
        return 0;
    }
    default:
        return 0;
    }
}

// Gives at most what is buffered, so a count below cap is not the end; only 0 is.
int64_t read_plain(byte_source *s, unsigned char *buf, size_t cap) {
    if (fill(s) != 0) return -1;
    size_t n = in_left(s) < cap ? in_left(s) : cap;
    memcpy(buf, s->in + s->in_pos, n);
    s->in_pos += n;
    return (int64_t)n;
}

int64_t read_gzip(byte_source *s, unsigned char *buf, size_t cap) {
    for (;;) {
        if (fill(s) != 0) return -1;
        // The end of a complete stream sets stream_done, so running out of input here means the
        // file stops inside a stream.
        if (in_left(s) == 0) return fail_decompress(s, "unexpected end of input");
        s->z.next_in = s->in + s->in_pos;
        s->z.avail_in = (uInt)in_left(s);
        s->z.next_out = buf;
        // The size is narrowed to zlib's unsigned int, so cap must fit in one.
        s->z.avail_out = (uInt)cap;
        int rc = inflate(&s->z, Z_NO_FLUSH);
        // What inflate left over is still unread: with in_len 1000 and avail_in 200, in_pos
        // becomes 800.
        s->in_pos = s->in_len - s->z.avail_in;
        size_t produced = cap - s->z.avail_out;
        if (rc == Z_STREAM_END) {
            int more = another_stream(s);
            if (more < 0) return -1;
            if (more)
                inflateReset(&s->z);
            else
                s->stream_done = 1;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // zlib may leave msg null, in which case the code's general text is used.
            return fail_decompress(s, s->z.msg ? s->z.msg : zError(rc));
        }
        // The last bytes may come together with stream_done; the next source_read then returns 0.
        if (produced > 0 || s->stream_done) return (int64_t)produced;
    }
}

int64_t read_zstd(byte_source *s, unsigned char *buf, size_t cap) {
    for (;;) {
        if (fill(s) != 0) return -1;
        /* A hint of 0: the last frame is decoded and flushed. */
        if (in_left(s) == 0 && s->zstd_hint == 0) {
            s->stream_done = 1;
            return 0;
        }
        ZSTD_inBuffer in = {s->in, s->in_len, s->in_pos};
        ZSTD_outBuffer out = {buf, cap, 0};
        // The result is an error or a hint of the input wanted next, 0 once a frame is decoded and
        // flushed. A following frame needs no reset.
        size_t rc = ZSTD_decompressStream(s->zstd, &out, &in);
        if (ZSTD_isError(rc)) return fail_decompress(s, ZSTD_getErrorName(rc));
        s->in_pos = in.pos;
        s->zstd_hint = rc;
        if (out.pos > 0) return (int64_t)out.pos;
        // Tested only after the decoder ran without output, since it may still hold decoded bytes
        // when the input is used up.
        if (in_left(s) == 0 && s->eof) return fail_decompress(s, "unexpected end of input");
    }
}

int64_t read_xz(byte_source *s, unsigned char *buf, size_t cap) {
    for (;;) {
        if (fill(s) != 0) return -1;
        s->xz.next_in = s->in + s->in_pos;
        s->xz.avail_in = in_left(s);
        s->xz.next_out = buf;
        s->xz.avail_out = cap;
        // LZMA_FINISH tells liblzma that no input follows, which it needs to end concatenated
        // streams. If the file was cut, it answers LZMA_BUF_ERROR, reported as an unexpected end
        // of input.
        lzma_ret rc = lzma_code(&s->xz, s->eof && in_left(s) == 0 ? LZMA_FINISH : LZMA_RUN);
        s->in_pos = s->in_len - s->xz.avail_in;
        size_t produced = cap - s->xz.avail_out;
        if (rc == LZMA_STREAM_END)
            s->stream_done = 1;
        else if (rc != LZMA_OK)
            return fail_decompress(s, lzma_reason(rc));
        if (produced > 0 || s->stream_done) return (int64_t)produced;
    }
}

int64_t read_bzip2(byte_source *s, unsigned char *buf, size_t cap) {
    for (;;) {
        if (fill(s) != 0) return -1;
        if (in_left(s) == 0) return fail_decompress(s, "unexpected end of input");
        s->bz.next_in = (char *)(s->in + s->in_pos);
        s->bz.avail_in = (unsigned)in_left(s);
        s->bz.next_out = (char *)buf;
        s->bz.avail_out = (unsigned)cap;
        int rc = BZ2_bzDecompress(&s->bz);
        s->in_pos = s->in_len - s->bz.avail_in;
        size_t produced = cap - s->bz.avail_out;
        if (rc == BZ_STREAM_END) {
            // libbz2 has no reset, so each stream gets a new decoder. bz_open is cleared at once
            // so that source_close does not end this one again if the next steps fail.
            BZ2_bzDecompressEnd(&s->bz);
            s->bz_open = 0;
            int more = another_stream(s);
            if (more < 0) return -1;
            if (more && start_decoder(s) != 0) return -1;
            s->stream_done = !more;
        } else if (rc != BZ_OK) {
            return fail_decompress(s, bzip2_reason(rc));
        }
        if (produced > 0 || s->stream_done) return (int64_t)produced;
    }
}

} // namespace

// The path pointer is kept for later messages, not copied, so the string must outlive the source.
// Every failure after the allocations goes through source_close, which copes with a half-opened
// source.
byte_source *source_open(const char *path) {
    byte_source *s = new (std::nothrow) byte_source;
    unsigned char *in = (unsigned char *)malloc(INPUT_BLOCK);
    if (!s || !in) {
        delete s;
        free(in);
        csv_set_error("out of memory");
        return nullptr;
    }
    s->in = in;
    s->path = path;
    s->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (s->fd < 0) {
        csv_set_error("cannot open file: %s (%s)", path, strerror(errno));
        source_close(s);
        return nullptr;
    }
    struct stat st;
    // Pipes and other special files keep size 0, meaning unknown.
    if (fstat(s->fd, &st) == 0 && S_ISREG(st.st_mode)) s->size = (uint64_t)st.st_size;
    // The longest magic, or all there is, before the compression is told.
    int rc = 0;
    while (rc == 0 && s->in_len < 6 && !s->eof) rc = read_more(s);
    if (rc == 0) {
        // The bytes looked at stay in the buffer with in_pos 0, so the first source_read starts
        // from them.
        s->compression = compression_of_magic(s->in, s->in_len);
        if (start_decoder(s) == 0) return s;
    }
    source_close(s);
    return nullptr;
}

int64_t source_read(byte_source *s, unsigned char *buf, size_t cap) {
    // After a failure the decoder is not run again; the message set then is not set anew. A cap of
    // 0 gives 0 just as the end does.
    if (s->failed) return -1;
    if (s->stream_done || cap == 0) return 0;
    switch (s->compression) {
    case CSVP_COMPRESSION_GZIP:
        return read_gzip(s, buf, cap);
    case CSVP_COMPRESSION_ZSTD:
        return read_zstd(s, buf, cap);
    case CSVP_COMPRESSION_XZ:
        return read_xz(s, buf, cap);
    case CSVP_COMPRESSION_BZIP2:
        return read_bzip2(s, buf, cap);
    default:
        return read_plain(s, buf, cap);
    }
}

int source_compression(const byte_source *s) {
    return s->compression;
}
// Counts bytes read into the buffer, so it can run ahead of what was decoded by up to INPUT_BLOCK.
uint64_t source_consumed(const byte_source *s) {
    return s->consumed;
}
uint64_t source_size(const byte_source *s) {
    return s->size;
}

void source_close(byte_source *s) {
    if (!s) return;
    if (s->z_open) inflateEnd(&s->z);
    ZSTD_freeDStream(s->zstd);
    lzma_end(&s->xz);
    if (s->bz_open) BZ2_bzDecompressEnd(&s->bz);
    if (s->fd >= 0) close(s->fd);
    free(s->in);
    delete s;
}

} // namespace parts
