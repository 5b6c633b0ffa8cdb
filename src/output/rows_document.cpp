// SPDX-License-Identifier: MIT
// The rows document, which holds every cell of its rows: written as JSON
// text directly, in the bytes that yyjson's writer would give, into the
// text being assembled for the thread's result buffer.
#include "quendle_csv.h"

#include "common/errors.h"
#include "common/memory.h"
#include "common/table.h"
#include "frame/frame.h"
#include "output/documents.h"
#include "output/shown_text.h"

#include <cstdint>
#include <cstring>

using namespace quendle;

namespace {

// A column of a rows document with its key text.
struct column_key {
    int32_t col;
    shown_text name;
};

// The columns of a rows document, resolved once per call; out-of-range
// entries are dropped. A repaired name is kept until the call ends.
class column_keys {
  public:
    column_keys() = default;
    column_keys(const column_keys &) = delete;
    column_keys &operator=(const column_keys &) = delete;
    ~column_keys() {
        for (int64_t k = 0; k < n_; k++) std::free(keys_[k].name.owned);
    }

    // False when memory runs out.
    bool resolve(const csv_table *t, const int32_t *cols, int col_count) {
        bool all = !cols || col_count <= 0;
        int64_t listed = all ? t->n_cols : col_count;
        if (listed <= 0) return true;
        if (!keys_.allocate(listed)) return false;
        for (int64_t i = 0; i < listed; i++) {
            int32_t c = all ? static_cast<int32_t>(i) : cols[i];
            if (!has_column(t, c)) continue;
            csv_span s = t->col_names[c];
            if (!show_text(span_text(t, s), s.length, &keys_[n_].name)) return false;
            keys_[n_++].col = c;
        }
        return true;
    }

    const column_key *get() const { return keys_.get(); }
    int64_t size() const { return n_; }

  private:
    c_array<column_key> keys_;
    int64_t n_ = 0;
};

// The cells of row, or NULL for a row outside the table.
inline const csv_span *row_cells(const csv_table *t, int64_t row) {
    return row >= 0 && row < t->n_rows ? t->cells + row * t->n_cols : nullptr;
}

// A row list in any order visits rows at random, and each row object
// would wait first on the row's cells and then on their texts. So the
// writer asks for both ahead of time: the cells of the row CELLS_AHEAD
// positions on, and the texts of the row TEXTS_AHEAD positions on, whose
// cells the earlier request has brought in by then.
// The helpers are always inlined: a call to a function that only
// prefetches has no effect that the compiler sees, and it drops the call.
constexpr int64_t CELLS_AHEAD = 32, TEXTS_AHEAD = 16;

constexpr uintptr_t LINE = 64;

// Asks for the cache lines of the bytes [from, to).
[[gnu::always_inline]] inline void prefetch_range(uintptr_t from, uintptr_t to) {
    for (uintptr_t a = from & ~(LINE - 1); a < to; a += LINE)
        __builtin_prefetch(reinterpret_cast<const void *>(a));
}

// Asks for the texts of the listed cells of a row. They usually lie one
// after another in the store: then the lines from the first text to the end
// of the last are asked for, a few requests instead of one per cell.
[[gnu::always_inline]] inline void prefetch_texts(const csv_table *t, const csv_span *cells,
                                                  const column_keys &keys) {
    constexpr uint64_t RUN_LIMIT = 1024;
    const column_key *k = keys.get();
    int64_t n = keys.size();
    if (n == 0) return;
    uint64_t from = cells[k[0].col].offset;
    csv_span last = cells[k[n - 1].col];
    uint64_t to = uint64_t{last.offset} + last.length;
    auto base = reinterpret_cast<uintptr_t>(t->blob);
    if (to >= from && to - from <= RUN_LIMIT) return prefetch_range(base + from, base + to + 1);
    for (int64_t i = 0; i < n; i++) __builtin_prefetch(t->blob + cells[k[i].col].offset);
}

// Asks for the cells of the row at position ahead of the list, and for the
// texts of the row at position ahead - (CELLS_AHEAD - TEXTS_AHEAD).
template <class Row>
[[gnu::always_inline]] inline void prefetch_rows(const csv_table *t, const Row *rows, int64_t ahead,
                                                 int64_t end, const column_keys &keys) {
    if (ahead < end)
        if (const csv_span *cells = row_cells(t, rows[ahead])) {
            auto from = reinterpret_cast<uintptr_t>(cells);
            prefetch_range(from, from + static_cast<uintptr_t>(t->n_cols) * sizeof *cells);
        }
    int64_t texts = ahead - (CELLS_AHEAD - TEXTS_AHEAD);
    if (texts >= end || !t->blob) return;
    if (const csv_span *cells = row_cells(t, rows[texts])) prefetch_texts(t, cells, keys);
}

// A rows document is written as JSON text directly, in the bytes that
// yyjson's writer gives the same values: no spaces, members in column
// order, strings quoted with '"', '\\' and control characters escaped
// (\b \t \n \f \r, the others as \u00XX), every other byte as it is.

// The most bytes that the JSON string of len bytes of text takes.
inline uint64_t json_string_bound(uint64_t len) {
    return 6 * len + 2;
}

// Copies n bytes, usually few, without a call: overlapping words for up to
// 16 bytes, memcpy beyond.
inline char *copy_bytes(char *out, const char *from, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(out, &head, 8);
        std::memcpy(out + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + n - 4, &tail, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; i++) out[i] = from[i];
    } else {
        std::memcpy(out, from, n);
    }
    return out + n;
}

