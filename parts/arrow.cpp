// SPDX-License-Identifier: MIT
// A table handed over in columns through the Arrow C Data Interface: one
// struct array whose children are the columns, each owning its buffers.
#include "kinds.h"
#include "merge_common.h"
#include "plan.h"
#include "workers.h"

#include <quendle_csv_parts.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace parts;

namespace {

// Below this many cells one thread builds every column: starting threads
// would cost more than it saves.
constexpr int64_t kCellsPerThread = 1 << 16;
// Rows are taken in blocks of this many (a multiple of 8, so that no two
// blocks share a byte of a bitmap), every column of a block in turn while
// its cells are in the cache.
constexpr int64_t kBlockRows = 1024;
// A column's texts lie a record apart in the store: each is fetched this
// many rows before it is read, so that reading does not wait.
constexpr int64_t kAhead = 16;

// ---- One column: its array record's private data and release ------------

struct ColumnBuffers {
    const void *buffers[3]; // validity, values or offsets, text
    void *owned[3];
};

void release_column(ArrowArray *array) {
    auto *c = static_cast<ColumnBuffers *>(array->private_data);
    for (void *p : c->owned) std::free(p);
    std::free(c);
    array->release = nullptr;
}

void *alloc_bytes(uint64_t n) {
    return std::malloc(n ? n : 1);
}

// True when the len bytes are ASCII without a NUL: texts that are exported
// as they are. Eight bytes at a time, since most cells are such texts.
bool plain_ascii(const char *t, uint32_t len) {
    uint32_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w = word_at(t + i);
        if ((w & 0x8080808080808080u) || has_zero_byte(w)) return false;
    }
    for (; i < len; ++i)
        if (t[i] == '\0' || (static_cast<unsigned char>(t[i]) & 0x80)) return false;
    return true;
}

// Text as the documents show it: cut at the first NUL and repaired to UTF-8,
// written at out (room for twice len bytes) unless out is NULL; returns its
// length. *verbatim (may be NULL) tells whether that is the len bytes as
// they are.
uint64_t put_text(const char *t, uint32_t len, char *out, bool *verbatim = nullptr) {
    if (plain_ascii(t, len)) {
        if (out) std::memcpy(out, t, len);
        if (verbatim) *verbatim = true;
        return len;
    }
    const void *nul = std::memchr(t, '\0', len);
    size_t cut = nul ? static_cast<size_t>(static_cast<const char *>(nul) - t) : len;
    size_t out_len = 0;
    int allocated = 0;
    char *fixed = csv_utf8_sanitize(t, cut, &out_len, &allocated);
    if (out) std::memcpy(out, fixed, out_len);
    if (allocated) std::free(fixed);
    if (verbatim) *verbatim = out_len == len && !allocated;
    return out_len;
}

// ---- The struct array and its schema ------------------------------------

void release_column_schema(ArrowSchema *schema) {
    std::free(const_cast<char *>(schema->name));
    schema->release = nullptr;
}

// The children of the struct array, or of its schema: the records and the
// pointers to them, released with their parent.
template <typename Record> struct Parent {
    const void *buffers[1]; // the struct array's: no validity, every row is present
    Record **children;
    Record *records;
    int64_t n; // records set up, which the parent's release releases
};

template <typename Record> void free_parent(Parent<Record> *p) {
    if (!p) return;
    for (int64_t i = 0; i < p->n; ++i)
        if (p->records[i].release) p->records[i].release(&p->records[i]);
    std::free(p->children);
    std::free(p->records);
    std::free(p);
}

template <typename Record> Parent<Record> *new_parent(int64_t n) {
    auto *p = static_cast<Parent<Record> *>(std::calloc(1, sizeof(Parent<Record>)));
    if (!p) return nullptr;
    p->children = static_cast<Record **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(Record *)));
    p->records = static_cast<Record *>(std::calloc(static_cast<size_t>(n) + 1, sizeof(Record)));
    if (p->children && p->records) return p;
    free_parent(p);
    return nullptr;
}

template <typename Record> void release_parent(Record *record) {
    free_parent(static_cast<Parent<Record> *>(record->private_data));
    record->release = nullptr;
}

