// SPDX-License-Identifier: MIT
// Column addressing and selection: column references by name or number,
// and lists of them.
#include "quendle_csv.h"

#include "common/errors.h"
#include "common/hash.h"
#include "common/memory.h"
#include "common/table.h"
#include "common/text.h"

#include <cstring>

using namespace quendle;

namespace {

// The column that a reference names by its 1-based number, or -1: the
// whole reference read as a base-10 integer (blanks before it skipped, no
// sign) within 1 to n_cols.
int column_by_number(const csv_table *t, const char *ref) {
    if (*ref == '+' || *ref == '-') return -1;
    char *stop;
    long long v = std::strtoll(ref, &stop, 10);
    if (*stop != '\0' || v < 1 || v > t->n_cols) return -1;
    return static_cast<int>(v - 1);
}

// The text of column i's name.
inline const char *name_of(const csv_table *t, int32_t i) {
    return span_text(t, t->col_names[i]);
}

// The columns of a table by name, for resolving the many references of a
// list: an open-addressed table (linear probing, at most half full) of the
// leftmost column of each name, built once. Without its memory, or for a
// narrow table, references are resolved by scanning the names.
class column_names {
  public:
    explicit column_names(const csv_table *t) : t_(t) {
        if (t->n_cols <= NARROW) return;
        uint64_t cap = 1;
        while (cap < 2 * static_cast<uint64_t>(t->n_cols)) cap *= 2;
        slots_ = static_cast<slot *>(std::calloc(cap, sizeof(slot)));
        if (!slots_) return;
        cap_ = cap;
        for (int32_t i = 0; i < t->n_cols; i++) add(i);
    }
    ~column_names() { std::free(slots_); }
    column_names(const column_names &) = delete;
    column_names &operator=(const column_names &) = delete;

    // The column that ref names, as csv_resolve_col gives it.
    int resolve(const char *ref) const {
        if (!slots_) return csv_resolve_col(t_, ref);
        if (!*ref) return -1;
        uint32_t h = hash_bytes(ref, std::strlen(ref));
        for (uint64_t k = h & (cap_ - 1);; k = (k + 1) & (cap_ - 1)) {
            const slot &s = slots_[k];
            if (!s.col) break;
            if (s.hash == h && std::strcmp(name_of(t_, s.col - 1), ref) == 0) return s.col - 1;
        }
        return column_by_number(t_, ref);
    }

  private:
    // Tables up to this many columns are resolved by scanning.
    static constexpr int32_t NARROW = 8;

    // A column index plus one (0 marks a free slot) and the hash of its name.
    struct slot {
        int32_t col;
        uint32_t hash;
    };

    // Adds column i unless a column to its left has the same name.
    void add(int32_t i) {
        const char *name = name_of(t_, i);
        uint32_t h = hash_bytes(name, std::strlen(name));
        uint64_t k = h & (cap_ - 1);
        for (; slots_[k].col; k = (k + 1) & (cap_ - 1))
            if (slots_[k].hash == h && std::strcmp(name_of(t_, slots_[k].col - 1), name) == 0)
                return;
        slots_[k] = slot{i + 1, h};
    }

    const csv_table *t_;
    slot *slots_ = nullptr;
    uint64_t cap_ = 0;
};

} // namespace

extern "C" {

int csv_resolve_col(const csv_table *table, const char *ref) {
    if (!table || !ref || !*ref) return -1;
    for (int32_t i = 0; i < table->n_cols; i++)
        if (std::strcmp(name_of(table, i), ref) == 0) return i;
    return column_by_number(table, ref);
}

int csv_parse_col_list(const csv_table *table, const char *list, int **out_indices,
                       int *out_count) {
    if (!table || !list || !out_indices || !out_count) return -1;
    *out_indices = nullptr;
    *out_count = 0;
    column_names names(table);
    c_array<int> indices;
    int count = 0, cap = 0;
    for (const char *p = list; *p;) {
        while (is_blank(*p)) p++;
        if (!*p) break;
        const char *item_end = std::strchr(p, ',');
        const char *next = item_end ? item_end + 1 : p + std::strlen(p);
        if (!item_end) item_end = next;
        while (item_end > p && is_blank(item_end[-1])) item_end--;
        size_t len = item_end - p;
        if (len == 0) {
            p = next;
            continue;
        }
        if (len > 255) return fail_status("column name too long");
        char ref[256];
        std::memcpy(ref, p, len);
        ref[len] = '\0';
        int col = names.resolve(ref);
        if (col < 0) {
            csv_set_error("unknown column: %s", ref);
            return -1;
        }
        if (!indices.reserve(cap, count + 1, 8, INT32_MAX)) return fail_status("out of memory");
        indices[count++] = col;
        p = next;
    }
    if (count == 0) return fail_status("no columns selected");
    *out_indices = indices.release();
    *out_count = count;
    return 0;
}

int csv_select_indices(const csv_table *table, const char *list, int **out_indices,
                       int *out_count) {
    return csv_parse_col_list(table, list, out_indices, out_count);
}

} // extern "C"
