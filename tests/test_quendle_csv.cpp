// SPDX-License-Identifier: MIT
// Library frame: error channel, result buffer, handle registry, plain loading
// and the count queries.
#include "test_support.h"
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The counts asserted below rest on this text. Loaded with has_header 1 it has 2 rows; with 0 the
// first line is a row too, which makes 3. Both ways it has 3 columns.
const std::string SMALL = "a,b,c\n1,2,3\n4,5,6\n"; // 2 data rows, 3 columns

// Runs fn on a new thread, whose error and result buffers start empty.
void on_fresh_thread(const std::function<void()> &fn) {
    // Joining in the same statement keeps whatever fn captures by reference alive while the thread
    // runs. An ASSERT that fails inside fn leaves only fn, not the test that called this.
    std::thread(fn).join();
}

// Starts every test with an empty registry and closes what the test opened.
class RegistryFixture : public ::testing::Test {
  protected:
    // The tests compare handles with literal numbers such as 0 and 1, which hold only if no slot
    // is taken. ASSERT makes googletest skip the body when a handle is left over.
    void SetUp() override { ASSERT_EQ(test::open_handles(), std::vector<int>{}); }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT, so handles that a test abandoned halfway are
        // closed here and do not shift the numbers of the next test.
        close_all();
        EXPECT_EQ(test::open_handles(), std::vector<int>{});
    }
    void close_all() {
        // open_handles() is evaluated once, before the first close, so the loop does not ask the
        // registry again while it is emptying it.
        for (int h : test::open_handles()) csv_close(h);
    }
    std::string small_file() { return dir.write("small.csv", SMALL); }

    // googletest builds a new fixture object for each test, so tests do not share this directory.
    // As a member it is destroyed after TearDown, when the tables are already closed.
    test::temp_dir dir;
};

// ---------------------------------------------------------------------------
// Error channel

TEST(FrameError, FreshThreadHasEmptyMessage) {
    // The message is set here first so that a buffer shared between threads would show it in the
    // new thread. The check after the join covers the other direction.
    csv_set_error("message of the main thread");
    on_fresh_thread([] {
        const char *msg = csv_last_error();
        ASSERT_NE(msg, nullptr);
        EXPECT_STREQ(msg, "");
    });
    EXPECT_STREQ(csv_last_error(), "message of the main thread");
    // Later tests may run on this same thread, so the message must not stay behind.
    csv_clear_error();
}

TEST(FrameError, SetReplacesAndClearEmpties) {
    // The longer message comes first: if the second call wrote its one byte without a terminator,
    // the rest of this text would still show after "b".
    csv_set_error("a long first message %d", 12345);
    EXPECT_STREQ(csv_last_error(), "a long first message 12345");
    csv_set_error("b");
    EXPECT_STREQ(csv_last_error(), "b");
    const char *before = csv_last_error();
    csv_clear_error();
    EXPECT_STREQ(csv_last_error(), "");
    // EXPECT_EQ on two char pointers compares addresses, while EXPECT_STREQ compares text. Callers
    // may therefore hold the pointer, but what it reads changes with the next set or clear.
    EXPECT_EQ(csv_last_error(), before); // the same buffer for the thread's life
}

TEST(FrameError, NullFormatSetsTheEmptyMessage) {
    csv_set_error("before");
    // volatile applies to the pointer itself, so the compiler has to load it at the call and
    // cannot treat the argument as a literal null.
    const char *volatile no_format = nullptr; // hidden from the format check
    csv_set_error(no_format);
    EXPECT_STREQ(csv_last_error(), "");
}

TEST(FrameError, MessagesAreCutAt511Bytes) {
    struct Case {
        // kept is the smaller of length and 511. The cases 510, 511 and 512 surround the limit:
        // 511 bytes survive whole, and 512 lose exactly one.
        size_t length, kept;
    } cases[] = {{0, 0}, {1, 1}, {510, 510}, {511, 511}, {512, 511}, {600, 511}, {5000, 511}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'm');
        // The last byte differs from the rest, so the comparison shows whether the end was kept:
        // 'z' is present at length 511 and gone at 512. back() on an empty string is undefined,
        // hence the condition.
        if (c.length) text.back() = 'z';
        csv_set_error("%s", text.c_str());
        EXPECT_EQ(std::strlen(csv_last_error()), c.kept);
        EXPECT_EQ(std::string(csv_last_error()), text.substr(0, c.kept));
    }
    csv_clear_error();
}