// Writes the escaped bytes of a text that is not plain; returns their end.
char *write_escaped(char *out, const char *text, size_t len) {
    static const char SHORT_ESCAPES[] = "btn\0fr"; // for \b (8) to \r (13), not \v
    static const char HEX[] = "0123456789ABCDEF";
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *out++ = static_cast<char>(c);
            continue;
        }
        *out++ = '\\';
        if (c == '"' || c == '\\') {
            *out++ = static_cast<char>(c);
        } else if (c >= '\b' && c <= '\r' && c != '\v') {
            *out++ = SHORT_ESCAPES[c - '\b'];
        } else {
            out = copy_bytes(out, "u00", 3);
            *out++ = HEX[c >> 4];
            *out++ = HEX[c & 15];
        }
    }
    return out;
}

// Writes the JSON string of shown text; returns its end.
inline char *write_json_string(char *out, const shown_text &shown) {
    *out++ = '"';
    out = shown.plain ? copy_bytes(out, shown.text, shown.len)
                      : write_escaped(out, shown.text, shown.len);
    *out++ = '"';
    return out;
}

// A member of a rows object: its column, and the text written before its
// value.
struct member {
    int32_t col;
    const char *before;
    uint64_t before_len;
};

// The members of a rows object and the texts that surround their values,
// written once per document: before the first value `{"name":"`, before
// each later one the end of the value before it and the key, `","name":"`;
// after the last value `"}` (`{}` for an object without members). Each
// text is followed by at least PAD readable bytes, so that a short one is
// copied by one fixed-size load and store.
class member_texts {
  public:
    static constexpr uint64_t PAD = 32;

    // False when memory runs out.
    bool build(const column_keys &keys) {
        int64_t n = keys.size();
        uint64_t bound = PAD + 2;
        for (int64_t i = 0; i < n; i++) bound += json_string_bound(keys.get()[i].name.len) + 4;
        if ((n > 0 && !members_.allocate(n)) || !text_.allocate(bound)) return false;
        char *p = text_.get();
        for (int64_t i = 0; i < n; i++) {
            char *before = p;
            p = copy_bytes(p, i == 0 ? "{" : "\",", i == 0 ? 1 : 2);
            p = write_json_string(p, keys.get()[i].name);
            p = copy_bytes(p, ":\"", 2);
            members_[i] = member{keys.get()[i].col, before, static_cast<uint64_t>(p - before)};
        }
        close_ = p;
        p = n > 0 ? copy_bytes(p, "\"}", 2) : copy_bytes(p, "{}", 2);
        total_ = static_cast<uint64_t>(p - text_.get());
        std::memset(p, 0, PAD);
        return true;
    }
    const member *get() const { return members_.get(); }
    // The text after the last value: its 2 bytes.
    const char *close() const { return close_; }
    // All of these texts' bytes, in one object.
    uint64_t total() const { return total_; }

