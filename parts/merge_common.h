// SPDX-License-Identifier: MIT
// What the merges over part tables share: the parts as one row space, work
// spread over threads, the order key of a number, and texts cut at their
// first NUL with their hashes.
#pragma once

#include "plan.h"

#include <quendle_csv.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

namespace parts {

// An ordered array of part tables as the rows of one table: part p holds
// the global rows [first[p], first[p] + parts[p]->n_rows).
struct part_rows {
    const csv_table *const *parts;
    int n;
    std::vector<int64_t> first; // n + 1 entries, the last the total

    part_rows(const csv_table *const *p, int count) : parts(p), n(count), first(count + 1, 0) {
        for (int i = 0; i < n; i++) first[i + 1] = first[i] + parts[i]->n_rows;
    }
    int64_t total() const { return first[n]; }
    // The part that holds global row r (0 <= r < total()).
    int part_of(int64_t r) const {
        return static_cast<int>(std::upper_bound(first.begin(), first.end(), r) - first.begin()) -
               1;
    }
};

// Checks the arguments every merge takes: parts for n_parts >= 1 tables,
// none NULL, all of the same column count. Sets the message and returns
// false otherwise.
inline bool valid_parts(const csv_table *const *parts, int n_parts) {
    if (!parts || n_parts < 1) {
        csv_set_error("no parts");
        return false;
    }
    for (int i = 0; i < n_parts; i++) {
        if (!parts[i]) {
            csv_set_error("part %d is NULL", i);
            return false;
        }
        if (parts[i]->n_cols != parts[0]->n_cols) {
            csv_set_error("part %d has %d columns, part 0 has %d", i, parts[i]->n_cols,
                          parts[0]->n_cols);
            return false;
        }
    }
    return true;
}

// The cell of row r and column c of a table.
inline csv_span cell_of(const csv_table *t, int64_t r, int c) {
    return t->cells[r * t->n_cols + c];
}

// The text of a cell up to its first NUL.
inline std::string_view cut_text(const csv_table *t, csv_span s) {
    if (s.length == 0) return {};
    const char *text = t->blob + s.offset;
    // Short texts, most of them, are looked through in place.
    if (s.length <= 16) {
        uint32_t n = 0;
        while (n < s.length && text[n]) n++;
        return {text, n};
    }
    return {text, strnlen(text, s.length)};
}

// A cell on its way into a text set: its text up to the first NUL, that
// text's first 8 bytes (zero above a shorter one) and its 64-bit hash.
struct hashed_cell {
    csv_span cell{};
    std::string_view text;
    uint64_t head = 0, hash = 0;

    hashed_cell() = default;
    hashed_cell(const csv_table *t, csv_span s) : cell(s), text(cut_text(t, s)) {
        if (text.empty()) return;
        std::memcpy(&head, text.data(), text.size() < 8 ? text.size() : 8);
        hash = text.size() <= 8 ? head_hash(head) : std::hash<std::string_view>{}(text);
    }

  private:
    // The hash of a text of at most 8 bytes, all in its head (which holds
    // no NUL below the text's end, so that the head alone tells it): the
    // two halves of the head's 128-bit product with an odd constant, mixed
    // again, so that every byte reaches the high bits and the low ones.
    static uint64_t head_hash(uint64_t head) {
        unsigned __int128 p = static_cast<unsigned __int128>(head) * 0x9e3779b97f4a7c15u;
        uint64_t h = static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
        return h * 0xff51afd7ed558ccdu ^ (h >> 29);
    }
};

// The threads a merge uses: jobs, or the CPUs the process may use when
// jobs <= 0, and never more than there are tasks.
inline int worker_count(int jobs, int64_t tasks) {
    int n = thread_count(jobs);
    return static_cast<int>(tasks < n ? (tasks > 0 ? tasks : 1) : n);
}

// Runs task(i) for every i in [0, n) on up to `workers` threads, the
// calling thread one of them; tasks are taken in order of i. A thread that
// cannot be started leaves its share to the others. False when a task ran
// out of memory (the others still ran).
template <class Task> bool run_tasks(int workers, int64_t n, Task &&task) {
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
            try {
                task(i);
            } catch (...) {
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int64_t w = 1; w < workers && w < n; w++) {
        try {
            threads.emplace_back(work);
        } catch (...) {
            break;
        }
    }
    work();
    for (std::thread &t : threads) t.join();
    return !failed.load(std::memory_order_relaxed);
}

// The order key of a number: unsigned order is numeric order, -0 equal to
// 0, and every NaN one key above all numbers.
inline uint64_t number_order_key(double v) {
    if (std::isnan(v)) return UINT64_MAX;
    uint64_t bits;
    double zeroed = v == 0 ? 0.0 : v;
    std::memcpy(&bits, &zeroed, sizeof bits);
    return bits >> 63 ? ~bits : bits | uint64_t{1} << 63;
}

} // namespace parts
