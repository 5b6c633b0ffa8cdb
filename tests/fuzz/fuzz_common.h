// SPDX-License-Identifier: MIT
// Pieces shared by the fuzz targets: the input layout both read (see
// README.md), the trap on a broken invariant, an independent UTF-8 oracle
// and the reading of documents.
#pragma once

#include "quendle_csv.h"

#include <yyjson.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace fuzz {

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct fuzz_input {
    int delimiter = 0;
    int has_header = 0;
    int write_header = 0;
    uint64_t utf16_skip = 0;
    uint8_t sort_pick = 0, search_pick = 0;
    int offset = 0, limit = 0;
    char col_list[300] = {}; // long enough for an item over the 255-byte limit
    char query[40] = {};
    const char *csv = nullptr;
    size_t csv_len = 0;
};

struct byte_reader {
    const uint8_t *p;
    size_t n;

    uint8_t byte() {
        if (!n) return 0;
        n--;
        return *p++;
    }
    // Reads up to the next NUL (consumed) or until out is full.
    void text(char *out, size_t cap) {
        size_t len = 0;
        while (n && len + 1 < cap) {
            uint8_t b = byte();
            if (!b) break;
            out[len++] = static_cast<char>(b);
        }
        out[len] = '\0';
    }
};

inline int page_value(uint8_t b) {
    if (b == 0x7F) return INT32_MAX;
    if (b == 0x80) return INT32_MIN;
    return static_cast<int8_t>(b);
}

inline int pick_column(uint8_t b, int n_cols) {
    return b == 0xFF ? -1 : b % (n_cols + 1);
}

inline fuzz_input read_input(const uint8_t *data, size_t size) {
    byte_reader r{data, size};
    fuzz_input in;
    in.delimiter = r.byte();
    uint8_t flags = r.byte();
    in.has_header = flags & 1;
    in.write_header = (flags >> 1) & 1;
    in.utf16_skip = (flags >> 2) & 3;
    in.sort_pick = r.byte();
    in.search_pick = r.byte();
    in.offset = page_value(r.byte());
    in.limit = page_value(r.byte());
    r.text(in.col_list, sizeof in.col_list);
    r.text(in.query, sizeof in.query);
    in.csv = reinterpret_cast<const char *>(r.p);
    in.csv_len = r.n;
    return in;
}

// ---- UTF-8 oracle, written independently of the library ----

// Length of the well-formed UTF-8 sequence at p (avail bytes left), or 0.
inline size_t utf8_sequence(const unsigned char *p, size_t avail) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp, least;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (avail < len) return 0;
    for (size_t k = 1; k < len; k++) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[k] & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

inline bool is_valid_utf8(const void *text, size_t len) {
    auto *s = static_cast<const unsigned char *>(text);
    for (size_t i = 0; i < len;) {
        size_t n = utf8_sequence(s + i, len - i);
        if (!n) return false;
        i += n;
    }
    return true;
}

// The repair the library promises: well-formed sequences kept, every other
// byte b written as the two-byte form of U+00b. out has room for 2 * len.
inline size_t expected_repair(const unsigned char *s, size_t len, unsigned char *out) {
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        size_t n = utf8_sequence(s + i, len - i);
        if (n) {
            std::memcpy(out + o, s + i, n);
            o += n;
            i += n;
        } else {
            out[o++] = static_cast<unsigned char>(0xC0 | (s[i] >> 6));
            out[o++] = static_cast<unsigned char>(0x80 | (s[i] & 0x3F));
            i++;
        }
    }
    return o;
}

// ---- documents ----

// Parses a document the library returned; the caller frees it.
inline yyjson_doc *read_doc(const char *json) {
    check(json != nullptr);
    yyjson_doc *doc = yyjson_read(json, std::strlen(json), 0);
    check(doc != nullptr);
    return doc;
}

inline int64_t page_length(int64_t n, int offset, int limit) {
    int64_t start = offset > 0 ? offset : 0;
    if (start > n) start = n;
    int64_t end = (limit < 0 || start + limit > n) ? n : start + limit;
    return end - start;
}

} // namespace fuzz
