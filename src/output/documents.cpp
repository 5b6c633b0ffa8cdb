// SPDX-License-Identifier: MIT
// The headers, statistics and parse-warnings documents, built with
// yyjson's mutable API and written by yyjson's writer straight into the
// text being assembled for the thread's result buffer.
#include "quendle_csv.h"

#include "common/errors.h"
#include "common/memory.h"
#include "common/table.h"
#include "common/text.h"
#include "frame/frame.h"
#include "output/documents.h"
#include "output/shown_text.h"
#include "query/stats.h"

#include <cstdio>
#include <cstring>
#include <yyjson.h>

using namespace quendle;

namespace {

const char *const kind_names[] = {"", "ragged", "blank", "unterminated_quote", "truncated_utf16"};

const char *kind_name(int32_t kind) {
    return (kind >= 0 && kind <= CSV_WARN_TRUNCATED_UTF16) ? kind_names[kind] : "";
}

// yyjson's writer puts its output, with its working stack at the far end,
// into one buffer that it allocates and grows. This allocator places that
// buffer at the end of the text being assembled, so that written text is
// never copied; the buffer's memory belongs to the text.
void *buffer_at_text_end(void *text, size_t size) {
    auto *t = static_cast<result_text *>(text);
    return t->reserve(size) ? t->end() : nullptr;
}
void *text_end_malloc(void *text, size_t size) {
    return buffer_at_text_end(text, size);
}
void *text_end_realloc(void *text, void *, size_t, size_t size) {
    return buffer_at_text_end(text, size);
}
void text_end_free(void *, void *) {}

// A document on its way out: its text, and the yyjson document being
// built, which takes its memory from one allocator.
class doc_writer {
  public:
    doc_writer() : alc_(yyjson_alc_dyn_new()) {}
    ~doc_writer() {
        yyjson_mut_doc_free(doc_);
        if (alc_) yyjson_alc_dyn_free(alc_);
    }
    doc_writer(const doc_writer &) = delete;
    doc_writer &operator=(const doc_writer &) = delete;

    // A new document, its value pool sized for `values` values, in place of
    // the last one; NULL when memory runs out.
    yyjson_mut_doc *start_part(size_t values) {
        yyjson_mut_doc_free(doc_);
        doc_ = alc_ ? yyjson_mut_doc_new(alc_) : nullptr;
        if (doc_) yyjson_mut_doc_set_val_pool_size(doc_, values);
        return doc_;
    }

    // Writes the part's document at the end of the text. False with the
    // message set: "out of memory", or "failed to serialize JSON" for a
    // value that JSON cannot hold (a non-finite number).
    bool write_part() {
        yyjson_alc alc{text_end_malloc, text_end_realloc, text_end_free, &text_};
        yyjson_write_err err;
        size_t len = 0;
        if (!yyjson_mut_write_opts(doc_, YYJSON_WRITE_NOFLAG, &alc, &len, &err)) {
            fail_text(err.code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION
                          ? "out of memory"
                          : "failed to serialize JSON");
            return false;
        }
        text_.extend(len);
        return true;
    }

    result_text &text() { return text_; }

  private:
    yyjson_alc *alc_;
    yyjson_mut_doc *doc_ = nullptr;
    result_text text_;
};

enum class root_kind { array, object };

// A document written in one part, with its root container.
struct doc_builder {
    doc_writer writer;
    yyjson_mut_doc *doc;
    yyjson_mut_val *root = nullptr;

    doc_builder(root_kind kind, size_t values) : doc(writer.start_part(values)) {
        if (doc) root = kind == root_kind::object ? yyjson_mut_obj(doc) : yyjson_mut_arr(doc);
        if (root) yyjson_mut_doc_set_root(doc, root);
    }

