// SPDX-License-Identifier: MIT
// Row search: the substring test, the row scan and the csv_search entry
// point.
#include "test_support.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Substring test

TEST(SearchSubstr, ExactAndFoldedMatching) {
    // Each text goes in with its full size, so a NUL inside it counts towards hay_len, while the
    // needle is a C string that ends at its first NUL.
    struct Case {
        std::string hay;
        const char *needle;
        int exact, folded; // results with ignore_case 0 and 1
    } cases[] = {
        {"", "", 1, 1},
        {"abc", "", 1, 1},
        {"", "a", 0, 0},
        {"xaby", "Ab", 0, 1},
        {"xaby", "ab", 1, 1},
        {"HELLO", "ell", 0, 1},
        {"hello", "ELL", 0, 1},
        {"abc", "abcd", 0, 0}, // needle longer than the text
        {"abc", "abc", 1, 1},
        {"abcabd", "abd", 1, 1},                 // a partial match before the real one
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89", 0, 0}, // 'É' is not folded to 'é'
        {"caf\xc3\xa9", "\xc3\xa9", 1, 1},
        {"[", "{", 0, 0}, // only A to Z are folded
        {"@", "`", 0, 0},
        {"Z", "z", 0, 1},
        {"a\0b"s, "b", 0, 1}, // after a NUL: seen only when folding
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.hay) + " / " + c.needle);
        EXPECT_EQ(csv_substr(c.hay.c_str(), c.hay.size(), c.needle, 0), c.exact);
        EXPECT_EQ(csv_substr(c.hay.c_str(), c.hay.size(), c.needle, 1), c.folded);
        // Folding depends on ignore_case being non-zero, not on its being 1, so a negative value
        // must give the folded result.
        EXPECT_EQ(csv_substr(c.hay.c_str(), c.hay.size(), c.needle, -5), c.folded);
    }
}

TEST(SearchSubstr, BothModesStayWithinHayLen) {
    struct Case {
        const char *hay;
        uint64_t hay_len;
        const char *needle;
        int exact, folded;
    } cases[] = {
        {"abcdef", 3, "def", 0, 0}, {"abcdef", 3, "bc", 1, 1},
        {"abcdef", 2, "abc", 0, 0},                            // longer than hay_len
        {"abcd", 2, "cd", 0, 0},                               // only after hay_len
        {"abcd", 3, "cd", 0, 0},                               // reaching past hay_len
        {"abcd", 4, "cd", 1, 1},    {"ab\0cd", 5, "cd", 0, 1}, // the exact test ends at the NUL
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.hay, c.hay_len)) + " / " + c.needle);
        EXPECT_EQ(csv_substr(c.hay, c.hay_len, c.needle, 0), c.exact);
        EXPECT_EQ(csv_substr(c.hay, c.hay_len, c.needle, 1), c.folded);
        // A copy with no NUL after its hay_len bytes: a read past them is
        // out of the block.
        std::unique_ptr<char[]> hay(new char[c.hay_len]);
        std::memcpy(hay.get(), c.hay, c.hay_len);
        EXPECT_EQ(csv_substr(hay.get(), c.hay_len, c.needle, 0), c.exact);
        EXPECT_EQ(csv_substr(hay.get(), c.hay_len, c.needle, 1), c.folded);
    }
}

// The substring test as a plain scan: strstr within the first hay_len bytes
// when exact, else every start position compared byte by byte with A to Z
// folded.
bool plain_contains(const std::string &hay, uint64_t hay_len, const std::string &needle,
                    bool ignore_case) {
    if (needle.empty()) return true;
    if (needle.size() > hay_len) return false;
    if (!ignore_case) return std::strstr(hay.substr(0, hay_len).c_str(), needle.c_str()) != nullptr;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (uint64_t i = 0; i + needle.size() <= hay_len; i++) {
        size_t k = 0;
        while (k < needle.size() && fold(hay[i + k]) == fold(needle[k])) k++;
        if (k == needle.size()) return true;
    }
    return false;
}

