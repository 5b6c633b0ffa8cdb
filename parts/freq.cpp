// SPDX-License-Identifier: MIT
// The frequency of each distinct text of a column over an ordered array of
// part tables: texts compared up to their first NUL (the empty text, of the
// empty cells and of texts that start with NUL, is one of them), most
// frequent first, equal counts in the order the texts first occur. Each
// part counts its own texts on its own thread, spread by hash into
// buckets; each bucket is then counted over all parts and put in order on
// its own thread, and the buckets' ordered lists are merged.
#include "merge_common.h"
#include "text_counts.h"

#include <quendle_csv_parts.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <yyjson.h>

using namespace parts;

namespace {

// A text's count and the first global row holding it.
struct tally {
    int64_t count = 0, first = 0;
};

// Most frequent first, then first seen first.
bool ranks_before(const csvp_freq_entry &a, const csvp_freq_entry &b) {
    return a.count != b.count ? a.count > b.count : a.row < b.row;
}

class frequency {
  public:
    frequency(const part_rows &rows, int col, int workers)
        : rows_(rows), col_(col), workers_(workers), bits_(bucket_bits(workers, rows.total())),
          empty_(rows.n), ranked_(size_t{1} << bits_) {}

    // The ranked entries, at most limit of them (all when negative).
    bool run(int64_t limit, std::vector<csvp_freq_entry> *out) {
        for (int p = 0; p < rows_.n; p++) texts_.emplace_back(bits_, rows_.parts[p]->n_rows);
        if (!run_each(workers_, rows_.n, [&](int64_t p) { count_part(static_cast<int>(p)); }))
            return false;
        int64_t buckets = int64_t{1} << bits_;
        if (!run_each(workers_, buckets,
                      [&](int64_t b) { rank_bucket(static_cast<int>(b), limit); }))
            return false;
        // The empty text is one more list of at most one entry.
        std::vector<csvp_freq_entry> &empty = ranked_.emplace_back();
        for (const tally &t : empty_) {
            if (!t.count) continue;
            if (empty.empty()) empty.push_back({0, t.first});
            empty[0].count += t.count;
        }
        merge_ranked(limit, out);
        return true;
    }

  private:
    // Counts part p a block of rows at a time: the block's cells hashed and
    // their slots fetched first, then counted.
    void count_part(int p) {
        const csv_table *t = rows_.parts[p];
        int64_t base = rows_.first[p];
        tally &empty = empty_[p];
        part_texts<tally, tally> &texts = texts_[p];
        constexpr int64_t BLOCK_ROWS = 32;
        hashed_cell block[BLOCK_ROWS];
        for (int64_t first = 0; first < t->n_rows; first += BLOCK_ROWS) {
            int64_t rows = std::min<int64_t>(BLOCK_ROWS, t->n_rows - first);
            for (int64_t i = 0; i < rows; i++) {
                block[i] = hashed_cell(t, cell_of(t, first + i, col_));
                if (!block[i].text.empty()) texts.prefetch(block[i]);
            }
            for (int64_t i = 0; i < rows; i++) {
                const hashed_cell &h = block[i];
                if (h.text.empty()) {
                    if (!empty.count++) empty.first = base + first + i;
                    continue;
                }
                if (!texts.in_set()) {
                    *texts.append(h) = {1, base + first + i};
                    continue;
                }
                auto [value, added] = texts.set().insert(h.text, h.head, h.hash);
                if (added) value->first = base + first + i;
                value->count++;
            }
        }
        texts.finish();
    }

    // Counts bucket b over all parts, in part order so that a text's first
    // row is that of its first part, and ranks its texts.
    void rank_bucket(int b, int64_t limit) {
        std::vector<part_texts<tally, tally> *> texts(rows_.n);
        for (int p = 0; p < rows_.n; p++) texts[p] = &texts_[p];
        std::vector<csvp_freq_entry> &ranked = ranked_[b];
        merge_bucket(
            texts.data(), rows_.n, bits_, b,
            [](tally &into, const tally &from, bool first) {
                if (first || from.first < into.first) into.first = from.first;
                into.count += from.count;
            },
            [&](const auto &s) {
                ranked.push_back({s.value.count, s.value.first});
            });
        keep_first(ranked, limit);
    }

    // Orders entries and keeps the first limit of them (all when negative).
    static void keep_first(std::vector<csvp_freq_entry> &entries, int64_t limit) {
        if (limit >= 0 && static_cast<size_t>(limit) < entries.size()) {
            std::partial_sort(entries.begin(), entries.begin() + limit, entries.end(),
                              ranks_before);
            entries.resize(static_cast<size_t>(limit));
        } else {
            std::sort(entries.begin(), entries.end(), ranks_before);
        }
    }

    // Merges the ranked lists into out, up to limit entries.
    void merge_ranked(int64_t limit, std::vector<csvp_freq_entry> *out) {
        size_t total = 0;
        for (const std::vector<csvp_freq_entry> &list : ranked_) total += list.size();
        if (limit >= 0 && static_cast<size_t>(limit) < total) total = static_cast<size_t>(limit);
        out->reserve(total);
        std::vector<size_t> next(ranked_.size(), 0);
        std::vector<size_t> heap;
        for (size_t l = 0; l < ranked_.size(); l++)
            if (!ranked_[l].empty()) heap.push_back(l);
        auto later = [&](size_t a, size_t b) {
            return ranks_before(ranked_[b][next[b]], ranked_[a][next[a]]);
        };
        std::make_heap(heap.begin(), heap.end(), later);
        while (out->size() < total) {
            std::pop_heap(heap.begin(), heap.end(), later);
            size_t l = heap.back();
            out->push_back(ranked_[l][next[l]++]);
            if (next[l] < ranked_[l].size())
                std::push_heap(heap.begin(), heap.end(), later);
            else
                heap.pop_back();
        }
    }