// A column name as the documents show it, in its own allocation.
char *name_copy(const csv_table *table, int32_t col) {
    const csv_span &s = table->col_names[col];
    char *out = static_cast<char *>(std::malloc(static_cast<size_t>(s.length) * 2 + 1));
    if (out) out[put_text(s.length ? table->blob + s.offset : "", s.length, out)] = '\0';
    return out;
}

// ---- Building the columns ------------------------------------------------
//
// Two passes over blocks of rows, each block's columns in turn: the first
// finds the nulls, what each column's cells are (numbers, integers,
// booleans) and the bytes of their texts, reading every number into the
// float64 values on the way; then each column's type is chosen and the
// second pass writes the integers, booleans and texts. Blocks may run on
// several threads: a block writes only its own rows, and its texts start
// where the texts of the blocks before it end.

struct Column {
    int32_t col;
    column_kind kind = column_kind::text;
    bool large = false;
    bool exact = false; // an integer column whose floats note_value read exactly
    int64_t nulls = 0;
    uint8_t *validity = nullptr;
    double *floats = nullptr; // the values while the column may be numeric
    void *values = nullptr;   // int64, uint64 or the bool bitmap; the text offsets
    char *data = nullptr;     // texts
};

struct Build {
    const csv_table *table;
    uint32_t flags;
    int64_t n_cols, n_blocks;
    Column *columns;
    cell_facts *facts;     // n_blocks x n_cols
    uint64_t *text_starts; // n_blocks x n_cols: where a block's texts begin
};

const char *cell_text(const csv_table *t, int64_t row, int32_t col, uint32_t *len) {
    const csv_span *s = &t->cells[row * t->n_cols + col];
    *len = s->length;
    return s->length ? t->blob + s->offset : "";
}

void survey_block(Build &b, int64_t block) {
    const csv_table *t = b.table;
    int64_t begin = block * kBlockRows,
            end = begin + kBlockRows < t->n_rows ? begin + kBlockRows : t->n_rows;
    bool typed = b.flags & CSVP_ARROW_TYPED;
    for (int64_t i = 0; i < b.n_cols; ++i) {
        Column &c = b.columns[i];
        cell_facts &f = b.facts[block * b.n_cols + i];
        for (int64_t r = begin; r < end; ++r) {
            uint32_t len;
            if (r + kAhead < end) __builtin_prefetch(cell_text(t, r + kAhead, c.col, &len));
            const char *text = cell_text(t, r, c.col, &len);
            if (is_null_cell(b.flags, text, len)) {
                ++f.nulls;
                if (c.floats) c.floats[r] = 0.0;
                continue;
            }
            c.validity[r >> 3] |= static_cast<uint8_t>(1u << (r & 7));
            if (!(b.flags & CSVP_ARROW_NO_TEXTS)) {
                bool as_is;
                f.text_bytes += put_text(text, len, nullptr, &as_is);
                f.verbatim &= as_is;
            }
            if (f.numbers || f.booleans || f.integers) // else the block's texts are text
                note_value(f, text, len, typed, c.floats ? &c.floats[r] : nullptr);
        }
    }
}

// What every block found of column i, folded in order.
cell_facts column_facts(const Build &b, int64_t i) {
    cell_facts all;
    for (int64_t k = 0; k < b.n_blocks; ++k) fold_facts(all, b.facts[k * b.n_cols + i]);
    return all;
}

template <typename Offset>
void write_texts(const Build &b, const Column &c, int64_t begin, int64_t end, uint64_t at,
                 bool verbatim) {
    auto *offsets = static_cast<Offset *>(c.values);
    if (begin == 0) offsets[0] = 0;
    for (int64_t r = begin; r < end; ++r) {
        if ((c.validity[r >> 3] >> (r & 7)) & 1) {
            uint32_t len;
            const char *text = cell_text(b.table, r, c.col, &len);
            if (verbatim) {
                std::memcpy(c.data + at, text, len);
                at += len;
            } else {
                at += put_text(text, len, c.data + at);
            }
        }
        offsets[r + 1] = static_cast<Offset>(at);
    }
}

