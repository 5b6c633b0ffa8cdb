// SPDX-License-Identifier: MIT
// Progress while a file is planned, counted and loaded in ranges: every
// call on the calling thread, done and rows never going back, the last
// call at the end with the answer's rows, and a cancel while planning
// stopping the work with the core's message.
#include "test_support.h"

#include <quendle_csv_parts.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <vector>

namespace {

struct call {
    uint64_t done, total;
    int64_t rows;
    bool on_caller;
};

struct recorder {
    pthread_t caller = pthread_self();
    std::vector<call> calls;
    size_t cancel_at = SIZE_MAX; // the call that cancels
};

int record(uint64_t done, uint64_t total, int64_t rows, void *user_data) {
    auto *r = static_cast<recorder *>(user_data);
    r->calls.push_back({done, total, rows, pthread_equal(pthread_self(), r->caller) != 0});
    return r->calls.size() - 1 == r->cancel_at;
}

// 2,500,000 short records: calls are due every million of them.
const int64_t ROWS = 2500000;

std::string many_records() {
    std::string text = "a\n";
    for (int64_t i = 0; i < ROWS; i++) text += "1\n";
    return text;
}

enum class work { plan, table, count };

// Runs the work on path with the options; true when it succeeded.
bool run(work w, const std::string &path, const csvp_options &opts) {
    switch (w) {
    case work::plan: {
        csvp_plan *plan = csvp_plan_open(path.c_str(), &opts);
        csvp_plan_free(plan);
        return plan != nullptr;
    }
    case work::table: {
        csvp_table *t = csvp_table_open(path.c_str(), &opts);
        csvp_table_close(t);
        return t != nullptr;
    }
    case work::count:
        return csvp_count_rows(path.c_str(), &opts, nullptr) == ROWS;
    }
    return false;
}

const struct progress_case {
    const char *name;
    work what;
    int jobs;
    uint64_t part_size;
    int64_t last_rows; // of the last call
    bool planned;      // calls come while the ranges are planned
} CASES[] = {
    {"plan, one job", work::plan, 1, 1 << 20, 0, true},
    {"plan, four jobs", work::plan, 4, 1 << 20, 0, false},
    {"table, one job", work::table, 1, 1 << 20, ROWS, true},
    {"table, four jobs", work::table, 4, 1 << 20, ROWS, false},
    {"count, one job", work::count, 1, 1 << 20, ROWS, true},
    {"count, four jobs", work::count, 4, 1 << 20, ROWS, false},
    {"count in one walk", work::count, 1, 1 << 30, ROWS, false},
};

csvp_options options_of(const progress_case &c, recorder *r) {
    csvp_options opts;
    csvp_options_init(&opts);
    opts.jobs = c.jobs;
    opts.part_size = c.part_size;
    opts.progress = record;
    opts.user_data = r;
    return opts;
}

TEST(PartsProgress, CallsGoForwardOnTheCallingThreadToTheEnd) {
    test::temp_dir dir;
    const std::string text = many_records();
    const std::string path = dir.write("many.csv", text);
    const uint64_t size = text.size();
    for (const progress_case &c : CASES) {
        SCOPED_TRACE(c.name);
        recorder r;
        csvp_options opts = options_of(c, &r);
        ASSERT_TRUE(run(c.what, path, opts)) << csv_last_error();
        // On four jobs the calling thread may scan too little for a call
        // before the last.
        ASSERT_GE(r.calls.size(), c.planned ? 2u : 1u);
        for (size_t i = 0; i < r.calls.size(); i++) {
            const call &k = r.calls[i];
            EXPECT_TRUE(k.on_caller);
            EXPECT_EQ(k.total, size);
            EXPECT_LE(k.done, size);
            if (i > 0) {
                EXPECT_GE(k.done, r.calls[i - 1].done) << "call " << i;
                EXPECT_GE(k.rows, r.calls[i - 1].rows) << "call " << i;
            }
        }
        const call &last = r.calls.back();
        EXPECT_EQ(last.done, size);
        EXPECT_EQ(last.rows, c.last_rows);
        // While planning no row is made yet: done runs through the file
        // (through its first half before a load of the ranges).
        if (c.planned) {
            uint64_t plan_end = c.what == work::table ? size / 2 : size;
            EXPECT_TRUE(r.calls.front().rows == 0 && r.calls.front().done < plan_end)
                << r.calls.front().done << " of " << size;
        }
    }
}

TEST(PartsProgress, CancelWhilePlanningStopsTheWork) {
    test::temp_dir dir;
    const std::string path = dir.write("many.csv", many_records());
    for (const progress_case &c : CASES) {
        if (!c.planned) continue;
        SCOPED_TRACE(c.name);
        recorder r;
        r.cancel_at = 0;
        csvp_options opts = options_of(c, &r);
        EXPECT_FALSE(run(c.what, path, opts));
        EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
        EXPECT_EQ(r.calls.size(), 1u);
        // On four jobs the threads that scan stop as well.
        r = recorder{};
        r.cancel_at = 0;
        opts.jobs = 4;
        EXPECT_FALSE(run(c.what, path, opts));
        EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
        EXPECT_EQ(r.calls.size(), 1u);
    }
}

} // namespace
