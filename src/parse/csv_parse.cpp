// SPDX-License-Identifier: MIT
// The table record and the CSV parser that fills it, one translation unit
// with the store and the structure it inlines (parse/store.h,
// parse/structure.h).
#include "quendle_csv.h"

#include "common/errors.h"
#include "common/memory.h"
#include "common/table.h"
#include "common/text.h"
#include "parse/parse.h"
#include "parse/store.h"
#include "parse/structure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <utility>

using namespace quendle;

namespace {

// Copies the content of a quoted field, [s, end), to dst, each doubled
// quote as one; gives the end of what it wrote.
char *copy_unescaped(char *dst, const char *s, const char *end) {
    while (s < end) {
        auto *q = static_cast<const char *>(std::memchr(s, '"', end - s));
        const char *stop = q ? q + 1 : end;
        std::memcpy(dst, s, stop - s);
        dst += stop - s;
        s = q ? q + 2 : end;
    }
    return dst;
}

// Largest number of spans a cell array may hold, so that its byte size fits
// in 64 bits.
constexpr int64_t CELL_LIMIT = (int64_t{1} << 61) - 1;

// A progress call is due once 64 MiB of text or a million rows have
// passed since the last one.
constexpr uint64_t PROGRESS_BYTES = uint64_t{64} << 20;
constexpr int64_t PROGRESS_ROWS = 1000000;

// A short field is copied into the store as one fixed-size copy, which
// reads and writes past its end: SHORT_COPY bytes on the general path,
// WIDE_COPY on the path of ordinary records. The store keeps the room for
// such a copy after the field's NUL.
constexpr uint64_t SHORT_COPY = 16, WIDE_COPY = 32;

// The row capacity after which the rows of a long text are estimated.
constexpr int64_t ESTIMATE_AFTER = 1024;

} // namespace

namespace quendle {

// The state of one parse. Cells go straight into the table's cell array,
// laid out with a row stride of at least n_cols that grows geometrically,
// so that a row wider than every earlier one re-lays the rows only when it
// passes the stride; the table gets its row-major n_rows x n_cols layout
// once, at the end.
struct text_parse {
    text_parse(csv_table *table, int header, const csv_parse_opts *options, uint64_t hint,
               uint64_t total_bytes)
        : t(table), has_header(header), opts(options), size_hint(hint), total(total_bytes) {
        delim = ',';
        if (opts && opts->delimiter >= 1 && opts->delimiter <= 255)
            delim = static_cast<char>(opts->delimiter);
    }

    csv_table *t;
    char delim;
    int has_header;
    const csv_parse_opts *opts;
    uint64_t size_hint;
    uint64_t total;

    int64_t stride = 0;     // cells per row in the array while parsing
    int64_t rows_cap = 0;   // rows the array has room for at that stride
    bool estimated = false; // whether the rows were sized from the text
    csv_span *row = nullptr;
    int64_t n_cells = 0; // cells of the current record
    int64_t records = 0; // records completed, header and blank lines included
    bool first_record = true;
    bool open_quote = false;
    uint64_t progress_pos = 0;
    int64_t progress_rows = 0;

    // The piece being parsed: [input, end), at offset `at` of the whole text.
    const char *input = nullptr, *end = nullptr;
    uint64_t at = 0;
    bool last = true;

    int64_t record_number() const { return records + 1; }

    // A store sized for the whole text at once: its fields, their NULs and
    // the leading NUL take at most about the text's length.
    status create_store() {
        uint64_t cap = size_hint + size_hint / 64 + 4096;
        if (cap > STORE_LIMIT) cap = STORE_LIMIT;
        t->blob = static_cast<char *>(std::malloc(cap));
        if (!t->blob) return status::no_memory;
        advise_huge_pages(t->blob, cap);
        t->blob[0] = '\0';
        t->blob_len = 1;
        t->blob_cap = cap;
        return status::ok;
    }

