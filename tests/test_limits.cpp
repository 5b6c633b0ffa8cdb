// SPDX-License-Identifier: MIT
// Loads and queries under a real limit on the address space: each case runs
// in a child process whose RLIMIT_AS leaves a fixed budget above what the
// process already maps. A load or query that does not fit must fail with an
// out-of-memory message and leave the library working; the next load, under
// the same limit, must succeed. Delimiter detection must fit where the load
// with the delimiter given fits. Also the opt-in tests of files and fields
// beyond 2 GiB (QUENDLE_LARGE_TESTS=1).
#include "test_support.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

// What the child saw: the load, the queries and the next load.
struct child_report {
    bool exited_cleanly = false;
    std::string text; // "load OK|<message>; query OK|<message>; next OK|<message>"
};

// Bytes of address space the calling process maps now.
uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Appends "what OK; " or "what <message>; " to the report buffer.
void note(char *report, size_t cap, const char *what, bool ok) {
    size_t used = std::strlen(report);
    std::snprintf(report + used, cap - used, "%s %s; ", what, ok ? "OK" : csv_last_error());
}

// Runs in the child: nothing here allocates outside the library, so that
// only the library meets the limit.
void limited_child(const char *path, int encoding, const char *small_path, uint64_t budget,
                   int has_header, int out_fd) {
    static char report[2048];
    rlimit lim{};
    getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = mapped_bytes() + budget;
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);

    int h = csv_load_ex(path, has_header, 0, encoding);
    note(report, sizeof report, "load", h >= 0);
    if (h >= 0) {
        bool ok = csv_sort(h, "1", 1) && csv_stats(h) && csv_rows(h, 0, -1) &&
                  csv_search(h, "2", "A", 1) && csv_select(h, "2,1");
        note(report, sizeof report, "query", ok);
        csv_close(h);
    }
    int next = csv_load(small_path, 1);
    bool next_ok = next >= 0 && csv_row_count(next) == 2 && csv_headers(next) &&
                   std::strcmp(csv_headers(next), "[\"a\",\"b\"]") == 0;
    note(report, sizeof report, "next", next_ok);
    if (write(out_fd, report, std::strlen(report)) < 0) _exit(4);
    _exit(0);
}

// Loads path (with a header record unless has_header is 0) and queries it
// in a child under the budget.
child_report run_limited(const std::string &path, int encoding, const std::string &small_path,
                         uint64_t budget, int has_header = 1) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        limited_child(path.c_str(), encoding, small_path.c_str(), budget, has_header, fds[1]);
    }
    close(fds[1]);
    child_report r;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// Every failure the report names is one of the out-of-memory messages.
bool only_out_of_memory_failures(const std::string &report) {
    size_t pos = 0;
    while ((pos = report.find(' ', pos)) != std::string::npos) {
        size_t end = report.find("; ", pos);
        std::string verdict = report.substr(pos + 1, end - pos - 1);
        if (verdict != "OK" && verdict.rfind("out of memory", 0) != 0) return false;
        pos = end + 2;
    }
    return true;
}

struct shape {
    const char *name;
    std::string (*make)();
    int encoding;
};

// A million short rows: the cell array outweighs the text.
std::string tall_narrow() {
    std::string s = "a,b\n";
    for (int i = 0; i < 1000000; i++) s += "1,A\n";
    return s;
}

// Two rows of 100000 columns under a header as wide.
std::string very_wide() {
    std::string header, row;
    for (int i = 0; i < 100000; i++) {
        header += (i ? ",c" : "c") + std::to_string(i);
        row += i ? ",A" : "A";
    }
    return header + "\n" + row + "\n" + row + "\n";
}

// One quoted cell of 12 MiB with doubled quotes, assembled apart.
std::string long_quoted_cell() {
    std::string cell;
    for (uint64_t i = 0; i < 4 * MiB; i++) cell += "A\"\"";
    return "a,b\n1,\"" + cell + "\"\n";
}

// Distinct texts in every cell, for the distinct counts of the statistics.
std::string distinct_cells() {
    std::string s = "a,b\n";
    for (int i = 0; i < 300000; i++)
        s += std::to_string(int64_t{i} * 7919) + ",A" + std::to_string(i) + "\n";
    return s;
}

// UTF-16, low byte first with its mark, transcoded before parsing.
std::string utf16_text() {
    std::string s = "\xFF\xFE";
    for (char c : tall_narrow().substr(0, 2 * MiB)) {
        s += c;
        s += '\0';
    }
    return s;
}

void PrintTo(const shape &s, std::ostream *os) {
    *os << s.name;
}

const shape SHAPES[] = {
    {"TallNarrow", tall_narrow, CSV_ENC_AUTO},
    {"VeryWide", very_wide, CSV_ENC_AUTO},
    {"LongQuotedCell", long_quoted_cell, CSV_ENC_UTF8},
    {"DistinctCells", distinct_cells, CSV_ENC_UTF8},
    {"Utf16", utf16_text, CSV_ENC_AUTO},
};

// Budgets of address space above what the process maps before the load.
const uint64_t BUDGETS[] = {4 * MiB, 24 * MiB, 96 * MiB, 384 * MiB, 4096 * MiB};

