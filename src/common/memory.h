// SPDX-License-Identifier: MIT
// Memory: the growth rule of the string store and the result buffer, the
// owner of a malloc'd array, and the advice for huge pages.
#ifndef QUENDLE_COMMON_MEMORY_H
#define QUENDLE_COMMON_MEMORY_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace quendle {

// The growth rule shared by the string store and the result buffer: 4096
// first, then doubling while the capacity is at most 1 GiB, then exactly
// the need. Returns the new capacity for a buffer of cap bytes that must
// hold need bytes (need > cap).
inline uint64_t grown_capacity(uint64_t cap, uint64_t need) {
    assert(need > cap);
    constexpr uint64_t FIRST = 4096, DOUBLING_LIMIT = 1073741824u;
    uint64_t candidate = cap ? cap : FIRST;
    if (!cap && need <= FIRST) return FIRST;
    while (candidate <= DOUBLING_LIMIT) {
        candidate *= 2;
        if (candidate >= need) return candidate;
    }
    return need;
}

// Asks for transparent huge pages on a large allocation, which is then
// filled or visited at random: far fewer page faults and TLB misses than
// with 4 KiB pages. The advice covers every page the allocation touches, so
// that one mapped on its own stays one mapping: advice on part of it would
// split it, and a split mapping cannot be moved by realloc without a copy.
inline void advise_huge_pages(void *allocation, size_t bytes) {
    constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20, PAGE = 4096;
    if (bytes < 2 * HUGE_PAGE) return;
    uintptr_t begin = reinterpret_cast<uintptr_t>(allocation) & ~(PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(allocation) + bytes + PAGE - 1) & ~(PAGE - 1);
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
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
    // Allocates n (> 0) uninitialized entries in place of the current array;
    // false when malloc fails (the old array is kept).
    bool allocate(uint64_t n) {
        assert(n > 0);
        if (n > SIZE_MAX / sizeof(T)) return false;
        T *p = static_cast<T *>(std::malloc(n * sizeof(T)));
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

} // namespace quendle

#endif
