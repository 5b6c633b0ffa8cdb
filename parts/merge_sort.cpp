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
        run.reserve(static_cast<size_t>(t->n_rows));
        // The texts of a column lie a record apart in the store: each is
        // asked for some rows before it is read.
        constexpr int64_t AHEAD = 16;
        bool plain = reads_plain_decimals();
        for (int64_t r = 0; r < t->n_rows; r++) {
            if (r + AHEAD < t->n_rows && t->blob)
                __builtin_prefetch(t->blob + cell_of(t, r + AHEAD, col_).offset);
            csv_span s = cell_of(t, r, col_);
            if (!s.length) continue;
            double value;
            if (!cell_number(t, s, plain, &value)) {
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
    // ascending and last descending, in row order, each part's written by
    // a task of its own. False when memory ran out.
    bool merge(int workers, int64_t *out) {
        // empty_before[p]: the empty cells of the parts before p.
        std::vector<int64_t> empty_before(rows_.n + 1, 0);
        for (int p = 0; p < rows_.n; p++)
            empty_before[p + 1] =
                empty_before[p] + rows_.parts[p]->n_rows - static_cast<int64_t>(runs_[p].size());
        int64_t empty = empty_before[rows_.n], filled = rows_.total() - empty;
        int64_t *merged = out + (desc_ ? 0 : empty), *empties = out + (desc_ ? filled : 0);
        // Several slices per thread, so that a thread held up elsewhere
        // leaves its share to the others.
        int slices = filled < 4096 ? 1 : 4 * workers;
        std::vector<std::vector<size_t>> bounds = slice_bounds(slices);
        return run_each(workers, slices + rows_.n, [&](int64_t i) {
            if (i < slices)
                merge_slice(bounds, i, merged);
            else if (int p = static_cast<int>(i - slices); empty_before[p + 1] > empty_before[p])
                write_empty_rows(p, empties + empty_before[p]);
        });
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

    // Writes the global rows of part p's empty cells, in row order.
    void write_empty_rows(int p, int64_t *out) const {
        const csv_table *t = rows_.parts[p];
        for (int64_t r = 0; r < t->n_rows; r++)
            if (!cell_of(t, r, col_).length) *out++ = rows_.first[p] + r;
    }

    // For each of the slices + 1 bounds, the position in each run where
    // its slice starts: splitters taken from samples of every run, each
    // run cut before the first entry not before its splitter.
    std::vector<std::vector<size_t>> slice_bounds(int slices) const {
        std::vector<std::vector<size_t>> bounds(slices + 1, std::vector<size_t>(rows_.n, 0));
        for (int p = 0; p < rows_.n; p++) bounds[slices][p] = runs_[p].size();
        if (slices == 1) return bounds;
        // About SAMPLES_PER_SLICE samples per slice over all runs, each run
        // sampled at the same step.
        constexpr size_t SAMPLES_PER_SLICE = 64;
        size_t filled = 0;
        for (const std::vector<run_entry> &run : runs_) filled += run.size();
        size_t step = std::max<size_t>(1, filled / (SAMPLES_PER_SLICE * slices));
        std::vector<located> samples;
        for (int p = 0; p < rows_.n; p++) {
            const std::vector<run_entry> &run = runs_[p];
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

    // Merges slice s of every run into out, at the place of its first
    // entry, by a tree of losers over the runs whose slice is not empty:
    // each node keeps the leaf that lost the match there, the winner of
    // the whole tree gives the next entry, and only the matches on its
    // leaf's path are played again.
    void merge_slice(const std::vector<std::vector<size_t>> &bounds, int64_t s,
                     int64_t *out) const {
        const std::vector<size_t> &from = bounds[s], &to = bounds[s + 1];
        size_t at = 0, count = 0;
        std::vector<int> live;
        for (int p = 0; p < rows_.n; p++) {
            at += from[p];
            count += to[p] - from[p];
            if (from[p] < to[p]) live.push_back(p);
        }
        if (count == 0) return;
        size_t leaves = 1;
        while (leaves < live.size()) leaves *= 2;
        // Leaf i: the entries of run live[i] not yet merged; the leaves
        // past the live runs have none.
        std::vector<const run_entry *> next(leaves, nullptr), end(leaves, nullptr);
        for (size_t i = 0; i < live.size(); i++) {
            next[i] = runs_[live[i]].data() + from[live[i]];
            end[i] = runs_[live[i]].data() + to[live[i]];
        }
        auto wins = [&](size_t a, size_t b) {
            if (next[a] == end[a]) return false;
            if (next[b] == end[b]) return true;
            return before(live[a], *next[a], live[b], *next[b]);
        };
        // Node i's children are 2i and 2i + 1, leaf i is node leaves + i.
        std::vector<size_t> loser(leaves), winner(2 * leaves);
        for (size_t i = 0; i < leaves; i++) winner[leaves + i] = i;
        for (size_t node = leaves - 1; node >= 1; node--) {
            size_t a = winner[2 * node], b = winner[2 * node + 1];
            bool b_wins = wins(b, a);
            winner[node] = b_wins ? b : a;
            loser[node] = b_wins ? a : b;
        }
        size_t top = winner[1];
        for (size_t done = 0; done < count; done++) {
            out[at++] = (next[top]++)->row;
            for (size_t node = (leaves + top) / 2; node >= 1; node /= 2)
                if (wins(loser[node], top)) std::swap(loser[node], top);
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
