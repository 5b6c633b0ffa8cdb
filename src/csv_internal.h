// Helpers shared by the library's modules. Not installed, not part of the API.
#ifndef QUENDLE_CSV_INTERNAL_H
#define QUENDLE_CSV_INTERNAL_H

#include "quendle_csv.h"

#include <cstdint>
#include <cstdlib>

namespace quendle {

// Largest size the string store (and so any span) may reach.
constexpr uint64_t STORE_LIMIT = 4294967295u;

// The growth rule shared by the string store and the result buffer: 4096
// first, then doubling while the capacity is at most 1 GiB, then exactly
// the need. Returns the new capacity for a buffer of cap bytes that must
// hold need bytes (need > cap).
inline uint64_t grown_capacity(uint64_t cap, uint64_t need) {
    constexpr uint64_t FIRST = 4096, DOUBLING_LIMIT = 1073741824u;
    uint64_t candidate = cap ? cap : FIRST;
    if (!cap && need <= FIRST) return FIRST;
    while (candidate <= DOUBLING_LIMIT) {
        candidate *= 2;
        if (candidate >= need) return candidate;
    }
    return need;
}

// The text of a span: "" for an empty span or a table without a store.
inline const char *span_text(const csv_table *t, csv_span s) {
    return (s.length == 0 || !t->blob) ? "" : t->blob + s.offset;
}

// Owner of one malloc'd array; frees it unless released.
template <class T> class c_array {
  public:
    c_array() = default;
    explicit c_array(T *p) : p_(p) {}
    c_array(const c_array &) = delete;
    c_array &operator=(const c_array &) = delete;
    ~c_array() { std::free(p_); }

    T *get() const { return p_; }
    T &operator[](int64_t i) const { return p_[i]; }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    // Allocates n uninitialized entries in place of the current array;
    // false when malloc fails (the old array is kept).
    bool allocate(uint64_t n) {
        T *p = static_cast<T *>(std::malloc(n ? n * sizeof(T) : 1));
        if (!p) return false;
        std::free(p_);
        p_ = p;
        return true;
    }
    // Grows the array to at least need entries by doubling from first;
    // cap is kept by the caller. False when the size cannot be reached or
    // realloc fails (the array is kept).
    template <class N> bool reserve(N &cap, N need, N first, N max_entries) {
        if (need <= cap) return true;
        N next = cap ? cap : first;
        while (next < need) {
            if (next > max_entries / 2) return false;
            next *= 2;
        }
        T *p = static_cast<T *>(std::realloc(p_, static_cast<size_t>(next) * sizeof(T)));
        if (!p) return false;
        p_ = p;
        cap = next;
        return true;
    }

  private:
    T *p_ = nullptr;
};

// The registry lock held for the lifetime of a scope.
class registry_lock {
  public:
    registry_lock() { csv_table_lock(); }
    ~registry_lock() { csv_table_unlock(); }
    registry_lock(const registry_lock &) = delete;
    registry_lock &operator=(const registry_lock &) = delete;
};

// The common body of every handle-taking entry point after its own argument
// checks: take the registry lock, look the handle up and run work(table)
// with the lock held. An unknown handle gives "invalid handle: %d" and
// `failure`. The caller clears the message on entry.
template <class R, class Work> R with_table(int handle, R failure, Work &&work) {
    csv_table_lock();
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
