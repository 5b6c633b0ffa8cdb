// SPDX-License-Identifier: MIT
// Files read at any offset, their decoding, and their text block by block.
#include "source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parts {

// Opens a file, reads it at explicit offsets, decides whether its bytes are UTF-16, and hands out
// the decoded text in blocks. A source is opened first, its leading bytes go to choose_decoding,
// and the result configures a text_stream that pulls from the source through read_at. Each more()
// appends to the text held and consume() drops text from its front, until done(). Reads change no
// member of the source, while a stream keeps its position and buffers to itself. Failures set the
// library's message and return false or -1.
source_file::~source_file() {
    if (fd_ >= 0) close(fd_);
}

bool source_file::open(const char *path) {
    path_ = path;
    // The open does not wait (a FIFO without a writer would block it).
    fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        csv_set_error("cannot open file: %s (%s)", path, std::strerror(errno));
        return false;
    }
    struct stat st;
    // From here on a failure leaves fd_ set; the destructor closes it.
    if (fstat(fd_, &st) != 0) {
        csv_set_error("cannot read file: %s (%s)", path, std::strerror(errno));
        return false;
    }
    if (S_ISFIFO(st.st_mode)) {
        csv_set_error("cannot stat file: %s", path);
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        csv_set_error("cannot read file: %s (%s)", path,
                      std::strerror(S_ISDIR(st.st_mode) ? EISDIR : ESPIPE));
        return false;
    }
    // st_size does not give a block device's capacity, so its size comes from seeking to the end.
    off_t size = S_ISREG(st.st_mode) ? st.st_size : lseek(fd_, 0, SEEK_END);
    if (size < 0) {
        csv_set_error("cannot stat file: %s", path);
        return false;
    }
    size_ = static_cast<uint64_t>(size);
    mtime_ns_ = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return size_ != 0 || count_bytes();
}

// Finds the length of a file whose size reads as 0 by reading it through.
bool source_file::count_bytes() {
    char buf[65536];
    for (;;) {
        // size_ is both the running total and the next offset to read, so it is exact once pread
        // returns 0.
        ssize_t r = pread(fd_, buf, sizeof buf, static_cast<off_t>(size_));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            csv_set_error("cannot read file: %s (%s)", path_.c_str(), std::strerror(errno));
            return false;
        }
        if (r == 0) return true;
        size_ += static_cast<uint64_t>(r);
    }
}

