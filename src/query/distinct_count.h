// SPDX-License-Identifier: MIT
// The distinct count of a column's texts: an open-addressed set of the
// texts in the cache, and for a column of many distinct texts their cells
// spread into parts and buckets. Included by csv_stats.cpp alone, whose
// walks over the rows inline it.
#ifndef QUENDLE_QUERY_DISTINCT_COUNT_H
#define QUENDLE_QUERY_DISTINCT_COUNT_H

#include "common/hash.h"
#include "common/memory.h"
#include "common/words.h"
#include "quendle_csv.h"
#include "query/stats.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quendle {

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

// Area k of scratch with room for at least bytes, its contents as they
// were; null when it cannot get the memory.
inline void *scratch_area(distinct_scratch &scratch, int k, uint64_t bytes) {
    if (scratch.area_bytes[k] < bytes) {
        std::free(scratch.areas[k]);
        scratch.areas[k] = std::malloc(bytes);
        scratch.area_bytes[k] = scratch.areas[k] ? bytes : 0;
        if (!scratch.areas[k]) return nullptr;
        advise_huge_pages(scratch.areas[k], bytes);
    }
    return scratch.areas[k];
}

// The distinct non-empty texts of one column, as an open-addressed set
// (linear probing, at most half full) of 8-byte slots that grows with the
// number of distinct texts, not with the number of rows. A slot is 0 when
// free, a short text's word, or a longer text's hash (LONG_MARK set) above
// its offset in the store. Texts are equal as strcmp sees them: up to their
// first NUL. Its slots live in the areas of a distinct_scratch, and the
// next column starts at the capacity this one needed: a table's columns
// reuse one table instead of allocating, paging in and growing one each.
// The set of a column is kept sparser while it is small, and on request
// keeps a value beside each slot, after the slots in the same area, as the
// bits of a double: a numeric column reads each of its short texts once.
class text_set {
  public:
    // What a set is for: a bucket of a large count, a column's texts, or
    // those of a column that may be numeric, with their values.
    enum class use { bucket, column, numbers };

    // A set for at most most_texts texts: its first table is no larger than
    // they need, so that a column of few rows costs few slots.
    text_set(const char *blob, distinct_scratch &scratch, use kind = use::bucket,
             uint64_t most_texts = UINT64_MAX)
        : blob_(blob), scratch_(scratch), sparse_(kind != use::bucket),
          keep_values_(kind == use::numbers), most_texts_(most_texts) {}
    // A column that never used the set leaves the start as it was.
    ~text_set() {
        if (cap_) scratch_.start_cap = capacity_for(count_);
    }
    text_set(const text_set &) = delete;
    text_set &operator=(const text_set &) = delete;

    // Fetches the first slot of hash, and its value, into the cache ahead of
    // their use.
    void prefetch(uint32_t hash) const {
        if (!slots_) return;
        __builtin_prefetch(&slots_[hash & (cap_ - 1)]);
        if (values_) __builtin_prefetch(&values_[hash & (cap_ - 1)]);
    }

    // Adds a non-empty text: 1 when it is new, 0 when it was there
    // already, -1 when the set cannot grow. *at is then its slot's number.
    int insert(const hashed_text &t, uint64_t *at) {
        return place(slot_of(t), t.hash, at, [&](uint64_t s) {
            return same_text(blob_ + static_cast<uint32_t>(s), blob_ + t.key, t.len);
        });
    }

    // Where the value of the text at slot number at is kept; null when the
    // set keeps no values.
    uint64_t *value_at(uint64_t at) const { return values_ ? &values_[at] : nullptr; }

    // Stops keeping values, for good.
    void drop_values() {
        keep_values_ = false;
        values_ = nullptr;
    }

    // Adds the text of a slot of this or another set of the same store, as
    // insert does, but a longer text is taken for the one there of the same
    // hash, which is handed to met(slot there) for a later look.
    template <class Met> int insert_slot(uint64_t slot, Met &&met) {
        uint64_t at;
        return place(slot, slot_hash(slot), &at, [&](uint64_t s) {
            met(s);
            return true;
        });
    }

    // The slot that holds a text.
    static uint64_t slot_of(const hashed_text &t) {
        return t.len <= SHORT_TEXT ? t.key : uint64_t{t.hash} << 32 | t.key;
    }

    // The hash a taken slot was placed by.
    static uint32_t slot_hash(uint64_t s) {
        return s >> 32 & LONG_MARK ? static_cast<uint32_t>(s >> 32) : word_hash(s);
    }