// ---------------------------------------------------------------------------
// Result buffer

TEST(FrameResultBuffer, NullTextFailsAndKeepsTheBuffer) {
    on_fresh_thread([] {
        // The null check is tried twice: here before the thread has stored any text, and below
        // with length 0, which must still fail and not count as an empty text.
        EXPECT_EQ(csv_tls_put_json(nullptr, 5), nullptr);
        EXPECT_STREQ(csv_last_error(), "null JSON");

        const char *p = csv_tls_put_json("[1,2]", 5);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(csv_tls_put_json(nullptr, 0), nullptr);
        EXPECT_STREQ(csv_last_error(), "null JSON");
        EXPECT_STREQ(p, "[1,2]");
    });
}

TEST(FrameResultBuffer, CopiesExactlyLengthBytesAndANul) {
    on_fresh_thread([] {
        // 100 bytes followed by a byte that is not NUL: only the 100 are taken.
        char text[101];
        std::memset(text, 'x', 100);
        text[0] = '{';
        text[99] = '}';
        text[100] = 'Z';
        const char *p = csv_tls_put_json(text, 100);
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p, text);
        // strlen gives 100 only if a NUL was added right after the copied bytes. Had the 'Z' been
        // taken as well, the result would be larger.
        EXPECT_EQ(std::strlen(p), 100u);
        EXPECT_EQ(std::memcmp(p, text, 100), 0);
        EXPECT_STREQ(csv_last_error(), "");

        // A prefix of a longer text, and text with a NUL byte inside.
        EXPECT_STREQ(csv_tls_put_json("abcdef", 3), "abc");
        const char *q = csv_tls_put_json("a\0b", 3);
        ASSERT_NE(q, nullptr);
        // A string comparison would stop at the NUL after 'a'. Comparing 4 bytes covers the 3 of
        // the text and the terminator added behind them.
        EXPECT_EQ(std::memcmp(q, "a\0b\0", 4), 0);
    });
}

TEST(FrameResultBuffer, EmptyTextGivesEmptyString) {
    on_fresh_thread([] {
        // The length argument decides how much is taken, not the text's own terminator, so
        // non-empty text with length 0 gives "".
        const char *p = csv_tls_put_json("ignored", 0);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, "");
        // After a longer text the empty one still ends at the first byte.
        csv_tls_put_json("[\"long text\"]", 13);
        EXPECT_STREQ(csv_tls_put_json("", 0), "");
    });
}

TEST(FrameResultBuffer, DoesNotTouchTheMessage) {
    on_fresh_thread([] {
        csv_set_error("earlier failure");
        // Success here leaves an older message in place, unlike csv_load and the count queries,
        // which clear it. A caller must look at the returned pointer, not at the message, to
        // detect failure.
        ASSERT_NE(csv_tls_put_json("[]", 2), nullptr);
        EXPECT_STREQ(csv_last_error(), "earlier failure");
    });
}