    // Room in the store for len bytes and a NUL, plus the SHORT_COPY that a
    // short field's fixed-size copy may write.
    status reserve(uint64_t len) {
        if (t->blob_cap - t->blob_len >= len + 1 + SHORT_COPY) return status::ok;
        if (status st = store_limits(t, len); st != status::ok) return st;
        uint64_t need = t->blob_len + len + 1;
        if (need <= t->blob_cap) return status::ok; // near the limit: no fixed-size copy
        uint64_t cap = grown_capacity(t->blob_cap, need + SHORT_COPY);
        return store_resize(t, cap < STORE_LIMIT ? cap : STORE_LIMIT);
    }

    status append(const char *src, uint64_t len, csv_span *out) {
        if (len == 0) {
            *out = EMPTY_SPAN;
            return status::ok;
        }
        if (status st = reserve(len); st != status::ok) return st;
        std::memcpy(t->blob + t->blob_len, src, len);
        *out = store_commit(t, len);
        return status::ok;
    }

    // Re-lays the rows stored so far, and the current one, at a stride of
    // at least need cells. The array keeps the cells it had room for, in
    // fewer rows, as long as they hold the rows so far: one row far wider
    // than the others must not reserve its width for every row the array
    // had room for.
    status widen_stride(int64_t need) {
        if (need > INT32_MAX) return status::no_memory;
        int64_t wider = stride * 2 > need ? stride * 2 : need;
        if (wider > INT32_MAX) wider = INT32_MAX;
        int64_t rows = rows_cap * stride / wider;
        if (rows < t->n_rows + 1) rows = t->n_rows + 1;
        if (rows > CELL_LIMIT / wider) return status::no_memory;
        // The new array holds the rows so far at the new stride, so a
        // smaller one than before keeps every cell that is moved.
        auto *cells = static_cast<csv_span *>(
            std::realloc(t->cells, static_cast<size_t>(rows * wider) * sizeof(csv_span)));
        if (!cells) return status::no_memory;
        rows_cap = rows;
        for (int64_t r = t->n_rows; r >= 0; r--) {
            std::memmove(cells + r * wider, cells + r * stride, sizeof(csv_span) * stride);
            std::memset(cells + r * wider + stride, 0, sizeof(csv_span) * (wider - stride));
        }
        t->cells = cells;
        stride = wider;
        row = cells + t->n_rows * stride;
        return status::ok;
    }

    // Room for the record that is about to start at p, as row n_rows. The
    // rows are first sized from the text's length and the rows so far, so
    // that a long text mostly needs one allocation.
    status begin_record(const char *p) {
        n_cells = 0;
        open_quote = false;
        if (t->n_rows < rows_cap) {
            row = t->cells + t->n_rows * stride;
            return status::ok;
        }
        int64_t width = stride ? stride : 8;
        int64_t cap = rows_cap ? rows_cap * 2 : 16;
        uint64_t seen = at + (p - input);
        if (!estimated && rows_cap >= ESTIMATE_AFTER && seen < size_hint) {
            estimated = true;
            double rows_per_byte = static_cast<double>(t->n_rows) / static_cast<double>(seen);
            double estimate = rows_per_byte * static_cast<double>(size_hint) * 1.05 + 16;
            if (estimate > static_cast<double>(cap) && estimate < static_cast<double>(CELL_LIMIT))
                cap = static_cast<int64_t>(estimate);
        }
        if (cap > CELL_LIMIT / width) return status::no_memory;
        size_t bytes = static_cast<size_t>(cap * width) * sizeof(csv_span);
        auto *cells = static_cast<csv_span *>(std::realloc(t->cells, bytes));
        if (!cells) return status::no_memory;
        advise_huge_pages(cells, bytes);
        t->cells = cells;
        rows_cap = cap;
        stride = width;
        row = cells + t->n_rows * stride;
        return status::ok;
    }

    status add_cell(csv_span span) {
        if (n_cells == stride)
            if (status st = widen_stride(n_cells + 1); st != status::ok) return st;
        row[n_cells++] = span;
        return status::ok;
    }

