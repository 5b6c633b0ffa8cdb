// SPDX-License-Identifier: MIT
// Column statistics of an ordered array of part tables, equal to the core's
// figures of one table holding all their rows. Each part is walked on its
// own thread once for all columns: its counts, its numeric verdict, its
// values in row order, its range, and its distinct texts, spread by hash
// into buckets. Then, side by side, each numeric column's values are summed
// in row order over the parts, exactly as the core sums one table's (a sum
// per part added afterwards would round differently), and each bucket's
// texts are counted over all parts.
#include "merge_common.h"
#include "text_counts.h"

#include <quendle_csv_parts.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <yyjson.h>

using namespace parts;

namespace {

// What a part's distinct set keeps beside a text: its value, once read,
// for a text that is a whole cell.
struct cached_number {
    double value;
    bool known;
};

// The smallest and largest of values in the core's running form: the first
// value starts both, each later one replaces them by a comparison that is
// false for NaN. Kept per part as the first value's NaN-ness and the range
// of the values that are not NaN, it merges exactly over parts in order.
struct value_range {
    bool any = false, first_nan = false, has = false;
    double min = 0, max = 0;

    void add(double v) {
        if (!any) {
            any = true;
            first_nan = std::isnan(v);
        }
        if (std::isnan(v)) return;
        if (!has) {
            has = true;
            min = max = v;
            return;
        }
        if (v < min) min = v;
        if (v > max) max = v;
    }

    // Adds the range of the values that came after these.
    void add(const value_range &later) {
        if (!later.any) return;
        if (!any) {
            *this = later;
            return;
        }
        if (!later.has) return;
        if (!has) {
            has = true;
            min = later.min;
            max = later.max;
            return;
        }
        if (later.min < min) min = later.min;
        if (later.max > max) max = later.max;
    }
};

// What a spilled text keeps: nothing, since the count needs no value.
struct no_value {
    no_value() = default;
    explicit no_value(const cached_number &) {}
};

// One column of one part.
struct part_column {
    int64_t count = 0, nulls = 0;
    bool text = false;       // a non-empty cell that is not numeric was met
    bool empty_text = false; // an empty cell, or a text that starts with NUL
    value_range range;
    std::vector<double> values; // the numbers in row order, while it may be numeric
    std::optional<part_texts<cached_number, no_value>> texts;
};

class merge_stats {
  public:
    merge_stats(const part_rows &rows, int workers)
        : rows_(rows), n_cols_(rows.parts[0]->n_cols), workers_(workers),
          bucket_bits_(bucket_bits(workers, rows.total())),
          columns_(static_cast<size_t>(rows.n) * n_cols_),
          text_seen_(std::make_unique<std::atomic<bool>[]>(n_cols_ + 1)),
          distinct_(static_cast<size_t>(n_cols_) << bucket_bits_, 0) {}

    bool run(csvp_col_stats *out) {
        if (!run_each(workers_, rows_.n, [&](int64_t p) { walk_part(static_cast<int>(p)); }))
            return false;
        int64_t buckets = int64_t{1} << bucket_bits_;
        std::vector<column_sum> sums(n_cols_);
        // The sums first: each is one thread's walk over a column's values.
        bool ok = run_each(workers_, n_cols_ + n_cols_ * buckets, [&](int64_t task) {
            if (task < n_cols_)
                sums[task] = sum_column(static_cast<int>(task));
            else
                count_bucket(static_cast<int>((task - n_cols_) / buckets),
                             static_cast<int>((task - n_cols_) % buckets));
        });
        if (!ok) return false;
        for (int c = 0; c < n_cols_; c++) out[c] = figures(c, sums[c]);
        return true;
    }

  private:
    struct column_sum {
        int64_t values = 0;
        double sum = 0;
    };

    part_column &column(int p, int c) { return columns_[static_cast<size_t>(p) * n_cols_ + c]; }