TEST(FrameResultBuffer, GrowsForLargerTextsAndIsReused) {
    on_fresh_thread([] {
        // n must be at least 2 for both brackets to fit. Each size uses another fill letter, so
        // bytes left from an earlier text cannot pass for the new one.
        auto text = [](size_t n, char fill) {
            std::string s(n, fill);
            s.front() = '[';
            s.back() = ']';
            return s;
        };
        // The first buffer holds 4096 bytes: up to 4095 text bytes fit in place.
        std::string t100 = text(100, 'a');
        const char *first = csv_tls_put_json(t100.data(), t100.size());
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(std::string(first), t100);
        std::string t4095 = text(4095, 'b');
        EXPECT_EQ(csv_tls_put_json(t4095.data(), t4095.size()), first);
        EXPECT_EQ(std::string(first), t4095);

        // One byte more needs 4097: the buffer doubles to 8192.
        std::string t4096 = text(4096, 'c');
        // Growing may move the buffer, so the test neither compares grown with first nor reads
        // first again. Pointers from earlier calls must be treated as dead once a larger text is
        // stored.
        const char *grown = csv_tls_put_json(t4096.data(), t4096.size());
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(std::string(grown), t4096);
        std::string t8191 = text(8191, 'd');
        // 8191 bytes and the terminator fill the 8192 exactly, so the address must stay the same.
        EXPECT_EQ(csv_tls_put_json(t8191.data(), t8191.size()), grown);
        EXPECT_EQ(std::string(grown), t8191);

        // Much larger, then small again: the buffer never shrinks.
        std::string big = text(300000, 'e');
        const char *large = csv_tls_put_json(big.data(), big.size());
        ASSERT_NE(large, nullptr);
        EXPECT_EQ(std::string(large), big);
        EXPECT_EQ(csv_tls_put_json("[1]", 3), large);
        EXPECT_STREQ(large, "[1]");
    });
}

TEST(FrameResultBuffer, ImpossibleGrowthFailsAndKeepsTheOldText) {
    on_fresh_thread([] {
        const char *p = csv_tls_put_json("{\"kept\":true}", 13);
        ASSERT_NE(p, nullptr);
        // The array holds 2 bytes, far fewer than the lengths claimed below, so the call has to
        // fail before it copies anything from it.
        const char source[] = "x";
        // The two lengths fail in different ways. UINT64_MAX plus 1 for the terminator wraps to 0
        // and could look like a tiny request, while 2^62 plus 1 does not wrap and is simply too
        // large to allocate.
        for (uint64_t len : {UINT64_MAX, uint64_t{1} << 62}) {
            SCOPED_TRACE(len);
            csv_clear_error();
            EXPECT_EQ(csv_tls_put_json(source, len), nullptr);
            EXPECT_STREQ(csv_last_error(), "out of memory for JSON buffer");
            EXPECT_STREQ(p, "{\"kept\":true}");
        }
        // The old buffer is still the thread's buffer.
        EXPECT_EQ(csv_tls_put_json("[]", 2), p);
        EXPECT_STREQ(p, "[]");
    });
}

// ---------------------------------------------------------------------------
// Registry: handles, lookup, counts and closing

using RegistryHandles = RegistryFixture;

TEST_F(RegistryHandles, InvalidHandlesAreReportedByTheCounts) {
    int closed = csv_load(small_file().c_str(), 1);
    // The handle must be 0, because the table below expects the text "invalid handle: 0" for a
    // number that was valid until it was closed.
    ASSERT_EQ(closed, 0);
    csv_close(closed);

    struct Case {
        // -1 and 64 lie just outside the range 0 to 63, 63 is the last slot and is free here, and
        // the int limits would expose arithmetic done on the handle before its range check.
        int handle;
        const char *message;
    } cases[] = {{-1, "invalid handle: -1"},
                 {64, "invalid handle: 64"},
                 {closed, "invalid handle: 0"},
                 {INT_MIN, "invalid handle: -2147483648"},
                 {INT_MAX, "invalid handle: 2147483647"},
                 {63, "invalid handle: 63"}};
    struct Query {
        const char *name;
        int (*fn)(int);
    } queries[] = {{"csv_row_count", csv_row_count}, {"csv_col_count", csv_col_count}};
    for (const Query &q : queries) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(q.name) + " " + c.message);
            // Clearing first ensures that the message checked below comes from this call and not
            // from the previous case.
            csv_clear_error();
            EXPECT_EQ(q.fn(c.handle), -1);
            EXPECT_STREQ(csv_last_error(), c.message);
        }
    }
    csv_clear_error();
}

