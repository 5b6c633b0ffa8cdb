// SPDX-License-Identifier: MIT
// Every allocation of a call fails in turn: each time the call must either
// fail cleanly (documented message, nothing leaked, the thread's previous
// document untouched) or produce exactly its normal answer. A document with
// parts silently missing is a failure reported as success.
#include "failing_alloc.h"
#include "test_support.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Names and cells with invalid UTF-8, a ragged row and a blank line, so that
// repair, widening and warnings all allocate.
const char *const FIXTURE = "id,n\xE9me,score\n"
                            "1,caf\xE9,10\n"
                            "2,b,2.5\n"
                            "\n"
                            "3,c,7,extra\n";

struct oom_case {
    const char *name;
    // Runs the call; returns its text (a document, or a summary of a count
    // or table), or nullopt-like "" with ok false on failure.
    std::function<const char *(int handle)> run;
    const char *expected;
    std::vector<const char *> messages; // accepted failure messages (prefixes)
};

const char *const MARKER = "[\"previous document\"]";

class OutOfMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.write("fixture.csv", FIXTURE);
        handle_ = csv_load(path_.c_str(), 1);
        ASSERT_GE(handle_, 0) << csv_last_error();
        // A large first document sizes the result buffer, so later
        // documents never need it to grow.
        std::string big(1 << 16, 'x');
        ASSERT_NE(csv_tls_put_json(big.data(), big.size()), nullptr);
    }
    void TearDown() override { csv_close(handle_); }

    // Fails each allocation of the call in turn until it runs without
    // meeting the failure.
    void sweep(const oom_case &c) {
        SCOPED_TRACE(c.name);
        for (int64_t n = 0; n < 100000; n++) {
            SCOPED_TRACE("failing allocation " + std::to_string(n));
            const char *previous = csv_tls_put_json(MARKER, std::strlen(MARKER));
            ASSERT_NE(previous, nullptr);
            int64_t live = test::live_blocks();
            test::fail_allocation(n);
            const char *out = c.run(handle_);
            bool failed_one = test::stop_failing();
            // Counted before the copy of the answer, which is a block too.
            int64_t live_after = test::live_blocks();
            std::string result = out ? out : "";
            if (!failed_one) {
                ASSERT_NE(out, nullptr) << csv_last_error();
                EXPECT_EQ(result, c.expected);
                return;
            }
            EXPECT_EQ(live_after, live) << "memory leaked";
            if (out) {
                EXPECT_EQ(result, c.expected) << "answer changed by a failed allocation";
                continue;
            }
            std::string message = csv_last_error();
            bool known = false;
            for (const char *m : c.messages) known |= message.rfind(m, 0) == 0;
            EXPECT_TRUE(known) << "unexpected message: " << message;
            EXPECT_STREQ(previous, MARKER) << "failed call overwrote the previous document";
        }
        FAIL() << "call never ran without a failing allocation";
    }

    test::temp_dir dir_;
    std::string path_;
    int handle_ = -1;
};

// Keeps the text of a summary alive between run() and the comparison.
std::string g_summary;

// Ends the injection (the test's own allocations must not fail) and keeps
// the summary of a call's result.
const char *summary(const std::function<std::string()> &describe) {
    test::stop_failing();
    g_summary = describe();
    return g_summary.c_str();
}

// Running out of memory anywhere in a document, its writing included, is
// reported as such ("out of memory", "out of memory for JSON buffer"), never
// as a document that cannot be serialized.
const std::vector<const char *> DOC_MESSAGES = {"out of memory"};