void fill_block(Build &b, int64_t block) {
    const csv_table *t = b.table;
    int64_t begin = block * kBlockRows,
            end = begin + kBlockRows < t->n_rows ? begin + kBlockRows : t->n_rows;
    for (int64_t i = 0; i < b.n_cols; ++i) {
        const Column &c = b.columns[i];
        if (c.kind == column_kind::text && (b.flags & CSVP_ARROW_NO_TEXTS)) continue;
        if (c.kind == column_kind::text) {
            uint64_t at = b.text_starts[block * b.n_cols + i];
            bool verbatim = b.facts[block * b.n_cols + i].verbatim;
            if (c.large)
                write_texts<int64_t>(b, c, begin, end, at, verbatim);
            else
                write_texts<int32_t>(b, c, begin, end, at, verbatim);
            continue;
        }
        if (c.exact) {
            // Over the float64 values that the first pass read exactly.
            auto *slots = static_cast<char *>(c.values);
            for (int64_t r = begin; r < end; ++r) {
                double v;
                std::memcpy(&v, slots + r * 8, 8);
                int64_t value = static_cast<int64_t>(v);
                std::memcpy(slots + r * 8, &value, 8);
            }
            continue;
        }
        for (int64_t r = begin; r < end && c.kind != column_kind::floating; ++r) {
            uint32_t len;
            const char *text = cell_text(t, r, c.col, &len);
            if (c.kind == column_kind::boolean) {
                if (((c.validity[r >> 3] >> (r & 7)) & 1) && boolean_of(text, len) == 1)
                    static_cast<uint8_t *>(c.values)[r >> 3] |= static_cast<uint8_t>(1u << (r & 7));
                continue;
            }
            bool negative, overflow = false;
            uint64_t m = 0;
            parse_integer(text, len, &negative, &m, &overflow);
            static_cast<uint64_t *>(c.values)[r] = negative ? uint64_t(0) - m : m;
        }
    }
}

int survey_task(void *ctx, int64_t block) {
    survey_block(*static_cast<Build *>(ctx), block);
    return 0;
}

int fill_task(void *ctx, int64_t block) {
    fill_block(*static_cast<Build *>(ctx), block);
    return 0;
}

void free_column(Column &c) {
    std::free(c.validity);
    std::free(c.floats);
    std::free(c.values);
    std::free(c.data);
    c = Column{c.col};
}

// Chooses the column's type and allocates what the second pass writes;
// false when memory ran out.
bool prepare_column(Build &b, int64_t i) {
    Column &c = b.columns[i];
    int64_t n = b.table->n_rows;
    cell_facts all = column_facts(b, i);
    c.nulls = all.nulls;
    c.kind = choose_kind(all, b.flags, n);
    if (c.kind == column_kind::integer || c.kind == column_kind::unsigned_integer) {
        c.exact = c.kind == column_kind::integer && all.exact;
        // The integers are written over the float64 values the first pass
        // read, every row of them: no second buffer of the column's size.
        c.values = c.floats;
        c.floats = nullptr;
        return true;
    }
    if (c.kind != column_kind::floating) {
        std::free(c.floats);
        c.floats = nullptr;
    }
    switch (c.kind) {
    case column_kind::floating:
    case column_kind::integer:
    case column_kind::unsigned_integer:
        return true;
    case column_kind::boolean:
        c.values = std::calloc(static_cast<size_t>((n + 7) / 8) + 1, 1);
        return c.values != nullptr;
    case column_kind::text:
        break;
    }
    if (b.flags & CSVP_ARROW_NO_TEXTS) return true;
    c.large = all.text_bytes > uint64_t(INT32_MAX);
    c.values = alloc_bytes((static_cast<uint64_t>(n) + 1) * (c.large ? 8 : 4));
    c.data = static_cast<char *>(alloc_bytes(all.text_bytes));
    uint64_t at = 0;
    for (int64_t k = 0; k < b.n_blocks; ++k) {
        b.text_starts[k * b.n_cols + i] = at;
        at += b.facts[k * b.n_cols + i].text_bytes;
    }
    return c.values && c.data;
}

