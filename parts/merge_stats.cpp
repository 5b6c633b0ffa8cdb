// SPDX-License-Identifier: MIT
// Column statistics of an ordered array of part tables, equal to the core's
// figures of one table holding all their rows. The columns are taken in
// groups, each as large as keeps its likely distinct-count refs within a
// share of the tables' memory. For a group, each part is walked once on its
// own thread: its counts, its numeric verdict, its values in row order, its
// range, and its distinct texts, in a set while they repeat enough, else as
// 16-byte refs appended to their hash buckets. A part's values are summed
// as soon as every part before it is, exactly as the core sums one table's
// (a sum per part added afterwards would round differently), and let go.
// Then each bucket's refs are counted over all parts, side by side.
#include "merge_common.h"
#include "text_counts.h"

#include <quendle_csv_parts.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/mman.h>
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

// Asks for transparent huge pages on the whole pages of a large block,
// which the walks fill in many streams at once: far fewer page faults.
void advise_huge_pages(void *data, size_t bytes) {
    constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20, PAGE = 4096;
    if (bytes < 2 * HUGE_PAGE) return;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + PAGE - 1) & ~(PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(PAGE - 1);
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

// Blocks of memory that the walks take and give back, so that each part
// and each group of columns reuses the pages of those before instead of
// faulting in fresh ones. Any thread may take and give.
class block_pool {
  public:
    block_pool() = default;
    block_pool(const block_pool &) = delete;
    block_pool &operator=(const block_pool &) = delete;
    ~block_pool() {
        for (const block &b : free_) std::free(b.data);
    }

    struct block {
        void *data = nullptr;
        size_t bytes = 0;
        uint64_t epoch = 0; // when it was last taken
    };

    // A block of at least bytes: the smallest free one that is as large
    // and at most twice as large, or a new one. Throws std::bad_alloc when
    // there is no memory.
    block take(size_t bytes) {
        std::lock_guard<std::mutex> hold(lock_);
        size_t best = free_.size();
        for (size_t i = 0; i < free_.size(); i++)
            if (free_[i].bytes >= bytes && free_[i].bytes / 2 <= bytes &&
                (best == free_.size() || free_[i].bytes < free_[best].bytes))
                best = i;
        block b{nullptr, bytes, epoch_};
        if (best < free_.size()) {
            b.data = free_[best].data;
            b.bytes = free_[best].bytes;
            free_[best] = free_.back();
            free_.pop_back();
        } else if (!(b.data = std::malloc(bytes ? bytes : 1))) {
            throw std::bad_alloc();
        } else {
            advise_huge_pages(b.data, bytes);
        }
        return b;
    }

    void give(block b) {
        if (!b.data) return;
        std::lock_guard<std::mutex> hold(lock_);
        free_.push_back(b);
    }

    // Lets go of the free blocks that no one took since the last trim,
    // which the next group of columns is unlikely to want either: so the
    // pool holds what the last two groups used, not every group's.
    void trim() {
        std::lock_guard<std::mutex> hold(lock_);
        size_t kept = 0;
        for (const block &b : free_) {
            if (b.epoch == epoch_)
                free_[kept++] = b;
            else
                std::free(b.data);
        }
        free_.resize(kept);
        epoch_++;
    }

  private:
    std::mutex lock_;
    std::vector<block> free_;
    uint64_t epoch_ = 0;
};

// An array of trivial T in a block of a pool, given back when it goes.
template <class T> class pooled_array {
  public:
    pooled_array() = default;
    pooled_array(block_pool &pool, size_t n) : pool_(&pool), block_(pool.take(n * sizeof(T))) {}
    pooled_array(pooled_array &&o) noexcept : pool_(o.pool_), block_(o.block_) { o.block_ = {}; }
    pooled_array &operator=(pooled_array &&o) noexcept {
        std::swap(pool_, o.pool_);
        std::swap(block_, o.block_);
        return *this;
    }
    ~pooled_array() { reset(); }

    T *get() const { return static_cast<T *>(block_.data); }
    T &operator[](size_t i) const { return get()[i]; }
    void reset() {
        if (pool_) pool_->give(block_);
        block_ = {};
    }

  private:
    block_pool *pool_ = nullptr;
    block_pool::block block_;
};

// A text bound for the distinct count, in 16 bytes: its first 8 bytes
// (zero above a shorter text), the high half of its hash with the lowest
// bit set for a text longer than 8 bytes, and its offset in its part's
// store, where it ends at its first NUL.
struct text_ref {
    uint64_t head;
    uint32_t hash;
    uint32_t offset;

    text_ref() = default;
    text_ref(const char *blob, std::string_view text, uint64_t head64, uint64_t hash64)
        : head(head64), hash((static_cast<uint32_t>(hash64 >> 32) & ~1u) | (text.size() > 8)),
          offset(static_cast<uint32_t>(text.data() - blob)) {}
};

// The bucket of a ref among 2^bits: the top bits of its hash.
size_t bucket_of(const text_ref &r, int bits) {
    return bits ? r.hash >> (32 - bits) : 0;
}

// The distinct texts of one column of one part on their way to the count:
// gathered in a set while they are few; once the set would outgrow the
// cache, its texts and every later one as refs, each appended to its
// bucket. A bucket is a list of chunks of one area, each taken as the one
// before it fills, so that the refs are written once, in a few streams.
class column_texts {
  public:
    column_texts(block_pool &pool, int bits)
        : pool_(pool), bits_(bits), ends_(size_t{1} << bits, 0), chunks_(size_t{1} << bits) {}

    // Fetches what the text of h will touch into the cache.
    void prefetch(const hashed_cell &h) const {
        if (!spilled_) set_.prefetch(h.hash);
    }

    // Adds a non-empty text of t, with `left` texts of the column after it
    // in the part; the value kept for it in the set, or null once the set
    // has spilled.
    cached_number *add(const csv_table *t, const hashed_cell &h, int64_t left) {
        if (!spilled_) {
            if (set_.size() < SET_MOST && !few_repeats_) {
                auto [value, added] = set_.insert(h.text, h.head, h.hash);
                note(added);
                return value;
            }
            spill(t, static_cast<size_t>(left) + 1);
        }
        append(text_ref(t->blob, h.text, h.head, h.hash));
        return nullptr;
    }

    // Puts the set's texts into the buckets, if it never spilled, once the
    // part is walked.
    void finish(const csv_table *t) {
        distinct_ = !spilled_;
        if (!spilled_) spill(t, 0);
    }

    // Calls visit(refs, n) for each run of the refs of bucket b.
    template <class Visit> void each_run(size_t b, Visit &&visit) const {
        const std::vector<uint32_t> &chunks = chunks_[b];
        for (size_t k = 0; k < chunks.size(); k++) {
            size_t begin = size_t{chunks[k]} * chunk_;
            visit(area_.get() + begin, k + 1 < chunks.size() ? chunk_ : ends_[b] - begin);
        }
    }

    size_t bucket_size(size_t b) const {
        const std::vector<uint32_t> &chunks = chunks_[b];
        return chunks.empty() ? 0
                              : (chunks.size() - 1) * chunk_ + ends_[b] - chunks.back() * chunk_;
    }

    // Whether the refs hold distinct texts (the set never spilled).
    bool distinct() const { return distinct_; }
    bool spilled() const { return spilled_; }

  private:
    // The texts the set takes in any case, as its slots stay within about a
    // quarter of a core's cache beside those of the other columns, and at
    // most; the texts seen between its looks at how often they are new.
    static constexpr size_t SET_SMALL = 4096, SET_MOST = 65536, WINDOW = 1024;

    // Counts a text taken by the set, new to it or not. Past SET_SMALL
    // texts, the set stops growing once more than three quarters of a
    // window's texts were new: texts that repeat so little are cheaper as
    // refs than as a set that outgrows the cache.
    void note(bool added) {
        fresh_ += added;
        if (++seen_ % WINDOW) return;
        few_repeats_ = set_.size() >= SET_SMALL && 4 * fresh_ > 3 * WINDOW;
        fresh_ = 0;
    }

    // Moves the set's texts into the buckets, with room for `more` refs
    // after them: chunks of about a quarter of a bucket's share, so that
    // the chunks left part-filled cost little.
    void spill(const csv_table *t, size_t more) {
        size_t refs = set_.size() + more, buckets = ends_.size();
        chunk_ = 16;
        while (chunk_ < 4096 && chunk_ * 4 * buckets < refs) chunk_ *= 2;
        area_ = pooled_array<text_ref>(pool_, (refs / chunk_ + 1 + buckets) * chunk_);
        set_.each([&](const text_entry<cached_number> &e) {
            append(text_ref(t->blob, {e.text, e.len}, e.head, e.hash));
        });
        set_.clear();
        spilled_ = true;
    }

    void append(const text_ref &r) {
        size_t b = bucket_of(r, bits_);
        size_t at = ends_[b];
        if (at % chunk_ == 0) {
            chunks_[b].push_back(taken_);
            at = size_t{taken_++} * chunk_;
        }
        // The buckets' ends are more streams than the hardware follows: the
        // cache line two ahead is asked for early, to be written.
        __builtin_prefetch(area_.get() + at + 8, 1);
        area_[at] = r;
        ends_[b] = at + 1;
    }

    block_pool &pool_;
    int bits_;
    bool spilled_ = false, distinct_ = false;
    text_table<cached_number> set_;
    pooled_array<text_ref> area_;
    size_t chunk_ = 0, seen_ = 0, fresh_ = 0;
    bool few_repeats_ = false;
    uint32_t taken_ = 0;
    std::vector<size_t> ends_;                  // where each bucket's next ref goes
    std::vector<std::vector<uint32_t>> chunks_; // each bucket's chunks in order
};

// The sums of numeric columns in row order over the parts: a part's values
// are added once those of every part before it are, by whichever thread
// finds them next in line, and then let go, so that only the parts walked
// ahead of their turn hold values.
class ordered_sums {
  public:
    explicit ordered_sums(int parts) : walked_(parts, 0) {}

    // Notes that part p is walked; add(q) is called for each part q whose
    // turn has come, in part order and one at a time.
    template <class Add> void walked(int p, Add &&add) {
        std::unique_lock<std::mutex> hold(lock_);
        walked_[p] = 1;
        if (adding_) return;
        adding_ = true;
        while (next_ < walked_.size() && walked_[next_]) {
            size_t q = next_;
            hold.unlock();
            add(static_cast<int>(q));
            hold.lock();
            next_++;
        }
        adding_ = false;
    }

  private:
    std::mutex lock_;
    std::vector<char> walked_;
    size_t next_ = 0;
    bool adding_ = false;
};

// One column of one part, while its group of columns is walked.
struct part_column {
    int64_t count = 0, nulls = 0;
    bool text = false;       // a non-empty cell that is not numeric was met
    bool empty_text = false; // an empty cell, or a text that starts with NUL
    value_range range;
    // The numbers in row order, while the column may be numeric.
    pooled_array<double> values;
    size_t n_values = 0;
    std::optional<column_texts> texts;
};

// A column's figures as they are gathered over the parts.
struct column_total {
    int64_t count = 0, nulls = 0, values = 0, distinct = 0;
    bool text = false, empty_text = false;
    double sum = 0;
    value_range range;
};

class merge_stats {
  public:
    merge_stats(const part_rows &rows, int workers)
        : rows_(rows), n_cols_(rows.parts[0]->n_cols), workers_(workers),
          bucket_bits_(bucket_bits(workers, rows.total())),
          text_seen_(std::make_unique<std::atomic<bool>[]>(n_cols_ + 1)), totals_(n_cols_) {}

    bool run(csvp_col_stats *out) {
        uint64_t budget = refs_budget();
        std::vector<uint64_t> likely(n_cols_);
        if (!run_each(workers_, n_cols_,
                      [&](int64_t c) { likely[c] = likely_refs(static_cast<int>(c)); }))
            return false;
        for (int first = 0; first < n_cols_;) {
            // As many columns as keep their likely refs within the budget.
            int n = 0;
            uint64_t refs = 0;
            for (; first + n < n_cols_; n++) {
                if (n > 0 && refs + likely[first + n] > budget) break;
                refs += likely[first + n];
            }
            if (!run_group(first, n)) return false;
            first += n;
        }
        for (int c = 0; c < n_cols_; c++) out[c] = figures(totals_[c]);
        return true;
    }

  private:
    // The bytes of refs that the columns walked at once may hold: a quarter
    // of the tables' own memory, within REFS_LEAST and REFS_MOST.
    uint64_t refs_budget() const {
        uint64_t table_bytes = 0;
        for (int p = 0; p < rows_.n; p++)
            table_bytes +=
                static_cast<uint64_t>(rows_.parts[p]->n_rows) * n_cols_ * sizeof(csv_span) +
                rows_.parts[p]->blob_len;
        return std::clamp(table_bytes / 4, REFS_LEAST, REFS_MOST);
    }

    // The bytes of refs that column c is likely to need: a ref for every
    // row when the first SAMPLE_ROWS rows of the largest part spill its
    // set, else none.
    uint64_t likely_refs(int c) {
        const csv_table *t = rows_.parts[0];
        for (int p = 1; p < rows_.n; p++)
            if (rows_.parts[p]->n_rows > t->n_rows) t = rows_.parts[p];
        int64_t rows = std::min(t->n_rows, SAMPLE_ROWS);
        column_texts sample(pool_, 0);
        for (int64_t r = 0; r < rows && !sample.spilled(); r++) {
            hashed_cell h(t, cell_of(t, r, c));
            if (!h.text.empty()) sample.add(t, h, rows - r - 1);
        }
        return sample.spilled() ? static_cast<uint64_t>(rows_.total()) * sizeof(text_ref) : 0;
    }

    // The figures of the n columns from first: each part walked, its
    // values summed in turn, then each bucket of each column counted.
    bool run_group(int first, int n) {
        first_ = first;
        n_group_ = n;
        columns_ = std::vector<part_column>(static_cast<size_t>(rows_.n) * n);
        ordered_sums sums(rows_.n);
        bool ok = run_each(workers_, rows_.n, [&](int64_t p) {
            walk_part(static_cast<int>(p));
            sums.walked(static_cast<int>(p), [&](int q) { add_values(q); });
        });
        if (!ok) return false;
        for (int p = 0; p < rows_.n; p++) {
            for (int i = 0; i < n; i++) {
                const part_column &pc = column(p, i);
                column_total &f = totals_[first + i];
                f.count += pc.count;
                f.nulls += pc.nulls;
                f.text = f.text || pc.text;
                f.empty_text = f.empty_text || pc.empty_text;
                f.range.add(pc.range);
            }
        }
        int64_t buckets = int64_t{1} << bucket_bits_;
        std::vector<int64_t> distinct(static_cast<size_t>(n) * buckets, 0);
        ok = run_each(workers_, n * buckets, [&](int64_t task) {
            distinct[task] =
                count_bucket(static_cast<int>(task / buckets), static_cast<size_t>(task % buckets));
        });
        if (!ok) return false;
        for (int64_t task = 0; task < n * buckets; task++)
            totals_[first + task / buckets].distinct += distinct[task];
        columns_.clear();
        pool_.trim();
        return true;
    }

    // Column first_ + i of part p.
    part_column &column(int p, int i) { return columns_[static_cast<size_t>(p) * n_group_ + i]; }

    // Walks part p a block of rows at a time, and in a block a column at a
    // time: its cells hashed and their slots fetched first, then counted.
    void walk_part(int p) {
        const csv_table *t = rows_.parts[p];
        part_column *cols = &column(p, 0);
        for (int i = 0; i < n_group_; i++) {
            cols[i].texts.emplace(pool_, bucket_bits_);
            if (!text_seen_[first_ + i].load(std::memory_order_relaxed))
                cols[i].values = pooled_array<double>(pool_, static_cast<size_t>(t->n_rows));
        }
        bool plain = reads_plain_decimals();
        hashed_cell block[BLOCK_ROWS];
        for (int64_t first = 0; first < t->n_rows; first += BLOCK_ROWS) {
            int64_t rows = std::min<int64_t>(BLOCK_ROWS, t->n_rows - first);
            // The group's texts of a row lie together, a record apart from
            // the next row's: too far apart for the hardware to see the
            // pattern, so they are fetched some blocks ahead.
            // Their cells, as far apart, are fetched as far ahead again.
            for (int64_t r = first + TEXT_AHEAD; r < first + TEXT_AHEAD + rows && r < t->n_rows;
                 r++) {
                const csv_span *row = t->cells + r * n_cols_ + first_;
                __builtin_prefetch(t->blob + row[0].offset);
                __builtin_prefetch(t->blob + row[n_group_ - 1].offset);
                if (r + TEXT_AHEAD < t->n_rows) {
                    __builtin_prefetch(row + TEXT_AHEAD * n_cols_);
                    __builtin_prefetch(row + TEXT_AHEAD * n_cols_ + n_group_ - 1);
                }
            }
            for (int i = 0; i < n_group_; i++) {
                part_column &pc = cols[i];
                int c = first_ + i;
                for (int64_t r = 0; r < rows; r++) {
                    block[r] = hashed_cell(t, cell_of(t, first + r, c));
                    if (!block[r].text.empty()) pc.texts->prefetch(block[r]);
                }
                for (int64_t r = 0; r < rows; r++)
                    add_cell(t, block[r], t->n_rows - (first + r) - 1, c, plain, pc);
            }
        }
        for (int i = 0; i < n_group_; i++) cols[i].texts->finish(t);
    }

    // Takes a cell of column c, `left` rows before the part's end; plain
    // says whether plain_decimal may read its number.
    void add_cell(const csv_table *t, const hashed_cell &h, int64_t left, int c, bool plain,
                  part_column &pc) {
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
            cached_number *v = pc.texts->add(t, h, left);
            // The value is kept only for a text that is the whole cell.
            if (h.text.size() == s.length) cached = v;
        }
        if (pc.text || text_seen_[c].load(std::memory_order_relaxed)) return;
        double value;
        if (cached && cached->known) {
            value = cached->value;
        } else if (cell_number(t, s, plain, &value)) {
            if (cached) *cached = {value, true};
        } else {
            pc.text = true;
            text_seen_[c].store(true, std::memory_order_relaxed);
            pc.values.reset();
            pc.n_values = 0;
            return;
        }
        pc.values[pc.n_values++] = value;
        pc.range.add(value);
    }

    // Adds the values of part p to their columns' sums, in row order, and
    // lets them go. A column's sum is a chain of adds, each waiting for the
    // one before; the columns are added SIDE_BY_SIDE at once, so that their
    // chains overlap.
    void add_values(int p) {
        for (int i = 0; i < n_group_; i += SIDE_BY_SIDE) {
            int n = std::min(SIDE_BY_SIDE, n_group_ - i);
            double sums[SIDE_BY_SIDE] = {};
            const double *values[SIDE_BY_SIDE] = {};
            size_t common = SIZE_MAX;
            for (int j = 0; j < n; j++) {
                sums[j] = totals_[first_ + i + j].sum;
                values[j] = column(p, i + j).values.get();
                common = std::min(common, column(p, i + j).n_values);
            }
            if (n == SIDE_BY_SIDE) {
                for (size_t k = 0; k < common; k++)
                    for (int j = 0; j < SIDE_BY_SIDE; j++) sums[j] += values[j][k];
            } else {
                common = 0;
            }
            for (int j = 0; j < n; j++) {
                part_column &pc = column(p, i + j);
                column_total &f = totals_[first_ + i + j];
                for (size_t k = common; k < pc.n_values; k++) sums[j] += values[j][k];
                f.sum = sums[j];
                f.values += static_cast<int64_t>(pc.n_values);
                pc.values.reset();
            }
        }
    }

    // The distinct texts of bucket b of column first_ + i over all parts.
    // The bucket's refs are spread by the next bits of their hashes into
    // pieces of a few thousand, each counted in a set that stays in the
    // cache.
    int64_t count_bucket(int i, size_t b) {
        size_t total = 0;
        int holding = 0, holder = 0;
        for (int p = 0; p < rows_.n; p++) {
            size_t size = column(p, i).texts->bucket_size(b);
            total += size;
            if (size) holding++, holder = p;
        }
        // Distinct texts of one part alone need no count.
        if (holding <= 1 && (!holding || column(holder, i).texts->distinct()))
            return static_cast<int64_t>(total);
        int piece_bits = 0;
        while (piece_bits < 12 && (total >> piece_bits) > PIECE_REFS) piece_bits++;
        auto piece_of = [&](const text_ref &r) -> size_t {
            return piece_bits ? (r.hash << bucket_bits_) >> (32 - piece_bits) : 0;
        };
        // The refs with their stores, in order of their pieces.
        std::vector<size_t> starts((size_t{1} << piece_bits) + 1, 0);
        for (int p = 0; p < rows_.n; p++)
            column(p, i).texts->each_run(b, [&](const text_ref *refs, size_t n) {
                for (size_t k = 0; k < n; k++) starts[piece_of(refs[k]) + 1]++;
            });
        for (size_t k = 1; k < starts.size(); k++) starts[k] += starts[k - 1];
        std::unique_ptr<stored_ref[]> sorted(new stored_ref[total]);
        std::vector<size_t> at(starts.begin(), starts.end() - 1);
        for (int p = 0; p < rows_.n; p++) {
            const char *blob = rows_.parts[p]->blob;
            column(p, i).texts->each_run(b, [&](const text_ref *refs, size_t n) {
                for (size_t k = 0; k < n; k++) sorted[at[piece_of(refs[k])]++] = {refs[k], blob};
            });
        }
        int64_t distinct = 0;
        std::vector<stored_ref> set;
        std::vector<met_pair> met;
        for (size_t piece = 0; piece + 1 < starts.size(); piece++) {
            size_t n = starts[piece + 1] - starts[piece], cap = 16;
            while (cap < 2 * n) cap *= 2;
            set.assign(cap, stored_ref{});
            for (size_t k = starts[piece]; k < starts[piece + 1]; k++)
                distinct += add_to_set(set, sorted[k], met);
        }
        return distinct + texts_unlike_their_match(met);
    }

    // A ref with the store its text is in; a null store marks a free slot.
    struct stored_ref {
        text_ref ref;
        const char *blob = nullptr;

        const char *text() const { return blob + ref.offset; }
    };

    // A text longer than 8 bytes met in the set at a text of the same hash
    // and head: the two, whose rests are yet to be compared.
    struct met_pair {
        const char *there, *here;
    };

    // Puts r into the open-addressed set (at most half full) unless a text
    // of the same hash and head is there; 1 when it was new. A longer text
    // that meets one is noted in met, to be compared with it later. Its
    // first slot is chosen by the low bits of its hash, above the flag of a
    // longer text, where its bucket and piece took the top ones.
    static int add_to_set(std::vector<stored_ref> &set, const stored_ref &r,
                          std::vector<met_pair> &met) {
        size_t mask = set.size() - 1;
        for (size_t k = (r.ref.hash >> 1) & mask;; k = (k + 1) & mask) {
            stored_ref &s = set[k];
            if (!s.blob) {
                s = r;
                return 1;
            }
            if (s.ref.hash == r.ref.hash && s.ref.head == r.ref.head) {
                if (r.ref.hash & 1) met.push_back({s.text(), r.text()});
                return 0;
            }
        }
    }

    // Of the texts met at a text of the same hash and head, the number of
    // distinct ones among those that are not that text: texts the set does
    // not hold, as it holds one text for each hash and head. The pairs are
    // compared some ahead of their fetch into the cache, and the texts
    // unlike their match sorted.
    static int64_t texts_unlike_their_match(const std::vector<met_pair> &met) {
        constexpr size_t FETCH_AHEAD = 8;
        std::vector<const char *> unlike;
        for (size_t k = 0; k < met.size(); k++) {
            if (k + FETCH_AHEAD < met.size()) {
                __builtin_prefetch(met[k + FETCH_AHEAD].there + 8);
                __builtin_prefetch(met[k + FETCH_AHEAD].here + 8);
            }
            if (std::strcmp(met[k].there + 8, met[k].here + 8) != 0) unlike.push_back(met[k].here);
        }
        auto before = [](const char *a, const char *b) { return std::strcmp(a, b) < 0; };
        std::sort(unlike.begin(), unlike.end(), before);
        int64_t distinct = 0;
        for (size_t k = 0; k < unlike.size(); k++)
            distinct += k == 0 || std::strcmp(unlike[k - 1], unlike[k]) != 0;
        return distinct;
    }

    csvp_col_stats figures(const column_total &t) {
        csvp_col_stats f{};
        f.count = t.count;
        f.nulls = t.nulls;
        f.unique = static_cast<int32_t>(std::min<int64_t>(t.distinct + t.empty_text, INT32_MAX));
        if (!t.text && t.range.any) {
            f.numeric = 1;
            f.min = t.range.first_nan ? std::nan("") : t.range.min;
            f.max = t.range.first_nan ? std::nan("") : t.range.max;
            f.mean = t.sum / static_cast<double>(t.values);
        }
        return f;
    }

    static constexpr int64_t BLOCK_ROWS = 16, TEXT_AHEAD = 4 * BLOCK_ROWS;
    static constexpr int SIDE_BY_SIDE = 4;
    static constexpr size_t PIECE_REFS = 4096;
    static constexpr uint64_t REFS_LEAST = uint64_t{64} << 10, REFS_MOST = uint64_t{1} << 30;
    static constexpr int64_t SAMPLE_ROWS = 16384;

    const part_rows &rows_;
    int n_cols_, workers_, bucket_bits_;
    std::unique_ptr<std::atomic<bool>[]> text_seen_;
    std::vector<column_total> totals_;
    // The group of columns being walked: its first column and its size, and
    // its columns of each part.
    int first_ = 0, n_group_ = 0;
    block_pool pool_;
    std::vector<part_column> columns_;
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

// The rows from which a one-part table's columns are worth their threads.
constexpr int64_t THREADED_ROWS = 16384;

// The threads a one-part table's columns are worth: one for jobs of 1, a
// single column or a short table.
int one_part_workers(const csv_table *table, int jobs) {
    return table->n_rows < THREADED_ROWS ? 1 : worker_count(jobs, table->n_cols);
}

// The figures of a one-part table's columns on its workers, a column per
// task.
// False when a thread or a column's distinct set cannot get its memory: a
// column of a table with rows has at least one distinct text (the empty
// one counts), so a count of none is the set's failure.
bool one_part_stats(const csv_table *table, int jobs, csvp_col_stats *out) {
    std::atomic<bool> counted{true};
    bool ran =
        run_each(one_part_workers(table, jobs), table->n_cols, [table, out, &counted](int64_t c) {
            csvp_col_stats &f = out[c];
            csv_col_stats(table, static_cast<int>(c), &f.count, &f.nulls, &f.unique, &f.numeric,
                          &f.min, &f.max, &f.mean);
            if (table->n_rows > 0 && f.unique == 0) counted.store(false, std::memory_order_relaxed);
        });
    return ran && counted.load();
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
        if (one_part_stats(parts[0], jobs, out)) return 0;
        csv_set_error("out of memory");
        return -1;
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
    // On one thread the core walks a one-part table's columns a few at once.
    if (n_parts == 1 && one_part_workers(parts[0], jobs) == 1) return csv_emit_stats(parts[0]);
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