TEST_F(RegistryHandles, LookupYieldsOnlyOccupiedSlots) {
    int h = csv_load(small_file().c_str(), 1);
    ASSERT_EQ(h, 0);
    csv_table_lock();
    for (int bad : {-1, 1, 63, 64, 1000, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(csv_table_get(bad), nullptr);
    }
    // The pointer is used only between lock and unlock, since the table belongs to the registry
    // and a close ends its life. After the close below, the same lookup gives null.
    csv_table *t = csv_table_get(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->in_use, 1);
    EXPECT_EQ(t->n_rows, 2);
    EXPECT_EQ(t->n_cols, 3);
    EXPECT_EQ(test::names(*t), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(test::rows(*t),
              (std::vector<std::vector<std::string>>{{"1", "2", "3"}, {"4", "5", "6"}}));
    csv_table_unlock();

    csv_close(h);
    csv_table_lock();
    EXPECT_EQ(csv_table_get(0), nullptr);
    csv_table_unlock();
}

TEST_F(RegistryHandles, SixtyFourTablesThenFullThenLowestFreeSlot) {
    std::string path = small_file();
    // Loads fill the slots in order from 0. The literal 64 in the checks below and in the message
    // is the value of CSV_MAX_HANDLES, so changing that constant means changing them too.
    for (int i = 0; i < CSV_MAX_HANDLES; i++) ASSERT_EQ(csv_load(path.c_str(), 1), i);

    // The 65th parses the file and must release the table it could not place.
    csv_set_error("stale");
    EXPECT_EQ(csv_load(path.c_str(), 1), -1);
    EXPECT_STREQ(csv_last_error(), "too many open handles (max 64)");
    EXPECT_EQ(test::open_handles().size(), 64u);
    // The refused load must not have disturbed any of the tables already placed.
    for (int h = 0; h < CSV_MAX_HANDLES; h++) EXPECT_EQ(csv_row_count(h), 2);

    // A freed number is reused, and holds the new file's table.
    csv_close(5);
    std::string other = dir.write("other.csv", "x\n1\n2\n3\n4\n");
    EXPECT_EQ(csv_load(other.c_str(), 1), 5);
    EXPECT_STREQ(csv_last_error(), "");
    // The new file has 4 rows and 1 column against 2 and 3 in the old one, so these counts prove
    // that slot 5 holds the new table.
    EXPECT_EQ(csv_row_count(5), 4);
    EXPECT_EQ(csv_col_count(5), 1);
    EXPECT_EQ(csv_load(path.c_str(), 1), -1);
    EXPECT_STREQ(csv_last_error(), "too many open handles (max 64)");

    // The lowest free slot goes first.
    csv_close(63);
    // The closing order 63, 17, 40 tells the rules apart: reusing the latest freed slot first
    // would give 40, 17, 63, and the earliest freed first 63, 17, 40. Only lowest first gives 17,
    // 40, 63.
    csv_close(17);
    csv_close(40);
    EXPECT_EQ(csv_load(path.c_str(), 1), 17);
    EXPECT_EQ(csv_load(path.c_str(), 1), 40);
    EXPECT_EQ(csv_load(path.c_str(), 1), 63);
    EXPECT_EQ(csv_load(path.c_str(), 1), -1);

    close_all();
    EXPECT_EQ(csv_load(path.c_str(), 1), 0);
}

TEST_F(RegistryHandles, CloseIgnoresInvalidAndFreeHandles) {
    std::string path = small_file();
    ASSERT_EQ(csv_load(path.c_str(), 1), 0);
    // Without a header this table has 3 rows, where handle 0 has 2, so the counts below show which
    // table survived.
    ASSERT_EQ(csv_load(path.c_str(), 0), 1);

    csv_set_error("sentinel");
    csv_close(-1);
    csv_close(64);
    csv_close(INT_MIN);
    csv_close(INT_MAX);
    csv_close(2); // free slot
    EXPECT_STREQ(csv_last_error(), "sentinel");
    EXPECT_EQ(test::open_handles(), (std::vector<int>{0, 1}));

    csv_close(1);
    // Closing twice must do nothing the second time. Handle 0 keeps its table, and the next load
    // gets number 1 again.
    csv_close(1);
    EXPECT_STREQ(csv_last_error(), "sentinel");
    EXPECT_EQ(test::open_handles(), std::vector<int>{0});
    EXPECT_EQ(csv_row_count(0), 2);
    EXPECT_EQ(csv_col_count(0), 3);
    EXPECT_EQ(csv_load(path.c_str(), 0), 1);
    EXPECT_EQ(csv_row_count(1), 3);
}

TEST_F(RegistryHandles, CloseNeitherClearsNorSetsTheMessage) {
    int h = csv_load(small_file().c_str(), 1);
    ASSERT_EQ(h, 0);

    EXPECT_EQ(csv_row_count(99), -1);
    csv_close(3);
    EXPECT_STREQ(csv_last_error(), "invalid handle: 99");
    csv_close(h); // closing a real table keeps it too
    EXPECT_STREQ(csv_last_error(), "invalid handle: 99");

    csv_clear_error();
    // h is already closed here, so this pair of calls covers a free slot and a number out of
    // range, with an empty message that must stay empty.
    csv_close(h);
    csv_close(-1);
    EXPECT_STREQ(csv_last_error(), "");
}

TEST_F(RegistryHandles, SuccessfulCallsClearTheMessage) {
    std::string path = small_file();
    int h = csv_load(path.c_str(), 1);
    ASSERT_EQ(h, 0);
    struct Call {
        const char *name;
        // std::function is needed because the lambdas capture h and path, which a plain function
        // pointer cannot do.
        std::function<int()> fn;
        int expected;
    } calls[] = {{"csv_row_count", [&] { return csv_row_count(h); }, 2},
                 {"csv_col_count", [&] { return csv_col_count(h); }, 3},
                 {"csv_load", [&] { return csv_load(path.c_str(), 1); }, 1}};
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(csv_row_count(-7), -1); // leaves "invalid handle: -7"
        EXPECT_EQ(c.fn(), c.expected);
        EXPECT_STREQ(csv_last_error(), "");
    }
}

using RegistryCounts = RegistryFixture;

TEST_F(RegistryCounts, RowCountIsClampedToIntMax) {
    int h = csv_load(small_file().c_str(), 1);
    ASSERT_EQ(h, 0);
    struct Case {
        // A stored count above INT_MAX must be reported as INT_MAX. A plain cast to a 32-bit int
        // would turn 3000000000 into -1294967296, and INT64_MAX into -1, which is also the error
        // result.
        int64_t stored;
        int reported;
    } cases[] = {{0, 0},
                 {2147483646, 2147483646},
                 {2147483647, 2147483647},
                 {2147483648, 2147483647},
                 {3000000000, 2147483647},
                 {INT64_MAX, 2147483647}};
    csv_table_lock();
    int64_t original = csv_table_get(h)->n_rows;
    csv_table_unlock();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        csv_table_lock();
        // The count is written into the table directly, as no test file could hold so many rows.
        // Until the original is restored, n_rows does not match the cells, so nothing here may
        // walk the rows.
        csv_table_get(h)->n_rows = c.stored;
        csv_table_unlock();
        EXPECT_EQ(csv_row_count(h), c.reported);
        EXPECT_STREQ(csv_last_error(), "");
    }
    csv_table_lock();
    csv_table_get(h)->n_rows = original;
    csv_table_unlock();
    EXPECT_EQ(csv_row_count(h), 2);
}