    // Whether one more text fits without growing the set.
    bool has_room() const { return count_ < most_; }

    // Whether one more text would take the set past max_cap slots.
    bool full_at(uint64_t max_cap) const { return !has_room() && cap_ >= max_cap; }

    // Calls visit(slot) for each taken slot.
    template <class Visit> void each_slot(Visit &&visit) const {
        for (uint64_t i = 0; i < cap_; i++)
            if (slots_[i]) visit(slots_[i]);
    }

    // Lets go of the table, leaving the start capacity to whoever comes next.
    void forget() {
        slots_ = values_ = nullptr;
        cap_ = count_ = most_ = 0;
    }

  private:
    static constexpr uint64_t MIN_CAP = 64, SMALLEST_CAP = 4;
    // The sparse sets of up to this many slots, which stay in the nearest
    // caches, are kept at most a quarter full, all others half full: few of
    // a column's texts then probe past their first slot.
    static constexpr uint64_t SPARSE_CAP = 4096;

    // The most texts a set of cap slots holds.
    uint64_t most_in(uint64_t cap) const { return cap / (sparse_ && cap <= SPARSE_CAP ? 4 : 2); }

    // Puts slot want of hash in the set unless a slot equal to it is there:
    // the same word, or a longer text's hash with same(slot) true. *at is
    // the number of the slot it is in.
    template <class Same> int place(uint64_t want, uint32_t hash, uint64_t *at, Same &&same) {
        if (!has_room() && !grow()) return -1;
        bool is_short = !(want >> 32 & LONG_MARK);
        for (uint64_t i = hash & (cap_ - 1);; i = (i + 1) & (cap_ - 1)) {
            uint64_t s = slots_[i];
            *at = i;
            if (!s) {
                slots_[i] = want;
                count_++;
                return 1;
            }
            if (s == want) return 0;
            if (!is_short && s >> 32 == hash && same(s)) return 0;
        }
    }

    // The smallest capacity from floor on that holds count texts and one
    // more.
    uint64_t capacity_for(uint64_t count, uint64_t floor = MIN_CAP) const {
        uint64_t cap = floor;
        while (most_in(cap) < count + 1) cap *= 2;
        return cap;
    }

    // Area k of the scratch with room for cap free slots, and their values
    // after them when with_values; null when it cannot get the memory.
    uint64_t *free_slots(int k, uint64_t cap, bool with_values) {
        uint64_t bytes = cap * sizeof(uint64_t);
        void *area = scratch_area(scratch_, k, with_values ? 2 * bytes : bytes);
        if (area) std::memset(area, 0, bytes);
        return static_cast<uint64_t *>(area);
    }

    bool grow() {
        uint64_t cap = cap_                           ? cap_ * 2
                       : scratch_.start_cap < MIN_CAP ? MIN_CAP
                                                      : scratch_.start_cap;
        if (!cap_ && most_texts_ <= cap) {
            uint64_t enough = capacity_for(most_texts_ - 1, SMALLEST_CAP);
            cap = enough < cap ? enough : cap;
        }
        if (cap > (uint64_t{1} << 32)) return false;
        // The first table goes into the larger area; each next one into
        // the area the current table is not in.
        int k = cap_ ? 1 - area_ : scratch_.area_bytes[0] >= scratch_.area_bytes[1] ? 0 : 1;
        uint64_t *slots = free_slots(k, cap, keep_values_);
        // The values are only a shortcut: without room for them the set
        // goes on without.
        if (!slots && keep_values_) {
            drop_values();
            slots = free_slots(k, cap, false);
        }
        if (!slots) return false;
        uint64_t *values = keep_values_ ? slots + cap : nullptr;
        for (uint64_t j = 0; j < cap_; j++) {
            if (!slots_[j]) continue;
            uint64_t i = slot_hash(slots_[j]) & (cap - 1);
            while (slots[i]) i = (i + 1) & (cap - 1);
            slots[i] = slots_[j];
            if (values) values[i] = values_[j];
        }
        slots_ = slots;
        values_ = values;
        area_ = k;
        cap_ = cap;
        most_ = most_in(cap);
        return true;
    }

    const char *blob_;
    distinct_scratch &scratch_;
    bool sparse_, keep_values_;
    uint64_t *slots_ = nullptr, *values_ = nullptr;
    uint64_t most_texts_;
    int area_ = 0;
    // The number of slots, of texts in them, and of texts they hold at most.
    uint64_t cap_ = 0, count_ = 0, most_ = 0;
};