    const char *finish() { return writer.write_part() ? finish_doc(writer.text()) : no_text; }
};

// A new string value for span s as show_text gives it: text shown in place
// is referenced, since the table outlives the document, and a repair is
// copied into the document. NULL when memory runs out.
yyjson_mut_val *span_val(yyjson_mut_doc *doc, const csv_table *t, csv_span s) {
    shown_text shown;
    if (!show_text(span_text(t, s), s.length, &shown)) return nullptr;
    if (!shown.owned) return yyjson_mut_strn(doc, shown.text, shown.len);
    yyjson_mut_val *val = yyjson_mut_strncpy(doc, shown.text, shown.len);
    std::free(shown.owned);
    return val;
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

// The statistics object of column c with figures f; false when memory
// runs out.
bool add_column_stats(yyjson_mut_doc *doc, yyjson_mut_val *columns, const csv_table *t, int c,
                      const column_figures &f) {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    yyjson_mut_val *name = span_val(doc, t, t->col_names[c]);
    if (!obj || !name) return false;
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

// Appends n bytes to a document's text; false when memory runs out.
bool append_text(result_text &text, const char *bytes, uint64_t n) {
    if (!text.reserve(n)) return false;
    std::memcpy(text.end(), bytes, n);
    text.extend(n);
    return true;
}

} // namespace

namespace quendle {

int64_t warning_total(const csv_table &t) {
    return t.ragged_rows + t.blank_rows + (t.unterminated_quote ? 1 : 0) +
           (t.truncated_utf16 ? 1 : 0);
}

} // namespace quendle

extern "C" {

const char *csv_emit_headers(const csv_table *table) {
    if (!table) return null_table();
    size_t n_cols = table->n_cols > 0 ? static_cast<size_t>(table->n_cols) : 0;
    doc_builder b(root_kind::array, 1 + n_cols);
    yyjson_mut_doc *doc = b.doc;
    yyjson_mut_val *root = b.root;
    if (!root) return out_of_memory();
    for (int32_t c = 0; c < table->n_cols; c++) {
        yyjson_mut_val *name = span_val(doc, table, table->col_names[c]);
        if (!name || !yyjson_mut_arr_append(root, name)) return out_of_memory();
    }
    return b.finish();
}

const char *csv_emit_stats(const csv_table *table) {
    if (!table) return null_table();
    // The columns go out in parts of a bounded number, each its own
    // document written after the last, so that a table of millions of
    // columns holds the values of one part at a time, not of all of them.
    constexpr int32_t PART_COLUMNS = 4096;
    // Per column its object and eight members.
    constexpr size_t VALUES_PER_COLUMN = 17;
    doc_writer writer;
    result_text &text = writer.text();
    char head[96];
    int head_len =
        std::snprintf(head, sizeof head, "{\"row_count\":%lld,\"col_count\":%d,\"columns\":",
                      static_cast<long long>(table->n_rows), table->n_cols);
    if (!append_text(text, head, static_cast<uint64_t>(head_len))) return out_of_memory();
    distinct_scratch scratch[STATS_GROUP];
    column_figures figures[STATS_GROUP];
    for (int32_t part = 0; part < table->n_cols; part += PART_COLUMNS) {
        int32_t part_end =
            table->n_cols - part < PART_COLUMNS ? table->n_cols : part + PART_COLUMNS;
        yyjson_mut_doc *doc =
            writer.start_part(1 + VALUES_PER_COLUMN * static_cast<size_t>(part_end - part));
        yyjson_mut_val *columns = doc ? yyjson_mut_arr(doc) : nullptr;
        if (!columns) return out_of_memory();
        yyjson_mut_doc_set_root(doc, columns);
        for (int32_t first = part; first < part_end; first += STATS_GROUP) {
            int n = part_end - first < STATS_GROUP ? part_end - first : STATS_GROUP;
            if (!group_stats(table, first, n, scratch, figures)) return out_of_memory();
            for (int i = 0; i < n; i++)
                if (!add_column_stats(doc, columns, table, first + i, figures[i]))
                    return out_of_memory();
        }
        // Each part is an array; its brackets between parts become commas.
        uint64_t at = text.size();
        if (!writer.write_part()) return no_text;
        if (part > 0) text.data()[at] = ',';
        if (part_end < table->n_cols) text.truncate(1);
    }
    const char *tail = table->n_cols > 0 ? "}" : "[]}";
    return append_text(text, tail, std::strlen(tail)) ? finish_doc(text) : out_of_memory();
}

const char *csv_emit_warnings(const csv_table *table) {
    if (!table) return null_table();
    // The root's members and up to 21 sample objects of four members.
    doc_builder b(root_kind::object, 32 + 9 * (CSV_MAX_SAMPLES + 1));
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

} // extern "C"
