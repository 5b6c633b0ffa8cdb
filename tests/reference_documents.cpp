// SPDX-License-Identifier: MIT
#include "reference_documents.h"

#include <cstdlib>
#include <cstring>
#include <vector>
#include <yyjson.h>

namespace reference {

namespace {

// A whole document: created with its root, written once, always freed.
struct tree {
    // Declared before root, so it is initialized first; the constructor body creates the root
    // inside this document.
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root;
    explicit tree(bool object) {
        root = object ? yyjson_mut_obj(doc) : yyjson_mut_arr(doc);
        yyjson_mut_doc_set_root(doc, root);
    }
    ~tree() { yyjson_mut_doc_free(doc); }
    tree(const tree &) = delete;
    tree &operator=(const tree &) = delete;

    // With no allocator passed, yyjson returns a malloc'd buffer, which is copied and then freed
    // here. The write fails on values JSON cannot hold, such as an infinite real, and the error
    // text then stands in for the document.
    std::string text() const {
        size_t len = 0;
        char *out = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, &len, nullptr);
        if (!out) return "error: failed to serialize JSON";
        std::string s(out, len);
        std::free(out);
        return s;
    }
};

const char *span_text(const csv_table &t, csv_span s) {
    // An empty span or a table without a blob reads as "", so no offset is added to a null
    // pointer.
    return (s.length == 0 || !t.blob) ? "" : t.blob + s.offset;
}

// The repaired text up to its first NUL, copied into the document.
yyjson_mut_val *text_val(yyjson_mut_doc *doc, const csv_table &t, csv_span s) {
    // allocated says whether clean is a new buffer that must be freed. The copy into the document
    // comes first, so the value does not depend on that buffer. For the bytes a, NUL, b, n is 3
    // but strnlen gives 1, and only "a" is kept.
    int allocated = 0;
    size_t n = 0;
    char *clean = csv_utf8_sanitize(span_text(t, s), s.length, &n, &allocated);
    yyjson_mut_val *val = yyjson_mut_strncpy(doc, clean, strnlen(clean, n));
    if (allocated) std::free(clean);
    return val;
}

void add_sample(yyjson_mut_doc *doc, yyjson_mut_val *to, const char *key, const csv_warning &w) {
    static const char *const kinds[] = {"", "ragged", "blank", "unterminated_quote",
                                        "truncated_utf16"};
    yyjson_mut_val *s = yyjson_mut_obj(doc);
    // Kinds outside 0 to 4 get an empty name instead of an index past the array.
    const char *kind = (w.kind >= 0 && w.kind <= 4) ? kinds[w.kind] : "";
    yyjson_mut_obj_add_strncpy(doc, s, "kind", kind, std::strlen(kind));
    yyjson_mut_obj_add_int(doc, s, "row", w.row);
    yyjson_mut_obj_add_int(doc, s, "expected", w.expected);
    yyjson_mut_obj_add_int(doc, s, "actual", w.actual);
    // With a key the sample becomes a member of an object; without one it is appended to an array.
    if (key)
        yyjson_mut_obj_add_val(doc, to, key, s);
    else
        yyjson_mut_arr_append(to, s);
}

} // namespace

std::string headers(const csv_table &t) {
    tree d(false);
    for (int32_t c = 0; c < t.n_cols; c++)
        yyjson_mut_arr_append(d.root, text_val(d.doc, t, t.col_names[c]));
    return d.text();
}

std::string rows(const csv_table &t, const int64_t *rows, int64_t row_count, const int32_t *cols,
                 int col_count, int offset, int limit) {
    std::vector<int32_t> list;
    if (!cols || col_count <= 0)
        for (int32_t c = 0; c < t.n_cols; c++) list.push_back(c);
    else
        list.assign(cols, cols + col_count);
    if (row_count < 0) row_count = 0;
    // The page is computed in 64 bits, so offset plus limit cannot overflow at INT_MAX. With 3
    // rows, offset 2 and limit 5, start is 2 and 7 exceeds 3, so end is 3.
    int64_t start = offset > 0 ? offset : 0;
    if (start > row_count) start = row_count;
    int64_t end = (limit < 0 || start + limit > row_count) ? row_count : start + limit;
    tree d(false);
    for (int64_t p = start; p < end; p++) {
        yyjson_mut_val *obj = yyjson_mut_obj(d.doc);
        for (int32_t c : list) {
            // An unknown column is skipped, so a row whose listed columns are all unknown becomes
            // {}.
            if (c < 0 || c >= t.n_cols) continue;
            // The page counts positions in the row list, which are then mapped to row numbers. Key
            // and value are built anew for each cell because a yyjson mutable value can sit in
            // only one container. The add does not look for an equal key, so columns sharing a
            // name give repeated keys.
            yyjson_mut_obj_add(obj, text_val(d.doc, t, t.col_names[c]),
                               text_val(d.doc, t, *csv_cell_at(&t, rows ? rows[p] : p, c)));
        }
        yyjson_mut_arr_append(d.root, obj);
    }
    return d.text();
}