    // Widens the table to n columns; new columns are named by their 1-based
    // position. Stored rows already hold empty cells up to the stride.
    status set_n_cols(int32_t n) {
        if (n <= t->n_cols) return status::ok;
        auto *names = static_cast<csv_span *>(std::realloc(t->col_names, sizeof(csv_span) * n));
        if (!names) return status::no_memory;
        t->col_names = names;
        for (int32_t i = t->n_cols; i < n; i++) {
            char digits[32];
            int len = std::snprintf(digits, sizeof digits, "%d", i + 1);
            if (status st = append(digits, len, &names[i]); st != status::ok) return st;
        }
        t->n_cols = n;
        return status::ok;
    }

    // Keeps the current record as row n_rows, empty cells after its own.
    status store_row() {
        if (status st = set_n_cols(static_cast<int32_t>(n_cells)); st != status::ok) return st;
        if (n_cells < stride) std::memset(row + n_cells, 0, sizeof(csv_span) * (stride - n_cells));
        t->n_rows++;
        return status::ok;
    }

    // Stores the content of a quoted field, each doubled quote as one.
    status store_quoted(const char *content, const char *content_end, bool doubled, csv_span *out) {
        uint64_t raw = content_end - content;
        if (!doubled) return append(content, raw, out);
        if (status st = reserve(raw); st != status::ok) return st;
        char *dst = t->blob + t->blob_len;
        *out = store_commit(t, copy_unescaped(dst, content, content_end) - dst);
        return status::ok;
    }

    void note_unterminated_quote() {
        open_quote = true;
        if (t->unterminated_quote) return;
        t->unterminated_quote = 1;
        t->unterminated_row = record_number();
        add_warning_sample(t, CSV_WARN_UNTERMINATED_QUOTE, record_number(), 0);
    }

    // The record rules that both paths of the parse follow.

    // Whether c ends a field: the delimiter, CR or LF.
    bool is_separator(char c) const { return c == delim || c == '\n' || c == '\r'; }

    // Where the record after the line end at e starts: past LF, CR or CRLF.
    // Unless bounded, the caller knows that a byte follows e in the text.
    template <bool bounded = true>
    static const char *after_line_end(const char *e, const char *stop) {
        const char *next = e + 1;
        return *e == '\r' && (!bounded || next < stop) && *next == '\n' ? next + 1 : next;
    }

    // Whether a record of n cells, first the first of them, is a blank line:
    // nothing, or only '""', before a line end (at_line_end) that more text
    // follows (more_follows).
    static bool is_blank_line(int64_t n, csv_span first, bool at_line_end, bool more_follows) {
        return at_line_end && more_follows && n == 1 && first.length == 0;
    }

    // Parses the quoted field whose opening quote is at p. Gives the byte
    // that ends it (delimiter, CR, LF) or end; an unclosed field in a piece
    // that more text follows is left to be parsed again. The end is given
    // back by value, so that the caller's pointers never have their address
    // taken.
    struct field_result {
        status st;
        const char *end;
    };
    field_result quoted_field(structure &s, const char *p) {
        structure::quoted_end q = s.quoted_field_end(p - input);
        const char *content = p + 1;
        const char *content_end = q.closed ? input + q.after - 1 : end;
        csv_span span;
        if (status st = store_quoted(content, content_end, q.doubled, &span); st != status::ok)
            return {st, end};
        const char *field_end = end;
        if (q.closed)
            field_end =
                input + s.next_sep(q.after); // the bytes after the closing quote are dropped
        else if (last)
            note_unterminated_quote();
        return {add_cell(span), field_end};
    }

    // The separators not yet passed: those of block blk at or after the
    // current position. Kept across the records of a piece.
    struct sep_cursor {
        uint64_t blk = ~uint64_t{0};
        uint64_t bits = 0;
    };

    // The cursor c moved to offset at, which lies at or after it.
    static sep_cursor moved_to(structure &s, sep_cursor c, uint64_t at) {
        uint64_t b = at / SCAN_BLOCK;
        if (b != c.blk) {
            c.blk = b;
            c.bits = b < s.blocks() ? s.seps_of(b) : 0;
        }
        c.bits &= ~uint64_t{0} << (at % SCAN_BLOCK);
        return c;
    }

