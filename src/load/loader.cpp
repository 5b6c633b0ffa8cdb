// SPDX-License-Identifier: MIT
// Loading: a file read a MiB at a time into one reused buffer, decoded to
// UTF-8, its delimiter settled, and parsed as it comes; and the whole-file
// read of csv_read_source.
#include "quendle_csv.h"

#include "common/errors.h"
#include "common/table.h"
#include "common/text.h"
#include "load/load.h"
#include "parse/parse.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quendle;

namespace {

// A file opened for reading, closed when the object goes. It is read up to
// the size found at open, or to its end when that size read as 0 (as a
// procfs file's does). Only open, fstat, lseek, read and close touch it.
class source_file {
  public:
    source_file() = default;
    source_file(const source_file &) = delete;
    source_file &operator=(const source_file &) = delete;
    ~source_file() {
        if (fd_ >= 0) close(fd_);
    }

    // Opens path and finds its size, or sets the message and gives false.
    // The open does not wait (a FIFO without a writer would block it), and
    // the descriptor is not inherited by programs that another thread
    // starts.
    bool open_path(const char *path) {
        path_ = path;
        fd_ = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            csv_set_error("cannot open file: %s (%s)", path, std::strerror(errno));
            return false;
        }
        if (int err = untrusted_size_errno()) {
            csv_set_error("cannot read file: %s (%s)", path, std::strerror(err));
            return false;
        }
        // A regular file's size is the one fstat gives, as the end position
        // of a stream is; a block device's end must be sought.
        off_t size = is_fifo_ ? -1 : is_regular_ ? regular_size_ : lseek(fd_, 0, SEEK_END);
        if (size < 0) {
            csv_set_error("cannot stat file: %s", path);
            return false;
        }
        size_ = static_cast<uint64_t>(size);
        to_end_ = size_ == 0;
        return rewind();
    }

    // Reads again from the start of the file, or sets the message and gives
    // false.
    bool rewind() {
        if (lseek(fd_, 0, SEEK_SET) != 0) {
            csv_set_error("cannot rewind file: %s", path_);
            return false;
        }
        done_ = 0;
        at_end_ = false;
        return true;
    }

    // Reads up to n bytes to dst, fewer only at the end of what is read.
    // Returns the bytes read, or -1 with the message set.
    int64_t read_up_to(char *dst, uint64_t n) {
        uint64_t want = to_end_ || n < size_ - done_ ? n : size_ - done_;
        uint64_t got = 0;
        while (got < want && !at_end_) {
            uint64_t ask = want - got < (1u << 30) ? want - got : (1u << 30);
            ssize_t r = read(fd_, dst + got, ask);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                csv_set_error("cannot read file: %s (%s)", path_, std::strerror(errno));
                return -1;
            }
            if (r == 0) at_end_ = true;
            got += static_cast<uint64_t>(r);
        }
        done_ += got;
        if (!to_end_ && done_ == size_) at_end_ = true;
        return static_cast<int64_t>(got);
    }

    bool at_end() const { return at_end_; }
    // The size found at open; 0 when the file is read to its end.
    uint64_t size() const { return size_; }
    const char *path() const { return path_; }

  private:
    // A directory, a terminal or another device whose end position is not
    // its size is refused before any size is trusted; the error number
    // names why. A FIFO has no size to find.
    int untrusted_size_errno() {
        struct stat st;
        if (fstat(fd_, &st) != 0) return errno;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        is_fifo_ = S_ISFIFO(st.st_mode);
        is_regular_ = S_ISREG(st.st_mode);
        regular_size_ = st.st_size;
        if (!is_regular_ && !S_ISBLK(st.st_mode) && !is_fifo_) return ESPIPE;
        return 0;
    }

    int fd_ = -1;
    const char *path_ = nullptr;
    uint64_t size_ = 0, done_ = 0;
    off_t regular_size_ = 0;
    bool to_end_ = false, at_end_ = false, is_fifo_ = false, is_regular_ = false;
};

// Grows a malloc'd buffer to cap bytes, or sets the read path's message.
bool grow_read_buffer(char **data, uint64_t cap, const char *path) {
    char *grown = cap ? static_cast<char *>(std::realloc(*data, cap)) : nullptr;
    if (!grown) {
        csv_set_error("out of memory: cannot allocate %lld bytes to read %s",
                      static_cast<long long>(cap), path);
        return false;
    }
    *data = grown;
    return true;
}