TEST(SearchSubstr, SameResultsAsAPlainScan) {
    // Texts and needles over small alphabets, so that partial matches,
    // periodic needles and long runs of candidates are common; needles are
    // often cut from the text, with their letters' case changed.
    const std::string alphabets[] = {"aAb", "ab", "aA", "abcABC\xc3\xa9", "a\0Ab"s, "xyZ@[`{"};
    // The seed is fixed, so a failing round comes back with the same texts on the next run.
    std::mt19937 rng(11);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int round = 0; round < 40000; round++) {
        // The last alphabet holds the neighbours of the letter ranges. '@' and '`', like '[' and
        // '{', differ by 32 just as 'A' and 'a' do, so a fold that merely sets that bit would make
        // them equal and fail here.
        const std::string &abc = alphabets[round % 6];
        std::string hay, needle;
        size_t hay_size = pick(4) == 0 ? pick(600) : pick(70);
        for (size_t i = 0; i < hay_size; i++) hay += abc[pick(abc.size())];
        // The emptiness test must come first: pick(0) would take a remainder by zero.
        if (!hay.empty() && pick(2)) {
            size_t at = pick(hay.size());
            // The start lies inside the text and substr cuts the length at its end, so the needle
            // has 1 to 40 bytes and pick(needle.size()) below is valid.
            needle = hay.substr(at, 1 + pick(40));
            for (char &c : needle)
                if (pick(3) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            // One byte put in at random often turns a sure match into a near miss. It may also be
            // a NUL, which shortens the needle below.
            if (pick(3) == 0) needle[pick(needle.size())] = abc[pick(abc.size())];
        } else {
            for (size_t n = pick(12); n > 0; n--) needle += abc[pick(abc.size())];
        }
        needle = needle.c_str(); // the needle ends at its first NUL
        // One round in five passes a shortened length, from 0 up to the full size, with the
        // remaining bytes still in the buffer behind it.
        uint64_t hay_len = pick(5) == 0 ? pick(hay.size() + 1) : hay.size();
        for (int ignore_case : {0, 1}) {
            ASSERT_EQ(csv_substr(hay.c_str(), hay_len, needle.c_str(), ignore_case),
                      plain_contains(hay, hay_len, needle, ignore_case) ? 1 : 0)
                << testing::PrintToString(hay) << " " << hay_len << " "
                << testing::PrintToString(needle) << " " << ignore_case;
        }
    }
}

TEST(SearchSubstr, LongRunsWithALongNeedle) {
    // A cell of 'a' and a needle of 'a' ending in another byte: every
    // position is a candidate that fails at the needle's last byte.
    std::string hay(400000, 'a'), needle = std::string(5000, 'A') + "b";
    // With folding, 5000 bytes agree at each of the 395000 starts before the last one differs.
    // Comparing afresh at each start would take about two billion steps, so this case also shows
    // up a quadratic search by its running time.
    EXPECT_EQ(csv_substr(hay.c_str(), hay.size(), needle.c_str(), 1), 0);
    EXPECT_EQ(csv_substr(hay.c_str(), hay.size(), needle.c_str(), 0), 0);
    // The size stays 400000. The final 5001 bytes are now 5000 'a' and a 'B', so the only folded
    // match begins at the last possible start, 394999.
    hay.replace(hay.size() - 1, 1, "B");
    EXPECT_EQ(csv_substr(hay.c_str(), hay.size(), needle.c_str(), 1), 1);
    // Periodic needles and texts: "abab...abc" in "abab...ab" and then with
    // the match at the very end.
    std::string periodic;
    for (int i = 0; i < 100000; i++) periodic += "aB";
    std::string probe;
    for (int i = 0; i < 2000; i++) probe += "Ab";
    probe += "c";
    EXPECT_EQ(csv_substr(periodic.c_str(), periodic.size(), probe.c_str(), 1), 0);
    // The text is now 200001 bytes long and the needle 4001, so the match begins at 196000, an
    // even offset where an "aB" pair starts.
    periodic += "C";
    EXPECT_EQ(csv_substr(periodic.c_str(), periodic.size(), probe.c_str(), 1), 1);
}