    // Walks part p a block of rows at a time, and in a block a column at a
    // time: its cells hashed and their slots fetched first, then counted.
    void walk_part(int p) {
        const csv_table *t = rows_.parts[p];
        for (int c = 0; c < n_cols_; c++) column(p, c).texts.emplace(bucket_bits_, t->n_rows);
        part_column *cols = &column(p, 0);
        hashed_cell block[BLOCK_ROWS];
        for (int64_t first = 0; first < t->n_rows; first += BLOCK_ROWS) {
            int64_t rows = std::min<int64_t>(BLOCK_ROWS, t->n_rows - first);
            for (int c = 0; c < n_cols_; c++) {
                part_column &pc = cols[c];
                for (int64_t i = 0; i < rows; i++) {
                    block[i] = hashed_cell(t, cell_of(t, first + i, c));
                    if (!block[i].text.empty()) pc.texts->prefetch(block[i]);
                }
                for (int64_t i = 0; i < rows; i++) add_cell(t, block[i], c, pc);
            }
        }
        for (int c = 0; c < n_cols_; c++) cols[c].texts->finish();
    }

    void add_cell(const csv_table *t, const hashed_cell &h, int c, part_column &pc) {
        csv_span s = h.cell;
        if (!s.length) {
            pc.nulls++;
            pc.empty_text = true;
            return;
        }
        pc.count++;
        cached_number *cached = nullptr;
        if (h.text.empty()) {
            pc.empty_text = true;
        } else {
            // The value is kept only for a text that is the whole cell.
            if (!pc.texts->in_set()) {
                pc.texts->append(h);
            } else {
                cached_number *v = pc.texts->set().insert(h.text, h.head, h.hash).first;
                if (h.text.size() == s.length) cached = v;
            }
        }
        if (pc.text || text_seen_[c].load(std::memory_order_relaxed)) return;
        double value;
        if (cached && cached->known) {
            value = cached->value;
        } else if (csv_is_numeric_field(t->blob + s.offset, s.length, &value)) {
            if (cached) *cached = {value, true};
        } else {
            pc.text = true;
            text_seen_[c].store(true, std::memory_order_relaxed);
            std::vector<double>().swap(pc.values);
            return;
        }
        pc.values.push_back(value);
        pc.range.add(value);
    }

    bool numeric(int c) {
        bool any = false;
        for (int p = 0; p < rows_.n; p++) {
            if (column(p, c).text) return false;
            any = any || column(p, c).range.any;
        }
        return any;
    }

    // The plain sum of a numeric column's values in row order.
    column_sum sum_column(int c) {
        column_sum s;
        if (!numeric(c)) return s;
        for (int p = 0; p < rows_.n; p++) {
            std::vector<double> &values = column(p, c).values;
            for (double v : values) s.sum += v;
            s.values += static_cast<int64_t>(values.size());
            std::vector<double>().swap(values);
        }
        return s;
    }

    // Counts the distinct texts of bucket b of column c over all parts.
    void count_bucket(int c, int b) {
        std::vector<part_texts<cached_number, no_value> *> texts(rows_.n);
        for (int p = 0; p < rows_.n; p++) texts[p] = &*column(p, c).texts;
        int64_t distinct = 0;
        merge_bucket(
            texts.data(), rows_.n, bucket_bits_, b, [](no_value &, const no_value &, bool) {},
            [&](const auto &) { distinct++; });
        distinct_[(static_cast<size_t>(c) << bucket_bits_) + b] = distinct;
    }

    csvp_col_stats figures(int c, const column_sum &sum) {
        csvp_col_stats f{};
        value_range range;
        bool empty_text = false;
        for (int p = 0; p < rows_.n; p++) {
            const part_column &pc = column(p, c);
            f.count += pc.count;
            f.nulls += pc.nulls;
            empty_text = empty_text || pc.empty_text;
            range.add(pc.range);
        }
        int64_t distinct = empty_text;
        for (int64_t b = 0; b < int64_t{1} << bucket_bits_; b++)
            distinct += distinct_[(static_cast<size_t>(c) << bucket_bits_) + b];
        f.unique = static_cast<int32_t>(std::min<int64_t>(distinct, INT32_MAX));
        if (numeric(c)) {
            f.numeric = 1;
            f.min = range.first_nan ? std::nan("") : range.min;
            f.max = range.first_nan ? std::nan("") : range.max;
            f.mean = sum.sum / static_cast<double>(sum.values);
        }
        return f;
    }

    static constexpr int64_t BLOCK_ROWS = 16;

