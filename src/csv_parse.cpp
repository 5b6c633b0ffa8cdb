// The table record, its string store, and the CSV parser that fills it.
#include "csv_internal.h"
#include "scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace quendle;

namespace {

// The one span for empty text. It needs no bytes of its own: a non-empty parse seeds the store
// with a NUL at offset 0, and span_text gives "" for length 0 without looking at the offset.
const csv_span csv_empty_str = {0, 0};

// Largest number of spans a cell array may hold, so that its byte size fits
// in 64 bits.
constexpr int64_t CELL_LIMIT = (int64_t{1} << 61) - 1;

// Both thresholds are one below a round step because they are compared with <=: the callback
// becomes due once 67108864 bytes or 1000000 rows have been added since the last report.
constexpr uint64_t PROGRESS_BYTES = 67108863;
constexpr int64_t PROGRESS_ROWS = 999999;

// Why a step of the parse failed. The store's limit and the cancel carry
// their own messages; everything else is exhausted memory.
enum class status { ok, no_memory, store_limit, cancelled };

// Makes room at the end of the store for len bytes and a NUL.
status store_reserve(csv_table *t, uint64_t len) {
    if (len > STORE_LIMIT) {
        csv_set_error("field exceeds 4 GiB; file too large for this build");
        return status::store_limit;
    }
    // The extra byte is the NUL that store_commit writes. The check on len above keeps this sum
    // far from wrapping, and the check below keeps each offset and length within the 32 bits of a
    // span.
    uint64_t need = t->blob_len + len + 1;
    if (need > STORE_LIMIT) {
        csv_set_error("CSV data exceeds 4 GiB addressable blob; file too large for this build");
        return status::store_limit;
    }
    if (need <= t->blob_cap) return status::ok;
    uint64_t cap = grown_capacity(t->blob_cap, need);
    char *blob = static_cast<char *>(std::realloc(t->blob, cap));
    if (!blob) return status::no_memory;
    t->blob = blob;
    t->blob_cap = cap;
    return status::ok;
}

// Seals the len bytes already written at the end of the store as a string.
csv_span store_commit(csv_table *t, uint64_t len) {
    // The casts lose nothing because room was secured under STORE_LIMIT first. With blob_len 1 and
    // "abc" written there, the span is {1, 3}, the NUL goes to offset 4 and blob_len becomes 5.
    csv_span span{static_cast<uint32_t>(t->blob_len), static_cast<uint32_t>(len)};
    t->blob[t->blob_len + len] = '\0';
    t->blob_len += len + 1;
    return span;
}

// Copies len bytes into the store and gives their span; empty text takes no space. src must not
// point into the store itself, since growing may move the block before the copy. On failure *out
// is left as it was.
status store_append(csv_table *t, const char *src, uint64_t len, csv_span *out) {
    if (len == 0) {
        *out = csv_empty_str;
        return status::ok;
    }
    if (status st = store_reserve(t, len); st != status::ok) return st;
    std::memcpy(t->blob + t->blob_len, src, len);
    *out = store_commit(t, len);
    return status::ok;
}

// Widens the table to n columns; new columns are named by their 1-based
// position and every stored row gets empty cells for them.
status set_n_cols(csv_table *t, int32_t n) {
    if (n <= t->n_cols) return status::ok;
    auto *names = static_cast<csv_span *>(std::realloc(t->col_names, sizeof(csv_span) * n));
    if (!names) return status::no_memory;
    // The old array may be gone after realloc, so the new pointer is stored at once. n_cols moves
    // only when names and cells are both ready, so a failure in between leaves a table that still
    // matches its old width.
    t->col_names = names;
    // Widening from 3 to 5 columns appends the names "4" and "5". A header record replaces such
    // names afterwards in first_record_done.
    for (int32_t i = t->n_cols; i < n; i++) {
        char digits[32];
        int len = std::snprintf(digits, sizeof digits, "%d", i + 1);
        if (status st = store_append(t, digits, len, &names[i]); st != status::ok) return st;
    }
    // Without a cell array there is nothing to lay out again; push_row allocates the first one
    // with the new width.
    if (t->row_cap == 0) {
        t->n_cols = n;
        return status::ok;
    }
    if (t->row_cap > CELL_LIMIT / n) return status::no_memory;
    // Rows lie back to back with n_cols as the stride, so a new width moves every row but the
    // first. Zeroed memory makes the added cells empty spans, and the capacity in rows stays the
    // same.
    auto *cells = static_cast<csv_span *>(std::calloc(t->row_cap * n, sizeof(csv_span)));
    if (!cells) return status::no_memory;
    for (int64_t r = 0; r < t->n_rows; r++)
        std::memcpy(cells + r * n, t->cells + r * t->n_cols, sizeof(csv_span) * t->n_cols);
    std::free(t->cells);
    t->cells = cells;
    t->n_cols = n;
    return status::ok;
}

// Appends one row of n cells, padded with empty cells or widening the table.
status push_row(csv_table *t, const csv_span *row, int32_t n) {
    if (n < 0) return status::no_memory;
    // Widening comes first because both the capacity check and the destination below depend on the
    // final n_cols.
    if (status st = set_n_cols(t, n); st != status::ok) return st;
    if (t->n_rows == t->row_cap) {
        // Capacity counts rows, not cells: 16 rows first, then doubled. The division below tests
        // cap * width against the limit without computing a product that could overflow.
        int64_t cap = t->row_cap ? t->row_cap * 2 : 16;
        int64_t width = t->n_cols > 0 ? t->n_cols : 1;
        if (cap > CELL_LIMIT / width) return status::no_memory;
        auto *cells = static_cast<csv_span *>(
            std::realloc(t->cells, static_cast<size_t>(cap * width) * sizeof(csv_span)));
        if (!cells) return status::no_memory;
        t->cells = cells;
        t->row_cap = cap;
    }
    csv_span *dst = t->cells + t->n_rows * t->n_cols;
    std::memcpy(dst, row, sizeof(csv_span) * n);
    // realloc leaves new rows uninitialized, so the cells past the record's own are cleared here.
    // A record of 2 cells in a table of 5 columns gets 3 zeroed spans, which read as "".
    std::memset(dst + n, 0, sizeof(csv_span) * (t->n_cols - n));
    t->n_rows++;
    return status::ok;
}

// State of one parse over a borrowed input. records_from cuts the text into records, field stores
// each field's text and add_cell collects its span; record_done then files the collected spans as
// column names or as a row. The cell buffer is reused from record to record, while the table keeps
// what was filed.
struct parser {
    parser(csv_table *table, const char *data, uint64_t len, char delimiter, int header,
           const csv_parse_opts *options, uint64_t total_bytes)
        : t(table), input(data), end(data + len), delim(delimiter), has_header(header),
          opts(options), total(total_bytes) {}