    const part_rows &rows_;
    int col_, workers_, bits_;
    std::deque<part_texts<tally, tally>> texts_;
    std::vector<tally> empty_;
    std::vector<std::vector<csvp_freq_entry>> ranked_;
};

} // namespace

namespace {

int freq_entries(const csv_table *const *parts, int n_parts, int col, int64_t limit, int jobs,
                 std::vector<csvp_freq_entry> *out) {
    if (!valid_parts(parts, n_parts)) return -1;
    if (col < 0 || col >= parts[0]->n_cols) {
        csv_set_error("column index out of range");
        return -1;
    }
    part_rows rows(parts, n_parts);
    frequency freq(rows, col, worker_count(jobs, INT64_MAX));
    if (freq.run(limit, out)) return 0;
    csv_set_error("out of memory");
    return -1;
}

// Entries per yyjson document: the frequency document is written a
// piece at a time, so that its values never all exist at once.
constexpr size_t PIECE_ENTRIES = 4096;

// Appends the entries [from, to) to text as members of the array, each
// {"value":TEXT,"count":N}; false when memory runs out.
bool write_piece(const part_rows &rows, int col, const std::vector<csvp_freq_entry> &entries,
                 size_t from, size_t to, std::string &text) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return false;
    std::unique_ptr<yyjson_mut_doc, decltype(&yyjson_mut_doc_free)> owner(doc, yyjson_mut_doc_free);
    yyjson_mut_val *root = yyjson_mut_arr(doc);
    if (!root) return false;
    yyjson_mut_doc_set_root(doc, root);
    for (size_t i = from; i < to; i++) {
        int p = rows.part_of(entries[i].row);
        const csv_table *t = rows.parts[p];
        std::string_view value = cut_text(t, cell_of(t, entries[i].row - rows.first[p], col));
        size_t len = 0;
        int allocated = 0;
        char *shown = csv_utf8_sanitize(value.data(), value.size(), &len, &allocated);
        yyjson_mut_val *obj = yyjson_mut_obj(doc);
        yyjson_mut_val *str =
            allocated ? yyjson_mut_strncpy(doc, shown, len) : yyjson_mut_strn(doc, shown, len);
        if (allocated) std::free(shown);
        if (!obj || !str || !yyjson_mut_obj_add_val(doc, obj, "value", str) ||
            !yyjson_mut_obj_add_int(doc, obj, "count", entries[i].count) ||
            !yyjson_mut_arr_append(root, obj))
            return false;
    }
    size_t len = 0;
    char *json = yyjson_mut_write(doc, YYJSON_WRITE_NOFLAG, &len);
    if (!json) return false;
    // Without the piece's brackets, after a comma when it follows another.
    if (from > 0) text += ',';
    text.append(json + 1, len - 2);
    std::free(json);
    return true;
}

const char *freq_document(const csv_table *const *parts, int n_parts, int col, int64_t limit,
                          int jobs) {
    std::vector<csvp_freq_entry> entries;
    if (freq_entries(parts, n_parts, col, limit, jobs, &entries) != 0) return nullptr;
    part_rows rows(parts, n_parts);
    std::string text = "[";
    for (size_t from = 0; from < entries.size(); from += PIECE_ENTRIES)
        if (!write_piece(rows, col, entries, from, std::min(entries.size(), from + PIECE_ENTRIES),
                         text)) {
            csv_set_error("out of memory");
            return nullptr;
        }
    text += ']';
    return csv_tls_put_json(text.data(), text.size());
}

} // namespace

extern "C" {

int csvp_freq(const csv_table *const *parts, int n_parts, int col, int64_t limit, int jobs,
              csvp_freq_entry **out_entries, int64_t *out_count) {
    csv_clear_error();
    if (!out_entries || !out_count) {
        csv_set_error("out_entries or out_count is NULL");
        return -1;
    }
    *out_entries = nullptr;
    *out_count = 0;
    try {
        std::vector<csvp_freq_entry> entries;
        if (freq_entries(parts, n_parts, col, limit, jobs, &entries) != 0) return -1;
        if (entries.empty()) return 0;
        auto *out =
            static_cast<csvp_freq_entry *>(std::malloc(entries.size() * sizeof(csvp_freq_entry)));
        if (!out) {
            csv_set_error("out of memory");
            return -1;
        }
        std::copy(entries.begin(), entries.end(), out);
        *out_entries = out;
        *out_count = static_cast<int64_t>(entries.size());
        return 0;
    } catch (...) {
        csv_set_error("out of memory");
        return -1;
    }
}

const char *csvp_freq_document(const csv_table *const *parts, int n_parts, int col, int64_t limit,
                               int jobs) {
    csv_clear_error();
    try {
        return freq_document(parts, n_parts, col, limit, jobs);
    } catch (...) {
        csv_set_error("out of memory");
        return nullptr;
    }
}

} // extern "C"
