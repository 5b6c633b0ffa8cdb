// SPDX-License-Identifier: MIT
// Row sort: the rows of a table ordered by one column, as a list of row
// indices.
#include "quendle_csv.h"

#include "common/errors.h"
#include "common/memory.h"
#include "common/table.h"
#include "query/numbers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace quendle;

namespace {

// One row on its way through the sort: a 64-bit key whose unsigned order
// is the row's order in the chosen direction, and the row. Packed, so that
// with 32-bit rows an entry takes 12 bytes: the sort moves every entry
// several times, and its two arrays are most of its memory.
template <class Row> struct [[gnu::packed]] sort_entry {
    uint64_t key;
    Row row;
};

constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;

// The key of a number: the bits of a double reordered so that unsigned
// order is numeric order, -0 equal to 0, and every NaN one key above all
// numbers.
uint64_t number_key(double v) {
    if (std::isnan(v)) return UINT64_MAX;
    if (v == 0) v = 0; // -0 and 0 are equal keys
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & SIGN_BIT) ? ~bits : bits | SIGN_BIT;
}

// The key of a text: its first 8 bytes, zero-padded, as a big-endian
// number. Texts whose keys differ are in the order of their keys.
uint64_t prefix_key(const char *text, uint64_t len) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, text, len < 8 ? len : 8);
    uint64_t v = 0;
    for (unsigned char b : bytes) v = v << 8 | b;
    return v;
}

// The radix sort's digits: 11 bits, so that six passes cover a key.
constexpr int DIGIT_BITS = 11, DIGITS = (64 + DIGIT_BITS - 1) / DIGIT_BITS;
constexpr uint64_t DIGIT_MASK = (uint64_t{1} << DIGIT_BITS) - 1;
constexpr int64_t COUNTS = DIGITS * (DIGIT_MASK + 1);

inline uint64_t digit(uint64_t key, int d) {
    return (key >> (DIGIT_BITS * d)) & DIGIT_MASK;
}

// Sorts the n entries by key, stably, with a least-significant-digit radix
// sort over the lowest `digits` digits, which hold every bit in which the
// keys differ: one pass counts every digit position into counts (COUNTS
// zeroed entries), then each position where the keys differ moves the
// entries between entries and scratch. The result is in entries.
template <class Entry>
void radix_sort(Entry *entries, Entry *scratch, int64_t n, int64_t *counts, int digits) {
    for (int64_t i = 0; i < n; i++)
        for (int d = 0; d < digits; d++) counts[d * (DIGIT_MASK + 1) + digit(entries[i].key, d)]++;
    Entry *from = entries, *to = scratch;
    for (int d = 0; d < digits; d++) {
        int64_t *c = counts + d * (DIGIT_MASK + 1);
        if (c[digit(from[0].key, d)] == n) continue; // one digit value only
        for (int64_t b = 0, start = 0; b <= static_cast<int64_t>(DIGIT_MASK); b++) {
            int64_t k = c[b];
            c[b] = start;
            start += k;
        }
        for (int64_t i = 0; i < n; i++) to[c[digit(from[i].key, d)]++] = from[i];
        std::swap(from, to);
    }
    if (from != entries) std::memcpy(entries, from, static_cast<size_t>(n) * sizeof *entries);
}

// A column of few distinct keys has each key replaced by its rank among
// them, which keeps their order and their equality: then the radix sort
// finds one digit to sort by instead of six. The distinct keys are found
// in a hash table of twice as many slots as ranks fit in one digit.
constexpr int64_t RANK_LIMIT = DIGIT_MASK + 1;
constexpr int RANK_SLOT_BITS = DIGIT_BITS + 1;
constexpr uint64_t RANK_SLOTS = uint64_t{1} << RANK_SLOT_BITS;

struct rank_slot {
    uint64_t key;
    uint32_t rank;
    uint32_t used;
};

// The slot of key in the table: the one that holds it, or the free one
// where it goes.
rank_slot &slot_of(rank_slot *slots, uint64_t key) {
    uint64_t i = (key * 0x9e3779b97f4a7c15u) >> (64 - RANK_SLOT_BITS);
    while (slots[i].used && slots[i].key != key) i = (i + 1) & (RANK_SLOTS - 1);
    return slots[i];
}

