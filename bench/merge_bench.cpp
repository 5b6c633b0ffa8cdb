// SPDX-License-Identifier: MIT
// The merges over parts timed against the core's answers on the whole
// table: the file is loaded once, then cut into as many parts as threads
// (views of the whole table's cells and store, nothing copied), and each
// question is answered by the core and by the merge at each thread count,
// with the answers checked to agree. Prints one line per question and
// thread count: seconds (the best of the runs) and the speed-up.
#include <quendle_csv.h>
#include <quendle_csv_parts.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Parts of t as views: n tables of consecutive rows sharing t's store.
std::vector<csv_table> views(const csv_table &t, int n) {
    std::vector<csv_table> parts(n, t);
    for (int i = 0; i < n; i++) {
        int64_t from = t.n_rows * i / n, to = t.n_rows * (i + 1) / n;
        parts[i].cells = t.cells + from * t.n_cols;
        parts[i].n_rows = to - from;
        parts[i].row_cap = to - from;
    }
    return parts;
}

template <class Run> double best_of(int runs, Run &&run) {
    double best = 1e30;
    for (int i = 0; i < runs; i++) {
        auto start = std::chrono::steady_clock::now();
        run();
        double s = seconds_since(start);
        best = s < best ? s : best;
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: merge_bench FILE SORT_COLUMN RUNS [JOBS...]\n");
        return 2;
    }
    int handle = csv_load(argv[1], 1);
    if (handle < 0) {
        std::fprintf(stderr, "merge_bench: %s\n", csv_last_error());
        return 1;
    }
    int runs = std::atoi(argv[3]);
    csv_table_lock();
    const csv_table *t = csv_table_get(handle);
    int col = csv_resolve_col(t, argv[2]);
    std::string want_stats = csv_emit_stats(t);
    int64_t *want_rows = nullptr, n = 0;
    csv_sort_rows(t, col, 0, &want_rows, &n);
    double core_sort = best_of(runs, [&] {
        int64_t *rows, count;
        csv_sort_rows(t, col, 0, &rows, &count);
        std::free(rows);
    });
    double core_stats = best_of(runs, [&] { csv_emit_stats(t); });
    std::printf("%-6s %4s %9s %8s\n", "answer", "jobs", "seconds", "vs core");
    std::printf("%-6s %4s %9.3f %8s\n", "sort", "core", core_sort, "1.00");
    std::printf("%-6s %4s %9.3f %8s\n", "stats", "core", core_stats, "1.00");
    int status = 0;
    for (int a = 4; a < argc; a++) {
        int jobs = std::atoi(argv[a]);
        std::vector<csv_table> parts = views(*t, jobs);
        std::vector<const csv_table *> pointers;
        for (const csv_table &p : parts) pointers.push_back(&p);
        bool same = true;
        double sort = best_of(runs, [&] {
            int64_t *rows, count;
            csvp_merge_sort(pointers.data(), jobs, col, 0, jobs, &rows, &count);
            same = same && count == n && std::memcmp(rows, want_rows, n * sizeof *rows) == 0;
            std::free(rows);
        });
        double stats = best_of(runs, [&] {
            const char *doc = csvp_merge_stats_document(pointers.data(), jobs, jobs);
            same = same && doc && want_stats == doc;
        });
        std::printf("%-6s %4d %9.3f %8.2f\n", "sort", jobs, sort, core_sort / sort);
        std::printf("%-6s %4d %9.3f %8.2f\n", "stats", jobs, stats, core_stats / stats);
        if (!same) {
            std::printf("answers differ at %d jobs\n", jobs);
            status = 1;
        }
    }
    std::free(want_rows);
    csv_table_unlock();
    csv_close(handle);
    return status;
}
