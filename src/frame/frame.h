// SPDX-License-Identifier: MIT
// The library frame as its stages see it: the text of a document on its
// way to the thread's result buffer, the registry lock, and the pattern of
// every handle-taking entry point.
#ifndef QUENDLE_FRAME_FRAME_H
#define QUENDLE_FRAME_FRAME_H

#include "quendle_csv.h"

#include <cassert>
#include <cstdint>

namespace quendle {

// The text of a document being assembled for the calling thread's result
// buffer. It grows like that buffer and becomes the thread's result text
// only in publish(); until then, and whatever fails, the thread's previous
// text stays as it was. Released unless published.
class result_text {
  public:
    result_text() = default;
    result_text(const result_text &) = delete;
    result_text &operator=(const result_text &) = delete;
    ~result_text() { std::free(data_); }

    // Room for n more bytes after the text and for its NUL; false when
    // memory runs out (the text is kept).
    bool reserve(uint64_t n);
    // Where the next bytes go; valid until the next reserve().
    char *end() const { return data_ + len_; }
    char *data() const { return data_; }
    uint64_t size() const { return len_; }
    // The n bytes written at end() join the text; the last n bytes leave it.
    void extend(uint64_t n) { len_ += n; }
    void truncate(uint64_t n) {
        assert(n <= len_);
        len_ -= n;
    }
    // Makes the text the thread's result text and returns it, or NULL with
    // "out of memory for JSON buffer" when the buffer cannot take it.
    const char *publish();

  private:
    void populate_ahead(uint64_t need);

    char *data_ = nullptr;
    uint64_t len_ = 0, cap_ = 0;
    uint64_t populated_ = 0; // bytes from data_ on whose pages are in place
};

// Takes the registry lock for the calling thread, shared with other queries
// (which only read their tables) or alone; csv_table_unlock releases it.
// False with the message set, taking nothing, when the thread holds the
// lock already ("called while holding the table lock") or the lock cannot
// be taken.
bool lock_registry(bool shared);

// Whether the calling thread is free to take the registry lock: false with
// "called while holding the table lock" when it holds it already.
bool not_holding_lock();

// Moves a parsed table into the lowest free slot of the registry, taking
// the lock alone. Returns the handle, or -1 with the message set ("too many
// open handles (max 64)") and the table released.
int register_table(csv_table *table);

// The common body of every handle-taking entry point after its own argument
// checks: take the registry lock shared, look the handle up and run
// work(table) with the lock held. An unknown handle gives "invalid handle:
// %d" and `failure`. The caller clears the message on entry.
template <class R, class Work> R with_table(int handle, R failure, Work &&work) {
    if (!lock_registry(true)) return failure;
    csv_table *table = csv_table_get(handle);
    if (!table) {
        csv_table_unlock();
        csv_set_error("invalid handle: %d", handle);
        return failure;
    }
    R result = work(*table);
    csv_table_unlock();
    return result;
}

} // namespace quendle

#endif
