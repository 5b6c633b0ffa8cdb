// SPDX-License-Identifier: MIT
// Small facts about text: marks at its start and the blanks that are
// trimmed.
#ifndef QUENDLE_COMMON_TEXT_H
#define QUENDLE_COMMON_TEXT_H

#include <cstdint>
#include <cstring>

namespace quendle {

// Whether the n bytes at data begin with the mark_len bytes of mark.
inline bool starts_with(const void *data, uint64_t n, const char *mark, uint64_t mark_len) {
    return n >= mark_len && std::memcmp(data, mark, mark_len) == 0;
}

// The UTF-8 byte-order mark, which the parser and delimiter detection step over.
constexpr char UTF8_MARK[] = "\xEF\xBB\xBF";

inline bool starts_with_utf8_mark(const void *data, uint64_t n) {
    return starts_with(data, n, UTF8_MARK, 3);
}

// Spaces and tabs: the blanks that column lists and numbers are trimmed of.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace quendle

#endif