// Reads the whole file at path into a malloc'd buffer with a NUL after the
// bytes. Returns 0, or -1 with the message set and nothing allocated.
int read_file(const char *path, char **out_data, uint64_t *out_len) {
    source_file file;
    if (!file.open_path(path)) return -1;
    char *bytes = nullptr;
    uint64_t cap = file.size() ? file.size() + 1 : 65536, len = 0;
    if (!grow_read_buffer(&bytes, cap, path)) return -1;
    for (;;) {
        int64_t got = file.read_up_to(bytes + len, cap - 1 - len);
        if (got < 0) {
            std::free(bytes);
            return -1;
        }
        len += static_cast<uint64_t>(got);
        if (file.at_end()) break;
        if (len == cap - 1) {
            if (!grow_read_buffer(&bytes, cap * 2, path)) {
                std::free(bytes);
                return -1;
            }
            cap *= 2;
        }
    }
    bytes[len] = '\0';
    *out_data = bytes;
    *out_len = len;
    return 0;
}

// UTF-16 byte-order marks: low byte first, high byte first.
constexpr char LE_MARK[] = "\xFF\xFE", BE_MARK[] = "\xFE\xFF";

// How a file's bytes become text: as they are, or transcoded from UTF-16 in
// one byte order after skipping a byte-order mark.
struct decoding {
    bool transcode;
    int big_endian;
    uint64_t skip;
};

constexpr decoding AS_IS{false, 0, 0};

// Without a byte-order mark, the pattern of zero bytes in the first 4096
// bytes, taken as pairs, tells UTF-16 from other text: at least 9 pairs of
// one kind (one zero byte on the same side) and more than of the other.
decoding decoding_from_zero_bytes(const unsigned char *data, uint64_t n) {
    uint64_t sample = n < 4096 ? n : 4096;
    uint64_t low_first = 0, high_first = 0;
    for (uint64_t i = 0; i + 1 < sample; i += 2) {
        low_first += data[i] != 0 && data[i + 1] == 0;
        high_first += data[i] == 0 && data[i + 1] != 0;
    }
    if (high_first > low_first && high_first > 8) return {true, 1, 0};
    if (low_first > high_first && low_first > 8) return {true, 0, 0};
    return AS_IS;
}

// The decoding of the n bytes of a file under an encoding mode.
decoding choose_decoding(const unsigned char *data, uint64_t n, int mode) {
    switch (mode) {
    case CSV_ENC_UTF16LE:
        return {true, 0, starts_with(data, n, LE_MARK, 2) ? 2u : 0u};
    case CSV_ENC_UTF16BE:
        return {true, 1, starts_with(data, n, BE_MARK, 2) ? 2u : 0u};
    case CSV_ENC_AUTO:
        if (starts_with(data, n, LE_MARK, 2)) return {true, 0, 2};
        if (starts_with(data, n, BE_MARK, 2)) return {true, 1, 2};
        if (starts_with_utf8_mark(data, n)) return AS_IS;
        return decoding_from_zero_bytes(data, n);
    default:
        return AS_IS;
    }
}

// Records in a parsed table that its UTF-16 source ended with an odd byte,
// with a sample after the parser's own while there is room for one.
void note_truncated_utf16(csv_table *t) {
    t->truncated_utf16 = 1;
    add_warning_sample(t, CSV_WARN_TRUNCATED_UTF16, t->n_rows + 1, 0);
}

// Bytes read from a file at a time by the loaders (a read): 1 MiB, unless a
// test chose another size. The buffer is reused for the whole file; a small
// one stays in the cache between the read and the parse, and costs few
// fresh pages.
constexpr uint64_t READ_BYTES = uint64_t{1} << 20;
std::atomic<uint64_t> g_read_bytes{READ_BYTES};

// The text of a file as the parser takes it, arriving a read at a time in
// one reused buffer: the file's bytes as they are, or UTF-16 transcoded to
// UTF-8. What the parser has not taken yet (a record that crosses a read)
// stays at the front, and the buffer grows only for a record larger than
// it.
class file_text {
  public:
    file_text() = default;
    file_text(const file_text &) = delete;
    file_text &operator=(const file_text &) = delete;
    ~file_text() {
        std::free(text_);
        std::free(raw_);
    }

    // Opens the file, makes its first read and chooses the decoding from
    // it. False with the message set.
    bool open(const char *path, int mode) {
        // The first read holds the sample that the encoding is told from.
        if (!file_.open_path(path)) return false;
        // Reads are no larger than the file, so that a small file costs
        // little; one whose size is unknown starts at 64 KiB.
        uint64_t size = file_.size();
        step_ = size ? (size < read_ ? size : read_) : (read_ < 65536 ? read_ : 65536);
        if (!read_first()) return false;
        how_ = choose_decoding(reinterpret_cast<const unsigned char *>(text_), len_, mode);
        return start_decoding();
    }

