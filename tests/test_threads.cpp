// SPDX-License-Identifier: MIT
// Concurrent use of the library frame: registration, per-thread error and
// result buffers, and the registry lock.
#include "test_support.h"
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Runs body(index) on n threads at once and waits for all of them.
template <class Body> void run_threads(int n, Body body) {
    std::vector<std::thread> threads;
    // Each thread gets its own copy of body, but the lambdas passed here capture by reference, so
    // the copies share the caller's locals. The joins keep those locals alive until the last
    // thread is done.
    for (int i = 0; i < n; i++) threads.emplace_back(body, i);
    for (std::thread &t : threads) t.join();
}

class ThreadFixture : public ::testing::Test {
  protected:
    // Tests below count on an empty registry: some expect handle 0 from their first load, others
    // count up to the limit exactly. A fatal failure here makes gtest skip the test body.
    void SetUp() override { ASSERT_EQ(test::open_handles(), std::vector<int>{}); }
    void TearDown() override {
        // Some tests end with handles still open, so they are closed here, or the next SetUp would
        // fail.
        for (int h : test::open_handles()) csv_close(h);
    }
    test::temp_dir dir;
};

// ---------------------------------------------------------------------------
// Loading, counting and closing from many threads

using ThreadLoading = ThreadFixture;

TEST_F(ThreadLoading, ManyThreadsLoadCountAndClose) {
    struct File {
        std::string path;
        int rows, cols;
    };
    std::string wide = "c0,c1,c2,c3\n";
    for (int i = 0; i < 200; i++) wide += "1,2,3," + std::to_string(i) + "\n";
    // The header line is not counted as a row. All three shapes differ in both rows and columns,
    // so a handle that answers for another thread's table is caught by the counts.
    const File files[] = {{dir.write("a.csv", "a,b\n1,2\n"), 1, 2},
                          {dir.write("b.csv", "x,y,z\n1,2,3\n4,5,6\n7,8,9\n"), 3, 3},
                          {dir.write("c.csv", wide), 200, 4}};

    // owner[h] is 1 while some thread holds handle h.
    std::array<std::atomic<int>, CSV_MAX_HANDLES> owner{};
    // Workers only bump these atomics; the main thread compares them with zero after the joins.
    // One counter per kind of fault tells which promise was broken.
    std::atomic<int> bad_handle{0}, shared_handle{0}, wrong_count{0}, stray_message{0};
    auto take = [&](const File &f) {
        int h = csv_load(f.path.c_str(), 1);
        // This range check must come before owner is indexed with h.
        if (h < 0 || h >= CSV_MAX_HANDLES) {
            bad_handle++;
            return -1;
        }
        // exchange returns the previous value, so if two threads are given the same h at once, the
        // later one reads 1 and counts it.
        if (owner[h].exchange(1) != 0) shared_handle++;
        // A successful load must leave this thread's message empty, even if other threads are
        // working at the same time.
        if (*csv_last_error() != '\0') stray_message++;
        return h;
    };
    auto check_and_close = [&](int h, const File &f) {
        if (csv_row_count(h) != f.rows || csv_col_count(h) != f.cols) wrong_count++;
        if (*csv_last_error() != '\0') stray_message++;
        owner[h].store(0); // before closing: the number may be reused at once
        csv_close(h);
    };

    // Each thread holds at most two handles, so at most 32 of the 64 slots are in use and a
    // refused load is a real failure. The 16 * 50 * 2 = 1600 loads make the slots be reused many
    // times.
    run_threads(16, [&](int t) {
        for (int i = 0; i < 50; i++) {
            // The index depends on both thread and step, so threads at the same step load
            // different files: t=1, i=1 takes files[2] and then files[0].
            const File &f = files[(t + i) % 3];
            const File &g = files[(t + i + 1) % 3];
            int h1 = take(f);
            // The second load comes before either close, so each thread has two tables open while
            // others load and close.
            int h2 = take(g);
            if (h1 >= 0) check_and_close(h1, f);
            if (h2 >= 0) check_and_close(h2, g);
        }
    });
    EXPECT_EQ(bad_handle.load(), 0);
    EXPECT_EQ(shared_handle.load(), 0);
    EXPECT_EQ(wrong_count.load(), 0);
    EXPECT_EQ(stray_message.load(), 0);
    EXPECT_EQ(test::open_handles(), std::vector<int>{});
}

