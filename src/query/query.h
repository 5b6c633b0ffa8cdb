// SPDX-License-Identifier: MIT
// What the queries share: a column named by a reference, and the finder of
// a text in cells.
#ifndef QUENDLE_QUERY_QUERY_H
#define QUENDLE_QUERY_QUERY_H

#include "quendle_csv.h"

#include <cstddef>
#include <cstdint>

namespace quendle {

// The index of the column that ref names, or -1 with "unknown column: %s".
inline int resolve_col_or_fail(const csv_table *t, const char *ref) {
    int col = csv_resolve_col(t, ref);
    if (col < 0) csv_set_error("unknown column: %s", ref);
    return col;
}

// Finds one needle in texts: exactly, up to the text's first NUL, or
// folding ASCII letters over all of the text's bytes, in time linear in the
// text. Prepared once per needle; keeps a pointer to it.
class text_finder {
  public:
    text_finder(const char *needle, size_t needle_len, bool ignore_case);
    // Whether the needle occurs in the hay_len bytes at haystack, which are
    // followed by a NUL.
    bool in(const char *haystack, uint64_t hay_len) const;

  private:
    bool in_short_folded(const unsigned char *hay, uint64_t hay_len) const;
    bool in_folded(const unsigned char *hay, uint64_t hay_len) const;
    bool two_way_from(const unsigned char *hay, uint64_t hay_len, uint64_t start) const;

    const unsigned char *needle_;
    size_t len_;
    bool fold_;
    // The needle's critical factorization: its split point and period, and
    // whether the left part repeats with that period.
    int64_t split_ = 0, period_ = 1;
    bool periodic_ = false;
};

} // namespace quendle

#endif