class AddressSpaceLimit : public ::testing::TestWithParam<shape> {};

TEST_P(AddressSpaceLimit, LoadAndQueriesFailCleanlyOrAnswerAndTheNextLoadWorks) {
    const shape &s = GetParam();
    test::temp_dir dir;
    std::string small = dir.write("small.csv", "a,b\n1,2\n3,4\n");
    std::string path = dir.write("input.csv", s.make());
    int failures = 0;
    for (uint64_t budget : BUDGETS) {
        SCOPED_TRACE("budget " + std::to_string(budget / MiB) + " MiB");
        child_report r = run_limited(path, s.encoding, small, budget);
        ASSERT_TRUE(r.exited_cleanly) << "child crashed; report so far: " << r.text;
        EXPECT_TRUE(only_out_of_memory_failures(r.text)) << r.text;
        EXPECT_NE(r.text.find("next OK;"), std::string::npos) << r.text;
        failures += r.text.find("out of memory") != std::string::npos;
        if (budget == BUDGETS[4]) {
            EXPECT_EQ(r.text, "load OK; query OK; next OK; ");
        }
    }
    EXPECT_GT(failures, 0) << "no budget was small enough to fail";
}

INSTANTIATE_TEST_SUITE_P(Shapes, AddressSpaceLimit, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<shape> &info) {
                             return std::string(info.param.name);
                         });

// Loads path with delimiter (0: detected) in a child whose address space
// has budget bytes above what it maps; whether the load gave rows rows.
bool loads_within(const std::string &path, int delimiter, int rows, uint64_t budget) {
    pid_t pid = fork();
    if (pid == 0) {
        rlimit lim{};
        getrlimit(RLIMIT_AS, &lim);
        lim.rlim_cur = mapped_bytes() + budget;
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
        int h = csv_load_ex(path.c_str(), 1, delimiter, CSV_ENC_UTF8);
        _exit(h >= 0 && csv_row_count(h) == rows ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A quote inside a field of the first record opens, by the rule of
// delimiter detection, a quoted stretch that runs to the end of the file.
// Detection still holds no more than a read block of it: the load fits in
// the address space that the load with the delimiter given needs.
TEST(DelimiterDetection, FirstRecordToTheEndOfTheFileNeedsNoMoreMemoryThanAGivenDelimiter) {
    test::temp_dir dir;
    std::string text = "name,5\" screen,price\n";
    const int rows = 200000;
    for (int i = 0; i < rows; i++)
        text += "item number " + std::to_string(i) + ",a wide screen of some size," +
                std::to_string(i * 7) + "\n";
    std::string path = dir.write("quote_inside_first_record.csv", text);
    uint64_t given = 0;
    for (uint64_t budget = 2 * MiB; budget <= 256 * MiB && !given; budget += 2 * MiB)
        if (loads_within(path, ',', rows, budget)) given = budget;
    ASSERT_NE(given, 0u) << "the load with ',' did not fit in 256 MiB";
    SCOPED_TRACE("budget of the given delimiter: " + std::to_string(given / MiB) + " MiB");
    EXPECT_FALSE(loads_within(path, ',', rows, given - 2 * MiB));
    EXPECT_TRUE(loads_within(path, 0, rows, given + 2 * MiB));
}

// Wide rows within a few times the memory of their cells and text: the
// load must fit a budget of four times that.
struct wide_shape {
    const char *name;
    std::string (*make)();
    uint64_t rows, cols; // of the table loaded with a header
};

// A 2 MiB file whose one data row is 2 M empty cells under a header of one.
std::string one_wide_row() {
    return "a\n" + std::string(2 * MiB - 3, ',') + "\n";
}

// Rows each one cell wider than the last, 4 MiB in all.
std::string widening_rows() {
    std::string s;
    for (size_t k = 1; s.size() < 4 * MiB; k++) s += std::string(k, ',') + "\n";
    return s;
}

void PrintTo(const wide_shape &s, std::ostream *os) {
    *os << s.name;
}

const wide_shape WIDE_SHAPES[] = {
    {"OneWideRow", one_wide_row, 1, 2 * MiB - 2},
    {"WideningRows", widening_rows, 2894, 2896},
};

class WideRowsUnderALimit : public ::testing::TestWithParam<wide_shape> {};

TEST_P(WideRowsUnderALimit, LoadWithinFourTimesTheirCellsAndText) {
    const wide_shape &s = GetParam();
    test::temp_dir dir;
    std::string small = dir.write("small.csv", "a,b\n1,2\n3,4\n");
    std::string text = s.make();
    std::string path = dir.write("input.csv", text);
    // The cells, the text and every column's name (at most 8 bytes each).
    uint64_t need = s.rows * s.cols * sizeof(csv_span) + text.size() + s.cols * 8;
    child_report r = run_limited(path, CSV_ENC_UTF8, small, 4 * need);
    ASSERT_TRUE(r.exited_cleanly) << "child crashed; report so far: " << r.text;
    EXPECT_EQ(r.text.rfind("load OK; ", 0), 0u) << "need " << need / MiB << " MiB: " << r.text;
    EXPECT_NE(r.text.find("next OK;"), std::string::npos) << r.text;
}

INSTANTIATE_TEST_SUITE_P(Shapes, WideRowsUnderALimit, ::testing::ValuesIn(WIDE_SHAPES),
                         [](const ::testing::TestParamInfo<wide_shape> &info) {
                             return std::string(info.param.name);
                         });

// The statistics of a table of a million columns of one row each, within
// four times the memory of their document and the table.
TEST(WideTableUnderALimit, StatisticsWithinFourTimesTheirDocument) {
    test::temp_dir dir;
    std::string small = dir.write("small.csv", "a,b\n1,2\n3,4\n");
    constexpr uint64_t COLS = uint64_t{1} << 20;
    std::string text = "x" + std::string(COLS - 1, ',') + "\n";
    std::string path = dir.write("wide.csv", text);
    // Each column's object holds its number as a name, at most 7 bytes.
    const std::string column = "{\"name\":\"1234567\",\"count\":0,\"nulls\":1,\"unique\":1,"
                               "\"numeric\":false},";
    uint64_t need = COLS * (column.size() + 2 * sizeof(csv_span)) + 2 * text.size();
    // The header row is the only row: load the file without one.
    child_report r = run_limited(path, CSV_ENC_UTF8, small, 4 * need, 0);
    ASSERT_TRUE(r.exited_cleanly) << "child crashed; report so far: " << r.text;
    EXPECT_EQ(r.text, "load OK; query OK; next OK; ") << "need " << need / MiB << " MiB";
}

// ---------------------------------------------------------------------------
// Beyond 2 GiB: opt-in, since each needs several GiB of memory and disk.

bool large_tests_wanted() {
    const char *v = std::getenv("QUENDLE_LARGE_TESTS");
    return v && std::strcmp(v, "1") == 0;
}

constexpr uint64_t OVER_2_GIB = (uint64_t{2} << 30) + 64 * MiB;

// Writes head, count copies of line, then tail to path.
void write_repeated(const std::string &path, const std::string &head, const std::string &line,
                    uint64_t count, const std::string &tail) {
    std::string block;
    while (block.size() < 4 * MiB) block += line;
    uint64_t per_block = block.size() / line.size();
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), f), head.size());
    for (uint64_t done = 0; done < count; done += per_block) {
        uint64_t n = count - done < per_block ? count - done : per_block;
        ASSERT_EQ(std::fwrite(block.data(), line.size(), n, f), n);
    }
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
    ASSERT_EQ(std::fclose(f), 0);
}