// Hands a built column over to its array record.
void hand_over(Column &c, int64_t n_rows, ArrowArray *out, const char **format,
               ColumnBuffers *owner) {
    if (c.nulls == 0) {
        std::free(c.validity);
        c.validity = nullptr;
    }
    owner->owned[0] = c.validity;
    owner->owned[1] = c.kind == column_kind::floating ? static_cast<void *>(c.floats) : c.values;
    owner->owned[2] = c.data;
    for (int k = 0; k < 3; ++k) owner->buffers[k] = owner->owned[k];
    *out = ArrowArray{};
    out->length = n_rows;
    out->null_count = c.nulls;
    out->n_buffers = c.kind == column_kind::text ? 3 : 2;
    out->buffers = owner->buffers;
    out->release = release_column;
    out->private_data = owner;
    *format = arrow_format(c.kind, c.large);
    c = Column{c.col};
}

// Builds the columns of cols into records and formats on up to jobs
// threads; false when memory ran out (nothing left allocated).
bool build_columns(const csv_table *table, const int32_t *cols, int64_t n, uint32_t flags,
                   int32_t jobs, ArrowArray *records, const char **formats) {
    int64_t n_rows = table->n_rows;
    Build b;
    b.table = table;
    b.flags = flags;
    b.n_cols = n;
    b.n_blocks = (n_rows + kBlockRows - 1) / kBlockRows;
    size_t facts = static_cast<size_t>(b.n_blocks * n) + 1;
    b.columns = static_cast<Column *>(std::calloc(static_cast<size_t>(n) + 1, sizeof(Column)));
    b.facts = static_cast<cell_facts *>(std::malloc(facts * sizeof(cell_facts)));
    b.text_starts = static_cast<uint64_t *>(std::malloc(facts * sizeof(uint64_t)));
    auto **owners =
        static_cast<ColumnBuffers **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(void *)));
    bool ok = b.columns && b.facts && b.text_starts && owners;
    for (size_t k = 0; ok && k < facts; ++k) new (&b.facts[k]) cell_facts();
    for (int64_t i = 0; ok && i < n; ++i) {
        Column &c = b.columns[i];
        c = Column{cols ? cols[i] : static_cast<int32_t>(i)};
        c.validity =
            static_cast<uint8_t *>(std::calloc(static_cast<size_t>((n_rows + 7) / 8) + 1, 1));
        if (!(flags & CSVP_ARROW_TEXT))
            c.floats = static_cast<double *>(alloc_bytes(static_cast<uint64_t>(n_rows) * 8));
        owners[i] = static_cast<ColumnBuffers *>(std::calloc(1, sizeof(ColumnBuffers)));
        ok = c.validity && owners[i] && (c.floats || (flags & CSVP_ARROW_TEXT));
    }
    int64_t threads = parts::thread_count(jobs);
    if (threads > n_rows * n / kCellsPerThread) threads = n_rows * n / kCellsPerThread;
    int workers = static_cast<int>(threads);
    if (ok) parts::run_tasks(workers, b.n_blocks, survey_task, &b);
    for (int64_t i = 0; ok && i < n; ++i) ok = prepare_column(b, i);
    if (ok) parts::run_tasks(workers, b.n_blocks, fill_task, &b);
    for (int64_t i = 0; ok && i < n; ++i)
        hand_over(b.columns[i], n_rows, &records[i], &formats[i], owners[i]);
    for (int64_t i = 0; !ok && b.columns && i < n; ++i) {
        free_column(b.columns[i]);
        std::free(owners ? owners[i] : nullptr);
    }
    std::free(owners);
    std::free(b.columns);
    std::free(b.facts);
    std::free(b.text_starts);
    return ok;
}