TEST_F(OutOfMemory, DocumentsAreWholeOrAbsent) {
    const oom_case cases[] = {
        {"headers", [](int h) { return csv_headers(h); },
         "[\"id\",\"n\xC3\xA9me\",\"score\",\"4\"]", DOC_MESSAGES},
        {"rows page", [](int h) { return csv_rows(h, 1, 3); },
         "[{\"id\":\"2\",\"n\xC3\xA9me\":\"b\",\"score\":\"2.5\",\"4\":\"\"},"
         "{\"id\":\"\",\"n\xC3\xA9me\":\"\",\"score\":\"\",\"4\":\"\"},"
         "{\"id\":\"3\",\"n\xC3\xA9me\":\"c\",\"score\":\"7\",\"4\":\"extra\"}]",
         DOC_MESSAGES},
        {"select", [](int h) { return csv_select(h, "score, 2"); },
         "[{\"score\":\"10\",\"n\xC3\xA9me\":\"caf\xC3\xA9\"},{\"score\":\"2.5\",\"n\xC3\xA9me\":"
         "\"b\"},"
         "{\"score\":\"\",\"n\xC3\xA9me\":\"\"},{\"score\":\"7\",\"n\xC3\xA9me\":\"c\"}]",
         DOC_MESSAGES},
        {"warnings", [](int h) { return csv_parse_warnings(h); },
         "{\"count\":2,\"ragged\":1,\"blank\":1,\"unterminated_quote\":false,"
         "\"truncated_utf16\":false,\"expected_cols\":3,"
         "\"first\":{\"kind\":\"blank\",\"row\":4,\"expected\":3,\"actual\":1},"
         "\"samples\":[{\"kind\":\"blank\",\"row\":4,\"expected\":3,\"actual\":1},"
         "{\"kind\":\"ragged\",\"row\":5,\"expected\":3,\"actual\":4}]}",
         DOC_MESSAGES},
        {"search", [](int h) { return csv_search(h, "2", "CAF", 1); },
         "[{\"id\":\"1\",\"n\xC3\xA9me\":\"caf\xC3\xA9\",\"score\":\"10\",\"4\":\"\"}]",
         DOC_MESSAGES},
        {"sort", [](int h) { return csv_sort(h, "score", 1); },
         "[{\"id\":\"1\",\"n\xC3\xA9me\":\"caf\xC3\xA9\",\"score\":\"10\",\"4\":\"\"},"
         "{\"id\":\"3\",\"n\xC3\xA9me\":\"c\",\"score\":\"7\",\"4\":\"extra\"},"
         "{\"id\":\"2\",\"n\xC3\xA9me\":\"b\",\"score\":\"2.5\",\"4\":\"\"},"
         "{\"id\":\"\",\"n\xC3\xA9me\":\"\",\"score\":\"\",\"4\":\"\"}]",
         DOC_MESSAGES},
        {"stats", [](int h) { return csv_stats(h); },
         "{\"row_count\":4,\"col_count\":4,\"columns\":["
         "{\"name\":\"id\",\"count\":3,\"nulls\":1,\"unique\":4,\"numeric\":true,"
         "\"min\":1.0,\"max\":3.0,\"mean\":2.0},"
         "{\"name\":\"n\xC3\xA9me\",\"count\":3,\"nulls\":1,\"unique\":4,\"numeric\":false},"
         "{\"name\":\"score\",\"count\":3,\"nulls\":1,\"unique\":4,\"numeric\":true,"
         "\"min\":2.5,\"max\":10.0,\"mean\":6.5},"
         "{\"name\":\"4\",\"count\":1,\"nulls\":3,\"unique\":2,\"numeric\":false}]}",
         DOC_MESSAGES},
    };
    for (const oom_case &c : cases) sweep(c);
}

// A rows document of several batches, longer than the result buffer, with
// repaired cells in some of them: every batch, the growth of the text and
// its move into the result buffer meet a failing allocation in turn.
TEST_F(OutOfMemory, DocumentsOfManyBatches) {
    std::string csv = "k,v\n", expected = "[";
    for (int i = 0; i < 5000; i++) {
        bool repaired = i % 1000 == 999;
        csv += std::to_string(i) + (repaired ? ",caf\xE9\n" : ",x\n");
        expected += (i ? ",{\"k\":\"" : "{\"k\":\"") + std::to_string(i) +
                    (repaired ? "\",\"v\":\"caf\xC3\xA9\"}" : "\",\"v\":\"x\"}");
    }
    expected += "]";
    ASSERT_GT(expected.size(), size_t{1} << 16);
    int handle = csv_load(dir_.write("batches.csv", csv).c_str(), 1);
    ASSERT_GE(handle, 0) << csv_last_error();
    const oom_case cases[] = {
        {"rows", [handle](int) { return csv_rows(handle, 0, -1); }, expected.c_str(), DOC_MESSAGES},
        {"sort", [handle](int) { return csv_sort(handle, "k", 0); }, expected.c_str(),
         DOC_MESSAGES},
    };
    for (const oom_case &c : cases) sweep(c);
    csv_close(handle);
}