// ---------------------------------------------------------------------------
// Plain loading

using LoadFile = RegistryFixture;

TEST_F(LoadFile, CountsFollowTheHeaderFlag) {
    struct Case {
        const char *text;
        // Any nonzero has_header means a header, as the case with 7 shows. With 0 the names "1",
        // "2", "3" are column positions; that they equal the cells of the second line is a
        // coincidence.
        int has_header, rows, cols;
        std::vector<std::string> names;
    } cases[] = {
        {"a,b,c\n1,2,3\n4,5,6\n", 1, 2, 3, {"a", "b", "c"}},
        {"a,b,c\n1,2,3\n4,5,6\n", 0, 3, 3, {"1", "2", "3"}},
        {"a,b,c\n1,2,3\n4,5,6\n", 7, 2, 3, {"a", "b", "c"}},
        {"only\n", 1, 0, 1, {"only"}},
        {"x;y\n1;2\n", 1, 1, 1, {"x;y"}}, // the delimiter is always the comma
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " has_header=" + std::to_string(c.has_header));
        std::string path = dir.write("case" + std::to_string(i++) + ".csv", c.text);
        int h = csv_load(path.c_str(), c.has_header);
        // Each case can expect handle 0 because the loop closes its table before the next load.
        ASSERT_EQ(h, 0);
        EXPECT_STREQ(csv_last_error(), "");
        EXPECT_EQ(csv_row_count(h), c.rows);
        EXPECT_EQ(csv_col_count(h), c.cols);
        csv_table_lock();
        EXPECT_EQ(test::names(*csv_table_get(h)), c.names);
        csv_table_unlock();
        csv_close(h);
    }
}