  private:
    c_array<char> text_;
    c_array<member> members_;
    const char *close_ = nullptr;
    uint64_t total_ = 0;
};

// Copies a text of member_texts: one fixed-size copy for a short one, which
// writes up to PAD bytes that the next writes cover.
inline char *copy_member_text(char *out, const char *text, uint64_t len) {
    if (len > member_texts::PAD) return copy_bytes(out, text, len);
    std::memcpy(out, text, member_texts::PAD);
    return out + len;
}

// Copies the len (> 0) bytes of text to out when they are plain ASCII with
// nothing that JSON escapes, checking and copying in one pass, and returns
// the end of the copy; NULL for any other text. Either way it may write up
// to 16 bytes past the end of the copy. A short text is read as one load
// of 16 bytes when `readable` says that they lie in its store, else as one
// or two overlapping words; a longer one 16 bytes at a time, the last
// load overlapping.
inline char *copy_if_plain(char *out, const char *text, size_t len, bool readable) {
    auto *bytes = reinterpret_cast<const unsigned char *>(text);
    if (len < 16) {
        if (readable) {
            if (stops_16<true>(bytes) & ((1u << len) - 1)) return nullptr;
            std::memcpy(out, text, 16);
        } else if (len >= 8) {
            uint64_t first, last;
            std::memcpy(&first, text, 8);
            std::memcpy(&last, text + len - 8, 8);
            if (stops_in_word<true>(first) | stops_in_word<true>(last)) return nullptr;
            std::memcpy(out, &first, 8);
            std::memcpy(out + len - 8, &last, 8);
        } else {
            if (stops_in_word<true>(short_text_word(bytes, len))) return nullptr;
            copy_bytes(out, text, len);
        }
        return out + len;
    }
    for (size_t i = 0; i + 16 < len; i += 16) {
        if (stops_16<true>(bytes + i)) return nullptr;
        std::memcpy(out + i, text + i, 16);
    }
    if (stops_16<true>(bytes + len - 16)) return nullptr;
    std::memcpy(out + len - 16, text + len - 16, 16);
    return out + len;
}

// Room for text is asked for in steps of at least this many bytes, not
// once per row.
constexpr uint64_t ROOM_STEP = 1u << 20;

// Makes sure of room for n more bytes of text, of which *room are known to
// be there; false when memory runs out.
inline bool make_room(result_text &text, uint64_t n, uint64_t *room) {
    if (n <= *room) return true;
    uint64_t want = n > ROOM_STEP ? n : ROOM_STEP;
    if (!text.reserve(want)) return false;
    *room = want;
    return true;
}

// Appends the row object of row, with a comma before it unless it is the
// first: n members, the cell text as each value. A row outside the table
// gives empty strings. *room is the room known to follow the text. False
// when memory runs out.
bool write_row_object(result_text &text, const csv_table *t, int64_t row,
                      const member_texts &members, int64_t n, bool first, uint64_t *room) {
    const csv_span *cells = row_cells(t, row);
    const member *m = members.get();
    // Read once: the writes below may alias anything that the compiler
    // cannot see is not the table.
    const char *blob = t->blob;
    uint64_t store_end = blob ? t->blob_cap : 0;
    // Room for the row as its cells are stored, and for the last fixed-size
    // copy; a repaired text, which may be longer, asks for its own.
    uint64_t bound = 1 + members.total() + member_texts::PAD;
    for (int64_t i = 0; cells && i < n; i++) bound += json_string_bound(cells[m[i].col].length);
    if (!make_room(text, bound, room)) return false;
    char *p = text.end();
    if (!first) *p++ = ',';
    for (int64_t i = 0; i < n; i++) {
        member mi = m[i];
        p = copy_member_text(p, mi.before, mi.before_len);
        if (!cells) continue;
        csv_span cell = cells[mi.col];
        if (cell.length == 0) continue;
        const char *cell_text = blob ? blob + cell.offset : "";
        bool readable = cell.offset + uint64_t{16} <= store_end;
        if (char *end = copy_if_plain(p, cell_text, cell.length, readable)) {
            p = end;
            continue;
        }
        shown_text shown;
        if (!show_text(cell_text, cell.length, &shown)) return false;
        if (shown.owned) {
            uint64_t written = static_cast<uint64_t>(p - text.end());
            text.extend(written);
            *room -= written;
            bool made = make_room(text, bound + json_string_bound(shown.len), room);
            p = text.end();
            if (!made) {
                std::free(shown.owned);
                return false;
            }
        }
        p = shown.plain ? copy_bytes(p, shown.text, shown.len)
                        : write_escaped(p, shown.text, shown.len);
        std::free(shown.owned);
    }
    p = copy_member_text(p, members.close(), 2);
    uint64_t written = static_cast<uint64_t>(p - text.end());
    text.extend(written);
    *room -= written;
    return true;
}

