// SPDX-License-Identifier: MIT
// Library frame: the registry of tables and its lock, and the calling
// thread's error message and result buffer.
#include "quendle_csv.h"

#include "common/errors.h"
#include "common/memory.h"
#include "frame/frame.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>

using namespace quendle;

namespace {

// The registry lock: queries hold it shared, registration, csv_close and
// the callers of csv_table_lock alone. A waiting writer goes before new
// readers, so that a stream of queries cannot hold a load or a close off
// for ever; hence a thread never takes it twice, not even for reading.
pthread_rwlock_t g_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
csv_table g_tables[CSV_MAX_HANDLES];

// Whether the calling thread holds the registry lock. An entry point called
// while it does fails at once instead of taking the lock a second time,
// which would wait for ever or, refused, run unguarded.
thread_local bool g_holds_lock;

constexpr const char HOLDING_LOCK[] = "called while holding the table lock";

// A lock call that failed where no message can say so: going on would run
// without the lock or leave it held, so the process stops, saying why.
[[noreturn]] void lock_failed(const char *call, int err) {
    std::fprintf(stderr, "quendle_csv: %s failed: %s\n", call, std::strerror(err));
    std::abort();
}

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

// Makes data, a malloc'd buffer of cap bytes, the thread's result buffer in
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
// that a long text is not moved for every addition; publish() settles the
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

} // namespace

namespace quendle {

// Writing into fresh memory faults once for every page. Ahead of the
// writing, a long text has the pages of its next few MiB put in place by
// one call instead, which costs less. It is only a hint: where the system
// does not take it, the pages fault in as they are written.
void result_text::populate_ahead(uint64_t need) {
    constexpr uint64_t AHEAD = 4u << 20, PAGE = 4096;
    if (cap_ < AHEAD || need <= populated_) return;
    uint64_t to = need + AHEAD < cap_ ? need + AHEAD : cap_;
#ifdef MADV_POPULATE_WRITE
    auto base = reinterpret_cast<uintptr_t>(data_);
    uintptr_t first = (base + populated_ + PAGE - 1) & ~(PAGE - 1),
              last = (base + to) & ~(PAGE - 1);
    if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_WRITE);
#endif
    populated_ = to;
}

bool result_text::reserve(uint64_t n) {
    if (n >= UINT64_MAX - len_) return false;
    uint64_t need = len_ + n + 1;
    if (need > cap_) {
        uint64_t cap = assembly_capacity(cap_, need);
        auto *data = static_cast<char *>(std::realloc(data_, cap));
        if (!data) return false;
        data_ = data;
        cap_ = cap;
    }
    populate_ahead(need);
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

bool quendle::lock_registry(bool shared) {
    if (g_holds_lock) return fail_status(HOLDING_LOCK) == 0;
    if (int err = shared ? pthread_rwlock_rdlock(&g_lock) : pthread_rwlock_wrlock(&g_lock)) {
        csv_set_error("cannot take the table lock (%s)", std::strerror(err));
        return false;
    }
    g_holds_lock = true;
    return true;
}

bool quendle::not_holding_lock() {
    return !g_holds_lock || fail_status(HOLDING_LOCK) == 0;
}

// Moves a parsed table into the lowest free slot. On a full registry the
// table is released. Returns the handle or -1.
int quendle::register_table(csv_table *table) {
    if (!lock_registry(false)) {
        csv_table_free(table);
        return -1;
    }
    int handle = -1;
    for (int i = 0; i < CSV_MAX_HANDLES; i++) {
        if (!g_tables[i].in_use) {
            g_tables[i] = *table;
            g_tables[i].in_use = 1;
            handle = i;
            break;
        }
    }
    csv_table_unlock();
    if (handle < 0) {
        csv_table_free(table);
        csv_set_error("too many open handles (max %d)", CSV_MAX_HANDLES);
    }
    return handle;
}

extern "C" {

void csv_set_error(const char *fmt, ...) {
    if (!fmt) {
        g_err[0] = '\0';
        return;
    }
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
        // The old text is replaced, so a fresh allocation serves as well as a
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
    if (g_holds_lock) lock_failed("csv_table_lock", EDEADLK);
    if (int err = pthread_rwlock_wrlock(&g_lock)) lock_failed("csv_table_lock", err);
    g_holds_lock = true;
}

void csv_table_unlock(void) {
    if (!g_holds_lock) {
        csv_set_error("csv_table_unlock called without holding the table lock");
        return;
    }
    if (int err = pthread_rwlock_unlock(&g_lock)) lock_failed("csv_table_unlock", err);
    g_holds_lock = false;
}

} // extern "C"