// Replaces the keys of the n entries by their ranks when they hold at most
// RANK_LIMIT distinct keys; otherwise, or when memory runs out, leaves them
// as they are and returns false.
template <class Entry> bool rank_keys(Entry *entries, int64_t n) {
    c_array<rank_slot> slots;
    c_array<uint64_t> distinct;
    if (!slots.allocate(RANK_SLOTS) || !distinct.allocate(RANK_LIMIT)) return false;
    std::memset(slots.get(), 0, RANK_SLOTS * sizeof(rank_slot));
    int64_t count = 0;
    for (int64_t i = 0; i < n; i++) {
        uint64_t key = entries[i].key;
        rank_slot &slot = slot_of(slots.get(), key);
        if (slot.used) continue;
        if (count == RANK_LIMIT) return false;
        slot = rank_slot{key, 0, 1};
        distinct[count++] = key;
    }
    std::sort(distinct.get(), distinct.get() + count);
    for (int64_t r = 0; r < count; r++)
        slot_of(slots.get(), distinct[r]).rank = static_cast<uint32_t>(r);
    for (int64_t i = 0; i < n; i++) entries[i].key = slot_of(slots.get(), entries[i].key).rank;
    return true;
}

// The order of two non-empty texts whose first 8 bytes (zero-padded) are
// equal: the bytes after those, as unsigned bytes, then the shorter first.
// -1, 0 or 1.
int compare_after_prefix(const char *a, uint64_t a_len, const char *b, uint64_t b_len) {
    uint64_t common = std::min(a_len, b_len);
    if (common > 8)
        if (int c = std::memcmp(a + 8, b + 8, common - 8)) return c < 0 ? -1 : 1;
    return (a_len > b_len) - (a_len < b_len);
}

// Orders each run of entries with equal prefix keys by the rest of their
// texts, with the row as the last key. Runs of texts of one length up to 8
// bytes hold equal texts and stay as they are; in the others each entry's
// key, no longer needed, is replaced by its cell's span for the comparisons.
template <class Entry>
void order_equal_prefixes(const csv_table *t, int col, bool descending, Entry *entries, int64_t n) {
    auto span_key = [](csv_span s) { return uint64_t{s.offset} << 32 | s.length; };
    auto before = [&](const Entry &a, const Entry &b) {
        uint32_t a_len = static_cast<uint32_t>(a.key), b_len = static_cast<uint32_t>(b.key);
        int order =
            compare_after_prefix(t->blob + (a.key >> 32), a_len, t->blob + (b.key >> 32), b_len);
        if (descending) order = -order;
        return order ? order < 0 : a.row < b.row;
    };
    for (int64_t i = 0, j; i < n; i = j) {
        uint32_t len = cell_of(t, entries[i].row, col).length;
        bool same = true;
        for (j = i + 1; j < n && entries[j].key == entries[i].key; j++)
            same = same && cell_of(t, entries[j].row, col).length == len;
        if (j - i < 2 || (same && len <= 8)) continue;
        for (int64_t k = i; k < j; k++) entries[k].key = span_key(cell_of(t, entries[k].row, col));
        std::sort(entries + i, entries + j, before);
    }
}

// Fills entries with the non-empty cells of a numeric column and their
// number keys, in row order; false when the column is not numeric.
template <class Entry>
bool number_entries(const csv_table *t, int col, Entry *entries, int64_t *filled) {
    int64_t k = 0;
    bool numeric = column_numbers(t, col, [&](int64_t r, double v) {
        entries[k++] = {number_key(v), static_cast<decltype(Entry::row)>(r)};
    });
    *filled = k;
    return numeric;
}

// Fills entries with the non-empty cells of a column and their prefix
// keys, in row order.
template <class Entry> int64_t text_entries(const csv_table *t, int col, Entry *entries) {
    int64_t k = 0;
    for (int64_t r = 0; r < t->n_rows; r++) {
        csv_span cell = cell_of(t, r, col);
        if (cell.length)
            entries[k++] = {prefix_key(t->blob + cell.offset, cell.length),
                            static_cast<decltype(Entry::row)>(r)};
    }
    return k;
}

// Writes the rows of the empty cells, in row order, from rows on.
void empty_rows(const csv_table *t, int col, int64_t *rows) {
    for (int64_t r = 0; r < t->n_rows; r++)
        if (cell_of(t, r, col).length == 0) *rows++ = r;
}

// Moves the rows of the n entries to the front of their array, as n row
// indices in the same order, and returns that array. An entry is at least
// as long as a row index, so none is overwritten before it is read.
template <class Entry> int64_t *rows_in_place(Entry *entries, int64_t n) {
    static_assert(sizeof(Entry) >= sizeof(int64_t));
    // Byte copies, since each row index overwrites part of an entry.
    auto *bytes = reinterpret_cast<unsigned char *>(entries);
    for (int64_t i = 0; i < n; i++) {
        int64_t row = entries[i].row;
        std::memcpy(bytes + i * sizeof row, &row, sizeof row);
    }
    return static_cast<int64_t *>(static_cast<void *>(bytes));
}