    csv_table *t;
    const char *input, *end;
    char delim;
    int has_header;
    const csv_parse_opts *opts;
    uint64_t total;

    c_array<csv_span> cells; // the current record's cells
    int64_t n_cells = 0, cells_cap = 0;
    int64_t records = 0; // records completed, header and blank lines included
    bool first_record = true;
    // Set when the current record ran into the end of input inside quotes, so that its cell count
    // is not also reported as ragged.
    bool open_quote = false;
    uint64_t progress_pos = 0;
    int64_t progress_rows = 0;

    // 1-based number of the record being read, valid until record_done counts it. It counts
    // records, not text lines: a line break inside quotes does not advance it, and a header is
    // record 1.
    int64_t record_number() const { return records + 1; }

    status add_cell(csv_span span) {
        // The buffer starts at 8 entries and doubles, refusing to pass INT32_MAX. That bound is
        // what lets the record functions cast n_cells to int32_t.
        if (n_cells == cells_cap &&
            !cells.reserve(cells_cap, n_cells + 1, int64_t{8}, int64_t{INT32_MAX}))
            return status::no_memory;
        cells[n_cells++] = span;
        return status::ok;
    }

    // Stores the content of a quoted field, each doubled quote as one.
    status store_quoted(const char *content, const char *content_end, uint64_t pairs,
                        csv_span *out) {
        uint64_t raw = content_end - content;
        if (pairs == 0) return store_append(t, content, raw, out);
        // Every pair shrinks to one byte, so raw - pairs is the exact stored size. For a""b, raw
        // is 4 and pairs is 1: the loop copies a and one quote, skips the second quote, then
        // copies b, 3 bytes in all.
        if (status st = store_reserve(t, raw - pairs); st != status::ok) return st;
        char *dst = t->blob + t->blob_len;
        for (const char *s = content; s < content_end;) {
            auto *q = static_cast<const char *>(std::memchr(s, '"', content_end - s));
            const char *stop = q ? q + 1 : content_end;
            std::memcpy(dst, s, stop - s);
            dst += stop - s;
            s = q ? q + 2 : content_end;
        }
        *out = store_commit(t, raw - pairs);
        return status::ok;
    }

