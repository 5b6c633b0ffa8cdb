// SPDX-License-Identifier: MIT
// The text that a document shows for table text: valid UTF-8, and whether
// anything in it is escaped in JSON, found a word or 16 bytes at a time.
#ifndef QUENDLE_OUTPUT_SHOWN_TEXT_H
#define QUENDLE_OUTPUT_SHOWN_TEXT_H

#include "scan/text_bytes.h"

#include <cstddef>
#include <cstdint>

namespace quendle {

// The text that a document shows for len bytes of table text: repaired to
// valid UTF-8 as csv_utf8_sanitize repairs it, up to its first NUL. Valid
// text is shown in place; a repair is a malloc'd copy that the caller frees.
struct shown_text {
    const char *text;
    size_t len;
    char *owned; // the repaired copy, or NULL
    bool plain;  // nothing in it is escaped in a JSON string
};

// show_text for a text that is not short and plain: one pass that checks,
// measures and classifies it, and the repair where it must be.
bool show_scanned_text(const char *text, size_t len, shown_text *out);

// Fills out for len bytes at text; false when a repair finds no memory.
inline bool show_text(const char *text, size_t len, shown_text *out) {
    auto *bytes = reinterpret_cast<const unsigned char *>(text);
    if (len < 16 && short_text_is_plain(bytes, len)) {
        *out = shown_text{text, len, nullptr, true};
        return true;
    }
    return show_scanned_text(text, len, out);
}

} // namespace quendle

#endif
