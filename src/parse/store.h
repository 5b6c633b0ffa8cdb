// SPDX-License-Identifier: MIT
// The string store of a table: its limits, its growth by the store's rule,
// and the texts appended to it. Included by the parser alone.
#ifndef QUENDLE_PARSE_STORE_H
#define QUENDLE_PARSE_STORE_H

#include "common/memory.h"
#include "parse/parse.h"
#include "quendle_csv.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quendle {

// The span of every empty text.
inline constexpr csv_span EMPTY_SPAN = {0, 0};

// Why a step of the parse failed. The store's limit and the cancel carry
// their own messages; everything else is exhausted memory.
enum class status { ok, no_memory, no_store, store_limit, cancelled };

// Checks the store's limits for appending len bytes and a NUL; the
// message is set when one is passed.
inline status store_limits(const csv_table *t, uint64_t len) {
    if (len > STORE_LIMIT) {
        csv_set_error("field exceeds 4 GiB; file too large for this build");
        return status::store_limit;
    }
    if (t->blob_len + len + 1 > STORE_LIMIT) {
        csv_set_error("CSV data exceeds 4 GiB addressable blob; file too large for this build");
        return status::store_limit;
    }
    return status::ok;
}

// Gives the store a capacity of cap bytes, its content kept.
inline status store_resize(csv_table *t, uint64_t cap) {
    char *blob = static_cast<char *>(std::realloc(t->blob, cap));
    if (!blob) return status::no_memory;
    t->blob = blob;
    t->blob_cap = cap;
    return status::ok;
}

// Makes room at the end of the store for len bytes and a NUL, growing by
// the store's own rule.
inline status store_reserve(csv_table *t, uint64_t len) {
    if (status st = store_limits(t, len); st != status::ok) return st;
    uint64_t need = t->blob_len + len + 1;
    if (need <= t->blob_cap) return status::ok;
    return store_resize(t, grown_capacity(t->blob_cap, need));
}

// Seals the len bytes already written at the end of the store as a string.
inline csv_span store_commit(csv_table *t, uint64_t len) {
    assert(t->blob_len + len < t->blob_cap);
    csv_span span{static_cast<uint32_t>(t->blob_len), static_cast<uint32_t>(len)};
    t->blob[t->blob_len + len] = '\0';
    t->blob_len += len + 1;
    return span;
}

inline status store_append(csv_table *t, const char *src, uint64_t len, csv_span *out) {
    if (len == 0) {
        *out = EMPTY_SPAN;
        return status::ok;
    }
    if (status st = store_reserve(t, len); st != status::ok) return st;
    std::memcpy(t->blob + t->blob_len, src, len);
    *out = store_commit(t, len);
    return status::ok;
}

} // namespace quendle

#endif