TEST_F(ThreadLoading, ConcurrentLoadsFillTheRegistryExactly) {
    std::string path = dir.write("t.csv", "a\n1\n");
    std::mutex m;
    // A multiset keeps duplicates, so a handle given out twice makes the comparison with 0 to 63
    // fail; a plain set would hide it.
    std::multiset<int> handles;
    std::vector<std::string> failures;
    std::barrier start(8);
    run_threads(8, [&](int) {
        start.arrive_and_wait();
        for (int i = 0; i < 10; i++) {
            int h = csv_load(path.c_str(), 1);
            // The mutex guards only the two containers and is taken after the load; taking it
            // earlier would run the loads one at a time. The message is per thread, so it still
            // belongs to this load.
            std::lock_guard<std::mutex> g(m);
            if (h >= 0)
                handles.insert(h);
            else
                failures.push_back(csv_last_error());
        }
    });
    std::multiset<int> all;
    for (int h = 0; h < CSV_MAX_HANDLES; h++) all.insert(h);
    EXPECT_EQ(handles, all);
    // 8 threads * 10 loads = 80 attempts, of which 64 fill the registry and 16 are refused.
    EXPECT_EQ(failures, std::vector<std::string>(16, "too many open handles (max 64)"));
}

// Many more loads at once than there are slots, of files that differ in
// size so that the loads overlap at every stage: exactly 64 register, each
// holding the table its own thread read, and the rest fail with the limit's
// message and leave nothing behind.
TEST_F(ThreadLoading, RacingLoadsBeyondTheLimitRegisterExactly64) {
    constexpr int THREADS = 96;
    std::vector<std::string> paths;
    for (int k = 0; k < 6; k++) {
        std::string text = "k,v\n";
        // The row count is 4 to the power k: 1, 4, 16, 64, 256 and 1024 rows.
        for (int r = 0; r < (1 << (2 * k)); r++) text += std::to_string(k) + ",x\n";
        paths.push_back(dir.write("f" + std::to_string(k) + ".csv", text));
    }
    // Each thread writes only the element at its own index, so no lock is needed; the joins make
    // the results visible to the main thread.
    std::array<int, THREADS> handle{};
    std::array<std::string, THREADS> message;
    // The count must equal the number of threads, or the ones waiting would never be let go.
    std::barrier start(THREADS);
    run_threads(THREADS, [&](int t) {
        start.arrive_and_wait();
        handle[t] = csv_load(paths[t % 6].c_str(), 1);
        // The text is copied on the loading thread, because the message belongs to that thread and
        // the checks run after it has ended.
        message[t] = csv_last_error();
    });
    std::set<int> taken;
    int refused = 0;
    for (int t = 0; t < THREADS; t++) {
        if (handle[t] < 0) {
            EXPECT_EQ(message[t], "too many open handles (max 64)");
            refused++;
            continue;
        }
        EXPECT_TRUE(taken.insert(handle[t]).second) << "handle given twice: " << handle[t];
        EXPECT_EQ(message[t], "");
        // Thread 8 loaded file 8 % 6 = 2, so it expects 16 rows and a first row whose k is "2".
        EXPECT_EQ(csv_row_count(handle[t]), 1 << (2 * (t % 6))) << "thread " << t;
        std::string first = "[{\"k\":\"" + std::to_string(t % 6) + "\",\"v\":\"x\"}]";
        EXPECT_STREQ(csv_rows(handle[t], 0, 1), first.c_str()) << "thread " << t;
    }
    EXPECT_EQ(taken.size(), 64u);
    EXPECT_EQ(refused, THREADS - 64);
    for (int h : taken) csv_close(h);
    EXPECT_EQ(test::open_handles(), std::vector<int>{});
    // Getting handle 0 again shows that the first slot was freed. This handle is left for TearDown
    // to close.
    EXPECT_EQ(csv_load(paths[0].c_str(), 1), 0) << "the registry is not empty again";
}