// The row list of n entries whose keys are ranks, in the order of their
// ranks, equal ones in entry order: a counting sort of their rows into the
// start of scratch, so that only that part of it is ever touched, then
// widened into the entries' memory, which becomes the list. counts holds
// RANK_LIMIT zeroes.
template <class Entry>
int64_t *rows_by_rank(Entry *entries, Entry *scratch, int64_t n, int64_t *counts) {
    using Row = decltype(Entry::row);
    for (int64_t i = 0; i < n; i++) counts[entries[i].key]++;
    for (int64_t b = 0, start = 0; b < RANK_LIMIT; b++) {
        int64_t k = counts[b];
        counts[b] = start;
        start += k;
    }
    // Through bytes: the entries' type is packed, their memory is malloc's.
    auto *scratch_bytes = reinterpret_cast<unsigned char *>(scratch);
    auto *entry_bytes = reinterpret_cast<unsigned char *>(entries);
    auto *sorted = static_cast<Row *>(static_cast<void *>(scratch_bytes));
    for (int64_t i = 0; i < n; i++) sorted[counts[entries[i].key]++] = entries[i].row;
    auto *rows = static_cast<int64_t *>(static_cast<void *>(entry_bytes));
    for (int64_t i = 0; i < n; i++) rows[i] = static_cast<int64_t>(sorted[i]);
    return rows;
}

// Orders the rows of column col into the row list that entries becomes:
// the empty cells first when ascending and last when descending, each group
// in row order; the others by number or text in the chosen direction, equal
// keys in row order. entries and scratch hold n_rows entries each, counts
// COUNTS zeroes. Returns the row list, n_rows entries at entries.
template <class Entry>
int64_t *order_rows(const csv_table *t, int col, bool descending, Entry *entries, Entry *scratch,
                    int64_t *counts) {
    int64_t n = t->n_rows, filled;
    bool numeric = number_entries(t, col, entries, &filled);
    if (!numeric) filled = text_entries(t, col, entries);
    if (descending)
        for (int64_t i = 0; i < filled; i++) entries[i].key = ~entries[i].key;
    bool ranked = filled > 1 && rank_keys(entries, filled);
    int64_t *rows;
    if (ranked && numeric) {
        rows = rows_by_rank(entries, scratch, filled, counts);
    } else {
        if (filled > 1) radix_sort(entries, scratch, filled, counts, ranked ? 1 : DIGITS);
        if (!numeric) order_equal_prefixes(t, col, descending, entries, filled);
        rows = rows_in_place(entries, filled);
    }
    int64_t empty = n - filled;
    if (empty == 0) return rows; // no cells to look for
    if (!descending) std::memmove(rows + empty, rows, static_cast<size_t>(filled) * sizeof *rows);
    empty_rows(t, col, rows + (descending ? filled : 0));
    return rows;
}

// csv_sort_rows for a table with rows, with entries of type Entry.
template <class Entry>
int sort_rows(const csv_table *table, int col_index, bool descending, int64_t **out_rows) {
    int64_t n = table->n_rows;
    // The entries become the row list, shrunk to its size, so that no third
    // array of n rows is needed while the entries are sorted.
    c_array<Entry> entries, scratch;
    c_array<int64_t> counts;
    if (!entries.allocate(n) || !scratch.allocate(n) || !counts.allocate(COUNTS))
        return fail_status("out of memory");
    std::memset(counts.get(), 0, COUNTS * sizeof(int64_t));
    advise_huge_pages(entries.get(), n * sizeof(Entry));
    advise_huge_pages(scratch.get(), n * sizeof(Entry));
    int64_t *rows =
        order_rows(table, col_index, descending, entries.get(), scratch.get(), counts.get());
    void *shrunk = std::realloc(rows, static_cast<size_t>(n) * sizeof *rows);
    entries.release();
    *out_rows = static_cast<int64_t *>(shrunk ? shrunk : rows);
    return 0;
}

// The rows document of all rows of t ordered by the column that col names.
} // namespace

extern "C" {

int csv_sort_rows(const csv_table *table, int col_index, int descending, int64_t **out_rows,
                  int64_t *out_count) {
    if (!table || !out_rows || !out_count) return -1;
    *out_rows = nullptr;
    *out_count = 0;
    if (!has_column(table, col_index)) return fail_status("column index out of range");
    int64_t n = table->n_rows;
    if (n <= 0) return 0;
    bool desc = descending != 0;
    int rc = n <= UINT32_MAX ? sort_rows<sort_entry<uint32_t>>(table, col_index, desc, out_rows)
                             : sort_rows<sort_entry<int64_t>>(table, col_index, desc, out_rows);
    if (rc == 0) *out_count = n;
    return rc;
}

} // extern "C"
