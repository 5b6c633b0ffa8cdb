// Column statistics: filled and empty cells, distinct texts, and the range
// and mean of numeric columns.
#include "csv_internal.h"

#include <cstring>

using namespace quendle;

namespace {

// One slot of the set of distinct texts; text NULL marks a free slot.
struct text_slot {
    const char *text;
    uint64_t hash;
};

// FNV-1a over the bytes before the first NUL, with a final mix so that the
// low bits, which pick the slot, depend on every byte.
uint64_t hash_text(const char *text) {
    uint64_t h = 14695981039346656037u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        h ^= *p;
        h *= 1099511628211u;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    return h;
}

// Smallest power of two that is at least twice n, or 0 when the slot array
// would not fit in memory.
uint64_t slot_count(uint64_t n) {
    constexpr uint64_t MAX_SLOTS = SIZE_MAX / sizeof(text_slot);
    uint64_t slots = 2;
    while (slots < 2 * n) {
        if (slots > MAX_SLOTS / 2) return 0;
        slots *= 2;
    }
    return slots;
}

// Adds text to the open-addressed set (linear probing, at most half full);
// true when it was not there yet. Texts are equal as strcmp sees them.
bool insert_text(text_slot *slots, uint64_t mask, const char *text) {
    uint64_t h = hash_text(text);
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
        text_slot &slot = slots[i];
        if (!slot.text) {
            slot = text_slot{text, h};
            return true;
        }
        if (slot.hash == h && std::strcmp(slot.text, text) == 0) return false;
    }
}

// Counts the distinct texts of column col (valid, table with rows) up to
// their first NUL into *out. False when the set cannot be allocated.
bool count_distinct(const csv_table *t, int col, int *out) {
    uint64_t slots = slot_count(static_cast<uint64_t>(t->n_rows));
    c_array<text_slot> set(slots ? static_cast<text_slot *>(std::calloc(slots, sizeof(text_slot)))
                                 : nullptr);
    if (!set.get()) return false;
    int64_t distinct = 0;
    for (int64_t r = 0; r < t->n_rows; r++)
        distinct += insert_text(set.get(), slots - 1, span_text(t, t->cells[r * t->n_cols + col]));
    *out = distinct > INT32_MAX ? INT32_MAX : static_cast<int>(distinct);
    return true;
}

bool has_column(const csv_table *t, int col) {
    return t && col >= 0 && col < t->n_cols;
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

bool column_stats(const csv_table *table, int col, column_figures *out) {
    *out = column_figures{};
    if (!has_column(table, col) || table->n_rows <= 0) return true;
    value_range range;
    bool all_numeric = true;
    for (int64_t r = 0; r < table->n_rows; r++) {
        csv_span cell = table->cells[r * table->n_cols + col];
        if (cell.length == 0) {
            out->nulls++;
            continue;
        }
        out->count++;
        double v; // once a cell is not numeric, no figure needs the values
        if (all_numeric && csv_is_numeric_field(span_text(table, cell), cell.length, &v))
            range.add(v);
        else
            all_numeric = false;
    }
    if (all_numeric && range.values > 0) {
        out->numeric = 1;
        out->min = range.min;
        out->max = range.max;
        out->mean = range.sum / static_cast<double>(range.values);
    }
    return count_distinct(table, col, &out->unique);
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
    column_stats(table, col_index, &f);
    *count = f.count;
    *nulls = f.nulls;
    *unique = f.unique;
    *numeric = f.numeric;
    *min = f.min;
    *max = f.max;
    *mean = f.mean;
}

} // extern "C"