TEST_F(ThreadLoading, QueriesAndCloseWaitForTheRegistryLock) {
    int h = csv_load(dir.write("t.csv", "a,b\n1,2\n3,4\n").c_str(), 1);
    ASSERT_EQ(h, 0);

    // csv_row_count gives -1 or a count, so -2 can only mean that the call has not returned yet.
    std::atomic<int> rows{-2};
    csv_table_lock();
    // The query needs a thread of its own, since a call from the lock's holder fails at once
    // instead of waiting.
    std::thread counter([&] { rows = csv_row_count(h); });
    // A slow start of the other thread can only let the next check pass, not make it fail, so a
    // busy machine causes no false alarm.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rows.load(), -2) << "csv_row_count ran while the lock was held";
    csv_table_unlock();
    counter.join();
    EXPECT_EQ(rows.load(), 2);

    std::atomic<bool> closed{false};
    csv_table_lock();
    std::thread closer([&] {
        csv_close(h);
        closed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(closed.load()) << "csv_close ran while the lock was held";
    // The holder may look up the table directly; finding it shows that the waiting close has
    // removed nothing yet.
    EXPECT_NE(csv_table_get(h), nullptr);
    csv_table_unlock();
    closer.join();
    EXPECT_EQ(test::open_handles(), std::vector<int>{});
}

// ---------------------------------------------------------------------------
// The thread that holds the registry lock

// Runs body in a child process that is stopped after ten seconds, so that a
// registry lock left broken (a close that waits for ever) fails the test
// instead of hanging the run. The child reports its own failures; the
// result is "exited 0" when it had none.
std::string in_child(const std::function<void()> &body) {
    // Buffered output would be copied into the child by fork and printed twice.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // SIGALRM ends the child by default, which the parent then reports as "killed by signal".
        alarm(10);
        body();
        std::fflush(stdout);
        // _exit skips exit handlers and static destructors and does not flush stdio, hence the
        // flush above. Failures recorded in the child exist only in its own memory, so the exit
        // status has to carry them to the parent.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exited " + std::to_string(WEXITSTATUS(status));
}

constexpr const char HOLDING[] = "called while holding the table lock";

using TableLockHolder = ThreadFixture;

TEST_F(TableLockHolder, EntryPointsFailAtOnceAndTheLockStaysWhole) {
    std::string path = dir.write("t.csv", "a,b\n1,2\n3,4\n");
    std::string outcome = in_child([&] {
        int h = csv_load(path.c_str(), 1);
        // A failed ASSERT returns from this lambda only; in_child then still sees the failure and
        // exits with 1.
        ASSERT_EQ(h, 0);
        auto never = [](uint64_t, uint64_t, int64_t, void *) { return 0; };
        // Each failed returns true when its call gave its failure value: null where text is
        // returned, -1 where a number is.
        struct Call {
            const char *name;
            std::function<bool()> failed;
        } calls[] = {
            {"csv_rows", [&] { return !csv_rows(h, 0, 10); }},
            {"csv_headers", [&] { return !csv_headers(h); }},
            {"csv_select", [&] { return !csv_select(h, "a"); }},
            {"csv_search", [&] { return !csv_search(h, "a", "1", 0); }},
            {"csv_sort", [&] { return !csv_sort(h, "a", 0); }},
            {"csv_stats", [&] { return !csv_stats(h); }},
            {"csv_parse_warnings", [&] { return !csv_parse_warnings(h); }},
            {"csv_parse_warning_count", [&] { return csv_parse_warning_count(h) == -1; }},
            {"csv_row_count", [&] { return csv_row_count(h) == -1; }},
            {"csv_col_count", [&] { return csv_col_count(h) == -1; }},
            {"csv_load", [&] { return csv_load(path.c_str(), 1) == -1; }},
            {"csv_load_ex", [&] { return csv_load_ex(path.c_str(), 1, 0, 0) == -1; }},
            {"csv_load_ex_progress",
             [&] { return csv_load_ex_progress(path.c_str(), 1, 0, 0, never, nullptr) == -1; }},
        };
        csv_table_lock();
        for (const Call &c : calls) {
            // Without clearing, the message of the previous call would satisfy the check for this
            // one.
            csv_clear_error();
            EXPECT_TRUE(c.failed()) << c.name;
            EXPECT_STREQ(csv_last_error(), HOLDING) << c.name;
        }
        csv_clear_error();
        csv_close(h);
        EXPECT_STREQ(csv_last_error(), HOLDING);
        EXPECT_NE(csv_table_get(h), nullptr) << "closed while its lock was held";
        // With h at 0, a table registered by one of the refused loads would be expected in slot 1.
        EXPECT_EQ(csv_table_get(1), nullptr) << "a load registered a table";
        csv_table_unlock();

        // The lock still guards: another thread waits for a holder.
        std::atomic<int> rows{-2};
        csv_table_lock();
        std::thread counter([&] { rows = csv_row_count(h); });
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(rows.load(), -2) << "a query ran while the lock was held";
        csv_table_unlock();
        counter.join();
        EXPECT_EQ(rows.load(), 2);
        csv_close(h);
        EXPECT_EQ(test::open_handles(), std::vector<int>{});
    });
    EXPECT_EQ(outcome, "exited 0");
}

TEST_F(TableLockHolder, UnlockByAThreadThatHoldsNothingReleasesNothing) {
    std::string path = dir.write("t.csv", "a\n1\n");
    std::string outcome = in_child([&] {
        int h = csv_load(path.c_str(), 1);
        ASSERT_EQ(h, 0);
        csv_table_unlock();
        EXPECT_STREQ(csv_last_error(), "csv_table_unlock called without holding the table lock");
        std::atomic<int> rows{-2};
        csv_table_lock();
        // The join makes sure that the foreign unlock is over before the counter starts. Had it
        // released the lock, the counter would finish during the sleep and rows would be 1.
        std::thread([] { csv_table_unlock(); }).join();
        std::thread counter([&] { rows = csv_row_count(h); });
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(rows.load(), -2) << "another thread's unlock released the lock";
        csv_table_unlock();
        counter.join();
        EXPECT_EQ(rows.load(), 1);
        csv_close(h);
        EXPECT_EQ(test::open_handles(), std::vector<int>{});
    });
    EXPECT_EQ(outcome, "exited 0");
}

TEST(TableLockHolderDeath, LockingTwiceStopsTheProcess) {
    // In this style gtest starts the test binary afresh for the death test instead of only
    // forking, so the child does not inherit the state of a process that has run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            csv_table_lock();
            csv_table_lock();
        },
        "quendle_csv: csv_table_lock failed: Resource deadlock avoided");
}