    // Parses the fields of the record that starts at p; *record_end gets
    // the byte that ends its last field (CR, LF) or end. The store's and the
    // row's state is kept in locals here, which the copies into the store
    // cannot alias, and written back around the rarer steps: quoted fields,
    // growth of the store and of the row stride. A short unquoted field is
    // copied SHORT_COPY bytes at once when the input and the store have the
    // room, sparing a memcpy call.
    status fields_of_record(structure &s, sep_cursor &cursor, const char *p,
                            const char **record_end) {
        sep_cursor c = cursor;
        const char *const in = input, *const stop = end;
        const char d = delim;
        const uint64_t blocks = s.blocks();
        char *blob = t->blob, *dst = blob + t->blob_len, *store_end = blob + t->blob_cap;
        csv_span *cell = row, *cells_end = row + stride;
        auto write_back = [&] {
            t->blob_len = dst - blob;
            n_cells = cell - row;
        };
        auto reload = [&] {
            blob = t->blob;
            dst = blob + t->blob_len;
            store_end = blob + t->blob_cap;
            cell = row + n_cells;
            cells_end = row + stride;
        };
        c = moved_to(s, c, p - in);
        const char *e;
        // A delimiter as the last byte leaves one empty field at the end.
        for (;; p = e + 1) {
            if (p < stop && *p == '"') {
                write_back();
                field_result f = quoted_field(s, p);
                if (f.st != status::ok) return f.st;
                e = f.end;
                reload();
                c = moved_to(s, c, e - in);
            } else {
                // Padding bytes after the text are never separators.
                while (!c.bits && ++c.blk < blocks) c.bits = s.seps_of(c.blk);
                e = c.bits ? in + c.blk * SCAN_BLOCK + __builtin_ctzll(c.bits) : stop;
                uint64_t len = e - p;
                csv_span span = EMPTY_SPAN;
                if (len) {
                    if (static_cast<uint64_t>(store_end - dst) < len + 1 + SHORT_COPY) {
                        write_back();
                        if (status st = reserve(len); st != status::ok) return st;
                        reload();
                    }
                    if (len <= SHORT_COPY && static_cast<uint64_t>(stop - p) >= SHORT_COPY &&
                        static_cast<uint64_t>(store_end - dst) >= 1 + SHORT_COPY)
                        std::memcpy(dst, p, SHORT_COPY);
                    else
                        std::memcpy(dst, p, len);
                    dst[len] = '\0';
                    span = csv_span{static_cast<uint32_t>(dst - blob), static_cast<uint32_t>(len)};
                    dst += len + 1;
                }
                if (cell == cells_end) {
                    write_back();
                    if (status st = widen_stride(n_cells + 1); st != status::ok) return st;
                    reload();
                }
                *cell++ = span;
            }
            if (e == stop || *e != d) break;
            c.bits &= c.bits - 1; // the delimiter at e
        }
        write_back();
        cursor = c;
        *record_end = e;
        return status::ok;
    }

    // Whether ordinary_records may parse from here on: past the first
    // record, with rows laid out at least as wide as it.
    bool ordinary_records_possible() const { return !first_record && stride >= t->expected_cols; }

    // Copies len bytes from src to dst; up to WIDE_COPY as WIDE_COPY bytes
    // at once, which reads and writes past them, unless near_end.
    template <bool near_end>
    static void copy_field_bytes(char *dst, const char *src, uint64_t len) {
        if (!near_end && len <= WIDE_COPY)
            std::memcpy(dst, src, WIDE_COPY);
        else
            std::memcpy(dst, src, len);
    }

    // Seals the len bytes of a field just copied to dst with a NUL and
    // gives *cell its span (the empty span when len is 0, which takes no
    // room); gives where the next field goes.
    static char *sealed_field(const char *blob, char *dst, uint64_t len, csv_span *cell) {
        dst[len] = '\0';
        uint64_t span = static_cast<uint64_t>(len) << 32 | static_cast<uint32_t>(dst - blob);
        span = len ? span : 0;
        std::memcpy(cell, &span, sizeof span);
        return dst + (len ? len + 1 : 0);
    }

