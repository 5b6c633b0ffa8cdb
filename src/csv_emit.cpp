// Result documents (headers, rows, statistics, parse warnings) and the CSV
// writer. Every document is built with yyjson's mutable API and leaves the
// library through finish_doc. A document is returned whole or not at all:
// any allocation that fails while it grows fails the call.
#include "csv_internal.h"

#include <cstdio>
#include <cstring>
#include <yyjson.h>

using namespace quendle;

namespace {

const char *const kind_names[] = {"", "ragged", "blank", "unterminated_quote", "truncated_utf16"};

const char *kind_name(int32_t kind) {
    return (kind >= 0 && kind <= CSV_WARN_TRUNCATED_UTF16) ? kind_names[kind] : "";
}

const char *out_of_memory() {
    return fail_text("out of memory");
}

// Serializes the document into the thread's result buffer and frees it.
const char *finish_doc(yyjson_mut_doc *doc) {
    size_t len = 0;
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, &len, nullptr);
    yyjson_mut_doc_free(doc);
    if (!text) return fail_text("failed to serialize JSON");
    const char *result = csv_tls_put_json(text, len);
    std::free(text);
    return result;
}

enum class root_kind { array, object };

// A document under construction with its root container; the document is
// freed unless finish() hands it on.
struct doc_builder {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = nullptr;

    explicit doc_builder(root_kind kind) {
        if (doc) root = kind == root_kind::object ? yyjson_mut_obj(doc) : yyjson_mut_arr(doc);
        if (root) yyjson_mut_doc_set_root(doc, root);
    }
    ~doc_builder() { yyjson_mut_doc_free(doc); }
    doc_builder(const doc_builder &) = delete;
    doc_builder &operator=(const doc_builder &) = delete;

    const char *finish() {
        yyjson_mut_doc *d = doc;
        doc = nullptr;
        return finish_doc(d);
    }
};

// A string value for len bytes of table text, repaired to valid UTF-8 and cut
// at its first NUL. Text that needs no repair is referenced, not copied: the
// table outlives the document. NULL when memory runs out.
yyjson_mut_val *text_val(yyjson_mut_doc *doc, const char *text, size_t len) {
    int allocated = 0;
    size_t n = 0;
    char *clean = csv_utf8_sanitize(text, len, &n, &allocated);
    n = strnlen(clean, n);
    if (!allocated) return yyjson_mut_strn(doc, clean, n);
    yyjson_mut_val *val = yyjson_mut_strncpy(doc, clean, n);
    std::free(clean);
    return val;
}

yyjson_mut_val *span_val(yyjson_mut_doc *doc, const csv_table *t, csv_span s) {
    return text_val(doc, span_text(t, s), s.length);
}

// A column of a rows document with its key text, prepared once per call.
struct column_key {
    int32_t col;
    const char *text;
    size_t len;
};

// Resolves the column list of a rows document into keys; out-of-range
// entries are dropped. Returns the number of keys, or -1 without memory.
int64_t prepare_keys(yyjson_mut_doc *doc, const csv_table *t, const int32_t *cols, int col_count,
                     c_array<column_key> &keys) {
    bool all = !cols || col_count <= 0;
    int64_t listed = all ? t->n_cols : col_count;
    if (listed <= 0) return 0;
    if (!keys.allocate(listed)) return -1;
    int64_t n = 0;
    for (int64_t i = 0; i < listed; i++) {
        int32_t c = all ? static_cast<int32_t>(i) : cols[i];
        if (!has_column(t, c)) continue;
        yyjson_mut_val *name = span_val(doc, t, t->col_names[c]);
        if (!name) return -1;
        keys[n++] = column_key{c, yyjson_mut_get_str(name), yyjson_mut_get_len(name)};
    }
    return n;
}

// One row object: a member per key, the cell text as a string value.
yyjson_mut_val *row_object(yyjson_mut_doc *doc, const csv_table *t, int64_t row,
                           const column_key *keys, int64_t n_keys) {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    if (!obj) return nullptr;
    for (int64_t k = 0; k < n_keys; k++) {
        yyjson_mut_val *key = yyjson_mut_strn(doc, keys[k].text, keys[k].len);
        yyjson_mut_val *val = span_val(doc, t, *csv_cell_at(t, row, keys[k].col));
        if (!key || !val || !yyjson_mut_obj_add(obj, key, val)) return nullptr;
    }
    return obj;
}

bool add_sample(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const csv_warning &w) {
    yyjson_mut_val *s = yyjson_mut_obj(doc);
    const char *kind = kind_name(w.kind);
    return s && yyjson_mut_obj_add_strncpy(doc, s, "kind", kind, std::strlen(kind)) &&
           yyjson_mut_obj_add_int(doc, s, "row", w.row) &&
           yyjson_mut_obj_add_int(doc, s, "expected", w.expected) &&
           yyjson_mut_obj_add_int(doc, s, "actual", w.actual) &&
           (key ? yyjson_mut_obj_add_val(doc, obj, key, s) : yyjson_mut_arr_append(obj, s));
}

int64_t warning_total(const csv_table &t) {
    return t.ragged_rows + t.blank_rows + (t.unterminated_quote ? 1 : 0) +
           (t.truncated_utf16 ? 1 : 0);
}