    void note_unterminated_quote() {
        open_quote = true;
        if (t->unterminated_quote) return;
        t->unterminated_quote = 1;
        t->unterminated_row = record_number();
        add_warning_sample(t, CSV_WARN_UNTERMINATED_QUOTE, record_number(), 0);
    }

    // Parses the quoted field whose opening quote is at p; *field_end gets
    // the byte that ends it (delimiter, CR, LF) or end.
    status quoted_field(const char *p, const char **field_end) {
        const char *content = p + 1, *q = content, *close = nullptr;
        uint64_t pairs = 0;
        // Only quotes matter here, so delimiters and line ends inside the field are passed over as
        // content. A doubled quote is counted and skipped whole; the first single one closes the
        // field. If none is found, close stays null and the content runs to the end of input.
        while ((q = static_cast<const char *>(std::memchr(q, '"', end - q)))) {
            if (q + 1 < end && q[1] == '"') {
                pairs++;
                q += 2;
                continue;
            }
            close = q;
            break;
        }
        csv_span span;
        if (status st = store_quoted(content, close ? close : end, pairs, &span); st != status::ok)
            return st;
        if (close) {
            // Bytes between the closing quote and the field's end are dropped.
            *field_end = find_field_end(close + 1, end, delim);
        } else {
            note_unterminated_quote();
            *field_end = end;
        }
        return add_cell(span);
    }

    // Stores an unquoted field. Short fields are copied as one 16-byte block
    // when both the input and the store have the room, sparing a memcpy call.
    status store_field(const char *p, uint64_t len, csv_span *out) {
        // Besides the 16 bytes copied, the 17th is for the NUL when len is 16. Empty fields go to
        // store_append so that they get the shared empty span. Bytes copied beyond len lie past
        // the new blob_len and are overwritten by later text.
        if (len == 0 || len > 16 || end - p < 16 || t->blob_cap - t->blob_len < 17)
            return store_append(t, p, len, out);
        std::memcpy(t->blob + t->blob_len, p, 16);
        *out = store_commit(t, len);
        return status::ok;
    }

    status field(const char *p, const char **field_end) {
        // A quote opens a quoted field only as the very first byte; after a space or any other
        // byte it is ordinary text.
        if (p < end && *p == '"') return quoted_field(p, field_end);
        const char *e = find_field_end(p, end, delim);
        csv_span span;
        if (status st = store_field(p, e - p, &span); st != status::ok) return st;
        *field_end = e;
        return add_cell(span);
    }

    // The first record fixes expected_cols, against which later records are measured, even if a
    // longer record widens the table afterwards. set_n_cols must run before the header copy, as it
    // allocates col_names.
    status first_record_done() {
        int32_t n = static_cast<int32_t>(n_cells);
        if (status st = set_n_cols(t, n); st != status::ok) return st;
        t->expected_cols = n;
        if (!has_header) return push_row(t, cells.get(), n);
        std::memcpy(t->col_names, cells.get(), sizeof(csv_span) * n);
        return status::ok;
    }

    status later_record_done() {
        int32_t n = static_cast<int32_t>(n_cells);
        // A ragged record is still stored: push_row pads a short one and widens the table for a
        // long one. With 3 expected columns, a record of 5 makes the table 5 wide, yet the next
        // record of 3 is not ragged.
        if (!open_quote && n != t->expected_cols) {
            t->ragged_rows++;
            add_warning_sample(t, CSV_WARN_RAGGED, record_number(), n);
        }
        return push_row(t, cells.get(), n);
    }