    // The quoted field of an ordinary record whose opening quote is at p:
    // stores its content at dst, each doubled quote as one, and gives where
    // the content's NUL goes and the separator right after the closing
    // quote; null when the field is anything else (unclosed, closing beyond
    // block last_block or at the end of the text, or followed by other
    // bytes). It walks the quotes after the opening one: a quote followed by
    // a quote is a doubled one, any other closes the field.
    struct quoted_copy {
        char *nul;
        const char *sep;
    };
    template <bool near_end>
    __attribute__((noinline)) quoted_copy ordinary_quoted_field(structure &s, const char *p,
                                                                uint64_t last_block, char *dst) {
        const uint64_t len = end - input, open = p - input;
        uint64_t b = open / SCAN_BLOCK, from = open + 1;
        uint64_t quotes = s.quotes_of(b) & (~uint64_t{1} << (open % SCAN_BLOCK));
        for (;;) {
            while (!quotes) {
                if (++b > last_block || b >= s.blocks()) return {};
                quotes = s.quotes_of(b);
            }
            uint64_t q = b * SCAN_BLOCK + __builtin_ctzll(quotes);
            quotes &= quotes - 1;
            if (q + 1 == len) return {};
            if (input[q + 1] != '"') {
                // Bytes after the closing quote are left to the general path.
                if (!is_separator(input[q + 1])) return {};
                copy_field_bytes<near_end>(dst, input + from, q - from);
                return {dst + (q - from), input + q + 1};
            }
            copy_field_bytes<near_end>(dst, input + from, q + 1 - from);
            dst += q + 1 - from;
            from = q + 2;
            if (q % SCAN_BLOCK != SCAN_BLOCK - 1) {
                quotes &= quotes - 1;
            } else {
                if (++b > last_block) return {};
                quotes = s.quotes_of(b) & ~uint64_t{1};
            }
        }
    }

    // Where ordinary_records is in the piece: the next record, the end of
    // the store, the rows and the separators not yet passed.
    struct ordinary_state {
        const char *p;
        char *dst;
        int64_t rows;
        sep_cursor c;
    };

    // The bytes from its start that a record of ordinary_records may reach:
    // it is abandoned before it goes past the LOOKBACK blocks from the one
    // it starts in.
    static constexpr uint64_t ORDINARY_SPAN = structure::LOOKBACK * SCAN_BLOCK;