// Columns of more distinct texts than the hash table holds in the cache go
// on counting in parts, whose memory fails in turn too.
TEST_F(OutOfMemory, StatisticsOfManyDistinctTexts) {
    std::string csv = "k,t\n";
    for (int i = 0; i < 40000; i++)
        csv += std::to_string(i) + ",t" + std::to_string(i % 35000) + "\n";
    int handle = csv_load(dir_.write("distinct.csv", csv).c_str(), 1);
    ASSERT_GE(handle, 0) << csv_last_error();
    const oom_case c = {"stats", [handle](int) { return csv_stats(handle); },
                        "{\"row_count\":40000,\"col_count\":2,\"columns\":["
                        "{\"name\":\"k\",\"count\":40000,\"nulls\":0,\"unique\":40000,"
                        "\"numeric\":true,\"min\":0.0,\"max\":39999.0,\"mean\":19999.5},"
                        "{\"name\":\"t\",\"count\":40000,\"nulls\":0,\"unique\":35000,"
                        "\"numeric\":false}]}",
                        DOC_MESSAGES};
    sweep(c);
    csv_close(handle);
}

// A UTF-16 file goes through the transcoder and delimiter detection too.
TEST_F(OutOfMemory, ExtendedLoadFailsCleanly) {
    std::string utf16 = "\xFF\xFE";
    for (char ch : std::string("a;b\n\xE9;2\n")) {
        utf16 += ch;
        utf16 += '\0';
    }
    std::string path = dir_.write("utf16.csv", utf16);
    oom_case c{"load_ex",
               [path](int) -> const char * {
                   int h = csv_load_ex(path.c_str(), 1, 0, CSV_ENC_AUTO);
                   test::stop_failing();
                   if (h < 0) return nullptr;
                   const char *s = summary([&] {
                       return std::to_string(csv_row_count(h)) + "x" +
                              std::to_string(csv_col_count(h));
                   });
                   csv_close(h);
                   return s;
               },
               "1x2",
               {"out of memory", "cannot open file: "}};
    sweep(c);
}

TEST_F(OutOfMemory, ParseFailsCleanly) {
    oom_case c{"parse",
               [](int) -> const char * {
                   csv_table t{};
                   int rc = csv_table_parse(&t, FIXTURE, std::strlen(FIXTURE), 1);
                   test::stop_failing();
                   if (rc != 0) {
                       csv_table zero{};
                       EXPECT_EQ(std::memcmp(&t, &zero, sizeof t), 0) << "table not zeroed";
                       return nullptr;
                   }
                   const char *s = summary(
                       [&] { return std::to_string(t.n_rows) + "x" + std::to_string(t.n_cols); });
                   csv_table_free(&t);
                   return s;
               },
               "4x4",
               {"out of memory while parsing CSV", "out of memory"}};
    sweep(c);
}

TEST_F(OutOfMemory, LoadFailsCleanly) {
    std::string path = path_;
    oom_case c{"load",
               [path](int) -> const char * {
                   int h = csv_load(path.c_str(), 1);
                   test::stop_failing();
                   if (h < 0) return nullptr;
                   const char *s =
                       summary([&] { return std::to_string(csv_row_count(h)) + " rows"; });
                   csv_close(h);
                   return s;
               },
               "4 rows",
               {"out of memory", "cannot open file: "}};
    sweep(c);
}

} // namespace