    // Files a finished record; next is where the following record starts
    // when the record ended at a line end.
    status record_done(bool at_line_end, const char *next) {
        // A line holding just a quoted empty field looks the same here and counts as blank too.
        // Blank lines become rows of empty cells and are not counted as ragged, whatever the
        // expected width.
        bool blank = at_line_end && next < end && n_cells == 1 && cells[0].length == 0;
        status st;
        if (blank) {
            t->blank_rows++;
            add_warning_sample(t, CSV_WARN_BLANK, record_number(), 1);
        }
        if (first_record)
            st = first_record_done();
        else if (blank)
            st = push_row(t, cells.get(), 1);
        else
            st = later_record_done();
        if (st != status::ok) return st;
        records++;
        first_record = false;
        return at_line_end ? intermediate_progress(next - input) : status::ok;
    }

    // Reports progress between records, never inside one. A nonzero return from the callback
    // cancels the parse; otherwise both marks move, so that bytes and rows are measured anew from
    // this report.
    status intermediate_progress(uint64_t pos) {
        if (!opts || !opts->progress) return status::ok;
        if (pos - progress_pos <= PROGRESS_BYTES && t->n_rows - progress_rows <= PROGRESS_ROWS)
            return status::ok;
        if (opts->progress(pos, total, t->n_rows, opts->user_data)) return status::cancelled;
        progress_pos = pos;
        progress_rows = t->n_rows;
        return status::ok;
    }

    status records_from(const char *p) {
        // A line end as the last byte leaves p at end and starts no further record, so "a\nb\n"
        // gives two records, the same as "a\nb".
        while (p < end) {
            n_cells = 0;
            open_quote = false;
            const char *e;
            // A delimiter as the last byte leaves one empty field at the end.
            for (;; p = e + 1) {
                if (status st = field(p, &e); st != status::ok) return st;
                if (e == end || *e != delim) break;
            }
            if (e == end) return record_done(false, end);
            const char *next = e + 1;
            // CR LF counts as one line end; a lone CR or a lone LF ends a record as well.
            if (*e == '\r' && next < end && *next == '\n') next++;
            if (status st = record_done(true, next); st != status::ok) return st;
            p = next;
        }
        return status::ok;
    }
};

// Sets the message for a failed parse and returns the table to its zero state.
int parse_failed(csv_table *t, status st) {
    // The store's limit set its own message in store_reserve, so it passes through here untouched.
    if (st == status::no_memory) csv_set_error("out of memory while parsing CSV");
    if (st == status::cancelled) csv_set_error("cancelled by progress callback");
    csv_table_free(t);
    return -1;
}

// Folds ASCII letters only, independent of the locale; bytes of multibyte UTF-8 characters pass
// through unchanged.
inline char fold_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

} // namespace

bool quendle::text_contains(const char *haystack, uint64_t hay_len, const char *needle,
                            size_t needle_len, bool ignore_case) {
    if (needle_len == 0) return true;
    if (needle_len > hay_len) return false;
    if (!ignore_case) return std::strstr(haystack, needle) != nullptr;
    const char first = fold_ascii(needle[0]);
    // needle_len is at most hay_len here, so the last start tried is hay_len - needle_len. The
    // first byte is compared alone to reject most positions before the inner loop runs.
    for (uint64_t i = 0; i + needle_len <= hay_len; i++) {
        if (fold_ascii(haystack[i]) != first) continue;
        size_t k = 1;
        while (k < needle_len && fold_ascii(haystack[i + k]) == fold_ascii(needle[k])) k++;
        if (k == needle_len) return true;
    }
    return false;
}