    // The records of ordinary_records up to row_limit and end_limit (see
    // there). With near_end false it parses only records that start at
    // least ORDINARY_SPAN + WIDE_COPY bytes before the end of the piece, so
    // that a short field is always copied at its fixed size; with near_end
    // true, the rest. The store has room for any record it parses.
    template <bool near_end>
    __attribute__((noinline)) ordinary_state ordinary_run(structure &s, ordinary_state at_start,
                                                          int64_t row_limit, int64_t end_limit) {
        constexpr uint64_t SLACK = WIDE_COPY + 2; // the NUL and a short field's fixed-size copy
        const char *const in = input, *const stop = end;
        const uint64_t text_len = stop - in;
        const char *const far_stop =
            stop - (text_len < ORDINARY_SPAN + WIDE_COPY ? text_len : ORDINARY_SPAN + WIDE_COPY);
        const char d = delim;
        const int64_t n = t->expected_cols, width = stride;
        const uint64_t blocks = s.blocks();
        char *const blob = t->blob, *const store_end = blob + t->blob_cap;
        // Far from the end, a record that starts before this in the store
        // has all the room it may need.
        const char *const roomy_end =
            store_end - (t->blob_cap < ORDINARY_SPAN + SLACK ? t->blob_cap : ORDINARY_SPAN + SLACK);
        const char *p = at_start.p;
        char *dst = at_start.dst;
        csv_span *row = t->cells + at_start.rows * width;
        const csv_span *const rows_end = t->cells + row_limit * width;
        // The cursor stays at the next record from one record to the next.
        sep_cursor c = moved_to(s, at_start.c, p - in);
        const char *block = in + c.blk * SCAN_BLOCK;
        while (row < rows_end && (near_end ? p < stop : p < far_stop)) {
            if (near_end) {
                uint64_t reach = static_cast<uint64_t>(stop - p);
                if (static_cast<uint64_t>(store_end - dst) <
                    (reach < ORDINARY_SPAN ? reach : ORDINARY_SPAN) + SLACK)
                    break;
            } else if (dst > roomy_end) {
                break;
            }
            const char *const record = p, *const record_block = block;
            char *const record_dst = dst;
            const sep_cursor record_c = c;
            const uint64_t last_block = c.blk + structure::LOOKBACK - 1;
            csv_span *cell = row, *const cells_end = row + n;
            const char *e;
            for (;;) {
                if (*p == '"') {
                    quoted_copy q = ordinary_quoted_field<near_end>(s, p, last_block, dst);
                    if (!q.nul) goto give_back;
                    e = q.sep;
                    dst = sealed_field(blob, dst, q.nul - dst, cell);
                    c = moved_to(s, c, e - in);
                    block = in + c.blk * SCAN_BLOCK;
                } else {
                    // Far from the end, the record's blocks are all in the text.
                    while (!c.bits) {
                        if (++c.blk > last_block || (near_end && c.blk == blocks)) goto give_back;
                        c.bits = s.seps_of(c.blk);
                        block += SCAN_BLOCK;
                    }
                    e = block + __builtin_ctzll(c.bits);
                    uint64_t len = e - p;
                    copy_field_bytes<near_end>(dst, p, len);
                    dst = sealed_field(blob, dst, len, cell);
                }
                c.bits &= c.bits - 1; // the separator at e
                if (++cell == cells_end) break;
                // A short record, or a delimiter as the last byte of the text.
                if (*e != d || (near_end && e + 1 == stop)) goto give_back;
                p = e + 1;
            }
            if (*e == d) goto give_back; // a longer record
            {
                // Far from the end, the record and its line end lie in the text.
                const char *next = after_line_end<near_end>(e, stop);
                if (next != e + 1) { // CRLF: the cursor moves past the LF
                    if (static_cast<uint64_t>(next - in) / SCAN_BLOCK > last_block) goto give_back;
                    c = moved_to(s, c, next - in);
                    block = in + c.blk * SCAN_BLOCK;
                }
                if ((near_end && next == stop && !last) || next - in > end_limit) goto give_back;
                if (is_blank_line(n, row[0], true, next < stop)) goto give_back;
                if (width > n) std::memset(cells_end, 0, sizeof(csv_span) * (width - n));
                row += width;
                p = next;
                continue;
            }
        give_back:
            p = record;
            block = record_block;
            dst = record_dst;
            c = record_c;
            break;
        }
        return {p, dst, (row - t->cells) / width, c};
    }

    // Parses from p the records that need nothing but their cells: each has
    // the first record's number of fields and ends at a line end before the
    // end of the piece, and each of its fields is plain, or quoted and closed
    // right before its separator. Gives where it stopped: before the first
    // record that is anything else, or that the cell array or the store
    // must grow for, or that a progress call must follow, which
    // records_from then parses. A record is abandoned, not cut short, so it
    // never reaches further back than the structure's look-back. The runs
    // are kept out of line, so that their loops have the registers to
    // themselves.
    const char *ordinary_records(structure &s, sep_cursor &cursor, const char *p) {
        int64_t row_limit = rows_cap;
        int64_t end_limit = INT64_MAX; // the furthest a record may end in the piece
        if (opts && opts->progress) {
            // The last row and the furthest end before a call is due.
            if (progress_rows + PROGRESS_ROWS - 1 < row_limit)
                row_limit = progress_rows + PROGRESS_ROWS - 1;
            end_limit = static_cast<int64_t>(progress_pos + PROGRESS_BYTES - 1 - at);
        }
        ordinary_state state{p, t->blob + t->blob_len, t->n_rows, cursor};
        state = ordinary_run<false>(s, state, row_limit, end_limit);
        if (state.p < end && static_cast<uint64_t>(end - state.p) < ORDINARY_SPAN + WIDE_COPY)
            state = ordinary_run<true>(s, state, row_limit, end_limit);
        records += state.rows - t->n_rows;
        t->n_rows = state.rows;
        t->blob_len = state.dst - t->blob;
        cursor = state.c;
        return state.p;
    }

