// SPDX-License-Identifier: MIT
// Column statistics: filled and empty cells, distinct texts, and the range
// and mean of numeric columns.
#include "csv_internal.h"

#include <cstring>

using namespace quendle;

namespace {

// A cell's text on its way into the distinct set: its length up to the
// first NUL (0 for the empty text), the hash its slot is found by, and the
// text itself: a short one (1 to SHORT_TEXT bytes) as its text_word, a
// longer one as its offset in the store.
struct hashed_text {
    uint64_t key;
    uint32_t len, hash;
};

// Texts of up to seven bytes are held in their slots; the top byte of
// their word is 0, which sets them apart from the slots of longer texts.
constexpr uint32_t SHORT_TEXT = 7;

// The n bytes at text (1 to SHORT_TEXT) as a word: in order from the
// lowest byte, zero above, gathered with loads that stay inside them. For a
// text without NUL the word is never 0 and is the text's own: two texts
// have the same word only when they are the same.
inline uint64_t text_word(const char *text, uint32_t n) {
    auto byte = [&](uint32_t i) { return uint64_t{static_cast<unsigned char>(text[i])}; };
    if (n < 4) return byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1));
    uint32_t lo, hi;
    std::memcpy(&lo, text, 4);
    std::memcpy(&hi, text + n - 4, 4);
    return lo | uint64_t{hi} << (8 * (n - 4));
}