// Appends one byte; false when memory runs out.
bool write_byte(result_text &text, char c) {
    if (!text.reserve(1)) return false;
    *text.end() = c;
    text.extend(1);
    return true;
}

// The rows document of positions [offset, offset + limit) of a list of
// row_count rows (NULL: the table's rows in order), with the listed columns.
template <class Row>
const char *emit_rows(const csv_table *table, const Row *rows, int64_t row_count,
                      const int32_t *cols, int col_count, int offset, int limit) {
    if (row_count < 0) row_count = 0;
    int64_t start = offset > 0 ? offset : 0;
    if (start > row_count) start = row_count;
    int64_t end = (limit < 0 || start + limit > row_count) ? row_count : start + limit;

    column_keys keys;
    member_texts members;
    result_text text;
    if (!keys.resolve(table, cols, col_count) || !members.build(keys) || !write_byte(text, '['))
        return out_of_memory();
    uint64_t room = 0;
    for (int64_t p = start; p < end; p++) {
        if (rows) prefetch_rows(table, rows, p + CELLS_AHEAD, end, keys);
        int64_t row = rows ? static_cast<int64_t>(rows[p]) : p;
        if (!write_row_object(text, table, row, members, keys.size(), p == start, &room))
            return out_of_memory();
    }
    return write_byte(text, ']') ? finish_doc(text) : out_of_memory();
}

// A query's row list in 32-bit entries, narrowed in place and shrunk to
// half its size, so that the document's text has that memory too.
uint32_t *narrowed_rows(int64_t *rows, int64_t count) {
    // Byte copies, since each narrow entry overwrites half a wide one.
    auto *bytes = reinterpret_cast<unsigned char *>(rows);
    for (int64_t i = 0; i < count; i++) {
        int64_t wide;
        std::memcpy(&wide, bytes + i * sizeof wide, sizeof wide);
        uint32_t narrow = static_cast<uint32_t>(wide);
        std::memcpy(bytes + i * sizeof narrow, &narrow, sizeof narrow);
    }
    void *shrunk =
        count > 0 ? std::realloc(rows, static_cast<size_t>(count) * sizeof(uint32_t)) : nullptr;
    return static_cast<uint32_t *>(shrunk ? shrunk : rows);
}

} // namespace

namespace quendle {

const char *rows_document(const csv_table *t, int64_t *rows, int64_t count) {
    if (t->n_rows > UINT32_MAX) {
        c_array<int64_t> owner(rows);
        return emit_rows(t, rows, count, nullptr, 0, 0, -1);
    }
    c_array<uint32_t> owner(narrowed_rows(rows, count));
    return emit_rows(t, owner.get(), count, nullptr, 0, 0, -1);
}

} // namespace quendle

extern "C" {

const char *csv_emit_rows(const csv_table *table, const int64_t *rows, int64_t row_count,
                          const int32_t *cols, int col_count, int offset, int limit) {
    if (!table) return null_table();
    return emit_rows(table, rows, row_count, cols, col_count, offset, limit);
}

} // extern "C"
