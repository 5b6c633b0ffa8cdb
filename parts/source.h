// SPDX-License-Identifier: MIT
// Reading a file for the companion: a source opened once and read at any
// offset by any thread, the choice of its decoding by the library's rules,
// and its decoded text as a stream of blocks.
#pragma once

#include <quendle_csv.h>

#include <cstdint>
#include <string>

namespace parts {

// The bytes of a file's content, read at any offset: the text streams and
// the choice of decoding read through this.
class byte_reader {
  public:
    virtual ~byte_reader() = default;
    // Reads n bytes at offset to dst, fewer only at the end of the content.
    // Returns the bytes read, or -1 with the message set.
    virtual int64_t read_at(uint64_t offset, char *dst, uint64_t n) const = 0;
    // The content's size; reads stop there.
    virtual uint64_t size() const = 0;
    virtual const char *path() const = 0;
};

// A file open for reading at any offset. pread() shares no file position,
// so that loads on several threads read one source at once. Errors carry
// the library's messages.
class source_file final : public byte_reader {
  public:
    source_file() = default;
    source_file(const source_file &) = delete;
    source_file &operator=(const source_file &) = delete;
    ~source_file() override;

    // Opens path and finds its size. False with the message set: "cannot
    // open file", "cannot read file" for a directory or a device, "cannot
    // stat file" for a FIFO.
    bool open(const char *path);
    // Reads n bytes at offset to dst, fewer only at the end of the file.
    // Returns the bytes read, or -1 with the message set.
    int64_t read_at(uint64_t offset, char *dst, uint64_t n) const override;
    // The size found at open; the file is read up to it. A file whose size
    // reads as 0 (as a procfs file's does) is read through once at open to
    // find it.
    uint64_t size() const override { return size_; }
    // The modification time found at open, in nanoseconds since the epoch.
    int64_t mtime_ns() const { return mtime_ns_; }
    const char *path() const override { return path_.c_str(); }

  private:
    bool count_bytes();

    int fd_ = -1;
    uint64_t size_ = 0;
    int64_t mtime_ns_ = 0;
    std::string path_;
};

// How a file's bytes become the parser's text: as they are, or UTF-16 in
// one byte order after a byte-order mark of skip bytes.
struct decoding {
    bool utf16 = false;
    bool big_endian = false;
    uint64_t skip = 0;
};

// The decoding of a file under an encoding mode (CSV_ENC_*), told from its
// first n bytes (at least its first 4096, or all of it) as the library's
// loaders tell it.
decoding choose_decoding(const unsigned char *head, uint64_t n, int mode);

// The decoded text of a source from its start, block by block: the bytes
// as they are, or UTF-16 transcoded to UTF-8 (a high surrogate or an odd
// byte at a block's end waits for the next block). Text not yet consumed
// stays at the front of the buffer, which grows only for a record larger
// than a block.
class text_stream {
  public:
    text_stream(const byte_reader &src, decoding how, uint64_t block);
    text_stream(const text_stream &) = delete;
    text_stream &operator=(const text_stream &) = delete;
    ~text_stream();

    // Appends the next block of text. False with the message set.
    bool more();
    // Drops the first n bytes held.
    void consume(uint64_t n);
    // Whether everything up to the end of the source is held.
    bool done() const { return read_ >= src_.size(); }
    const char *text() const { return text_; }
    uint64_t len() const { return len_; }
    // Bytes of text consumed so far: the offset of text() in the whole text.
    uint64_t offset() const { return consumed_; }
    // Bytes of the source read so far.
    uint64_t source_read() const { return read_; }
    // Whether a UTF-16 source ended with an odd byte (known once done).
    bool truncated() const { return truncated_; }

  private:
    bool room_for(uint64_t n);
    bool transcode_raw();

    const byte_reader &src_;
    decoding how_;
    uint64_t block_;
    uint64_t read_ = 0; // source bytes read
    char *text_ = nullptr;
    uint64_t len_ = 0, cap_ = 0, consumed_ = 0;
    unsigned char *raw_ = nullptr; // UTF-16 bytes not yet transcoded
    uint64_t raw_len_ = 0;
    bool truncated_ = false;
};

} // namespace parts
