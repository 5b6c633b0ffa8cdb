// SPDX-License-Identifier: MIT
// The rows of an ordered array of part tables sorted by one column, as the
// core's csv_sort_rows sorts one table holding all their rows. Each part is
// sorted on its own thread (by the core where the part's own numeric verdict
// is the whole column's), and the sorted runs are then merged in slices
// side by side, each slice bounded by the same splitter in every run.
#include "merge_common.h"

#include <quendle_csv_parts.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

using namespace parts;

namespace {

// A non-empty cell in a sorted run: its order key in the chosen direction
// (a number's key, or a text's first 8 bytes as a big-endian number) and
// its global row.
struct run_entry {
    uint64_t key;
    int64_t row;
};

// The key of a text: its first 8 bytes, zero-padded, as a big-endian
// number; texts whose keys differ are in the order of their keys.
uint64_t text_prefix(const char *text, uint64_t len) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, text, len < 8 ? len : 8);
    uint64_t v = 0;
    for (unsigned char b : bytes) v = v << 8 | b;
    return v;
}

// What one part's cells say about the column.
enum class verdict { empty, numeric, text };

// The sort of one column over the parts.
class merge_sort {
  public:
    merge_sort(const part_rows &rows, int col, bool descending)
        : rows_(rows), col_(col), desc_(descending), verdicts_(rows.n), runs_(rows.n) {}

    // Finds part p's verdict, keeping its run of number keys, in row order,
    // while it may be numeric.
    void judge(int p) {
        const csv_table *t = rows_.parts[p];
        std::vector<run_entry> &run = runs_[p];
        int64_t base = rows_.first[p];
        verdict v = verdict::empty;
        for (int64_t r = 0; r < t->n_rows; r++) {
            csv_span s = cell_of(t, r, col_);
            if (!s.length) continue;
            double value;
            if (!csv_is_numeric_field(t->blob + s.offset, s.length, &value)) {
                v = verdict::text;
                break;
            }
            run.push_back({ordered(number_order_key(value)), base + r});
            v = verdict::numeric;
        }
        if (v != verdict::numeric) std::vector<run_entry>().swap(run);
        verdicts_[p] = v;
    }

    // The column's verdict over all parts, once every part is judged.
    void decide() {
        numeric_ = std::none_of(verdicts_.begin(), verdicts_.end(),
                                [](verdict v) { return v == verdict::text; }) &&
                   std::any_of(verdicts_.begin(), verdicts_.end(),
                               [](verdict v) { return v == verdict::numeric; });
    }

    // Sorts part p into its run of non-empty cells; false when the core's
    // sort fails (its message set).
    bool sort_part(int p) {
        const csv_table *t = rows_.parts[p];
        std::vector<run_entry> &run = runs_[p];
        int64_t base = rows_.first[p];
        if (numeric_) {
            // The keys in row order, sorted stably: equal keys keep it.
            radix_sort(run);
        } else if (verdicts_[p] != verdict::numeric) {
            // The core sorts the part by the column's rule.
            int64_t *sorted = nullptr, count = 0;
            if (csv_sort_rows(t, col_, desc_, &sorted, &count) != 0) return false;
            run.reserve(static_cast<size_t>(count));
            for (int64_t i = 0; i < count; i++) {
                int64_t r = sorted[i];
                csv_span s = cell_of(t, r, col_);
                if (s.length) run.push_back({ordered(text_key(t, s)), base + r});
            }
            std::free(sorted);
        } else {
            // A part that alone looks numeric, in a column that is not.
            run.clear();
            for (int64_t r = 0; r < t->n_rows; r++) {
                csv_span s = cell_of(t, r, col_);
                if (s.length) run.push_back({ordered(text_key(t, s)), base + r});
            }
            std::sort(run.begin(), run.end(),
                      [&](const run_entry &a, const run_entry &b) { return before(p, a, p, b); });
        }
        return true;
    }