// A null text gives 0 even with an empty needle, although an empty but non-null text gives 1: the
// null check has to precede the empty-needle rule.
TEST(SearchSubstr, NullArgumentsGiveZero) {
    EXPECT_EQ(csv_substr(nullptr, 0, "", 0), 0);
    EXPECT_EQ(csv_substr(nullptr, 0, "", 1), 0);
    EXPECT_EQ(csv_substr("abc", 3, nullptr, 0), 0);
    EXPECT_EQ(csv_substr("abc", 3, nullptr, 1), 0);
}

// ---------------------------------------------------------------------------
// Row scan

// The rows of a successful csv_search_rows, the list freed.
std::vector<int64_t> matching(const csv_table *t, int col, const char *query, int mode) {
    // Both outputs start with values no successful call returns, so a null list or a zero count
    // afterwards was written by the call.
    int64_t *rows = reinterpret_cast<int64_t *>(1);
    int64_t count = -1;
    if (csv_search_rows(t, col, query, mode, &rows, &count) != 0) {
        ADD_FAILURE() << csv_last_error();
        return {};
    }
    std::vector<int64_t> out(rows, rows + count);
    // An empty result is a null list, not an empty allocation. The vector above is still valid,
    // since adding 0 to a null pointer is allowed, and free ignores null.
    if (count == 0) {
        EXPECT_EQ(rows, nullptr);
    }
    std::free(rows);
    return out;
}

const std::string PEOPLE = "name,city\n"
                           "Anna,Oslo\n"
                           "bob,\n"
                           "Annabel,OSLO\n"
                           "\"\",Bergen\n"
                           "hannah,\"b\xc3\xa9rgen\"\n";

TEST(SearchRows, MatchingRowsInFileOrder) {
    struct Case {
        int col;
        const char *query;
        int mode;
        std::vector<int64_t> rows;
    } cases[] = {
        {0, "", 0, {0, 1, 2, 3, 4}}, // the empty query matches empty cells too
        {0, "", 1, {0, 1, 2, 3, 4}},
        {1, "", 0, {0, 1, 2, 3, 4}},
        {0, "Ann", 0, {0, 2}},
        {0, "ann", 0, {4}},
        {0, "ann", 1, {0, 2, 4}},
        {0, "ANN", 7, {0, 2, 4}},
        {1, "oslo", 1, {0, 2}},
        {1, "Oslo", 0, {0}},
        {1, "rgen", 0, {3, 4}},
        {1, "Ber", 0, {3}},
        {1, "B\xc3\xa9", 1, {4}},
        {1, "B\xc3\x89", 1, {}}, // multi-byte letters are not folded
        {0, "x", 0, {}},
        {0, "Annabel!", 1, {}}, // longer than every cell
        {1, "e", 1, {3, 4}},
    };
    test::parsed p(PEOPLE);
    ASSERT_EQ(p.rc, 0);
    for (const Case &c : cases) {
        // Row numbers count from 0 after the header. "ann" in mode 0 finds only "hannah", row 4;
        // with folding "Anna" and "Annabel", rows 0 and 2, join it.
        SCOPED_TRACE(std::to_string(c.col) + " '" + c.query + "' mode " + std::to_string(c.mode));
        EXPECT_EQ(matching(&p.t, c.col, c.query, c.mode), c.rows);
    }
}