std::string stats(const csv_table &t) {
    // The lambda captures nothing, so it converts to the plain function pointer that stats_from
    // takes.
    return stats_from(t, [](const csv_table &table, int c) {
        column_figures f;
        csv_col_stats(&table, c, &f.count, &f.nulls, &f.unique, &f.numeric, &f.min, &f.max,
                      &f.mean);
        return f;
    });
}

std::string stats_from(const csv_table &t, column_figures (*figures_of)(const csv_table &, int)) {
    tree d(true);
    yyjson_mut_obj_add_int(d.doc, d.root, "row_count", t.n_rows);
    yyjson_mut_obj_add_int(d.doc, d.root, "col_count", t.n_cols);
    yyjson_mut_val *columns = yyjson_mut_arr(d.doc);
    yyjson_mut_obj_add_val(d.doc, d.root, "columns", columns);
    for (int32_t c = 0; c < t.n_cols; c++) {
        // The names bind by position and must follow the member order of column_figures.
        auto [count, nulls, unique, numeric, min, max, mean] = figures_of(t, c);
        yyjson_mut_val *obj = yyjson_mut_obj(d.doc);
        yyjson_mut_obj_add_val(d.doc, obj, "name", text_val(d.doc, t, t.col_names[c]));
        yyjson_mut_obj_add_int(d.doc, obj, "count", count);
        yyjson_mut_obj_add_int(d.doc, obj, "nulls", nulls);
        yyjson_mut_obj_add_int(d.doc, obj, "unique", unique);
        yyjson_mut_obj_add_bool(d.doc, obj, "numeric", numeric != 0);
        if (numeric) {
            yyjson_mut_obj_add_real(d.doc, obj, "min", min);
            yyjson_mut_obj_add_real(d.doc, obj, "max", max);
            yyjson_mut_obj_add_real(d.doc, obj, "mean", mean);
        }
        yyjson_mut_arr_append(columns, obj);
    }
    return d.text();
}

std::string warnings(const csv_table &t) {
    tree d(true);
    // Each flag adds one whatever its nonzero value: a flag of 7 counts the same as 1.
    int64_t total =
        t.ragged_rows + t.blank_rows + (t.unterminated_quote ? 1 : 0) + (t.truncated_utf16 ? 1 : 0);
    yyjson_mut_obj_add_int(d.doc, d.root, "count", total);
    yyjson_mut_obj_add_int(d.doc, d.root, "ragged", t.ragged_rows);
    yyjson_mut_obj_add_int(d.doc, d.root, "blank", t.blank_rows);
    yyjson_mut_obj_add_bool(d.doc, d.root, "unterminated_quote", t.unterminated_quote);
    yyjson_mut_obj_add_bool(d.doc, d.root, "truncated_utf16", t.truncated_utf16);
    yyjson_mut_obj_add_int(d.doc, d.root, "expected_cols", t.expected_cols);
    // This member exists only when the flag is set. Member order matters throughout, since the
    // text is compared byte for byte.
    if (t.unterminated_quote)
        yyjson_mut_obj_add_int(d.doc, d.root, "unterminated_row", t.unterminated_row);
    yyjson_mut_val *samples = yyjson_mut_arr(d.doc);
    // Both bounds are needed: a count above the array stops at its end, and a negative count gives
    // no samples.
    for (int32_t i = 0; i < t.n_samples && i < CSV_MAX_SAMPLES; i++)
        add_sample(d.doc, samples, nullptr, t.samples[i]);
    // The first sample is built a second time because one mutable value cannot belong to both the
    // root and the array.
    if (t.n_samples >= 1)
        add_sample(d.doc, d.root, "first", t.samples[0]);
    else
        yyjson_mut_obj_add_null(d.doc, d.root, "first");
    // Attached after "first", which fixes the order of the two in the text.
    yyjson_mut_obj_add_val(d.doc, d.root, "samples", samples);
    return d.text();
}

} // namespace reference
