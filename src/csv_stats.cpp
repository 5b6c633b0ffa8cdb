// Column statistics: filled and empty cells, distinct texts, and the range
// and mean of numeric columns.
#include "csv_internal.h"

#include <cstring>

using namespace quendle;

namespace {

// FNV-1a over the bytes before the first NUL, folded to 32 bits with a final
// mix so that the low bits, which pick the slot, depend on every byte.
uint32_t hash_text(const char *text) {
    uint64_t h = 14695981039346656037u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        h ^= *p;
        h *= 1099511628211u;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

// The distinct non-empty texts of one column, as an open-addressed set
// (linear probing, at most half full) of 8-byte slots that grows with the
// number of distinct texts, not with the number of rows. Texts are equal
// as strcmp sees them.
class text_set {
  public:
    explicit text_set(const char *blob) : blob_(blob) {}
    ~text_set() { std::free(slots_); }
    text_set(const text_set &) = delete;
    text_set &operator=(const text_set &) = delete;

    // Adds the text stored at offset: 1 when it is new, 0 when it was there
    // already, -1 when the set cannot grow.
    int insert(uint32_t offset, const char *text) {
        if (2 * (count_ + 1) > cap_ && !grow()) return -1;
        uint32_t h = hash_text(text);
        for (uint64_t i = h & (cap_ - 1);; i = (i + 1) & (cap_ - 1)) {
            slot &s = slots_[i];
            if (!s.ref) {
                s = slot{offset + 1, h};
                count_++;
                return 1;
            }
            if (s.hash == h && std::strcmp(blob_ + s.ref - 1, text) == 0) return 0;
        }
    }

  private:
    // A text's offset in the store plus one (0 marks a free slot) and its hash.
    struct slot {
        uint32_t ref, hash;
    };

    bool grow() {
        uint64_t cap = cap_ ? cap_ * 2 : 64;
        if (cap > (uint64_t{1} << 32)) return false;
        auto *slots = static_cast<slot *>(std::calloc(cap, sizeof(slot)));
        if (!slots) return false;
        for (uint64_t k = 0; k < cap_; k++) {
            if (!slots_[k].ref) continue;
            uint64_t i = slots_[k].hash & (cap - 1);
            while (slots[i].ref) i = (i + 1) & (cap - 1);
            slots[i] = slots_[k];
        }
        std::free(slots_);
        slots_ = slots;
        cap_ = cap;
        return true;
    }

    const char *blob_;
    slot *slots_ = nullptr;
    uint64_t cap_ = 0, count_ = 0;
};

// Counts the distinct texts of column col (valid, table with rows) up to
// their first NUL into *out, the empty text once when it occurs. False when
// the set cannot get its memory.
bool count_distinct(const csv_table *t, int col, int *out) {
    text_set set(t->blob);
    bool empty_seen = false;
    int64_t distinct = 0;
    for (int64_t r = 0; r < t->n_rows; r++) {
        csv_span cell = cell_of(t, r, col);
        const char *text = span_text(t, cell);
        if (!*text) {
            empty_seen = true;
            continue;
        }
        int added = set.insert(cell.offset, text);
        if (added < 0) return false;
        distinct += added;
    }
    distinct += empty_seen;
    *out = distinct > INT32_MAX ? INT32_MAX : static_cast<int>(distinct);
    return true;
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
        csv_span cell = cell_of(table, r, col);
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
