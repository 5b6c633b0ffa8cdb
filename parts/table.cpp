// SPDX-License-Identifier: MIT
// The partitioned table: made from the tables of consecutive ranges, widened
// to one width, with the whole file's warnings; its counts, columns and row
// queries. The documents are in table_rows.cpp.
#include "table.h"

#include "dialect.h"
#include "frame.h"
#include "plan.h"
#include "workers.h"

#include <atomic>
#include <new>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace parts {

int part_of_row(const csvp_table *t, int64_t row) {
    int lo = 0, hi = t->n_parts - 1;
    while (lo < hi) {
        int mid = lo + (hi - lo + 1) / 2;
        if (t->first_row[mid] <= row)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

} // namespace parts

namespace {

struct widening {
    csv_table *parts;
    int32_t width;
};

int widen_task(void *ctx, int64_t i) {
    auto *w = static_cast<widening *>(ctx);
    return csvp_table_widen(&w->parts[i], w->width);
}

// The whole file's warnings from its parts': counts summed, the first
// samples in order, the expected count of the first record and the open
// quote of the last part. A truncated UTF-16 source is noted after the
// last row of the whole file.
void merge_warnings(csvp_table *t) {
    csv_table &w = t->warnings;
    int64_t rows = t->first_row[t->n_parts];
    w.expected_cols = t->parts[0].expected_cols;
    for (int i = 0; i < t->n_parts; i++) {
        const csv_table &p = t->parts[i];
        w.ragged_rows += p.ragged_rows;
        w.blank_rows += p.blank_rows;
        if (p.unterminated_quote) {
            w.unterminated_quote = 1;
            w.unterminated_row = p.unterminated_row;
        }
        if (p.truncated_utf16) w.truncated_utf16 = 1;
        for (int s = 0; s < p.n_samples && w.n_samples < CSV_MAX_SAMPLES; s++) {
            csv_warning sample = p.samples[s];
            if (sample.kind == CSV_WARN_TRUNCATED_UTF16) sample.row = rows + 1;
            w.samples[w.n_samples++] = sample;
        }
    }
}

void free_parts(csv_table *parts, int n) {
    for (int i = 0; parts && i < n; i++) csv_table_free(&parts[i]);
    std::free(parts);
}

// A table of the records parts: taken over, or only borrowed (one part,
// which is never widened). NULL with the message; records taken over are
// freed then too.
csvp_table *make_table(csv_table *parts, int n_parts, int jobs, bool borrowed) {
    if (!parts || n_parts < 1) {
        csv_set_error("no parts");
        return nullptr;
    }
    auto *t = static_cast<csvp_table *>(std::calloc(1, sizeof(csvp_table)));
    csv_table *own = static_cast<csv_table *>(std::calloc(n_parts, sizeof(csv_table)));
    auto *first = static_cast<int64_t *>(std::calloc(n_parts + 1, sizeof(int64_t)));
    if (!t || !own || !first) {
        std::free(t);
        std::free(own);
        std::free(first);
        for (int i = 0; !borrowed && i < n_parts; i++) csv_table_free(&parts[i]);
        csv_set_error("out of memory");
        return nullptr;
    }
    int32_t width = 0;
    for (int i = 0; i < n_parts; i++) {
        own[i] = parts[i];
        std::memset(&parts[i], 0, sizeof parts[i]);
        first[i + 1] = first[i] + own[i].n_rows;
        if (own[i].n_cols > width) width = own[i].n_cols;
    }
    t->parts = own;
    t->n_parts = n_parts;
    t->borrowed = borrowed;
    t->first_row = first;
    t->jobs = parts::thread_count(jobs);
    widening w{own, width};
    if (parts::run_tasks(t->jobs, n_parts, widen_task, &w) != 0) {
        csvp_table_close(t);
        return nullptr;
    }
    merge_warnings(t);
    return t;
}

} // namespace

extern "C" {

csvp_table *csvp_table_from_parts(csv_table *parts, int n_parts, int jobs) {
    csv_clear_error();
    return make_table(parts, n_parts, jobs, false);
}

csvp_table *csvp_table_wrap(const csv_table *table, int jobs) {
    csv_clear_error();
    if (!table) {
        csv_set_error("null table");
        return nullptr;
    }
    csv_table part = *table;
    return make_table(&part, 1, jobs, true);
}

} // extern "C"

namespace {

// The buffers of the loads running at once, one each: a load takes a free
// one and gives it back, so that every thread reads range after range into
// memory already in place. There are as many as threads run loads.
struct scratch_pool {
    parts::range_scratch *slots;
    std::atomic_flag *busy;
    int n;

    parts::range_scratch *take() {
        for (int i = 0;; i = (i + 1) % n)
            if (!busy[i].test_and_set(std::memory_order_acquire)) return &slots[i];
    }
    void give(parts::range_scratch *s) { busy[s - slots].clear(std::memory_order_release); }
};

// The loads of a plan's ranges, each into its own part, on the threads of
// run_tasks, their progress the second half of the meter's after the
// plan's first.
struct range_loads {
    const csvp_plan *plan;
    csv_table *parts;
    parts::progress_meter &meter;
    scratch_pool scratch;
};

int load_task(void *ctx, int64_t i) {
    auto *l = static_cast<range_loads *>(ctx);
    csvp_range range;
    if (csvp_plan_range(l->plan, i, &range) != 0) return -1;
    parts::range_scratch *scratch = l->scratch.take();
    int rc =
        parts::entry(-1, [&] { return parts::load_range(*l->plan, i, *scratch, &l->parts[i]); });
    l->scratch.give(scratch);
    if (rc != 0) return -1;
    if (l->meter.add(range.end - range.begin, l->parts[i].n_rows)) return 0;
    csv_set_error("cancelled by progress callback");
    return -1;
}

// Ranges of about a quarter of a thread's share of the file, so that the
// threads stay busy to the end, within bounds: a small range costs its
// overhead, a large one the buffer that each loading thread reads its
// ranges into.
uint64_t default_part_size(const char *path, int jobs) {
    constexpr uint64_t MIB = uint64_t{1} << 20;
    struct stat st;
    uint64_t size = path && stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t share = size / (4 * static_cast<uint64_t>(jobs));
    return share < 4 * MIB ? 4 * MIB : share > 64 * MIB ? 64 * MIB : share;
}

// Up to WHOLE_LOAD_JOBS threads load a file that the core's loader takes
// (no dialect option, one of its encodings, at most the 4 GiB of one
// table's store; a file whose cells do not fit is loaded as ranges after
// all) fastest as that loader does, in one pass: the ranges' plan scans
// every byte once more and each loading thread faults in a buffer of a
// range, which two threads do not win back (a mixed 1 GB file, medians:
// 0.44 s in one pass, 0.53 s as ranges on two threads, 0.30 s on four).
constexpr int WHOLE_LOAD_JOBS = 2;

bool loads_whole(const char *path, const csvp_options *opts) {
    constexpr int64_t MOST = int64_t{4} << 30;
    struct stat st;
    bool dialect =
        opts->na_values || opts->na_default || opts->comment || opts->trim || opts->skip_lines;
    return !dialect && opts->encoding >= CSV_ENC_AUTO && opts->encoding <= CSV_ENC_UTF16BE &&
           path && stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MOST;
}

// The core loader's table, moved out of the registry into a table of one
// part: its record copied and its slot zeroed, which frees the slot. NULL
// when the load failed (no free slot among them), for the planned load to
// try.
csvp_table *open_whole(const char *path, const csvp_options *opts, int jobs) {
    int h = csv_load_ex_progress(path, opts->has_header, opts->delimiter, opts->encoding,
                                 opts->progress, opts->user_data);
    if (h < 0) return nullptr;
    csv_table part;
    csv_table_lock();
    csv_table *t = csv_table_get(h);
    part = *t;
    std::memset(t, 0, sizeof *t);
    csv_table_unlock();
    return csvp_table_from_parts(&part, 1, jobs);
}

// The parts of a planned file, loaded on jobs threads; NULL with the
// message.
csv_table *load_parts(const csvp_plan *plan, const csvp_options *opts, int64_t n, int jobs) {
    csvp_plan_info info;
    if (csvp_plan_get_info(plan, &info) != 0) return nullptr;
    int at_once = n < jobs ? static_cast<int>(n) : jobs;
    auto *loaded = static_cast<csv_table *>(std::calloc(n, sizeof(csv_table)));
    auto *slots = new (std::nothrow) parts::range_scratch[at_once];
    auto *busy = new (std::nothrow) std::atomic_flag[at_once];
    if (!loaded || !slots || !busy) {
        std::free(loaded);
        delete[] slots;
        delete[] busy;
        csv_set_error("out of memory");
        return nullptr;
    }
    const uint64_t size = info.source_bytes;
    parts::progress_meter meter(*opts, size / 2, size, size, size);
    range_loads l{plan, loaded, meter, {slots, busy, at_once}};
    int rc = parts::run_tasks(jobs, n, load_task, &l);
    delete[] slots;
    delete[] busy;
    if (rc == 0) {
        int64_t rows = 0;
        for (int64_t i = 0; i < n; i++) rows += loaded[i].n_rows;
        if (!meter.finish(rows)) rc = -1;
    }
    if (rc == 0) return loaded;
    free_parts(loaded, static_cast<int>(n));
    return nullptr;
}

} // namespace

extern "C" {

csvp_table *csvp_table_open(const char *path, const csvp_options *opts) {
    csv_clear_error();
    csvp_options chosen;
    csvp_options_init(&chosen);
    if (opts) chosen = *opts;
    int jobs = parts::thread_count(chosen.jobs);
    opts = &chosen;
    if (parts::dialect_loads(path, opts)) {
        csv_table part{};
        csvp_dialect_info dialect{};
        if (csvp_dialect_load(path, opts, &part, &dialect) != 0) return nullptr;
        csvp_table *t = csvp_table_from_parts(&part, 1, jobs);
        if (t) t->dialect = dialect;
        return t;
    }
    if (jobs <= WHOLE_LOAD_JOBS && opts->part_size == 0 && loads_whole(path, opts)) {
        if (csvp_table *t = open_whole(path, opts, jobs)) return t;
        csv_clear_error();
    }
    if (opts->part_size == 0) chosen.part_size = default_part_size(path, jobs);
    csvp_plan *plan = parts::open_plan(path, opts, parts::plan_progress::before_load);
    if (!plan) return nullptr;
    csvp_plan_info info;
    csvp_plan_get_info(plan, &info);
    if (info.n_ranges > INT32_MAX) {
        csvp_plan_free(plan);
        csv_set_error("too many ranges: %lld", static_cast<long long>(info.n_ranges));
        return nullptr;
    }
    int n = static_cast<int>(info.n_ranges);
    csv_table *loaded = load_parts(plan, opts, n, jobs);
    csvp_plan_free(plan);
    if (!loaded) return nullptr;
    csvp_table *t = csvp_table_from_parts(loaded, n, jobs);
    std::free(loaded);
    return t;
}

void csvp_table_close(csvp_table *table) {
    if (!table) return;
    if (table->borrowed)
        std::free(table->parts);
    else
        free_parts(table->parts, table->n_parts);
    std::free(table->first_row);
    std::free(table);
}

int64_t csvp_table_row_count(const csvp_table *table) {
    return table ? table->first_row[table->n_parts] : -1;
}

int csvp_table_col_count(const csvp_table *table) {
    return table ? table->parts[0].n_cols : -1;
}

int64_t csvp_table_warning_count(const csvp_table *table) {
    if (!table) return -1;
    const csv_table &w = table->warnings;
    return w.ragged_rows + w.blank_rows + (w.unterminated_quote ? 1 : 0) +
           (w.truncated_utf16 ? 1 : 0) + table->dialect.comment_records;
}

int csvp_table_part_count(const csvp_table *table) {
    return table ? table->n_parts : -1;
}

const csv_table *csvp_table_part(const csvp_table *table, int part, int64_t *first_row) {
    if (!table || part < 0 || part >= table->n_parts) return nullptr;
    if (first_row) *first_row = table->first_row[part];
    return &table->parts[part];
}

const char *csvp_table_cell(const csvp_table *table, int64_t row, int32_t col, uint32_t *len) {
    const csv_span *s = csv_cell_at(nullptr, 0, 0);
    const csv_table *part = nullptr;
    if (table && row >= 0 && row < csvp_table_row_count(table)) {
        part = &table->parts[parts::part_of_row(table, row)];
        s = csv_cell_at(part, row - table->first_row[part - table->parts], col);
    }
    if (len) *len = s->length;
    return s->length ? part->blob + s->offset : "";
}

int csvp_table_col_is_numeric(const csvp_table *table, int col_index) {
    if (!table || col_index < 0 || col_index >= table->parts[0].n_cols) return 0;
    bool numbers = false;
    for (int i = 0; i < table->n_parts; i++) {
        const csv_table *p = &table->parts[i];
        if (csv_col_is_numeric(p, col_index)) {
            numbers = true;
            continue;
        }
        // Not numeric there: either a text that is not a number, or no text.
        for (int64_t r = 0; r < p->n_rows; r++)
            if (csv_cell_at(p, r, col_index)->length) return 0;
    }
    return numbers ? 1 : 0;
}

const csv_table *csvp_table_warning_record(const csvp_table *table) {
    return table ? &table->warnings : nullptr;
}

int csvp_table_resolve_col(const csvp_table *table, const char *ref) {
    return table ? csv_resolve_col(&table->parts[0], ref) : -1;
}

int csvp_table_col_list(const csvp_table *table, const char *list, int **out_indices,
                        int *out_count) {
    if (!table) return -1;
    return csv_parse_col_list(&table->parts[0], list, out_indices, out_count);
}

} // extern "C"

namespace {

struct part_search {
    const csvp_table *t;
    int col;
    const char *query;
    int mode;
    int64_t **rows;
    int64_t *counts;
};

int search_task(void *ctx, int64_t i) {
    auto *s = static_cast<part_search *>(ctx);
    return csv_search_rows(&s->t->parts[i], s->col, s->query, s->mode, &s->rows[i], &s->counts[i]);
}

// The parts' matching rows as one ascending list of the table's rows.
int join_matches(const csvp_table *t, int64_t *const *rows, const int64_t *counts,
                 int64_t **out_rows, int64_t *out_count) {
    int64_t total = 0;
    for (int i = 0; i < t->n_parts; i++) total += counts[i];
    if (total == 0) return 0;
    auto *all = static_cast<int64_t *>(std::malloc(static_cast<size_t>(total) * sizeof(int64_t)));
    if (!all) {
        csv_set_error("out of memory");
        return -1;
    }
    int64_t n = 0;
    for (int i = 0; i < t->n_parts; i++)
        for (int64_t k = 0; k < counts[i]; k++) all[n++] = rows[i][k] + t->first_row[i];
    *out_rows = all;
    *out_count = total;
    return 0;
}

} // namespace

extern "C" {

int csvp_table_search_rows(const csvp_table *table, int col_index, const char *query, int mode,
                           int64_t **out_rows, int64_t *out_count) {
    if (!table || !out_rows || !out_count) return -1;
    *out_rows = nullptr;
    *out_count = 0;
    if (col_index < 0 || col_index >= table->parts[0].n_cols) {
        csv_set_error("column index out of range");
        return -1;
    }
    if (!query) {
        csv_set_error("query is NULL");
        return -1;
    }
    auto *rows = static_cast<int64_t **>(std::calloc(table->n_parts, sizeof(int64_t *)));
    auto *counts = static_cast<int64_t *>(std::calloc(table->n_parts, sizeof(int64_t)));
    int rc = -1;
    if (!rows || !counts) {
        csv_set_error("out of memory");
    } else {
        part_search s{table, col_index, query, mode, rows, counts};
        rc = parts::run_tasks(table->jobs, table->n_parts, search_task, &s);
        if (rc == 0) rc = join_matches(table, rows, counts, out_rows, out_count);
    }
    for (int i = 0; rows && i < table->n_parts; i++) std::free(rows[i]);
    std::free(rows);
    std::free(counts);
    return rc;
}

// The parts as the merges take them, one pointer a part in row order, in
// a malloc'd array the caller frees; NULL with the message.
static const csv_table **part_pointers(const csvp_table *table) {
    auto *parts = static_cast<const csv_table **>(
        std::malloc(sizeof(const csv_table *) * static_cast<size_t>(table->n_parts)));
    if (!parts) {
        csv_set_error("out of memory");
        return nullptr;
    }
    for (int i = 0; i < table->n_parts; i++) parts[i] = &table->parts[i];
    return parts;
}

int csvp_table_sort_rows(const csvp_table *table, int col_index, int descending, int64_t **out_rows,
                         int64_t *out_count) {
    if (!table || !out_rows || !out_count) return -1;
    *out_rows = nullptr;
    *out_count = 0;
    const csv_table **parts = part_pointers(table);
    int rc = parts ? csvp_merge_sort(parts, table->n_parts, col_index, descending, table->jobs,
                                     out_rows, out_count)
                   : -1;
    std::free(parts);
    return rc;
}

const char *csvp_table_headers(const csvp_table *table) {
    csv_clear_error();
    if (!table) {
        csv_set_error("null table");
        return nullptr;
    }
    return csv_emit_headers(&table->parts[0]);
}

const char *csvp_table_warnings(const csvp_table *table) {
    csv_clear_error();
    if (!table) {
        csv_set_error("null table");
        return nullptr;
    }
    return csvp_dialect_warnings(&table->warnings, &table->dialect);
}

const char *csvp_table_stats(const csvp_table *table) {
    csv_clear_error();
    if (!table) {
        csv_set_error("null table");
        return nullptr;
    }
    const csv_table **parts = part_pointers(table);
    const char *doc =
        parts ? csvp_merge_stats_document(parts, table->n_parts, table->jobs) : nullptr;
    std::free(parts);
    return doc;
}

} // extern "C"