// Rows 1 and 2 are both empty in column b, one by padding and one by a quoted empty cell, and must
// behave alike: passed over by a query with text, matched by the empty one.
TEST(SearchRows, NonEmptyQueryNeverMatchesAnEmptyCell) {
    // Row 1 is a short row: its second cell is padding.
    test::parsed p("a,b\n1,x\n2\n3,\"\"\n");
    EXPECT_EQ(matching(&p.t, 1, "x", 0), (std::vector<int64_t>{0}));
    EXPECT_EQ(matching(&p.t, 1, "\xff", 1), (std::vector<int64_t>{}));
    EXPECT_EQ(matching(&p.t, 1, "", 0), (std::vector<int64_t>{0, 1, 2}));
}

TEST(SearchRows, CellWithANulByte) {
    test::parsed p("v\n\"ab\0cd\"\nabcd\n"s);
    ASSERT_EQ(p.t.n_rows, 2);
    // Row 0 holds five bytes with the NUL at offset 2. The exact test ends there and misses "cd";
    // the folded one goes by the cell's length and finds it.
    EXPECT_EQ(matching(&p.t, 0, "cd", 0), (std::vector<int64_t>{1}));
    EXPECT_EQ(matching(&p.t, 0, "cd", 1), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(matching(&p.t, 0, "ab", 0), (std::vector<int64_t>{0, 1}));
}

TEST(SearchRows, ListGrowsPastItsFirstCapacity) {
    std::string csv = "v\n";
    // Even rows match, which gives 23 results from 45 rows, enough to make the list grow while
    // order and contents must survive.
    for (int i = 0; i < 45; i++) csv += i % 2 ? "no\n" : "yes\n";
    test::parsed p(csv);
    EXPECT_EQ(matching(&p.t, 0, "y", 0),
              (std::vector<int64_t>{0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22,
                                    24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44}));
}

TEST(SearchRows, TableWithoutRowsMatchesNothing) {
    test::parsed p("a,b\n");
    EXPECT_EQ(matching(&p.t, 1, "", 0), (std::vector<int64_t>{}));
}

TEST(SearchRows, FailuresResetTheOutputs) {
    test::parsed p("a,b\n1,2\n");
    struct Case {
        int col;
        const char *query;
        const char *message;
    } cases[] = {
        {-1, "1", "column index out of range"},
        {2, "1", "column index out of range"},
        {2, nullptr, "column index out of range"}, // the index is checked first
        {0, nullptr, "query is NULL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Clearing first proves that the message comes from this call and not from the case before
        // it.
        csv_clear_error();
        int64_t *rows = reinterpret_cast<int64_t *>(1);
        int64_t count = 5;
        EXPECT_EQ(csv_search_rows(&p.t, c.col, c.query, 0, &rows, &count), -1);
        EXPECT_EQ(rows, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_STREQ(csv_last_error(), c.message);
    }
    csv_clear_error();
}

TEST(SearchRows, NullArgumentsFailSilentlyAndWriteNothing) {
    test::parsed p("a\n1\n");
    int64_t *rows = reinterpret_cast<int64_t *>(1);
    int64_t count = 5;
    // A null table or output pointer is treated unlike a null query: the outputs keep their values
    // and the message stays, so a caller sees only the -1.
    csv_set_error("earlier failure");
    EXPECT_EQ(csv_search_rows(nullptr, 0, "1", 0, &rows, &count), -1);
    EXPECT_EQ(csv_search_rows(&p.t, 0, "1", 0, nullptr, &count), -1);
    EXPECT_EQ(csv_search_rows(&p.t, 0, "1", 0, &rows, nullptr), -1);
    EXPECT_EQ(rows, reinterpret_cast<int64_t *>(1));
    EXPECT_EQ(count, 5);
    EXPECT_STREQ(csv_last_error(), "earlier failure");
    csv_clear_error();
}

// ---------------------------------------------------------------------------
// Entry point

class SearchEntry : public ::testing::Test {
  protected:
    int load(const std::string &csv) {
        int h = csv_load(dir.write("t.csv", csv).c_str(), 1);
        EXPECT_GE(h, 0) << csv_last_error();
        return h;
    }
    std::string search(int h, const char *col, const char *query, int mode) {
        const char *json = csv_search(h, col, query, mode);
        EXPECT_NE(json, nullptr) << csv_last_error();
        EXPECT_STREQ(csv_last_error(), "");
        // Building a std::string from a null pointer is undefined, so a failed call yields a
        // marker text and the caller's comparison fails instead.
        return json ? json : "(null)";
    }
    void expect_failure(int h, const char *col, const char *query, const char *message) {
        csv_clear_error();
        EXPECT_EQ(csv_search(h, col, query, 0), nullptr);
        EXPECT_STREQ(csv_last_error(), message);
    }

    test::registry_guard guard; // closes what a test opened
    test::temp_dir dir;
};

TEST_F(SearchEntry, ReturnsMatchingRowsWithAllColumns) {
    int h = load(PEOPLE);
    EXPECT_EQ(search(h, "name", "ann", 1),
              R"([{"name":"Anna","city":"Oslo"},{"name":"Annabel","city":"OSLO"},)"
              R"({"name":"hannah","city":"b)"
              "\xc3\xa9"
              R"(rgen"}])");
    EXPECT_EQ(search(h, "city", "Oslo", 0), R"([{"name":"Anna","city":"Oslo"}])");
    // No column is named "2", so the reference is read as a number counted from 1 and means city.
    // The empty query then returns all rows, bob's empty city included.
    EXPECT_EQ(search(h, "2", "", 0),
              R"([{"name":"Anna","city":"Oslo"},{"name":"bob","city":""},)"
              R"({"name":"Annabel","city":"OSLO"},{"name":"","city":"Bergen"},)"
              R"({"name":"hannah","city":"b)"
              "\xc3\xa9"
              R"(rgen"}])");
    EXPECT_EQ(search(h, "name", "zz", 0), "[]");
    csv_close(h);
}

