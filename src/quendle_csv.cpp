// Library frame: handle registry, per-thread error and result buffers, file
// reading and the loaders.
#include "csv_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

using namespace quendle;

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
csv_table g_tables[CSV_MAX_HANDLES];

thread_local char g_err[512];

// The thread's result buffer; released when the thread ends.
struct json_buffer {
    char *data = nullptr;
    uint64_t cap = 0;
    ~json_buffer() { std::free(data); }
};
thread_local json_buffer g_json;

// Closes a stdio stream when the scope ends.
struct file_closer {
    FILE *f;
    ~file_closer() { std::fclose(f); }
};

// A stream whose end position is not its size: a directory, a pipe, a
// terminal or another device. Such a file is refused before any size is
// trusted; the error number names why.
int untrusted_size_errno(FILE *f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return ESPIPE;
    return 0;
}

// Reads the whole file at path into a malloc'd buffer with a NUL after the
// bytes. Returns 0, or -1 with the message set and nothing allocated.
int read_file(const char *path, char **out_data, uint64_t *out_len) {
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        csv_set_error("cannot open file: %s (%s)", path, std::strerror(errno));
        return -1;
    }
    file_closer closer{f};
    if (int err = untrusted_size_errno(f)) {
        csv_set_error("cannot read file: %s (%s)", path, std::strerror(err));
        return -1;
    }
    if (fseeko(f, 0, SEEK_END) != 0) {
        csv_set_error("cannot stat file: %s", path);
        return -1;
    }
    off_t size = ftello(f);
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

} // namespace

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
        // The old text is overwritten, so a fresh block serves as well as a
        // copying realloc.
        char *data = cap ? static_cast<char *>(std::malloc(cap)) : nullptr;
        if (!data) {
            csv_set_error("out of memory for JSON buffer");
            return nullptr;
        }
        std::free(g_json.data);
        g_json.data = data;
        g_json.cap = cap;
    }
    std::memcpy(g_json.data, text, len);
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
    if (!path) {
        csv_set_error("path is NULL");
        return -1;
    }
    char *data = nullptr;
    uint64_t len = 0;
    if (read_file(path, &data, &len) != 0) return -1;
    csv_table table{};
    int rc = csv_table_parse(&table, data, len, has_header);
    std::free(data);
    if (rc != 0) return -1;
    return register_table(&table);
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

} // extern "C"
