// SPDX-License-Identifier: MIT
// The CSV writer: a table put out as CSV text on a caller's stdio stream.
#include "quendle_csv.h"

#include "common/table.h"
#include "common/text.h"

#include <cstdio>
#include <cstring>

using namespace quendle;

namespace {

// Holds a stream's lock for the whole table, so that single writes need not
// take it each time.
struct stream_lock {
    FILE *stream;
    explicit stream_lock(FILE *f) : stream(f) { flockfile(f); }
    ~stream_lock() { funlockfile(stream); }
};

// Writes one field, quoted with its quotes doubled when it holds a comma, a
// quote, CR or LF. Returns 0, or -1 when a write fails.
int write_field(FILE *stream, const char *text, size_t length, bool starts_output) {
    if (length == 0) return 0;
    const char *end = text + length;
    // A reader skips a byte-order mark at the very start of the text, so a
    // first field that begins with one keeps it only inside quotes.
    bool needs_quotes = starts_output && starts_with_utf8_mark(text, length);
    for (const char *p = text; p < end && !needs_quotes; p++)
        needs_quotes = *p == ',' || *p == '"' || *p == '\n' || *p == '\r';
    if (!needs_quotes) return fwrite_unlocked(text, 1, length, stream) == length ? 0 : -1;
    if (fputc_unlocked('"', stream) == EOF) return -1;
    for (const char *p = text; p < end;) {
        auto *quote = static_cast<const char *>(std::memchr(p, '"', end - p));
        const char *stop = quote ? quote + 1 : end;
        size_t n = stop - p;
        if (fwrite_unlocked(p, 1, n, stream) != n) return -1;
        if (quote && fputc_unlocked('"', stream) == EOF) return -1;
        p = stop;
    }
    return fputc_unlocked('"', stream) == EOF ? -1 : 0;
}

// Writes one line of n spans, comma-separated, and its LF.
int write_line(FILE *stream, const csv_table *t, const csv_span *spans, int32_t n,
               bool starts_output) {
    for (int32_t c = 0; c < n; c++) {
        if (c > 0 && fputc_unlocked(',', stream) == EOF) return -1;
        if (write_field(stream, span_text(t, spans[c]), spans[c].length, starts_output && c == 0))
            return -1;
    }
    return fputc_unlocked('\n', stream) == EOF ? -1 : 0;
}

} // namespace

extern "C" {

int csv_emit_csv_fp(const csv_table *table, FILE *stream) {
    if (!table || !stream) return -1;
    stream_lock lock(stream);
    bool header = table->write_header && table->n_cols > 0;
    if (header && write_line(stream, table, table->col_names, table->n_cols, true) != 0) return -1;
    int32_t width = table->n_cols > 0 ? table->n_cols : 0;
    for (int64_t r = 0; r < table->n_rows; r++) {
        const csv_span *row = width ? table->cells + r * width : nullptr;
        if (write_line(stream, table, row, width, !header && r == 0) != 0) return -1;
    }
    return 0;
}

} // extern "C"
