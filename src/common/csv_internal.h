// SPDX-License-Identifier: MIT
// Helpers shared by the library's modules. Not installed, not part of the API.
#ifndef QUENDLE_CSV_INTERNAL_H
#define QUENDLE_CSV_INTERNAL_H

#include "quendle_csv.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>
#include <sys/mman.h>

namespace quendle {

// Largest size the string store (and so any span) may reach.
constexpr uint64_t STORE_LIMIT = 4294967295u;

// The growth rule shared by the string store and the result buffer: 4096
// first, then doubling while the capacity is at most 1 GiB, then exactly
// the need. Returns the new capacity for a buffer of cap bytes that must
// hold need bytes (need > cap).
inline uint64_t grown_capacity(uint64_t cap, uint64_t need) {
    constexpr uint64_t FIRST = 4096, DOUBLING_LIMIT = 1073741824u;
    uint64_t candidate = cap ? cap : FIRST;
    if (!cap && need <= FIRST) return FIRST;
    while (candidate <= DOUBLING_LIMIT) {
        candidate *= 2;
        if (candidate >= need) return candidate;
    }
    return need;
}

// Whether the n bytes at data begin with the mark_len bytes of mark.
inline bool starts_with(const void *data, uint64_t n, const char *mark, uint64_t mark_len) {
    return n >= mark_len && std::memcmp(data, mark, mark_len) == 0;
}

// The UTF-8 byte-order mark, which the parser and delimiter detection step over.
constexpr char UTF8_MARK[] = "\xEF\xBB\xBF";

inline bool starts_with_utf8_mark(const void *data, uint64_t n) {
    return starts_with(data, n, UTF8_MARK, 3);
}

// Spaces and tabs: the blanks that column lists and numbers are trimmed of.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// One round of the text hash: a multiply that carries each bit upward, and
// the high half folded back down.
inline uint64_t mix(uint64_t h) {
    h *= 0x9e3779b97f4a7c15u;
    return h ^ (h >> 32);
}

// A hash of the n bytes at text, eight at a time, finished with a mix so
// that the low bits, which pick the slot, depend on every byte.
inline uint32_t hash_bytes(const char *text, uint64_t n) {
    uint64_t h = mix(n + 0x27d4eb2f165667c5u), w;
    for (; n >= 8; n -= 8, text += 8) {
        std::memcpy(&w, text, 8);
        h = mix(h ^ w);
    }
    if (n >= 4) { // two overlapping four-byte words
        uint32_t lo, hi;
        std::memcpy(&lo, text, 4);
        std::memcpy(&hi, text + n - 4, 4);
        h = mix(h ^ (uint64_t{hi} << 32 | lo));
    } else if (n > 0) {
        auto byte = [&](uint64_t i) { return uint64_t{static_cast<unsigned char>(text[i])}; };
        h = mix(h ^ (byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16));
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

// Asks for transparent huge pages on the whole 2 MiB pages inside a large
// block, which is then filled or visited at random: far fewer page faults
// and TLB misses than with 4 KiB pages.
inline void advise_huge_pages(void *block, size_t bytes) {
    constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
    if (bytes < 2 * HUGE_PAGE) return;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(HUGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

// Records a warning sample while the table has room for one; the counters
// are the caller's.
inline void add_warning_sample(csv_table *t, int32_t kind, int64_t row, int32_t actual) {
    if (t->n_samples < CSV_MAX_SAMPLES)
        t->samples[t->n_samples++] = csv_warning{kind, row, t->expected_cols, actual};
}

// Whether col is a column of t (t may be NULL).
inline bool has_column(const csv_table *t, int col) {
    return t && col >= 0 && col < t->n_cols;
}

// The cell of row r and column col, both within the table.
inline csv_span cell_of(const csv_table *t, int64_t r, int col) {
    return t->cells[r * t->n_cols + col];
}

// The text of a span: "" for an empty span or a table without a store.
inline const char *span_text(const csv_table *t, csv_span s) {
    return (s.length == 0 || !t->blob) ? "" : t->blob + s.offset;
}

// Owner of one malloc'd array; frees it unless released.
template <class T> class c_array {
  public:
    c_array() = default;
    explicit c_array(T *p) : p_(p) {}
    c_array(const c_array &) = delete;
    c_array &operator=(const c_array &) = delete;
    ~c_array() { std::free(p_); }

    T *get() const { return p_; }
    T &operator[](int64_t i) const { return p_[i]; }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    // Allocates n (> 0) uninitialized entries in place of the current array;
    // false when malloc fails (the old array is kept).
    bool allocate(uint64_t n) {
        if (n > SIZE_MAX / sizeof(T)) return false;
        T *p = static_cast<T *>(std::malloc(n * sizeof(T)));
        if (!p) return false;
        std::free(p_);
        p_ = p;
        return true;
    }
    // Grows the array to at least need entries by doubling from first;
    // cap is kept by the caller. False when the size cannot be reached or
    // realloc fails (the array is kept).
    template <class N> bool reserve(N &cap, N need, N first, N max_entries) {
        if (need <= cap) return true;
        N next = cap ? cap : first;
        while (next < need) {
            if (next > max_entries / 2) return false;
            next *= 2;
        }
        T *p = static_cast<T *>(std::realloc(p_, static_cast<size_t>(next) * sizeof(T)));
        if (!p) return false;
        p_ = p;
        cap = next;
        return true;
    }

  private:
    T *p_ = nullptr;
};

// The text of a document being assembled for the calling thread's result
// buffer. It grows like that buffer and becomes the thread's result text
// only in publish(); until then, and whatever fails, the thread's previous
// text stays as it was. Released unless published.
class result_text {
  public:
    result_text() = default;
    result_text(const result_text &) = delete;
    result_text &operator=(const result_text &) = delete;
    ~result_text() { std::free(data_); }

    // Room for n more bytes after the text and for its NUL; false when
    // memory runs out (the text is kept).
    bool reserve(uint64_t n);
    // Where the next bytes go; valid until the next reserve().
    char *end() const { return data_ + len_; }
    char *data() const { return data_; }
    uint64_t size() const { return len_; }
    // The n bytes written at end() join the text; the last n bytes leave it.
    void extend(uint64_t n) { len_ += n; }
    void truncate(uint64_t n) { len_ -= n; }
    // Makes the text the thread's result text and returns it, or NULL with
    // "out of memory for JSON buffer" when the buffer cannot take it.
    const char *publish();

  private:
    void populate_ahead(uint64_t need);

    char *data_ = nullptr;
    uint64_t len_ = 0, cap_ = 0;
    uint64_t populated_ = 0; // bytes from data_ on whose pages are in place
};

// The text that a document shows for len bytes of table text: repaired to
// valid UTF-8 as csv_utf8_sanitize repairs it, up to its first NUL. Valid
// text is shown in place; a repair is a malloc'd copy that the caller frees.
struct shown_text {
    const char *text;
    size_t len;
    char *owned; // the repaired copy, or NULL
    bool plain;  // nothing in it is escaped in a JSON string
};

constexpr uint64_t LOW_BITS = 0x0101010101010101u, HIGH_BITS = 0x8080808080808080u;

// The top bit of each byte of w below n (n at most 0x80). Only the lowest
// flag is exact: the borrow out of a flagged byte may flag the one above.
inline uint64_t bytes_below(uint64_t w, unsigned n) {
    return (w - n * LOW_BITS) & ~w;
}

// The top bit of each byte of w at which a scan of text stops: a NUL, a
// byte that is not ASCII and, with Escapes, a byte that JSON escapes (a
// control character, '"' or '\\'). Only the lowest flag is exact.
template <bool Escapes> inline uint64_t stops_in_word(uint64_t w) {
    uint64_t stops = w | bytes_below(w, Escapes ? 0x20 : 1);
    if constexpr (Escapes)
        stops |= bytes_below(w ^ ('"' * LOW_BITS), 1) | bytes_below(w ^ ('\\' * LOW_BITS), 1);
    return stops & HIGH_BITS;
}

// Flags of the stops of stops_in_word among the 16 bytes at p, one bit per
// byte from bit 0.
template <bool Escapes> inline unsigned stops_16(const unsigned char *p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i stops;
    if constexpr (Escapes) // bytes from 0x80 on are negative, so below 0x20
        stops = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    else
        stops = _mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
}

// The bytes of a text shorter than 8 bytes, gathered with overlapping loads
// into one word that holds nothing else (some bytes twice).
inline uint64_t short_text_word(const unsigned char *p, size_t len) {
    if (len >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + len - 4, 4);
        return lo | (uint64_t{hi} << 32);
    }
    if (len >= 2) {
        uint16_t lo, hi;
        std::memcpy(&lo, p, 2);
        std::memcpy(&hi, p + len - 2, 2);
        return (lo | (uint64_t{hi} << 16)) * 0x0000000100000001u;
    }
    return (len ? p[0] : 'a') * LOW_BITS;
}

// Whether a text shorter than 16 bytes is plain ASCII with nothing that
// JSON escapes: most cells are, and one or two words settle them.
inline bool short_text_is_plain(const unsigned char *p, size_t len) {
    if (len < 8) return !stops_in_word<true>(short_text_word(p, len));
    uint64_t first, last;
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + len - 8, 8);
    return !(stops_in_word<true>(first) | stops_in_word<true>(last));
}

// show_text for a text that is not short and plain: one pass that checks,
// measures and classifies it, and the repair where it must be.
bool show_scanned_text(const char *text, size_t len, shown_text *out);

// Fills out for len bytes at text; false when a repair finds no memory.
inline bool show_text(const char *text, size_t len, shown_text *out) {
    auto *bytes = reinterpret_cast<const unsigned char *>(text);
    if (len < 16 && short_text_is_plain(bytes, len)) {
        *out = shown_text{text, len, nullptr, true};
        return true;
    }
    return show_scanned_text(text, len, out);
}

// The failure value of entry points that return text.
constexpr const char *no_text = nullptr;

// Set a fixed message and give the failure value of a text or status result.
inline const char *fail_text(const char *message) {
    csv_set_error("%s", message);
    return nullptr;
}
inline int fail_status(const char *message) {
    csv_set_error("%s", message);
    return -1;
}

// The index of the column that ref names, or -1 with "unknown column: %s".
inline int resolve_col_or_fail(const csv_table *t, const char *ref) {
    int col = csv_resolve_col(t, ref);
    if (col < 0) csv_set_error("unknown column: %s", ref);
    return col;
}

// The rows document of a row list made by a query (a malloc'd array of
// count rows of t, or NULL when count is 0), all columns; the list is freed.
const char *rows_document(const csv_table *t, int64_t *rows, int64_t count);

// Takes the registry lock for the calling thread, shared with other queries
// (which only read their tables) or alone; csv_table_unlock releases it.
// False with the message set, taking nothing, when the thread holds the
// lock already ("called while holding the table lock") or the lock cannot
// be taken.
bool lock_registry(bool shared);

// The common body of every handle-taking entry point after its own argument
// checks: take the registry lock shared, look the handle up and run
// work(table) with the lock held. An unknown handle gives "invalid handle:
// %d" and `failure`. The caller clears the message on entry.
template <class R, class Work> R with_table(int handle, R failure, Work &&work) {
    if (!lock_registry(true)) return failure;
    csv_table *table = csv_table_get(handle);
    if (!table) {
        csv_table_unlock();
        csv_set_error("invalid handle: %d", handle);
        return failure;
    }
    R result = work(*table);
    csv_table_unlock();
    return result;
}

// Finds one needle in texts: exactly, up to the text's first NUL, or
// folding ASCII letters over all of the text's bytes, in time linear in the
// text. Prepared once per needle; keeps a pointer to it.
class text_finder {
  public:
    text_finder(const char *needle, size_t needle_len, bool ignore_case);
    // Whether the needle occurs in the hay_len bytes at haystack, which are
    // followed by a NUL.
    bool in(const char *haystack, uint64_t hay_len) const;

  private:
    bool in_short_folded(const unsigned char *hay, uint64_t hay_len) const;
    bool in_folded(const unsigned char *hay, uint64_t hay_len) const;
    bool two_way_from(const unsigned char *hay, uint64_t hay_len, uint64_t start) const;

    const unsigned char *needle_;
    size_t len_;
    bool fold_;
    // The needle's critical factorization: its split point and period, and
    // whether the left part repeats with that period.
    int64_t split_ = 0, period_ = 1;
    bool periodic_ = false;
};

// The counts of delimiter detection over the first record of a text that
// may arrive in pieces: each candidate's count outside quotes, and whether a
// quote is open where the counted bytes end.
struct delimiter_count {
    uint64_t counts[4] = {0, 0, 0, 0}; // ',', TAB, ';', '|'
    bool in_quotes = false;
};

// Counts the bytes from .. len of text into *count, up to the first line end
// outside quotes: whether that line end, which ends the first record, is
// among them.
bool count_first_record(delimiter_count *count, const unsigned char *text, uint64_t from,
                        uint64_t len);

// The delimiter that the counts choose: the most frequent candidate, ties
// going to the earlier; ',' when none occurred.
int counted_delimiter(const delimiter_count &count);

// Transcodes the whole UTF-16 code units of the n bytes at src to UTF-8 at
// dst, which has room for 3 bytes per 2 of src. When more bytes follow
// (more), a high surrogate as the last unit is left for them. Returns the
// bytes of src taken; *out_len gets the bytes written.
uint64_t utf16_piece_to_utf8(const unsigned char *src, uint64_t n, bool big_endian, bool more,
                             unsigned char *dst, uint64_t *out_len);

// A parse of text that arrives in pieces, as the loaders read a file.
struct text_parse;

// Starts a parse into t (zero state) of text of about size_hint bytes,
// reporting total to the progress callback. NULL with "out of memory".
text_parse *parse_begin(csv_table *t, int has_header, const csv_parse_opts *opts,
                        uint64_t size_hint, uint64_t total);

// Parses the records of the len bytes at data, which lie at offset of the
// whole text. When more text follows (!last), the record that reaches the
// end of the piece is left: *used is where it starts, and the next piece
// must begin with it. Returns 0, or -1 with the parser's message, the
// table zeroed and the parse released.
int parse_piece(text_parse *p, const char *data, uint64_t len, uint64_t offset, bool last,
                uint64_t *used);

// Ends a parse of len bytes with the final progress call and releases it.
// Returns 0, or -1 for a cancel (message set, table zeroed).
int parse_end(text_parse *p, uint64_t len);

// Releases a parse that will not be ended, and its table.
void parse_discard(text_parse *p);

// For tests: makes the loaders read files bytes at a time (0: the usual
// block size). Not for use while another thread loads.
void force_read_block(uint64_t bytes);

// The number forms that read_short_decimal may take now: none when the
// rounding mode is not to nearest, only those without a point when the
// locale's decimal point is not '.', else all.
enum class plain_forms { none, integral, all };

// Powers of ten that a double holds exactly.
inline constexpr double EXACT_POWERS[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The n bytes at p (0..8) in the top n bytes of a word, the last byte
// highest, zeros below; reads no byte outside them.
inline uint64_t right_aligned_word(const char *p, size_t n) {
    if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        return (uint64_t{head} << 8 * (8 - n)) | uint64_t{tail} << 32;
    }
    if (n >= 2) {
        uint16_t head, tail;
        std::memcpy(&head, p, 2);
        std::memcpy(&tail, p + n - 2, 2);
        return (uint64_t{head} << 8 * (8 - n)) | uint64_t{tail} << 48;
    }
    return n ? uint64_t{static_cast<unsigned char>(p[0])} << 56 : 0;
}

// The top bit of each byte of w that is not a digit '0'..'9'; exact for
// every byte, since no sum carries out of its byte.
inline uint64_t non_digits(uint64_t w) {
    uint64_t values = w ^ '0' * LOW_BITS; // the digits become 0..9
    return (values | ((values & ~HIGH_BITS) + (0x80 - 10) * LOW_BITS)) & HIGH_BITS;
}

// The value of eight digit bytes, the first the most significant; a zero
// byte counts as the digit 0.
inline uint64_t eight_digits(uint64_t w) {
    w = (w & 0x0F0F0F0F0F0F0F0Fu) * 2561 >> 8;
    w = (w & 0x00FF00FF00FF00FFu) * 6553601 >> 16;
    return (w & 0x0000FFFF0000FFFFu) * 42949672960001 >> 32;
}

// Takes the byte of *w flagged by flag (one byte's top bit) out of *w: the
// bytes below it move up one, and the top byte of lower comes in below
// them. False when that byte is not a point; else *fraction is the number
// of bytes above it.
inline bool take_out_point(uint64_t *w, uint64_t flag, uint64_t lower, unsigned *fraction) {
    unsigned at = static_cast<unsigned>(__builtin_ctzll(flag)) - 7;
    if (static_cast<unsigned char>(*w >> at) != '.') return false;
    *fraction = (56 - at) / 8;
    uint64_t above = -(flag << 1), moved = *w << 8 | lower >> 56;
    *w = ((*w ^ moved) & above) ^ moved;
    return true;
}

// Reads the commonest cells, an optional '-' and at most 16 bytes of digits
// with at most one point among them, when the digits as an integer m are at
// most 2^53: m and the power of ten are then exact doubles, so the one
// rounding of m / 10^k is the correct rounding to nearest that strtod gives.
// The bytes are taken as two words, right-aligned so that the digits read
// as a number eight at a time. False for any other text (blanks around it
// included), which the general readers then take.
[[gnu::always_inline]] inline bool read_short_decimal(const char *text, uint64_t n,
                                                      plain_forms forms, double *out) {
    if (n == 0 || forms == plain_forms::none) return false;
    bool negative = text[0] == '-';
    const char *p = text + negative;
    uint64_t len = n - negative;
    if (len - 1 > 15) return false;
    uint64_t high, low, high_flags, low_flags;
    if (len > 8) {
        std::memcpy(&high, p + len - 8, 8);
        std::memcpy(&low, p, 8);
        low <<= 8 * (16 - len);
        high_flags = non_digits(high);
        low_flags = non_digits(low) & (HIGH_BITS << 8 * (16 - len));
    } else {
        high = right_aligned_word(p, len);
        low = low_flags = 0;
        high_flags = non_digits(high) & (HIGH_BITS << 8 * (8 - len));
    }
    unsigned fraction = 0;
    if (high_flags | low_flags) {
        // One byte that is not a digit, a point, and a digit beside it.
        uint64_t flags = high_flags | low_flags;
        if ((high_flags && low_flags) || (flags & (flags - 1)) || forms != plain_forms::all ||
            len == 1)
            return false;
        if (high_flags) {
            if (!take_out_point(&high, high_flags, low, &fraction)) return false;
            low <<= 8;
        } else {
            if (!take_out_point(&low, low_flags, 0, &fraction)) return false;
            fraction += 8;
        }
    }
    // Most numbers have at most eight digits, all in the high word.
    uint64_t m = (low ? eight_digits(low) * 100000000 : 0) + eight_digits(high);
    if (m > (uint64_t{1} << 53)) return false;
    double v = static_cast<double>(m) / EXACT_POWERS[fraction];
    *out = negative ? -v : v;
    return true;
}

// Reads cell numbers as csv_is_numeric_field does, with the calling
// thread's rounding mode and decimal point looked up once, when made.
class number_reader {
  public:
    number_reader();
    // Whether the len bytes at text are a number; its value in *out if so.
    [[gnu::always_inline]] bool read(const char *text, uint64_t len, double *out) const {
        return read_short_decimal(text, len, forms_, out) || read_other(text, len, out);
    }

  private:
    // The same for the texts that read_short_decimal does not take.
    bool read_other(const char *text, uint64_t len, double *out) const;

    plain_forms forms_;
};

// Whether column col of t is numeric: it has rows, a non-empty cell, and
// every non-empty cell is a number. on_value(row, value) is called for each
// non-empty cell in row order until the first that is not a number.
template <class OnValue> bool column_numbers(const csv_table *t, int col, OnValue &&on_value) {
    if (!has_column(t, col) || t->n_rows <= 0) return false;
    number_reader reader;
    bool seen = false;
    // The texts of one column lie a record apart in the store: each is
    // fetched some rows before it is read, so that reading does not wait.
    constexpr int64_t AHEAD = 16;
    for (int64_t r = 0; r < t->n_rows; r++) {
        if (r + AHEAD < t->n_rows && t->blob)
            __builtin_prefetch(t->blob + cell_of(t, r + AHEAD, col).offset);
        csv_span cell = cell_of(t, r, col);
        if (cell.length == 0) continue;
        double v;
        if (!reader.read(span_text(t, cell), cell.length, &v)) return false;
        on_value(r, v);
        seen = true;
    }
    return seen;
}

// The figures of one column, as csv_col_stats reports them.
struct column_figures {
    int64_t count, nulls;
    int unique, numeric;
    double min, max, mean;
};

// The memory of distinct counts, kept from one column to the next so that
// the statistics of a whole table allocate and page it in once, not once
// per column. Four blocks: the hash table and the one it grows into, and
// for a column of many distinct texts its cells by part and a part's cells
// by piece.
struct distinct_scratch {
    void *blocks[4] = {nullptr, nullptr, nullptr, nullptr};
    uint64_t block_bytes[4] = {0, 0, 0, 0};
    // The capacity the next table starts with: what the last one needed.
    uint64_t start_cap = 0;

    distinct_scratch() = default;
    ~distinct_scratch() {
        for (void *block : blocks) std::free(block);
    }
    distinct_scratch(const distinct_scratch &) = delete;
    distinct_scratch &operator=(const distinct_scratch &) = delete;
};

// Computes the figures of column col, counting distinct texts in scratch.
// False when the distinct count could not get its working memory: unique is
// then 0 and the other figures stand.
bool column_stats(const csv_table *table, int col, distinct_scratch &scratch, column_figures *out);

// The most columns whose figures are worked out in one walk over the rows:
// each walk reads the rows' cells and texts from memory once for all of
// them, and holds the distinct texts of each.
constexpr int STATS_GROUP = 4;

// Computes the figures of the n columns from first (1 <= n <= STATS_GROUP,
// all of them valid) into out[0..n), counting the distinct texts of column
// first + i in scratch[i]. False when a distinct count could not get its
// working memory: its unique is then 0 and the other figures stand.
bool group_stats(const csv_table *table, int first, int n, distinct_scratch *scratch,
                 column_figures *out);

} // namespace quendle

#endif