// The hash of a short text's word: the two halves of its 128-bit product
// with an odd constant, so that every byte reaches the low bits.
inline uint32_t word_hash(uint64_t word) {
    unsigned __int128 p = static_cast<unsigned __int128>(word) * 0x9e3779b97f4a7c15u;
    uint64_t h = static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// The top bit of a longer text's hash, and so of its slot.
constexpr uint32_t LONG_MARK = 0x80000000u;

// Whether the NUL-terminated text a is the n bytes at b, which hold no NUL:
// a short text compared in place, a long one by strcmp.
inline bool same_text(const char *a, const char *b, uint32_t n) {
    if (n > 32) return std::strcmp(a, b) == 0;
    for (uint32_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return a[n] == '\0';
}

// The distinct non-empty texts of one column, as an open-addressed set
// (linear probing, at most half full) of 8-byte slots that grows with the
// number of distinct texts, not with the number of rows. A slot is 0 when
// free, a short text's word, or a longer text's hash (LONG_MARK set) above
// its offset in the store. Texts are equal as strcmp sees them: up to their
// first NUL. Its slots live in the blocks of a distinct_scratch, and the
// next column starts at the capacity this one needed: a table's columns
// reuse one table instead of allocating, paging in and growing one each.
class text_set {
  public:
    text_set(const char *blob, distinct_scratch &scratch) : blob_(blob), scratch_(scratch) {}
    // A column that never used the set leaves the start as it was.
    ~text_set() {
        if (cap_) scratch_.start_cap = capacity_for(count_);
    }
    text_set(const text_set &) = delete;
    text_set &operator=(const text_set &) = delete;

    // Fetches the first slot of hash into the cache ahead of its use.
    void prefetch(uint32_t hash) const {
        if (slots_) __builtin_prefetch(&slots_[hash & (cap_ - 1)]);
    }

    // Adds a non-empty text: 1 when it is new, 0 when it was there
    // already, -1 when the set cannot grow.
    int insert(const hashed_text &t) {
        if (2 * (count_ + 1) > cap_ && !grow()) return -1;
        bool is_short = t.len <= SHORT_TEXT;
        uint64_t want = is_short ? t.key : uint64_t{t.hash} << 32 | t.key;
        for (uint64_t i = t.hash & (cap_ - 1);; i = (i + 1) & (cap_ - 1)) {
            uint64_t s = slots_[i];
            if (!s) {
                slots_[i] = want;
                count_++;
                return 1;
            }
            if (s == want) return 0;
            if (!is_short && s >> 32 == t.hash &&
                same_text(blob_ + static_cast<uint32_t>(s), blob_ + t.key, t.len))
                return 0;
        }
    }

  private:
    static constexpr uint64_t MIN_CAP = 64;

    // The hash a taken slot was placed by.
    static uint32_t slot_hash(uint64_t s) {
        return s >> 32 & LONG_MARK ? static_cast<uint32_t>(s >> 32) : word_hash(s);
    }

    // The smallest capacity that holds count texts and one more.
    static uint64_t capacity_for(uint64_t count) {
        uint64_t cap = MIN_CAP;
        while (2 * (count + 1) > cap) cap *= 2;
        return cap;
    }

    // Block k of the scratch with room for cap free slots; null when it
    // cannot get the memory.
    uint64_t *free_slots(int k, uint64_t cap) {
        uint64_t bytes = cap * sizeof(uint64_t);
        if (scratch_.block_bytes[k] < bytes) {
            std::free(scratch_.blocks[k]);
            scratch_.blocks[k] = std::malloc(bytes);
            scratch_.block_bytes[k] = scratch_.blocks[k] ? bytes : 0;
            if (!scratch_.blocks[k]) return nullptr;
            advise_huge_pages(scratch_.blocks[k], bytes);
        }
        std::memset(scratch_.blocks[k], 0, bytes);
        return static_cast<uint64_t *>(scratch_.blocks[k]);
    }

    bool grow() {
        uint64_t cap = cap_                           ? cap_ * 2
                       : scratch_.start_cap < MIN_CAP ? MIN_CAP
                                                      : scratch_.start_cap;
        if (cap > (uint64_t{1} << 32)) return false;
        // The first table goes into the larger block; each next one into
        // the block the current table is not in.
        int k = cap_ ? 1 - block_ : scratch_.block_bytes[0] >= scratch_.block_bytes[1] ? 0 : 1;
        uint64_t *slots = free_slots(k, cap);
        if (!slots) return false;
        for (uint64_t j = 0; j < cap_; j++) {
            if (!slots_[j]) continue;
            uint64_t i = slot_hash(slots_[j]) & (cap - 1);
            while (slots[i]) i = (i + 1) & (cap - 1);
            slots[i] = slots_[j];
        }
        slots_ = slots;
        block_ = k;
        cap_ = cap;
        return true;
    }

    const char *blob_;
    distinct_scratch &scratch_;
    uint64_t *slots_ = nullptr;
    int block_ = 0;
    uint64_t cap_ = 0, count_ = 0;
};

// The top bit of each byte of w that is 0; only the lowest flag is exact.
inline uint64_t zero_bytes(uint64_t w) {
    return bytes_below(w, 1) & HIGH_BITS;
}

// The length up to its first NUL of a text of len bytes (more than
// SHORT_TEXT): two words checked in place when it has at most 16 bytes,
// strnlen otherwise or when they hold a NUL.
inline uint32_t text_length(const char *text, uint32_t len) {
    if (len <= 16) {
        uint64_t first, last;
        std::memcpy(&first, text, 8);
        std::memcpy(&last, text + len - 8, 8);
        if (!zero_bytes(first) && !zero_bytes(last)) return len;
    }
    return static_cast<uint32_t>(strnlen(text, len));
}

// Counts the distinct texts of a column's cells, given in row order: those
// of a text_set, and the empty text (an empty cell, or a text that starts
// with NUL) once when it occurs. Each cell is announced AHEAD cells before
// it is counted, so that its slot is in the cache by then.
class distinct_counter {
  public:
    static constexpr int64_t AHEAD = 16;

    distinct_counter(const csv_table *t, distinct_scratch &scratch)
        : blob_(t->blob), set_(t->blob, scratch) {}

    // Announces the next cell.
    void expect(csv_span cell) { queue_[tail_++ % QUEUE] = prepare(cell); }

    // Counts the oldest announced cell; false when the set cannot get its
    // memory.
    bool count_next() {
        const hashed_text &t = queue_[head_++ % QUEUE];
        if (t.len == 0) {
            empty_seen_ = true;
            return true;
        }
        int added = set_.insert(t);
        distinct_ += added > 0;
        return added >= 0;
    }

    int count() const {
        int64_t n = distinct_ + empty_seen_;
        return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
    }

  private:
    // Measures and hashes the text of a cell and fetches its first slot.
    hashed_text prepare(csv_span cell) const {
        if (cell.length == 0) return hashed_text{0, 0, 0};
        const char *text = blob_ + cell.offset;
        uint32_t n = cell.length;
        if (n <= SHORT_TEXT) {
            uint64_t word = text_word(text, n);
            // Cut at the first NUL, which zero_bytes finds exactly at its
            // lowest flag; the bytes above the text are 0, so there is one.
            uint32_t nul = static_cast<uint32_t>(__builtin_ctzll(zero_bytes(word))) / 8;
            if (nul < n) {
                n = nul;
                word &= (uint64_t{1} << (8 * n)) - 1;
            }
            if (n == 0) return hashed_text{0, 0, 0};
            uint32_t h = word_hash(word);
            set_.prefetch(h);
            return hashed_text{word, n, h};
        }
        n = text_length(text, n);
        if (n <= SHORT_TEXT) return prepare(csv_span{cell.offset, n});
        uint32_t h = hash_bytes(text, n) | LONG_MARK;
        set_.prefetch(h);
        return hashed_text{cell.offset, n, h};
    }

    const char *blob_;
    text_set set_;
    // Room for the cells announced and the one being counted.
    static constexpr int64_t QUEUE = 2 * AHEAD;
    hashed_text queue_[QUEUE];
    uint64_t head_ = 0, tail_ = 0;
    bool empty_seen_ = false;
    int64_t distinct_ = 0;
};

// How many rows ahead of its use a cell's text is fetched.
constexpr int64_t TEXT_AHEAD = 64;

// Feeds the cells of column col of t (valid, with rows) to visit(row, cell)
// in row order, announcing each to distinct first. Stops when visit
// returns false.
template <class Visit>
void with_distinct_cells(const csv_table *t, int col, distinct_counter &distinct, Visit &&visit) {
    int64_t n = t->n_rows, ahead = n < distinct_counter::AHEAD ? n : distinct_counter::AHEAD;
    for (int64_t r = 0; r < ahead; r++) distinct.expect(cell_of(t, r, col));
    for (int64_t r = 0; r < n; r++) {
        // The texts of a column lie a row apart in the store, too far apart
        // for the hardware to see the pattern: each is fetched ahead.
        if (r + TEXT_AHEAD < n)
            __builtin_prefetch(t->blob + cell_of(t, r + TEXT_AHEAD, col).offset);
        if (r + ahead < n) distinct.expect(cell_of(t, r + ahead, col));
        if (!visit(r, cell_of(t, r, col))) return;
    }
}

// Counts the distinct texts of column col (valid, table with rows) into
// *out. False when the set cannot get its memory.
bool count_distinct(const csv_table *t, int col, int *out) {
    distinct_scratch scratch;
    distinct_counter distinct(t, scratch);
    bool ok = true;
    with_distinct_cells(t, col, distinct,
                        [&](int64_t, csv_span) { return ok = distinct.count_next(); });
    if (ok) *out = distinct.count();
    return ok;
}

// Running figures of the numeric cells.
struct value_range {
    int64_t values = 0;
    double sum = 0, min = 0, max = 0;

    void add(double v) {
        if (values == 0) {
            min = max = v;
        } else {
            if (v < min) min = v;
            if (v > max) max = v;
        }
        sum += v;
        values++;
    }
};

} // namespace

namespace quendle {

bool column_stats(const csv_table *table, int col, distinct_scratch &scratch, column_figures *out) {
    *out = column_figures{};
    if (!has_column(table, col) || table->n_rows <= 0) return true;
    value_range range;
    number_reader numbers;
    distinct_counter distinct(table, scratch);
    bool all_numeric = true, distinct_ok = true;
    with_distinct_cells(table, col, distinct, [&](int64_t, csv_span cell) {
        // Once the set cannot grow, the distinct count is given up (0).
        if (distinct_ok) distinct_ok = distinct.count_next();
        if (cell.length == 0) {
            out->nulls++;
            return true;
        }
        out->count++;
        double v; // once a cell is not numeric, no figure needs the values
        if (all_numeric && numbers.read(span_text(table, cell), cell.length, &v))
            range.add(v);
        else
            all_numeric = false;
        return true;
    });
    if (all_numeric && range.values > 0) {
        out->numeric = 1;
        out->min = range.min;
        out->max = range.max;
        out->mean = range.sum / static_cast<double>(range.values);
    }
    out->unique = distinct_ok ? distinct.count() : 0;
    return distinct_ok;
}

} // namespace quendle

extern "C" {

int csv_cmp_cstr(const void *a, const void *b) {
    const char *x = *static_cast<const char *const *>(a);
    const char *y = *static_cast<const char *const *>(b);
    return std::strcmp(x ? x : "", y ? y : "");
}

int csv_col_unique(const csv_table *table, int col_index) {
    if (!has_column(table, col_index) || table->n_rows <= 0) return 0;
    int unique = 0;
    return count_distinct(table, col_index, &unique) ? unique : 0;
}

void csv_col_stats(const csv_table *table, int col_index, int64_t *count, int64_t *nulls,
                   int *unique, int *numeric, double *min, double *max, double *mean) {
    column_figures f;
    distinct_scratch scratch;
    column_stats(table, col_index, scratch, &f);
    *count = f.count;
    *nulls = f.nulls;
    *unique = f.unique;
    *numeric = f.numeric;
    *min = f.min;
    *max = f.max;
    *mean = f.mean;
}

} // extern "C"