// The non-empty cells of a column of many distinct texts, as their slots,
// spread as they come into 2^bits parts by the top bits of their hashes
// below LONG_MARK, and each part, when counted, into buckets by the next
// bits. Equal texts fall into the same bucket, and the set that counts a
// bucket stays in the cache, where the set of a whole column would miss it
// at each probe. With few parts the cells go out to memory in a few
// streams, and a part, read back once, is spread into its buckets within
// the cache. A part is a chain of chunks taken in turn from one area: part
// p starts with chunk p and takes its next chunk as soon as its last one
// fills, so the chunks a column needs are bounded by its parts and cells.
class text_parts {
  public:
    // Prepares for up to room cells in area 2 of scratch; false when it
    // cannot get the memory, or when room passes what a bucket's 32-bit
    // count holds (a table of more than 2^32 rows, which only a caller can
    // register).
    bool start(distinct_scratch &scratch, uint64_t room) {
        if (room > UINT32_MAX) return false;
        while (bits_ < MAX_BITS && room >> bits_ > PART_CELLS) bits_++;
        uint64_t parts = uint64_t{1} << bits_, chunks = parts + room / CHUNK;
        uint64_t counts = parts << BUCKET_BITS;
        ends_ = static_cast<uint64_t *>(scratch_area(
            scratch, 2,
            (parts + chunks + chunks * CHUNK) * sizeof(uint64_t) + counts * sizeof(uint32_t)));
        if (!ends_) return false;
        next_ = ends_ + parts;
        slots_ = next_ + chunks;
        sizes_ = reinterpret_cast<uint32_t *>(slots_ + chunks * CHUNK);
        std::memset(sizes_, 0, counts * sizeof(uint32_t));
        for (uint64_t p = 0; p < parts; p++) ends_[p] = p * CHUNK;
        taken_ = parts;
        return true;
    }

    [[gnu::always_inline]] void add(uint64_t slot, uint32_t hash) {
        uint32_t part = part_of(hash);
        sizes_[part << BUCKET_BITS | bucket_of(hash)]++;
        uint64_t at = ends_[part];
        // The parts' ends are more streams than the hardware follows: the
        // cache line two ahead is asked for early, to be written.
        fetch_to_write(slots_ + at, 2 * CACHE_LINE);
        slots_[at++] = slot;
        ends_[part] = at % CHUNK ? at : next_chunk(at / CHUNK - 1);
    }

    // The number of distinct texts among the cells; -1 when it cannot get
    // the memory.
    int64_t count(const char *blob, distinct_scratch &scratch) {
        uint64_t parts = uint64_t{1} << bits_, most = 0;
        for (uint64_t p = 0; p < parts; p++) {
            uint64_t n = 0;
            for (uint64_t q = 0; q < BUCKETS; q++) n += sizes_[p << BUCKET_BITS | q];
            most = n > most ? n : most;
        }
        auto *buckets = static_cast<uint64_t *>(
            scratch_area(scratch, 3, (BUCKETS + 3 * most) * sizeof(uint64_t)));
        if (!buckets) return -1;
        int64_t distinct = 0;
        for (uint64_t p = 0; p < parts; p++) {
            int64_t n = count_part(p, blob, scratch, buckets);
            if (n < 0) return -1;
            distinct += n;
        }
        return distinct;
    }

  private:
    // The cells a part is meant to hold at most, and a bucket of it, with
    // its set in the cache.
    static constexpr uint64_t PART_CELLS = 65536;
    static constexpr int MAX_BITS = 6;
    static constexpr int BUCKET_BITS = 6;
    static constexpr uint64_t BUCKETS = uint64_t{1} << BUCKET_BITS;
    static constexpr uint64_t CHUNK = 8192;
    static constexpr uintptr_t CACHE_LINE = 64;