    status first_record_done() {
        int32_t n = static_cast<int32_t>(n_cells);
        if (status st = set_n_cols(n); st != status::ok) return st;
        t->expected_cols = n;
        if (has_header) {
            std::memcpy(t->col_names, row, sizeof(csv_span) * n);
        } else if (status st = store_row(); st != status::ok) {
            return st;
        }
        // Later rows are laid out at the first record's width.
        rows_cap = rows_cap * stride / n;
        stride = n;
        return status::ok;
    }

    status later_record_done() {
        int32_t n = static_cast<int32_t>(n_cells);
        if (!open_quote && n != t->expected_cols) {
            t->ragged_rows++;
            add_warning_sample(t, CSV_WARN_RAGGED, record_number(), n);
        }
        return store_row();
    }

    // Whether the finished record is a row like the first, to be kept as it
    // stands: no header, no warning, no widening, no padding, no progress
    // call to consider. record_done files every other record.
    bool ordinary_record(bool at_line_end, const char *next) const {
        if (first_record || n_cells != t->expected_cols || n_cells != stride ||
            n_cells != t->n_cols || (opts && opts->progress))
            return false;
        return !is_blank_line(n_cells, row[0], at_line_end, next < end);
    }

    // Files a finished record; next is where the following record starts
    // when the record ended at a line end.
    status record_done(bool at_line_end, const char *next) {
        bool blank = is_blank_line(n_cells, row[0], at_line_end, next < end);
        status st;
        if (blank) {
            t->blank_rows++;
            add_warning_sample(t, CSV_WARN_BLANK, record_number(), 1);
        }
        if (first_record)
            st = first_record_done();
        else if (blank)
            st = store_row();
        else
            st = later_record_done();
        if (st != status::ok) return st;
        records++;
        first_record = false;
        return at_line_end ? intermediate_progress(at + (next - input)) : status::ok;
    }

    status intermediate_progress(uint64_t pos) {
        if (!opts || !opts->progress) return status::ok;
        if (pos - progress_pos < PROGRESS_BYTES && t->n_rows - progress_rows < PROGRESS_ROWS)
            return status::ok;
        if (opts->progress(pos, total, t->n_rows, opts->user_data)) return status::cancelled;
        progress_pos = pos;
        progress_rows = t->n_rows;
        return status::ok;
    }

    // Parses the records from p on. When more text follows the piece, the
    // record that reaches its end (or whose line end is its last byte) is
    // dropped again and *stop set to where it starts.
    status records_from(const char *p, const char **stop) {
        structure s(input, end, static_cast<unsigned char>(delim));
        sep_cursor cursor;
        *stop = end;
        while (p < end) {
            if (ordinary_records_possible()) {
                p = ordinary_records(s, cursor, p);
                if (p == end) break;
            }
            const char *record_start = p;
            uint64_t store_mark = t->blob_len;
            if (status st = begin_record(p); st != status::ok) return st;
            const char *e;
            if (status st = fields_of_record(s, cursor, p, &e); st != status::ok) return st;
            const char *next = e == end ? end : after_line_end(e, end);
            if (!last && next == end) {
                t->blob_len = store_mark;
                *stop = record_start;
                return status::ok;
            }
            if (ordinary_record(e != end, next)) {
                t->n_rows++;
                records++;
            } else if (status st = record_done(e != end, next); st != status::ok) {
                return st;
            }
            p = next;
        }
        return status::ok;
    }

    status piece(const char *data, uint64_t len, uint64_t offset, bool is_last, uint64_t *used) {
        *used = len;
        if (len == 0) return status::ok;
        if (!t->blob && create_store() != status::ok) return status::no_store;
        input = data;
        end = data + len;
        at = offset;
        last = is_last;
        const char *start = data + (offset == 0 && starts_with_utf8_mark(data, len) ? 3 : 0);
        const char *stop;
        if (status st = records_from(start, &stop); st != status::ok) return st;
        *used = stop - data;
        return status::ok;
    }

