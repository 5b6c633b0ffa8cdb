// Library frame: handle registry, per-thread error and result buffers, file
// reading and decoding, and the loaders.
#include "csv_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quendle;

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
csv_table g_tables[CSV_MAX_HANDLES];

thread_local char g_err[512];

// The thread's result buffer. A thread-specific key owns it, so that it is
// released when the thread ends; unlike a destructor of a thread_local
// object, registering a key value cannot abort the process when memory is
// exhausted.
struct json_buffer {
    char *data;
    uint64_t cap;
};
thread_local json_buffer g_json;

pthread_once_t g_json_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_json_key;
bool g_json_key_made;

void release_json_buffer(void *buffer) {
    auto *b = static_cast<json_buffer *>(buffer);
    std::free(b->data);
    *b = json_buffer{};
}

void make_json_key() {
    g_json_key_made = pthread_key_create(&g_json_key, release_json_buffer) == 0;
}

// Arranges for the calling thread's buffer to be released at thread exit.
// False when that needs memory that is not there. Without a key (all keys
// of the process taken) the buffer lives until the process ends.
bool own_json_buffer() {
    pthread_once(&g_json_key_once, make_json_key);
    return !g_json_key_made || pthread_setspecific(g_json_key, &g_json) == 0;
}

// Makes data, a malloc'd block of cap bytes, the thread's result buffer in
// place of the old one, which is freed. False, changing nothing, when the
// buffer cannot be owned.
bool adopt_json_buffer(char *data, uint64_t cap) {
    if (!g_json.data && !own_json_buffer()) return false;
    std::free(g_json.data);
    g_json.data = data;
    g_json.cap = cap;
    return true;
}

// The capacity of a text being assembled that must hold need bytes: the
// result buffer's growth rule while it doubles, then an eighth to spare, so
// that a long text is not moved for every piece; publish() settles the
// buffer's capacity by the rule.
uint64_t assembly_capacity(uint64_t cap, uint64_t need) {
    constexpr uint64_t DOUBLING_REACH = 2147483648u; // the largest doubled capacity
    if (need <= DOUBLING_REACH) return grown_capacity(cap, need);
    uint64_t spare = need / 8;
    return spare > UINT64_MAX - need ? UINT64_MAX : need + spare;
}

const char *no_json_buffer() {
    return fail_text("out of memory for JSON buffer");
}

// Closes a stdio stream when the scope ends.
struct file_closer {
    FILE *f;
    ~file_closer() { std::fclose(f); }
};

// A file whose end position is not its size: a directory, a pipe, a
// terminal or another device. Such a file is refused before any size is
// trusted; the error number names why.
int untrusted_size_errno(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return ESPIPE;
    return 0;
}

// Opens path as a stream for reading, or sets the message and gives NULL.
// The open does not wait (a FIFO without a writer would block it), and the
// descriptor is not inherited by programs that another thread starts.
FILE *open_for_reading(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        csv_set_error("cannot open file: %s (%s)", path, std::strerror(errno));
        return nullptr;
    }
    if (int err = untrusted_size_errno(fd)) {
        close(fd);
        csv_set_error("cannot read file: %s (%s)", path, std::strerror(err));
        return nullptr;
    }
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        int err = errno;
        close(fd);
        csv_set_error("cannot open file: %s (%s)", path, std::strerror(err));
    }
    return f;
}

// Reads the whole file at path into a malloc'd buffer with a NUL after the
// bytes. Returns 0, or -1 with the message set and nothing allocated.
int read_file(const char *path, char **out_data, uint64_t *out_len) {
    FILE *f = open_for_reading(path);
    if (!f) return -1;
    file_closer closer{f};
    off_t size = fseeko(f, 0, SEEK_END) == 0 ? ftello(f) : -1;
    if (size < 0) {
        csv_set_error("cannot stat file: %s", path);
        return -1;
    }
    if (fseeko(f, 0, SEEK_SET) != 0) {
        csv_set_error("cannot rewind file: %s", path);
        return -1;
    }
    uint64_t want = static_cast<uint64_t>(size);
    char *data = static_cast<char *>(std::malloc(want + 1));
    if (!data) {
        csv_set_error("out of memory: cannot allocate %lld bytes to read %s",
                      static_cast<long long>(want + 1), path);
        return -1;
    }
    size_t got = std::fread(data, 1, want, f);
    if (got < want && std::ferror(f)) {
        csv_set_error("cannot read file: %s (%s)", path, std::strerror(errno));
        std::free(data);
        return -1;
    }
    data[got] = '\0';
    *out_data = data;
    *out_len = got;
    return 0;
}