    const part_rows &rows_;
    int n_cols_, workers_, bucket_bits_;
    std::vector<part_column> columns_;
    std::unique_ptr<std::atomic<bool>[]> text_seen_;
    std::vector<int64_t> distinct_;
};

// The statistics document of the figures, as the core writes one table's.
const char *stats_document(const csv_table *names, int64_t total_rows,
                           const std::vector<csvp_col_stats> &figures) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) {
        csv_set_error("out of memory");
        return nullptr;
    }
    std::unique_ptr<yyjson_mut_doc, decltype(&yyjson_mut_doc_free)> owner(doc, yyjson_mut_doc_free);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_val *columns = yyjson_mut_arr(doc);
    if (!root || !columns) {
        csv_set_error("out of memory");
        return nullptr;
    }
    yyjson_mut_doc_set_root(doc, root);
    bool ok = yyjson_mut_obj_add_int(doc, root, "row_count", total_rows) &&
              yyjson_mut_obj_add_int(doc, root, "col_count", names->n_cols) &&
              yyjson_mut_obj_add_val(doc, root, "columns", columns);
    for (int c = 0; ok && c < names->n_cols; c++) {
        const csvp_col_stats &f = figures[c];
        std::string_view name = cut_text(names, names->col_names[c]);
        size_t len = 0;
        int allocated = 0;
        char *shown = csv_utf8_sanitize(name.data(), name.size(), &len, &allocated);
        yyjson_mut_val *obj = yyjson_mut_obj(doc);
        ok = obj && yyjson_mut_obj_add_strncpy(doc, obj, "name", shown, len) &&
             yyjson_mut_obj_add_int(doc, obj, "count", f.count) &&
             yyjson_mut_obj_add_int(doc, obj, "nulls", f.nulls) &&
             yyjson_mut_obj_add_int(doc, obj, "unique", f.unique) &&
             yyjson_mut_obj_add_bool(doc, obj, "numeric", f.numeric != 0);
        if (ok && f.numeric)
            ok = yyjson_mut_obj_add_real(doc, obj, "min", f.min) &&
                 yyjson_mut_obj_add_real(doc, obj, "max", f.max) &&
                 yyjson_mut_obj_add_real(doc, obj, "mean", f.mean);
        ok = ok && yyjson_mut_arr_append(columns, obj);
        if (allocated) std::free(shown);
    }
    if (!ok) {
        csv_set_error("out of memory");
        return nullptr;
    }
    yyjson_write_err err;
    size_t len = 0;
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, &len, &err);
    if (!text) {
        csv_set_error("%s", err.code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION
                                ? "out of memory"
                                : "failed to serialize JSON");
        return nullptr;
    }
    const char *out = csv_tls_put_json(text, len);
    std::free(text);
    return out;
}

} // namespace

extern "C" {

int csvp_merge_stats(const csv_table *const *parts, int n_parts, int jobs, csvp_col_stats *out) {
    csv_clear_error();
    if (!valid_parts(parts, n_parts)) return -1;
    if (!out && parts[0]->n_cols > 0) {
        csv_set_error("out is NULL");
        return -1;
    }
    // One part is the whole table.
    if (n_parts == 1) {
        for (int c = 0; c < parts[0]->n_cols; c++) {
            csvp_col_stats &f = out[c];
            csv_col_stats(parts[0], c, &f.count, &f.nulls, &f.unique, &f.numeric, &f.min, &f.max,
                          &f.mean);
        }
        return 0;
    }
    try {
        part_rows rows(parts, n_parts);
        merge_stats stats(rows, worker_count(jobs, INT64_MAX));
        if (stats.run(out)) return 0;
    } catch (...) {
    }
    csv_set_error("out of memory");
    return -1;
}

const char *csvp_merge_stats_document(const csv_table *const *parts, int n_parts, int jobs) {
    csv_clear_error();
    if (!valid_parts(parts, n_parts)) return nullptr;
    if (n_parts == 1) return csv_emit_stats(parts[0]);
    try {
        std::vector<csvp_col_stats> figures(static_cast<size_t>(parts[0]->n_cols));
        if (csvp_merge_stats(parts, n_parts, jobs, figures.data()) != 0) return nullptr;
        return stats_document(parts[0], part_rows(parts, n_parts).total(), figures);
    } catch (...) {
        csv_set_error("out of memory");
        return nullptr;
    }
}

} // extern "C"