// The statistics object of one column; false when memory runs out.
bool add_column_stats(yyjson_mut_doc *doc, yyjson_mut_val *columns, const csv_table *t, int c) {
    column_figures f;
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    yyjson_mut_val *name = span_val(doc, t, t->col_names[c]);
    if (!obj || !name || !column_stats(t, c, &f)) return false;
    bool ok = yyjson_mut_obj_add_val(doc, obj, "name", name) &&
              yyjson_mut_obj_add_int(doc, obj, "count", f.count) &&
              yyjson_mut_obj_add_int(doc, obj, "nulls", f.nulls) &&
              yyjson_mut_obj_add_int(doc, obj, "unique", f.unique) &&
              yyjson_mut_obj_add_bool(doc, obj, "numeric", f.numeric != 0);
    if (ok && f.numeric)
        ok = yyjson_mut_obj_add_real(doc, obj, "min", f.min) &&
             yyjson_mut_obj_add_real(doc, obj, "max", f.max) &&
             yyjson_mut_obj_add_real(doc, obj, "mean", f.mean);
    return ok && yyjson_mut_arr_append(columns, obj);
}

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

const char *null_table() {
    return fail_text("null table");
}

} // namespace

extern "C" {

const char *csv_emit_headers(const csv_table *table) {
    if (!table) return null_table();
    doc_builder b(root_kind::array);
    yyjson_mut_doc *doc = b.doc;
    yyjson_mut_val *root = b.root;
    if (!root) return out_of_memory();
    for (int32_t c = 0; c < table->n_cols; c++) {
        yyjson_mut_val *name = span_val(doc, table, table->col_names[c]);
        if (!name || !yyjson_mut_arr_append(root, name)) return out_of_memory();
    }
    return b.finish();
}

const char *csv_emit_rows(const csv_table *table, const int64_t *rows, int64_t row_count,
                          const int32_t *cols, int col_count, int offset, int limit) {
    if (!table) return null_table();
    if (row_count < 0) row_count = 0;
    int64_t start = offset > 0 ? offset : 0;
    if (start > row_count) start = row_count;
    int64_t end = (limit < 0 || start + limit > row_count) ? row_count : start + limit;

    doc_builder b(root_kind::array);
    yyjson_mut_doc *doc = b.doc;
    yyjson_mut_val *root = b.root;
    if (!root) return out_of_memory();
    c_array<column_key> keys;
    int64_t n_keys = prepare_keys(doc, table, cols, col_count, keys);
    if (n_keys < 0) return out_of_memory();
    for (int64_t p = start; p < end; p++) {
        yyjson_mut_val *obj = row_object(doc, table, rows ? rows[p] : p, keys.get(), n_keys);
        if (!obj || !yyjson_mut_arr_append(root, obj)) return out_of_memory();
    }
    return b.finish();
}

const char *csv_headers(int handle) {
    csv_clear_error();
    return with_table(handle, no_text, [](csv_table &t) { return csv_emit_headers(&t); });
}

const char *csv_rows(int handle, int offset, int limit) {
    csv_clear_error();
    return with_table(handle, no_text, [&](csv_table &t) {
        return csv_emit_rows(&t, nullptr, t.n_rows, nullptr, 0, offset, limit);
    });
}

const char *csv_emit_stats(const csv_table *table) {
    if (!table) return null_table();
    doc_builder b(root_kind::object);
    yyjson_mut_doc *doc = b.doc;
    yyjson_mut_val *root = b.root;
    yyjson_mut_val *columns = root ? yyjson_mut_arr(doc) : nullptr;
    if (!columns) return out_of_memory();
    if (!yyjson_mut_obj_add_int(doc, root, "row_count", table->n_rows) ||
        !yyjson_mut_obj_add_int(doc, root, "col_count", table->n_cols) ||
        !yyjson_mut_obj_add_val(doc, root, "columns", columns))
        return out_of_memory();
    for (int32_t c = 0; c < table->n_cols; c++)
        if (!add_column_stats(doc, columns, table, c)) return out_of_memory();
    return b.finish();
}

const char *csv_stats(int handle) {
    csv_clear_error();
    return with_table(handle, no_text, [](csv_table &t) { return csv_emit_stats(&t); });
}

const char *csv_emit_warnings(const csv_table *table) {
    if (!table) return null_table();
    doc_builder b(root_kind::object);
    yyjson_mut_doc *doc = b.doc;
    yyjson_mut_val *root = b.root;
    yyjson_mut_val *samples = root ? yyjson_mut_arr(doc) : nullptr;
    if (!samples) return out_of_memory();
    const csv_table &t = *table;
    bool ok = yyjson_mut_obj_add_int(doc, root, "count", warning_total(t)) &&
              yyjson_mut_obj_add_int(doc, root, "ragged", t.ragged_rows) &&
              yyjson_mut_obj_add_int(doc, root, "blank", t.blank_rows) &&
              yyjson_mut_obj_add_bool(doc, root, "unterminated_quote", t.unterminated_quote) &&
              yyjson_mut_obj_add_bool(doc, root, "truncated_utf16", t.truncated_utf16) &&
              yyjson_mut_obj_add_int(doc, root, "expected_cols", t.expected_cols);
    if (ok && t.unterminated_quote)
        ok = yyjson_mut_obj_add_int(doc, root, "unterminated_row", t.unterminated_row);
    for (int32_t i = 0; ok && i < t.n_samples && i < CSV_MAX_SAMPLES; i++)
        ok = add_sample(doc, samples, nullptr, t.samples[i]);
    if (ok)
        ok = t.n_samples >= 1 ? add_sample(doc, root, "first", t.samples[0])
                              : yyjson_mut_obj_add_null(doc, root, "first");
    if (!ok || !yyjson_mut_obj_add_val(doc, root, "samples", samples)) return out_of_memory();
    return b.finish();
}

const char *csv_parse_warnings(int handle) {
    csv_clear_error();
    return with_table(handle, no_text, [](csv_table &t) { return csv_emit_warnings(&t); });
}

int csv_parse_warning_count(int handle) {
    csv_clear_error();
    int64_t total = with_table(handle, int64_t{-1}, [](csv_table &t) { return warning_total(t); });
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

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