int export_table(const csv_table *table, const int32_t *cols, int32_t n_cols, uint32_t flags,
                 int32_t jobs, ArrowSchema *out_schema, ArrowArray *out_array) {
    int64_t n = cols ? (n_cols > 0 ? n_cols : 0) : table->n_cols;
    for (int64_t i = 0; cols && i < n; ++i)
        if (cols[i] < 0 || cols[i] >= table->n_cols) {
            csv_set_error("column index out of range");
            return -1;
        }
    Parent<ArrowArray> *ta = new_parent<ArrowArray>(n);
    Parent<ArrowSchema> *ts = new_parent<ArrowSchema>(n);
    auto **formats =
        static_cast<const char **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    bool ok =
        ta && ts && formats && build_columns(table, cols, n, flags, jobs, ta->records, formats);
    if (ok) ta->n = ts->n = n;
    for (int64_t i = 0; ok && i < n; ++i) {
        ArrowSchema &s = ts->records[i];
        s.format = formats[i];
        s.name = name_copy(table, cols ? cols[i] : static_cast<int32_t>(i));
        s.flags = ARROW_FLAG_NULLABLE;
        s.release = s.name ? release_column_schema : nullptr;
        ok = s.name != nullptr;
        ts->children[i] = &s;
        ta->children[i] = &ta->records[i];
    }
    std::free(formats);
    if (!ok) {
        free_parent(ts);
        free_parent(ta);
        csv_set_error("out of memory");
        return -1;
    }
    *out_schema = ArrowSchema{};
    out_schema->format = "+s";
    out_schema->name = "";
    out_schema->n_children = n;
    out_schema->children = ts->children;
    out_schema->release = release_parent<ArrowSchema>;
    out_schema->private_data = ts;
    *out_array = ArrowArray{};
    out_array->length = table->n_rows;
    out_array->n_buffers = 1;
    out_array->n_children = n;
    out_array->buffers = ta->buffers;
    out_array->children = ta->children;
    out_array->release = release_parent<ArrowArray>;
    out_array->private_data = ta;
    return 0;
}

bool check_arguments(const void *table, uint32_t flags, ArrowSchema *out_schema,
                     ArrowArray *out_array) {
    if (out_schema) out_schema->release = nullptr;
    if (out_array) out_array->release = nullptr;
    if (!table || !out_schema || !out_array) {
        csv_set_error("null table");
        return false;
    }
    if (flags & ~known_arrow_flags) {
        csv_set_error("unknown flags: %u", flags);
        return false;
    }
    return true;
}

} // namespace

extern "C" CSVP_API int csvp_arrow_export(const csv_table *table, const int32_t *cols,
                                          int32_t n_cols, uint32_t flags, int32_t jobs,
                                          ArrowSchema *out_schema, ArrowArray *out_array) {
    csv_clear_error();
    if (!check_arguments(table, flags, out_schema, out_array)) return -1;
    return export_table(table, cols, n_cols, flags, jobs, out_schema, out_array);
}

extern "C" CSVP_API int csvp_arrow_export_handle(int handle, const int32_t *cols, int32_t n_cols,
                                                 uint32_t flags, int32_t jobs,
                                                 ArrowSchema *out_schema, ArrowArray *out_array) {
    csv_clear_error();
    static const int placeholder = 0;
    if (!check_arguments(&placeholder, flags, out_schema, out_array)) return -1;
    csv_table_lock();
    const csv_table *table = csv_table_get(handle);
    int rc = -1;
    if (!table)
        csv_set_error("invalid handle: %d", handle);
    else
        rc = export_table(table, cols, n_cols, flags, jobs, out_schema, out_array);
    csv_table_unlock();
    return rc;
}

namespace {

template <typename Offset>
int64_t join_texts(const ArrowArray *column, char separator, char *out, uint64_t cap) {
    const auto *offsets = static_cast<const Offset *>(column->buffers[1]);
    const char *data = static_cast<const char *>(column->buffers[2]);
    int64_t n = column->length;
    if (n == 0) return 0;
    uint64_t need = static_cast<uint64_t>(offsets[n] - offsets[0]) + static_cast<uint64_t>(n) - 1;
    if (need > cap) return -1;
    char *at = out;
    for (int64_t r = 0; r < n; ++r) {
        if (r) *at++ = separator;
        size_t len = static_cast<size_t>(offsets[r + 1] - offsets[r]);
        std::memcpy(at, data + offsets[r], len);
        at += len;
    }
    return static_cast<int64_t>(need);
}

} // namespace

extern "C" CSVP_API int64_t csvp_arrow_join_texts(const ArrowArray *column, int large,
                                                  char separator, char *out, uint64_t cap) {
    if (!column || !out || !column->buffers || !column->buffers[1]) return -1;
    return large ? join_texts<int64_t>(column, separator, out, cap)
                 : join_texts<int32_t>(column, separator, out, cap);
}