    // Lays the rows out at n_cols cells each and fits the array to them.
    void final_layout() {
        if (t->n_rows == 0) {
            std::free(t->cells);
            t->cells = nullptr;
            t->row_cap = 0;
            return;
        }
        if (stride != t->n_cols)
            for (int64_t r = 1; r < t->n_rows; r++)
                std::memmove(t->cells + r * t->n_cols, t->cells + r * stride,
                             sizeof(csv_span) * t->n_cols);
        size_t bytes = static_cast<size_t>(t->n_rows * t->n_cols) * sizeof(csv_span);
        if (auto *fitted = static_cast<csv_span *>(std::realloc(t->cells, bytes)))
            t->cells = fitted;
        t->row_cap = t->n_rows;
    }

    status finish(uint64_t len) {
        final_layout();
        if (opts && opts->progress && opts->progress(len, total, t->n_rows, opts->user_data))
            return status::cancelled;
        t->in_use = 1;
        return status::ok;
    }
};

} // namespace quendle

namespace {

// Sets the message for a failed parse and returns the table to its zero state.
int parse_failed(text_parse *p, status st) {
    if (st == status::no_store) csv_set_error("out of memory");
    if (st == status::no_memory) csv_set_error("out of memory while parsing CSV");
    if (st == status::cancelled) csv_set_error("cancelled by progress callback");
    csv_table_free(p->t);
    return -1;
}

} // namespace

text_parse *quendle::parse_begin(csv_table *t, int has_header, const csv_parse_opts *opts,
                                 uint64_t size_hint, uint64_t total) {
    void *room = std::malloc(sizeof(text_parse));
    if (!room) {
        csv_set_error("out of memory");
        return nullptr;
    }
    return new (room) text_parse(t, has_header, opts, size_hint, total);
}

int quendle::parse_piece(text_parse *p, const char *data, uint64_t len, uint64_t offset, bool last,
                         uint64_t *used) {
    if (status st = p->piece(data, len, offset, last, used); st != status::ok) {
        parse_failed(p, st);
        std::free(p);
        return -1;
    }
    return 0;
}

int quendle::parse_reading(text_parse *p, uint64_t pos) {
    if (status st = p->intermediate_progress(pos); st != status::ok) {
        parse_failed(p, st);
        std::free(p);
        return -1;
    }
    return 0;
}

int quendle::parse_end(text_parse *p, uint64_t len) {
    status st = p->finish(len);
    int rc = st == status::ok ? 0 : parse_failed(p, st);
    std::free(p);
    return rc;
}

void quendle::parse_discard(text_parse *p) {
    csv_table_free(p->t);
    std::free(p);
}

extern "C" {

int csv_blob_append(csv_table *table, const char *src, uint64_t len, csv_span *out) {
    if (!table || !out || (!src && len)) return -1;
    return store_append(table, src, len, out) == status::ok ? 0 : -1;
}

const csv_span *csv_cell_at(const csv_table *table, int64_t row, int32_t col) {
    if (!table || row < 0 || row >= table->n_rows || col < 0 || col >= table->n_cols)
        return &EMPTY_SPAN;
    return &table->cells[row * table->n_cols + col];
}

void csv_table_free(csv_table *table) {
    if (!table) return;
    std::free(table->col_names);
    std::free(table->cells);
    std::free(table->blob);
    *table = csv_table{};
}

int csv_table_parse_ex(csv_table *table, const char *data, uint64_t len, int has_header,
                       const csv_parse_opts *opts) {
    if (!table || (!data && len)) return -1;
    uint64_t total = (opts && opts->total_bytes > 0) ? opts->total_bytes : len;
    text_parse p(table, has_header, opts, len, total);
    uint64_t used;
    if (status st = p.piece(data, len, 0, true, &used); st != status::ok)
        return parse_failed(&p, st);
    if (status st = p.finish(len); st != status::ok) return parse_failed(&p, st);
    return 0;
}

int csv_table_parse(csv_table *table, const char *data, uint64_t len, int has_header) {
    return csv_table_parse_ex(table, data, len, has_header, nullptr);
}

} // extern "C"