// ---------------------------------------------------------------------------
// Result buffers

TEST(ThreadResultBuffer, TwoThreadsInLockstepKeepTheirOwnText) {
    constexpr int STEPS = 200;
    std::barrier sync(2);
    // Each thread appends only to its own vector, so the two need no lock.
    std::array<std::vector<const char *>, 2> pointers;
    std::atomic<int> disturbed{0};
    run_threads(2, [&](int t) {
        for (int i = 0; i < STEPS; i++) {
            // Sizes differ between threads and steps, so both buffers grow
            // and move while the other thread is writing.
            std::string text = "[\"" + std::string((i * 97 + t * 4000) % 20000 + 1, "AB"[t]) +
                               "\"," + std::to_string(i) + "]";
            // The text has 1 to 20000 letters. Thread 0 grows from 1 to 19304, while thread 1
            // starts at 4001 and drops from 19909 at step 164 to 6 at step 165, so a short text
            // also follows a long one.
            const char *p = csv_tls_put_json(text.data(), text.size());
            pointers[t].push_back(p);
            sync.arrive_and_wait(); // the other thread has written its text
            if (!p || text != p) disturbed++;
            // This second wait keeps either thread from writing its next text before the other has
            // finished comparing.
            sync.arrive_and_wait();
        }
    });
    EXPECT_EQ(disturbed.load(), 0);
    // This compares addresses, not text. At any one step both results were in use at the same
    // time, so equal addresses would mean a shared buffer.
    for (int i = 0; i < STEPS; i++) EXPECT_NE(pointers[0][i], pointers[1][i]) << "step " << i;
}