    // Fetches the line bytes past at into the cache to be written; the
    // address may lie past the area, as a fetch never faults.
    static void fetch_to_write(const void *at, uintptr_t bytes) {
        __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(at) + bytes),
                           1);
    }

    uint32_t part_of(uint32_t hash) const { return (hash & ~LONG_MARK) >> (31 - bits_); }

    // The bucket of a part a hash falls into: the BUCKET_BITS bits below
    // those of its part.
    uint32_t bucket_of(uint32_t hash) const { return (hash << (1 + bits_)) >> (32 - BUCKET_BITS); }

    // Links a new chunk after the full chunk c; the place it starts at.
    uint64_t next_chunk(uint64_t c) {
        next_[c] = taken_;
        return taken_++ * CHUNK;
    }

    // Calls visit(first, last) for the places of each chunk of part p.
    template <class Visit> void each_chunk(uint64_t p, Visit &&visit) const {
        uint64_t c = p;
        for (; c != ends_[p] / CHUNK; c = next_[c]) visit(c * CHUNK, (c + 1) * CHUNK);
        visit(c * CHUNK, ends_[p]);
    }

    // Counts part p: its cells put in order of their buckets in buckets, after
    // the buckets' ends, then each bucket counted with a set, with room for
    // two words a cell after the cells.
    int64_t count_part(uint64_t p, const char *blob, distinct_scratch &scratch,
                       uint64_t *buckets) const {
        uint64_t *bucket_ends = buckets, *by_bucket = buckets + BUCKETS;
        const uint64_t *slots = slots_;
        const uint32_t *sizes = sizes_ + (p << BUCKET_BITS);
        // Each bucket's size becomes where it starts, and, once its cells are
        // in place, where it ends.
        for (uint64_t q = 0, begin = 0; q < BUCKETS; q++) {
            bucket_ends[q] = begin;
            begin += sizes[q];
        }
        each_chunk(p, [&](uint64_t first, uint64_t last) {
            for (uint64_t i = first; i < last; i++)
                by_bucket[bucket_ends[bucket_of(text_set::slot_hash(slots[i]))]++] = slots[i];
        });
        uint64_t *met = by_bucket + bucket_ends[BUCKETS - 1];
        int64_t distinct = 0;
        for (uint64_t q = 0, begin = 0; q < BUCKETS; begin = bucket_ends[q++]) {
            text_set set(blob, scratch);
            uint64_t n_met = 0;
            for (uint64_t i = begin; i < bucket_ends[q]; i++) {
                uint64_t cell = by_bucket[i];
                int added = set.insert_slot(cell, [&](uint64_t there) {
                    met[n_met++] = there;
                    met[n_met++] = cell;
                });
                if (added < 0) return -1;
                distinct += added;
            }
            distinct += texts_unlike_their_match(blob, met, n_met / 2);
        }
        return distinct;
    }

    // Of n pairs (slot in a set, slot of a later cell of the same hash) at
    // met, the number of distinct texts among the cells whose text is not
    // that of their slot: texts new to the set, which holds one slot a hash.
    // The texts are compared some pairs ahead of their fetch into the cache,
    // and the texts unlike their match sorted, taking their place in met.
    static int64_t texts_unlike_their_match(const char *blob, uint64_t *met, uint64_t n) {
        constexpr uint64_t FETCH_AHEAD = 8;
        auto text = [&](uint64_t slot) { return blob + static_cast<uint32_t>(slot); };
        for (uint64_t k = 0; k < n && k < FETCH_AHEAD; k++) {
            __builtin_prefetch(text(met[2 * k]));
            __builtin_prefetch(text(met[2 * k + 1]));
        }
        uint64_t unlike = 0;
        for (uint64_t k = 0; k < n; k++) {
            if (k + FETCH_AHEAD < n) {
                __builtin_prefetch(text(met[2 * (k + FETCH_AHEAD)]));
                __builtin_prefetch(text(met[2 * (k + FETCH_AHEAD) + 1]));
            }
            if (std::strcmp(text(met[2 * k]), text(met[2 * k + 1])) != 0)
                met[unlike++] = met[2 * k + 1];
        }
        if (unlike == 0) return 0;
        std::sort(met, met + unlike,
                  [&](uint64_t a, uint64_t b) { return std::strcmp(text(a), text(b)) < 0; });
        int64_t distinct = 1;
        for (uint64_t k = 1; k < unlike; k++)
            distinct += std::strcmp(text(met[k - 1]), text(met[k])) != 0;
        return distinct;
    }

    int bits_ = 1;
    uint64_t *ends_ = nullptr, *next_ = nullptr, *slots_ = nullptr;
    // The cells of each bucket of each part, which fit in 32 bits: start
    // takes at most 2^32 - 1 cells.
    uint32_t *sizes_ = nullptr;
    uint64_t taken_ = 0;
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
// it is counted, so that its slot is in the cache by then. Once the set
// would outgrow the cache, its texts and the cells still to come go into
// text_parts instead, counted when the column ends.
//
// With keep_values, the set also keeps a value for each short text (held
// whole in its slot, no NUL in it) while the caller wants them: count_next
// says where the value of such a cell's text is kept and whether it is
// there yet.
class distinct_counter {
  public:
    static constexpr int64_t AHEAD = 16;