    // The sorted global rows into out (total() entries): the runs merged
    // in `slices` slices on up to workers threads, the empty cells first
    // ascending and last descending, in row order. False when memory ran
    // out.
    bool merge(int workers, int64_t *out) {
        int64_t filled = 0;
        for (const std::vector<run_entry> &run : runs_) filled += static_cast<int64_t>(run.size());
        int64_t empty = rows_.total() - filled;
        int64_t *merged = out + (desc_ ? 0 : empty);
        write_empty_rows(out + (desc_ ? filled : 0));
        int slices = filled < 4096 ? 1 : workers;
        std::vector<std::vector<size_t>> bounds = slice_bounds(slices);
        return run_each(workers, slices, [&](int64_t s) { merge_slice(bounds, s, merged); });
    }

  private:
    // Where a run's element sits: its part and its entry.
    struct located {
        int part;
        run_entry entry;
    };

    static uint64_t text_key(const csv_table *t, csv_span s) {
        return text_prefix(t->blob + s.offset, s.length);
    }

    // Sorts the run by key with a least-significant-digit radix sort, which
    // keeps the order of equal keys; the digits in which all keys agree are
    // passed over.
    static void radix_sort(std::vector<run_entry> &run) {
        constexpr int BITS = 11, DIGITS = (64 + BITS - 1) / BITS;
        constexpr uint64_t MASK = (uint64_t{1} << BITS) - 1;
        std::vector<run_entry> other(run.size());
        std::vector<size_t> counts(DIGITS << BITS, 0);
        for (const run_entry &e : run)
            for (int d = 0; d < DIGITS; d++) counts[(d << BITS) + (e.key >> (BITS * d) & MASK)]++;
        for (int d = 0; d < DIGITS && !run.empty(); d++) {
            size_t *c = &counts[d << BITS];
            if (c[run[0].key >> (BITS * d) & MASK] == run.size()) continue;
            for (size_t b = 0, start = 0; b <= MASK; b++) start += std::exchange(c[b], start);
            for (const run_entry &e : run) other[c[e.key >> (BITS * d) & MASK]++] = e;
            run.swap(other);
        }
    }

    uint64_t ordered(uint64_t key) const { return desc_ ? ~key : key; }

    // Whether entry a of part pa comes before entry b of part pb: by key,
    // for texts with equal keys by all their bytes then length, then by row.
    bool before(int pa, const run_entry &a, int pb, const run_entry &b) const {
        if (a.key != b.key) return a.key < b.key;
        if (!numeric_) {
            const csv_table *ta = rows_.parts[pa], *tb = rows_.parts[pb];
            csv_span sa = cell_of(ta, a.row - rows_.first[pa], col_);
            csv_span sb = cell_of(tb, b.row - rows_.first[pb], col_);
            std::string_view x(ta->blob + sa.offset, sa.length), y(tb->blob + sb.offset, sb.length);
            int c = x.compare(y);
            if (c) return desc_ ? c > 0 : c < 0;
        }
        return a.row < b.row;
    }

    void write_empty_rows(int64_t *out) const {
        for (int p = 0; p < rows_.n; p++) {
            const csv_table *t = rows_.parts[p];
            for (int64_t r = 0; r < t->n_rows; r++)
                if (!cell_of(t, r, col_).length) *out++ = rows_.first[p] + r;
        }
    }