    // Drops what is held and reads the file again from its start, decoded
    // as chosen at open. False with the message set.
    bool restart() {
        len_ = raw_len_ = 0;
        truncated_ = false;
        return file_.rewind() && read_first() && start_decoding();
    }

    // Appends the text of the next read. False with the message set.
    bool more() {
        if (how_.transcode) {
            int64_t got = file_.read_up_to(reinterpret_cast<char *>(raw_) + raw_len_, step_);
            if (got < 0) return false;
            raw_len_ += static_cast<uint64_t>(got);
            return transcode_raw();
        }
        if (!room_for(step_)) return false;
        int64_t got = file_.read_up_to(text_ + len_, step_);
        if (got < 0) return false;
        len_ += static_cast<uint64_t>(got);
        return true;
    }

    // Drops the first n bytes of the text, which the parser has taken.
    void drop(uint64_t n) {
        std::memmove(text_, text_ + n, len_ - n);
        len_ -= n;
    }

    // Whether the text holds everything up to the end of what is read.
    bool done() const { return file_.at_end(); }
    const char *text() const { return text_; }
    uint64_t len() const { return len_; }
    bool truncated() const { return truncated_; }
    bool transcodes() const { return how_.transcode; }
    // The file's size found at open; 0 when it is read to its end.
    uint64_t size() const { return file_.size(); }

  private:
    // The first read, of at least 4096 bytes unless the file is smaller.
    bool read_first() {
        uint64_t first = first_read_bytes();
        if (!room_for(first)) return false;
        int64_t got = file_.read_up_to(text_, first);
        if (got < 0) return false;
        len_ = static_cast<uint64_t>(got);
        return true;
    }

    uint64_t first_read_bytes() const {
        uint64_t first = step_ > 4096 ? step_ : 4096;
        return file_.size() && first > file_.size() ? file_.size() : first;
    }

    // Moves the bytes of the first read to the raw bytes of UTF-16 past its
    // byte-order mark, and transcodes them; as they are, they stay.
    bool start_decoding() {
        if (!how_.transcode) return true;
        if (!raw_) raw_ = static_cast<unsigned char *>(std::malloc(first_read_bytes() + 4));
        if (!raw_) return fail_status("out of memory while transcoding UTF-16") == 0;
        uint64_t skip = how_.skip < len_ ? how_.skip : len_;
        raw_len_ = len_ - skip;
        std::memcpy(raw_, text_ + skip, raw_len_);
        len_ = 0;
        return transcode_raw();
    }

    // Room for n more bytes of text after those held.
    bool room_for(uint64_t n) {
        if (cap_ - len_ >= n) return true;
        uint64_t cap = cap_ * 2 > len_ + n ? cap_ * 2 : len_ + n + step_ / 64;
        auto *text = static_cast<char *>(std::realloc(text_, cap));
        if (!text) {
            if (how_.transcode) return fail_status("out of memory while transcoding UTF-16") == 0;
            csv_set_error("out of memory: cannot allocate %lld bytes to read %s",
                          static_cast<long long>(cap), file_.path());
            return false;
        }
        text_ = text;
        cap_ = cap;
        return true;
    }

    // Transcodes the raw bytes held; a high surrogate or an odd byte at
    // their end waits for the next read, and at the end of the file the
    // odd byte is what was truncated.
    bool transcode_raw() {
        if (!room_for(raw_len_ + raw_len_ / 2 + 8)) return false;
        bool more_follows = !file_.at_end();
        uint64_t written;
        uint64_t taken =
            utf16_piece_to_utf8(raw_, raw_len_, how_.big_endian != 0, more_follows,
                                reinterpret_cast<unsigned char *>(text_) + len_, &written);
        len_ += written;
        std::memmove(raw_, raw_ + taken, raw_len_ - taken);
        raw_len_ -= taken;
        if (!more_follows) truncated_ = raw_len_ == 1;
        return true;
    }

    uint64_t read_ = g_read_bytes;
    uint64_t step_ = 0; // bytes read at a time
    source_file file_;
    decoding how_ = AS_IS;
    char *text_ = nullptr;
    uint64_t len_ = 0, cap_ = 0;
    unsigned char *raw_ = nullptr;
    uint64_t raw_len_ = 0;
    bool truncated_ = false;
};

// Reads the rest of the file without keeping it, so that its errors are
// reported as when the file was read whole.
bool read_to_end(file_text &src) {
    while (!src.done()) {
        src.drop(src.len());
        if (!src.more()) return false;
    }
    return true;
}