int64_t source_file::read_at(uint64_t offset, char *dst, uint64_t n) const {
    if (offset >= size_) return 0;
    // Compared by subtraction, which cannot wrap because offset is below size_ here; offset + n
    // could overflow.
    if (n > size_ - offset) n = size_ - offset;
    uint64_t got = 0;
    while (got < n) {
        // One call asks for at most 1 GiB, and the loop gathers the rest: 2.5 GiB takes at least
        // three calls.
        uint64_t ask = n - got < (1u << 30) ? n - got : (1u << 30);
        ssize_t r = pread(fd_, dst + got, ask, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            csv_set_error("cannot read file: %s (%s)", path_.c_str(), std::strerror(errno));
            return -1;
        }
        // The file may have shrunk since it was opened; the caller then gets a short count, not an
        // error.
        if (r == 0) break;
        got += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(got);
}

namespace {

bool begins_with(const unsigned char *head, uint64_t n, const char *mark, uint64_t len) {
    return n >= len && std::memcmp(head, mark, len) == 0;
}

// Without a byte-order mark, UTF-16 shows in the first 4096 bytes as pairs
// with one zero byte: at least 9 pairs with the zero on one side, and more
// than with it on the other.
decoding by_zero_bytes(const unsigned char *head, uint64_t n) {
    uint64_t sample = n < 4096 ? n : 4096;
    uint64_t zero_second = 0, zero_first = 0;
    // A pair of two zero bytes counts for neither side. Ten ASCII characters in little-endian
    // order give zero_second 10 and zero_first 0, hence UTF-16LE; eight would be too few.
    for (uint64_t i = 0; i + 1 < sample; i += 2) {
        zero_second += head[i] != 0 && head[i + 1] == 0;
        zero_first += head[i] == 0 && head[i + 1] != 0;
    }
    if (zero_first > zero_second && zero_first > 8) return {true, true, 0};
    if (zero_second > zero_first && zero_second > 8) return {true, false, 0};
    return {};
}

} // namespace

decoding choose_decoding(const unsigned char *head, uint64_t n, int mode) {
    bool le_mark = begins_with(head, n, "\xFF\xFE", 2),
         be_mark = begins_with(head, n, "\xFE\xFF", 2);
    // An explicit mode overrides the mark: under CSV_ENC_UTF16LE a leading FE FF is not skipped
    // but decoded as text.
    switch (mode) {
    case CSV_ENC_UTF16LE:
        return {true, false, le_mark ? 2u : 0u};
    case CSV_ENC_UTF16BE:
        return {true, true, be_mark ? 2u : 0u};
    case CSV_ENC_AUTO:
        if (le_mark) return {true, false, 2};
        if (be_mark) return {true, true, 2};
        // Returns before zero bytes are counted, and with skip 0, so these three bytes stay in the
        // stream's text.
        if (begins_with(head, n, "\xEF\xBB\xBF", 3)) return {};
        return by_zero_bytes(head, n);
    default:
        return {};
    }
}

// Limiting read_ to the source's size keeps size() - read_ in more() from wrapping.
text_stream::text_stream(const byte_reader &src, decoding how, uint64_t block)
    : src_(src), how_(how), block_(block) {
    // The mark is never text; read_ starts past it.
    read_ = how.skip < src.size() ? how.skip : src.size();
}

text_stream::~text_stream() {
    std::free(text_);
    std::free(raw_);
}

bool text_stream::room_for(uint64_t n) {
    if (cap_ - len_ >= n) return true;
    // Doubles, or grows to the exact need if that is larger: with cap_ 100 and len_ 80, n = 50
    // gives 200 and n = 150 gives 230.
    uint64_t cap = cap_ * 2 > len_ + n ? cap_ * 2 : len_ + n;
    auto *text = static_cast<char *>(std::realloc(text_, cap));
    if (!text) {
        csv_set_error("out of memory: cannot allocate %llu bytes to read %s",
                      static_cast<unsigned long long>(cap), src_.path());
        return false;
    }
    text_ = text;
    cap_ = cap;
    return true;
}

bool text_stream::more() {
    uint64_t want = src_.size() - read_ < block_ ? src_.size() - read_ : block_;
    if (!how_.utf16) {
        if (!room_for(want)) return false;
        int64_t got = src_.read_at(read_, text_ + len_, want);
        if (got < 0) return false;
        len_ += static_cast<uint64_t>(got);
        // A short read counts as the end of the source, so that done() turns true and a caller
        // looping on it stops.
        read_ = got < static_cast<int64_t>(want) ? src_.size() : read_ + want;
        return true;
    }
    // The extra byte keeps the size above zero, as realloc to zero bytes may return null without
    // being out of memory.
    auto *raw = static_cast<unsigned char *>(std::realloc(raw_, raw_len_ + want + 1));
    if (!raw) {
        csv_set_error("out of memory while transcoding UTF-16");
        return false;
    }
    raw_ = raw;
    int64_t got = src_.read_at(read_, reinterpret_cast<char *>(raw_ + raw_len_), want);
    if (got < 0) return false;
    raw_len_ += static_cast<uint64_t>(got);
    // Must precede transcode_raw(), which asks done() whether to hold back an incomplete end.
    read_ = got < static_cast<int64_t>(want) ? src_.size() : read_ + want;
    return transcode_raw();
}

// Transcodes the whole code units held; while more follows, an odd byte
// and a high surrogate at the end wait for their partners.
bool text_stream::transcode_raw() {
    uint64_t whole = raw_len_;
    if (!done()) {
        whole &= ~uint64_t{1};
        if (whole >= 2) {
            // With 61 00 3D D8 held in little-endian order, the last unit is D83D, so whole drops
            // from 4 to 2 and 3D D8 waits for its low surrogate.
            const unsigned char *last = raw_ + whole - 2;
            unsigned unit = how_.big_endian ? last[0] << 8 | last[1] : last[1] << 8 | last[0];
            if (unit >= 0xD800 && unit <= 0xDBFF) whole -= 2;
        }
    }
    unsigned char *out = nullptr;
    uint64_t out_len = 0;
    int odd = 0;
    if (csv_utf16_to_utf8(raw_, whole, how_.big_endian, 0, &out, &out_len, &odd) != 0) return false;
    bool ok = room_for(out_len);
    if (ok) {
        if (out_len) std::memcpy(text_ + len_, out, out_len);
        len_ += out_len;
        // At most three bytes are carried over: a high surrogate and an odd byte. They move to the
        // front, where more() appends after them.
        if (raw_len_ > whole) std::memmove(raw_, raw_ + whole, raw_len_ - whole);
        raw_len_ -= whole;
        if (done()) truncated_ = odd != 0;
    }
    std::free(out);
    return ok;
}

// n must not exceed len(). The remaining text moves to the front of the buffer, so positions found
// in text() earlier shift down by n.
void text_stream::consume(uint64_t n) {
    if (len_ > n) std::memmove(text_, text_ + n, len_ - n);
    len_ -= n;
    consumed_ += n;
}

} // namespace parts