    distinct_counter(const csv_table *t, distinct_scratch &scratch, bool keep_values)
        : blob_(t->blob), cells_(static_cast<uint64_t>(t->n_rows)), scratch_(scratch),
          set_(t->blob, scratch, keep_values ? text_set::use::numbers : text_set::use::column,
               cells_) {}

    // Announces the next cell.
    [[gnu::always_inline]] void expect(csv_span cell) { queue_[tail_++ % QUEUE] = prepare(cell); }

    // Where the value of a cell's text is kept, as the bits of a double:
    // null when it is not, known when it is there already.
    struct value_memo {
        uint64_t *value = nullptr;
        bool known = false;
    };

    // Counts the oldest announced cell, of length cell_length, and gives the
    // memo of its text; false when the set cannot get its memory.
    [[gnu::always_inline]] bool count_next(uint32_t cell_length, value_memo *memo) {
        const hashed_text &t = queue_[head_++ % QUEUE];
        if (t.len == 0) {
            empty_seen_ = true;
            return true;
        }
        if (parted_ || !set_.has_room()) {
            if (!parted_ && set_.full_at(PARTS_FROM) && !start_parts()) return false;
            if (parted_) {
                parts_.add(text_set::slot_of(t), t.hash);
                return true;
            }
        }
        uint64_t at;
        int added = set_.insert(t, &at);
        if (added < 0) return false;
        distinct_ += added;
        if (t.len == cell_length && t.len <= SHORT_TEXT) {
            memo->value = set_.value_at(at);
            memo->known = memo->value && !added;
        } else if (added && t.len <= SHORT_TEXT) {
            // A text cut at a NUL shares its slot with the uncut text, which
            // would then find no value there.
            set_.drop_values();
        }
        return true;
    }

    // Stops keeping values, for good.
    void drop_values() { set_.drop_values(); }

    // Counts the cells put into parts, if any, with the sets and room of
    // counting; false when it cannot get the memory.
    bool finish(distinct_scratch &counting) {
        if (!parted_) return true;
        distinct_ = parts_.count(blob_, counting);
        return distinct_ >= 0;
    }

    int count() const {
        int64_t n = distinct_ + empty_seen_;
        return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
    }

  private:
    // The capacity of the set past which the cells go into parts.
    static constexpr uint64_t PARTS_FROM = uint64_t{1} << 16;

    // Moves the texts of the set into parts, with room for the cells still
    // to come and the one being counted.
    bool start_parts() {
        if (!parts_.start(scratch_, static_cast<uint64_t>(distinct_) + cells_ - head_ + 1))
            return false;
        set_.each_slot([&](uint64_t s) { parts_.add(s, text_set::slot_hash(s)); });
        set_.forget();
        distinct_ = 0;
        parted_ = true;
        return true;
    }

    // Measures and hashes the text of a cell and fetches its first slot.
    [[gnu::always_inline]] hashed_text prepare(csv_span cell) const {
        if (cell.length == 0) return hashed_text{0, 0, 0};
        const char *text = blob_ + cell.offset;
        uint32_t n = cell.length;
        if (n <= SHORT_TEXT) return prepare_short(text, n);
        n = text_length(text, n);
        if (n <= SHORT_TEXT) return prepare_short(text, n);
        uint32_t h = hash_bytes(text, n) | LONG_MARK;
        set_.prefetch(h);
        return hashed_text{cell.offset, n, h};
    }

    // The same for a text of at most SHORT_TEXT bytes.
    [[gnu::always_inline]] hashed_text prepare_short(const char *text, uint32_t n) const {
        if (n == 0) return hashed_text{0, 0, 0};
        uint64_t word = text_word(text, n);
        // Cut at the first NUL, which zero_bytes finds exactly at its lowest
        // flag; the bytes above the text are 0, so there is one.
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

    const char *blob_;
    uint64_t cells_;
    distinct_scratch &scratch_;
    text_set set_;
    bool parted_ = false;
    text_parts parts_;
    // Room for the cells announced and the one being counted.
    static constexpr int64_t QUEUE = 2 * AHEAD;
    hashed_text queue_[QUEUE];
    uint64_t head_ = 0, tail_ = 0;
    bool empty_seen_ = false;
    int64_t distinct_ = 0;
};

} // namespace quendle

#endif