TEST_F(LoadFile, EmptyFileLoads) {
    std::string path = dir.write("empty.csv", "");
    for (int has_header : {0, 1}) {
        SCOPED_TRACE(has_header);
        csv_set_error("stale");
        int h = csv_load(path.c_str(), has_header);
        ASSERT_EQ(h, 0);
        EXPECT_STREQ(csv_last_error(), "");
        EXPECT_EQ(csv_row_count(h), 0);
        // With no text there is no first record to take a width from, so no names are generated
        // even without a header.
        EXPECT_EQ(csv_col_count(h), 0);
        csv_close(h);
    }
}

// A procfs file reports size 0 but has content: it is read to its end, and
// gives the table that its text parses to.
TEST_F(LoadFile, FileWhoseSizeReadsAsZeroIsReadToItsEnd) {
    std::ifstream in("/proc/cpuinfo", std::ios::binary);
    // The extra parentheses around the first argument keep this line from being read as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    int h = csv_load("/proc/cpuinfo", 0);
    ASSERT_EQ(h, 0) << csv_last_error();
    test::parsed want(text, 0);
    ASSERT_EQ(want.rc, 0);
    EXPECT_GT(csv_row_count(h), 0);
    csv_table_lock();
    EXPECT_EQ(test::rows(*csv_table_get(h)), test::rows(want.t));
    csv_table_unlock();
}

TEST_F(LoadFile, WholeFileIsReadByteForByte) {
    // Larger than any stdio buffer, with a NUL byte inside a cell: the data
    // length is the byte count read, not the C-string length.
    std::string text = std::string("key,value\nk\0ey,v\n", 18);
    for (int i = 0; i < 50000; i++)
        text += "row" + std::to_string(i) + ",v" + std::to_string(i) + "\n";
    text += "last,end"; // no final line break
    int h = csv_load(dir.write("big.csv", text).c_str(), 1);
    ASSERT_EQ(h, 0);
    // The total is 1 row with the NUL, 50000 generated ones and the last without a line break.
    // Generated row i sits at index i + 1, so index 50000 holds v49999.
    EXPECT_EQ(csv_row_count(h), 50002);
    EXPECT_EQ(csv_col_count(h), 2);
    csv_table_lock();
    const csv_table &t = *csv_table_get(h);
    EXPECT_EQ(test::span_str(t, *csv_cell_at(&t, 0, 0)), std::string("k\0ey", 4));
    EXPECT_EQ(test::span_str(t, *csv_cell_at(&t, 50000, 1)), "v49999");
    EXPECT_EQ(test::span_str(t, *csv_cell_at(&t, 50001, 0)), "last");
    EXPECT_EQ(test::span_str(t, *csv_cell_at(&t, 50001, 1)), "end");
    csv_table_unlock();
}

TEST_F(LoadFile, SameFileTwiceGivesIndependentTables) {
    std::string path = small_file();
    ASSERT_EQ(csv_load(path.c_str(), 1), 0);
    ASSERT_EQ(csv_load(path.c_str(), 1), 1);
    csv_close(0);
    EXPECT_EQ(csv_row_count(1), 2);
    csv_table_lock();
    // Comparing the cells, not just the counts, shows that closing the first table did not release
    // text that the second one uses.
    EXPECT_EQ(test::rows(*csv_table_get(1)),
              (std::vector<std::vector<std::string>>{{"1", "2", "3"}, {"4", "5", "6"}}));
    csv_table_unlock();
}