extern "C" {

int csv_blob_append(csv_table *table, const char *src, uint64_t len, csv_span *out) {
    if (!table || !out) return -1;
    return store_append(table, src, len, out) == status::ok ? 0 : -1;
}

// Never returns null: a position outside the table yields the shared empty span, so callers can
// dereference the result directly. The pointer into the table lasts only until the cells are
// reallocated or freed.
const csv_span *csv_cell_at(const csv_table *table, int64_t row, int32_t col) {
    if (!table || row < 0 || row >= table->n_rows || col < 0 || col >= table->n_cols)
        return &csv_empty_str;
    return &table->cells[row * table->n_cols + col];
}

// Frees what the record owns, not the record itself. The reset to zero makes a second call
// harmless and leaves the record ready for another parse.
void csv_table_free(csv_table *table) {
    if (!table) return;
    std::free(table->col_names);
    std::free(table->cells);
    std::free(table->blob);
    *table = csv_table{};
}

// Expects a table in its zero state, because the store is assigned without freeing an earlier one.
// Failures inside the parse return it to that state. Empty input succeeds with no columns, no rows
// and no store.
int csv_table_parse_ex(csv_table *table, const char *data, uint64_t len, int has_header,
                       const csv_parse_opts *opts) {
    char delim = ',';
    if (opts && opts->delimiter >= 1 && opts->delimiter <= 255)
        delim = static_cast<char>(opts->delimiter);
    uint64_t total = (opts && opts->total_bytes > 0) ? opts->total_bytes : len;
    if (!table || (!data && len)) return -1;

    parser p(table, data, len, delim, has_header, opts, total);
    if (len) {
        table->blob = static_cast<char *>(std::malloc(4096));
        if (!table->blob) return fail_status("out of memory");
        table->blob[0] = '\0';
        // Offset 0 holds a NUL for the empty span, so stored text begins at offset 1.
        table->blob_len = 1;
        table->blob_cap = 4096;
        if (status st = p.records_from(data + (starts_with_utf8_mark(data, len) ? 3 : 0));
            st != status::ok)
            return parse_failed(table, st);
    }
    // The closing report is made regardless of the thresholds, even for empty input, and can still
    // cancel: the finished table is then discarded.
    if (opts && opts->progress && opts->progress(len, total, table->n_rows, opts->user_data))
        return parse_failed(table, status::cancelled);
    table->in_use = 1;
    return 0;
}

int csv_table_parse(csv_table *table, const char *data, uint64_t len, int has_header) {
    return csv_table_parse_ex(table, data, len, has_header, nullptr);
}

// Names are tried before positions, and the first of several equal names wins. "2" therefore means
// a column named 2 if there is one, else the second column, index 1. Signed numbers, trailing
// characters and positions outside 1..n_cols give -1.
int csv_resolve_col(const csv_table *table, const char *ref) {
    if (!table || !ref || !*ref) return -1;
    for (int32_t i = 0; i < table->n_cols; i++)
        if (std::strcmp(span_text(table, table->col_names[i]), ref) == 0) return i;
    if (*ref == '+' || *ref == '-') return -1;
    char *stop;
    long long v = std::strtoll(ref, &stop, 10);
    if (*stop != '\0' || v < 1 || v > table->n_cols) return -1;
    return static_cast<int>(v - 1);
}

// Turns a comma-separated list into column indices in list order, repeats included. On success the
// caller owns the malloc'd array; on failure past the argument check the outputs are null and 0.
// Commas always separate, so a column whose name contains one can only be chosen by position.
int csv_parse_col_list(const csv_table *table, const char *list, int **out_indices,
                       int *out_count) {
    if (!table || !list || !out_indices || !out_count) return -1;
    *out_indices = nullptr;
    *out_count = 0;
    c_array<int> indices;
    int count = 0, cap = 0;
    for (const char *p = list; *p;) {
        while (is_blank(*p)) p++;
        if (!*p) break;
        const char *item_end = std::strchr(p, ',');
        const char *next = item_end ? item_end + 1 : p + std::strlen(p);
        if (!item_end) item_end = next;
        while (item_end > p && is_blank(item_end[-1])) item_end--;
        size_t len = item_end - p;
        // Empty items are skipped, so "a,,b" selects two columns; a list of nothing else fails
        // below as having no columns selected.
        if (len == 0) {
            p = next;
            continue;
        }
        if (len > 255) return fail_status("column name too long");
        char ref[256];
        std::memcpy(ref, p, len);
        ref[len] = '\0';
        int col = resolve_col_or_fail(table, ref);
        if (col < 0) return -1;
        if (!indices.reserve(cap, count + 1, 8, INT32_MAX)) return fail_status("out of memory");
        indices[count++] = col;
        p = next;
    }
    if (count == 0) return fail_status("no columns selected");
    *out_indices = indices.release();
    *out_count = count;
    return 0;
}

int csv_select_indices(const csv_table *table, const char *list, int **out_indices,
                       int *out_count) {
    return csv_parse_col_list(table, list, out_indices, out_count);
}

// Null arguments give 0, while an empty needle is found in any text.
int csv_substr(const char *haystack, uint64_t hay_len, const char *needle, int ignore_case) {
    if (!haystack || !needle) return 0;
    return text_contains(haystack, hay_len, needle, std::strlen(needle), ignore_case != 0);
}

} // extern "C"
