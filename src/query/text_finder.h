// SPDX-License-Identifier: MIT
// The finder of a text in cells, which search and csv_substr share.
#ifndef QUENDLE_QUERY_TEXT_FINDER_H
#define QUENDLE_QUERY_TEXT_FINDER_H

#include "quendle_csv.h"

#include <cstddef>
#include <cstdint>

namespace quendle {

// Finds one needle in texts: exactly, up to the text's first NUL, or
// folding ASCII letters over all of the text's bytes, in time linear in the
// text. Prepared once per needle; keeps a pointer to it.
class text_finder {
  public:
    text_finder(const char *needle, size_t needle_len, bool fold_case);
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