// The length of a file's text once decoded, for the progress total of a
// UTF-16 source: a first pass that transcodes it a read at a time and keeps
// nothing. False with the message set.
bool decoded_length(const char *path, int mode, uint64_t *out) {
    file_text counter;
    if (!counter.open(path, mode)) return false;
    uint64_t total = counter.len();
    while (!counter.done()) {
        counter.drop(counter.len());
        if (!counter.more()) return false;
        total += counter.len();
    }
    *out = total;
    return true;
}

// The delimiter to parse with: the caller's, or one detected from the first
// record. Detection counts the text as it is read; when the first record
// runs past the first read, the text it counted is not kept (a first
// record with a quote left open runs to the end of the file) and the file
// is read again from its start. 0 with the message set when reading fails.
int chosen_delimiter(file_text &src, int delimiter) {
    if (delimiter != 0) return delimiter;
    auto text = [&] { return reinterpret_cast<const unsigned char *>(src.text()); };
    delimiter_count count;
    uint64_t start = starts_with_utf8_mark(src.text(), src.len()) ? 3 : 0;
    if (count_first_record(&count, text(), start, src.len()) || src.done())
        return counted_delimiter(count);
    do {
        src.drop(src.len());
        if (!src.more()) return 0;
    } while (!count_first_record(&count, text(), 0, src.len()) && !src.done());
    return src.restart() ? counted_delimiter(count) : 0;
}

// Parses the text a read at a time into table. Returns 0, or -1 with the
// message set and the table zeroed.
int parse_reads(file_text &src, csv_table *table, int has_header, const csv_parse_opts *opts,
                uint64_t total) {
    text_parse *parse = parse_begin(table, has_header, opts, total, total);
    if (!parse) return -1;
    uint64_t offset = 0;
    for (;;) {
        bool last = src.done();
        uint64_t used;
        if (parse_piece(parse, src.text(), src.len(), offset, last, &used) != 0) return -1;
        if (last) break;
        src.drop(used);
        offset += used;
        // A record longer than what is held is parsed again from its start
        // once the text has doubled, so that its cost stays linear; while
        // its text is read, progress is reported by the bytes read.
        uint64_t want = used ? 0 : 2 * src.len();
        do {
            if (!src.more()) {
                parse_discard(parse);
                return -1;
            }
            if (want && parse_reading(parse, offset + src.len()) != 0) return -1;
        } while (!src.done() && src.len() < want);
    }
    return parse_end(parse, offset + src.len());
}

} // namespace

int quendle::load_file(const char *path, int has_header, int delimiter, int encoding,
                       csv_progress_fn progress, void *user_data, csv_table *table) {
    if (!path) return fail_status("path is NULL");
    file_text src;
    if (!src.open(path, encoding)) return -1;
    // Without a size, the whole text is read before parsing: the progress
    // total is its length.
    while (src.size() == 0 && !src.done())
        if (!src.more()) return -1;
    int chosen = chosen_delimiter(src, delimiter);
    if (chosen == 0) return -1;
    if (chosen < 1 || chosen > 255) {
        if (!read_to_end(src)) return -1;
        csv_set_error("invalid delimiter: %d", delimiter);
        return -1;
    }
    uint64_t total = src.done() ? src.len() : src.size();
    if (progress && src.transcodes() && !src.done() && !decoded_length(path, encoding, &total))
        return -1;
    csv_parse_opts opts{chosen, progress, user_data, static_cast<int64_t>(total)};
    if (parse_reads(src, table, has_header, &opts, total) != 0) return -1;
    if (src.truncated()) note_truncated_utf16(table);
    return 0;
}

void quendle::force_read_size(uint64_t bytes) {
    g_read_bytes = bytes ? bytes : READ_BYTES;
}

extern "C" {

int csv_read_source(const char *path, int mode, unsigned char **out_text, uint64_t *out_len,
                    uint64_t *reserved, int *truncated) {
    if (out_text) *out_text = nullptr;
    if (out_len) *out_len = 0;
    if (reserved) *reserved = 0;
    if (truncated) *truncated = 0;
    if (!path || !out_text || !out_len) return -1;
    char *data = nullptr;
    uint64_t n = 0;
    if (read_file(path, &data, &n) != 0) return -1;
    auto *bytes = reinterpret_cast<unsigned char *>(data);
    decoding how = choose_decoding(bytes, n, mode);
    if (!how.transcode) { // handed over as it was read
        *out_text = bytes;
        *out_len = n;
        return 0;
    }
    int rc = csv_utf16_to_utf8(bytes, n, how.big_endian, how.skip, out_text, out_len, truncated);
    std::free(data);
    return rc;
}

} // extern "C"