using LoadErrors = RegistryFixture;

TEST_F(LoadErrors, NullPath) {
    csv_set_error("stale");
    EXPECT_EQ(csv_load(nullptr, 1), -1);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
}

TEST_F(LoadErrors, PathsThatCannotBeOpenedOrRead) {
    std::string d = dir.path();
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
    struct Case {
        // The conversions in one file name must come out verbatim, so a path may never serve as
        // the format itself. A directory can be opened but not read, which gives the other
        // message. The empty path leaves two spaces in a row.
        std::string path, message;
    } cases[] = {
        {d + "/missing.csv", "cannot open file: " + d + "/missing.csv (No such file or directory)"},
        {d + "/no/such/dir/x.csv",
         "cannot open file: " + d + "/no/such/dir/x.csv (No such file or directory)"},
        {d + "/100%s%d%n.csv",
         "cannot open file: " + d + "/100%s%d%n.csv (No such file or directory)"},
        {"", "cannot open file:  (No such file or directory)"},
        {d + "/sub", "cannot read file: " + d + "/sub (Is a directory)"},
        {d, "cannot read file: " + d + " (Is a directory)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        csv_clear_error();
        EXPECT_EQ(csv_load(c.path.c_str(), 1), -1);
        EXPECT_EQ(std::string(csv_last_error()), c.message);
        EXPECT_EQ(test::open_handles(), std::vector<int>{});
    }
}

TEST_F(LoadErrors, LongMessageIsCutAt511Bytes) {
    std::string path = dir.path() + "/absent";
    // Six parts of 101 bytes make 606, so the path alone exceeds the limit. Each name stays under
    // the usual 255-byte limit, so the expected error is a missing file and not a name that is too
    // long.
    for (int i = 0; i < 6; i++) path += "/" + std::string(100, static_cast<char>('a' + i));
    std::string full = "cannot open file: " + path + " (No such file or directory)";
    ASSERT_GT(full.size(), 511u);
    EXPECT_EQ(csv_load(path.c_str(), 1), -1);
    std::string msg = csv_last_error();
    EXPECT_EQ(msg.size(), 511u);
    EXPECT_EQ(msg.rfind("cannot open file: ", 0), 0u);
    EXPECT_EQ(msg, full.substr(0, 511));
}

TEST_F(LoadErrors, FifoIsRefusedWithoutWaiting) {
    for (bool with_writer : {true, false}) {
        SCOPED_TRACE(with_writer ? "a writer holds the FIFO" : "no writer");
        std::string path = dir.path() + (with_writer ? "/pipe.csv" : "/lonely.csv");
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        int writer = -1;
        if (with_writer) {
            // On Linux, opening a FIFO with O_RDWR does not wait for another end, whereas O_WRONLY
            // would block here until a reader came.
            writer = open(path.c_str(), O_RDWR);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(write(writer, "a,b\n1,2\n", 8), 8);
        }
        // The load runs on its own thread so that the test can time out. Messages are kept per
        // thread, so the lambda must copy the text there; the main thread would read its own
        // buffer.
        auto load = std::async(std::launch::async, [&] {
            int h = csv_load(path.c_str(), 1);
            return std::make_pair(h, std::string(csv_last_error()));
        });
        if (load.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "csv_load waited on a FIFO";
            // Opening the other end frees an open or a read stuck on it.
            if (writer < 0) writer = open(path.c_str(), O_WRONLY);
        }
        // This must come before get(): a read stuck on the FIFO sees the end of the data only once
        // the last writer has closed, and get() waits for the load to finish.
        if (writer >= 0) close(writer);
        auto [h, msg] = load.get();
        EXPECT_EQ(h, -1);
        EXPECT_EQ(msg, "cannot stat file: " + path);
    }
}

} // namespace