TEST(LargeInput, FileOver2GiBLoadsEveryRow) {
    if (!large_tests_wanted()) GTEST_SKIP() << "set QUENDLE_LARGE_TESTS=1 to run";
    test::registry_guard guard;
    test::temp_dir dir;
    std::string path = dir.path() + "/large.csv";
    const std::string line = std::string(100, 'x') + ",y\n";
    const uint64_t rows = OVER_2_GIB / line.size();
    write_repeated(path, "name,flag\n", line, rows, "last,z\n");
    int h = csv_load(path.c_str(), 1);
    ASSERT_GE(h, 0) << csv_last_error();
    EXPECT_EQ(csv_row_count(h), static_cast<int>(rows + 1));
    EXPECT_EQ(csv_col_count(h), 2);
    EXPECT_STREQ(csv_rows(h, static_cast<int>(rows), 5), "[{\"name\":\"last\",\"flag\":\"z\"}]");
    EXPECT_STREQ(csv_parse_warnings(h),
                 "{\"count\":0,\"ragged\":0,\"blank\":0,\"unterminated_quote\":false,"
                 "\"truncated_utf16\":false,\"expected_cols\":2,\"first\":null,\"samples\":[]}");
    csv_close(h);
}

TEST(LargeInput, FieldOver2GiBIsOneCell) {
    if (!large_tests_wanted()) GTEST_SKIP() << "set QUENDLE_LARGE_TESTS=1 to run";
    test::registry_guard guard;
    test::temp_dir dir;
    std::string path = dir.path() + "/field.csv";
    write_repeated(path, "", std::string(4096, 'a'), OVER_2_GIB / 4096, ",end\n");
    int h = csv_load(path.c_str(), 0);
    ASSERT_GE(h, 0) << csv_last_error();
    EXPECT_EQ(csv_row_count(h), 1);
    EXPECT_EQ(csv_col_count(h), 2);
    csv_table_lock();
    const csv_table *t = csv_table_get(h);
    ASSERT_NE(t, nullptr);
    csv_span big = *csv_cell_at(t, 0, 0), end = *csv_cell_at(t, 0, 1);
    EXPECT_EQ(big.length, OVER_2_GIB / 4096 * 4096);
    EXPECT_EQ(std::string(t->blob + big.offset, 4), "aaaa");
    EXPECT_EQ(t->blob[uint64_t{big.offset} + big.length], '\0');
    EXPECT_EQ(test::span_str(*t, end), "end");
    csv_table_unlock();
    csv_close(h);
}

} // namespace