TEST(ThreadResultBuffer, ShortLivedThreadsReleaseTheirBuffers) {
    // Each thread leaves a 2 MiB buffer behind unless it is released at
    // thread exit; the leak checker of the sanitizer build reports it.
    const std::string doc = "[\"" + std::string(1 << 20, 'q') + "\"]";
    std::atomic<int> wrong{0};
    for (int batch = 0; batch < 16; batch++) {
        run_threads(4, [&](int) {
            const char *p = csv_tls_put_json(doc.data(), doc.size());
            // The length is checked first, so that memcmp does not read past the end of a shorter
            // text.
            if (!p || std::strlen(p) != doc.size() || std::memcmp(p, doc.data(), doc.size()) != 0)
                wrong++;
        });
    }
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// Error messages

TEST(ThreadErrors, FailureShowsOnlyOnItsOwnThread) {
    csv_set_error("main thread's message");
    // A new thread starts with an empty message although the main thread has already set one, and
    // its own failure must leave the main thread's text alone.
    std::thread([] {
        EXPECT_STREQ(csv_last_error(), "");
        EXPECT_EQ(csv_row_count(-1), -1);
        EXPECT_STREQ(csv_last_error(), "invalid handle: -1");
    }).join();
    EXPECT_STREQ(csv_last_error(), "main thread's message");
    // The message would otherwise outlast this test on the main thread.
    csv_clear_error();
}

TEST(ThreadErrors, InterleavedFailuresAndSuccesses) {
    test::registry_guard guard;
    test::temp_dir dir;
    std::string path = dir.write("t.csv", "a\n1\n");
    // The waits split the run into turns: thread 0 fails, then thread 1 fails, then thread 0
    // succeeds. After each turn the other thread checks that its own message is untouched.
    std::barrier sync(2);
    std::array<const char *, 2> buffers{};
    run_threads(2, [&](int t) {
        // Both threads stay alive until the last wait, so the two addresses are in use together
        // and cannot be one reused block.
        buffers[t] = csv_last_error();
        if (t == 0) {
            // Handles run from 0 to 63, so 70 is out of range whatever is loaded.
            EXPECT_EQ(csv_row_count(70), -1);
        }
        sync.arrive_and_wait();
        if (t == 1) {
            EXPECT_STREQ(csv_last_error(), "");
            EXPECT_EQ(csv_load(nullptr, 1), -1);
        }
        sync.arrive_and_wait();
        if (t == 0) {
            EXPECT_STREQ(csv_last_error(), "invalid handle: 70");
            int h = csv_load(path.c_str(), 1); // success clears thread 0 only
            EXPECT_GE(h, 0);
            EXPECT_STREQ(csv_last_error(), "");
            csv_close(h);
        }
        sync.arrive_and_wait();
        if (t == 1) {
            // Thread 0's successful load in the turn before must not have cleared this message.
            EXPECT_STREQ(csv_last_error(), "path is NULL");
        }
    });
    EXPECT_NE(buffers[0], buffers[1]);
}

} // namespace