TEST_F(SearchEntry, SuccessClearsAnEarlierMessage) {
    int h = load("a\nx\n");
    csv_set_error("earlier failure");
    EXPECT_EQ(search(h, "a", "x", 0), R"([{"a":"x"}])");
    csv_close(h);
}

TEST_F(SearchEntry, ColumnReferences) {
    // A name shadows a number; the reference is not trimmed.
    int h = load("x,1,name\nx0,one,n0\nx1,two,n1\n");
    EXPECT_EQ(search(h, "2", "two", 0), R"([{"x":"x1","1":"two","name":"n1"}])");
    // The column named "1" wins over column number 1. Read as a number it would mean x, whose
    // cells "x0" and "x1" hold no "o", and the result would be empty.
    EXPECT_EQ(search(h, "1", "o", 0),
              R"([{"x":"x0","1":"one","name":"n0"},{"x":"x1","1":"two","name":"n1"}])");
    EXPECT_EQ(search(h, "3", "n0", 0), R"([{"x":"x0","1":"one","name":"n0"}])");
    // The blank is kept in the lookup and in the message, hence the two spaces after the colon.
    expect_failure(h, " name", "n", "unknown column:  name");
    expect_failure(h, "4", "n", "unknown column: 4");
    expect_failure(h, "", "n", "unknown column: ");
    csv_close(h);
}

TEST_F(SearchEntry, ArgumentChecksComeBeforeTheHandle) {
    int h = load("a\nx\n");
    expect_failure(h, nullptr, nullptr, "col is NULL");
    expect_failure(99, nullptr, nullptr, "col is NULL");
    expect_failure(h, "a", nullptr, "query is NULL");
    expect_failure(99, "a", nullptr, "query is NULL");
    // Both the handle and the column are bad here, and the handle is reported: a column can be
    // looked up only once its table is known.
    expect_failure(99, "nope", "x", "invalid handle: 99");
    expect_failure(-1, "a", "x", "invalid handle: -1");
    csv_close(h);
    expect_failure(h, "a", "x", ("invalid handle: " + std::to_string(h)).c_str());
}

} // namespace