    // For each of the slices + 1 bounds, the position in each run where
    // its slice starts: splitters taken from samples of every run, each
    // run cut before the first entry not before its splitter.
    std::vector<std::vector<size_t>> slice_bounds(int slices) const {
        std::vector<std::vector<size_t>> bounds(slices + 1, std::vector<size_t>(rows_.n, 0));
        for (int p = 0; p < rows_.n; p++) bounds[slices][p] = runs_[p].size();
        if (slices == 1) return bounds;
        constexpr size_t SAMPLES_PER_SLICE = 64;
        std::vector<located> samples;
        for (int p = 0; p < rows_.n; p++) {
            const std::vector<run_entry> &run = runs_[p];
            size_t step = std::max<size_t>(1, run.size() / (SAMPLES_PER_SLICE * slices));
            for (size_t i = step / 2; i < run.size(); i += step) samples.push_back({p, run[i]});
        }
        auto less = [&](const located &a, const located &b) {
            return before(a.part, a.entry, b.part, b.entry);
        };
        std::sort(samples.begin(), samples.end(), less);
        for (int s = 1; s < slices; s++) {
            const located &splitter = samples[samples.size() * s / slices];
            for (int p = 0; p < rows_.n; p++) {
                const std::vector<run_entry> &run = runs_[p];
                bounds[s][p] = static_cast<size_t>(
                    std::partition_point(run.begin(), run.end(),
                                         [&](const run_entry &e) {
                                             return before(p, e, splitter.part, splitter.entry);
                                         }) -
                    run.begin());
            }
        }
        return bounds;
    }

    // Merges slice s of every run into out, at the place of its first entry.
    void merge_slice(const std::vector<std::vector<size_t>> &bounds, int64_t s,
                     int64_t *out) const {
        const std::vector<size_t> &from = bounds[s], &to = bounds[s + 1];
        size_t at = 0;
        for (int p = 0; p < rows_.n; p++) at += from[p];
        // A binary heap of the parts whose slice is not used up, by their
        // next entries.
        std::vector<size_t> next(from);
        std::vector<int> heap;
        for (int p = 0; p < rows_.n; p++)
            if (next[p] < to[p]) heap.push_back(p);
        auto later = [&](int a, int b) {
            return before(b, runs_[b][next[b]], a, runs_[a][next[a]]);
        };
        std::make_heap(heap.begin(), heap.end(), later);
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), later);
            int p = heap.back();
            out[at++] = runs_[p][next[p]++].row;
            if (next[p] < to[p])
                std::push_heap(heap.begin(), heap.end(), later);
            else
                heap.pop_back();
        }
    }

    const part_rows &rows_;
    int col_;
    bool desc_, numeric_ = false;
    std::vector<verdict> verdicts_;
    std::vector<std::vector<run_entry>> runs_;
};

int sort_parts(const csv_table *const *parts, int n_parts, int col, int descending, int jobs,
               int64_t **out_rows, int64_t *out_count) {
    // One part is the whole table.
    if (n_parts == 1) return csv_sort_rows(parts[0], col, descending, out_rows, out_count);
    part_rows rows(parts, n_parts);
    int workers = worker_count(jobs, n_parts);
    merge_sort sort(rows, col, descending != 0);
    if (!run_each(workers, n_parts, [&](int64_t p) { sort.judge(static_cast<int>(p)); })) return -1;
    sort.decide();
    if (!run_each(workers, n_parts, [&](int64_t p) { return sort.sort_part(static_cast<int>(p)); }))
        return -1;
    int64_t total = rows.total();
    if (total == 0) return 0;
    auto *out = static_cast<int64_t *>(std::malloc(static_cast<size_t>(total) * sizeof(int64_t)));
    if (!out || !sort.merge(worker_count(jobs, total), out)) {
        std::free(out);
        return -1;
    }
    *out_rows = out;
    *out_count = total;
    return 0;
}

} // namespace

extern "C" {

int csvp_merge_sort(const csv_table *const *parts, int n_parts, int col, int descending, int jobs,
                    int64_t **out_rows, int64_t *out_count) {
    csv_clear_error();
    if (!out_rows || !out_count) {
        csv_set_error("out_rows or out_count is NULL");
        return -1;
    }
    *out_rows = nullptr;
    *out_count = 0;
    if (!valid_parts(parts, n_parts)) return -1;
    if (col < 0 || col >= parts[0]->n_cols) {
        csv_set_error("column index out of range");
        return -1;
    }
    try {
        if (sort_parts(parts, n_parts, col, descending, jobs, out_rows, out_count) == 0) return 0;
        if (!*csv_last_error()) csv_set_error("out of memory");
    } catch (...) {
        csv_set_error("out of memory");
    }
    return -1;
}

} // extern "C"