// Moves a parsed table into the lowest free slot. On a full registry the
// table is released. Returns the handle or -1.
int register_table(csv_table *table) {
    int handle = -1;
    {
        registry_lock lock;
        for (int i = 0; i < CSV_MAX_HANDLES; i++) {
            if (!g_tables[i].in_use) {
                g_tables[i] = *table;
                g_tables[i].in_use = 1;
                handle = i;
                break;
            }
        }
    }
    if (handle < 0) {
        csv_table_free(table);
        csv_set_error("too many open handles (max %d)", CSV_MAX_HANDLES);
    }
    return handle;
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

// The body of every loader, after it has cleared the message: read and
// decode the file, settle the delimiter, parse without any lock held (the
// progress callback may call the library), then register. A successful load
// leaves the message empty even when the callback's own calls set one.
int csv_load_ex_internal(const char *path, int has_header, int delimiter, int encoding,
                         csv_progress_fn progress, void *user_data) {
    if (!path) return fail_status("path is NULL");
    unsigned char *text = nullptr;
    uint64_t len = 0;
    int truncated = 0;
    if (csv_read_source(path, encoding, &text, &len, nullptr, &truncated) != 0) return -1;
    int chosen = delimiter;
    if (chosen == 0)
        chosen = csv_detect_delimiter(text, len, starts_with_utf8_mark(text, len) ? 3 : 0);
    if (chosen < 1 || chosen > 255) {
        std::free(text);
        csv_set_error("invalid delimiter: %d", delimiter);
        return -1;
    }
    csv_parse_opts opts{chosen, progress, user_data, static_cast<int64_t>(len)};
    csv_table table{};
    int rc =
        csv_table_parse_ex(&table, reinterpret_cast<const char *>(text), len, has_header, &opts);
    std::free(text);
    if (rc != 0) return -1;
    if (truncated) note_truncated_utf16(&table);
    int handle = register_table(&table);
    if (handle >= 0) csv_clear_error();
    return handle;
}

} // namespace

namespace quendle {

bool result_text::reserve(uint64_t n) {
    if (n >= UINT64_MAX - len_) return false;
    uint64_t need = len_ + n + 1;
    if (need <= cap_) return true;
    uint64_t cap = assembly_capacity(cap_, need);
    auto *data = static_cast<char *>(std::realloc(data_, cap));
    if (!data) return false;
    data_ = data;
    cap_ = cap;
    return true;
}

// A text that fits the thread's buffer is copied into it, so the buffer
// keeps its place; a longer one moves in with the capacity the growth rule
// gives the buffer, and the old buffer goes.
const char *result_text::publish() {
    if (!reserve(0)) return no_json_buffer();
    uint64_t need = len_ + 1;
    if (need <= g_json.cap) {
        std::memcpy(g_json.data, data_, len_);
        g_json.data[len_] = '\0';
        return g_json.data;
    }
    uint64_t cap = grown_capacity(g_json.cap, need);
    if (cap != cap_) {
        auto *data = static_cast<char *>(std::realloc(data_, cap));
        if (!data) return no_json_buffer();
        data_ = data;
        cap_ = cap;
    }
    if (!adopt_json_buffer(data_, cap_)) return no_json_buffer();
    data_[len_] = '\0';
    data_ = nullptr;
    len_ = cap_ = 0;
    return g_json.data;
}

} // namespace quendle

extern "C" {

void csv_set_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(g_err, sizeof g_err, fmt, args);
    va_end(args);
}

void csv_clear_error(void) {
    g_err[0] = '\0';
}

const char *csv_last_error(void) {
    return g_err;
}

const char *csv_tls_put_json(const char *text, uint64_t len) {
    if (!text) {
        csv_set_error("null JSON");
        return nullptr;
    }
    if (len >= g_json.cap) { // len + 1 bytes do not fit
        uint64_t cap = len == UINT64_MAX ? 0 : grown_capacity(g_json.cap, len + 1);
        // The old text is replaced, so a fresh block serves as well as a
        // copying realloc.
        char *data = cap ? static_cast<char *>(std::malloc(cap)) : nullptr;
        if (!data) return no_json_buffer();
        std::memcpy(data, text, len); // before the old buffer, which text may lie in, goes
        if (!adopt_json_buffer(data, cap)) {
            std::free(data);
            return no_json_buffer();
        }
    } else {
        std::memmove(g_json.data, text, len); // text may lie in the buffer itself
    }
    g_json.data[len] = '\0';
    return g_json.data;
}

csv_table *csv_table_get(int handle) {
    if (static_cast<unsigned>(handle) >= CSV_MAX_HANDLES) return nullptr;
    csv_table *t = &g_tables[handle];
    return t->in_use ? t : nullptr;
}

void csv_table_lock(void) {
    pthread_mutex_lock(&g_lock);
}

void csv_table_unlock(void) {
    pthread_mutex_unlock(&g_lock);
}

int csv_load(const char *path, int has_header) {
    csv_clear_error();
    return csv_load_ex_internal(path, has_header, ',', CSV_ENC_UTF8, nullptr, nullptr);
}

int csv_load_ex(const char *path, int has_header, int delimiter, int encoding) {
    csv_clear_error();
    return csv_load_ex_internal(path, has_header, delimiter, encoding, nullptr, nullptr);
}

int csv_load_ex_progress(const char *path, int has_header, int delimiter, int encoding,
                         csv_progress_fn progress, void *user_data) {
    csv_clear_error();
    return csv_load_ex_internal(path, has_header, delimiter, encoding, progress, user_data);
}

void csv_close(int handle) {
    registry_lock lock;
    if (csv_table *t = csv_table_get(handle)) csv_table_free(t);
}

int csv_row_count(int handle) {
    csv_clear_error();
    int64_t rows = with_table(handle, int64_t{-1}, [](csv_table &t) { return t.n_rows; });
    return rows > INT32_MAX ? INT32_MAX : static_cast<int>(rows);
}

int csv_col_count(int handle) {
    csv_clear_error();
    return with_table(handle, -1, [](csv_table &t) { return static_cast<int>(t.n_cols); });
}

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
