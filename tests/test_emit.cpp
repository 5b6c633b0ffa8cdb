// SPDX-License-Identifier: MIT
// Result documents (headers, rows, statistics, parse warnings) and the CSV
// writer, through the builders on parsed tables and through the handle entry
// points on loaded files.
#include "test_support.h"
#include <gtest/gtest.h>

#include <barrier>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// The text of a document, or "error: " and the thread's message when the
// call returned NULL, so that a whole case compares as one string.
std::string outcome(const char *doc) {
    // The document's text is copied here at once, before a later call on the thread can write over
    // the result buffer. The message is read only when the pointer is NULL, so a message left by
    // an earlier call does not show up in a successful outcome.
    return doc ? std::string(doc) : "error: " + std::string(csv_last_error());
}

// A marker document that a failing call must leave in the result buffer.
const char *put_marker() {
    // The length passed leaves out the array's closing NUL: 11 bytes less one gives the 10
    // characters of the text. Tests keep the returned pointer and read through it after the
    // failing call, so any write into the buffer would change what they find there.
    static const char marker[] = "[\"marker\"]";
    return csv_tls_put_json(marker, sizeof marker - 1);
}

// A handle-based test: a temporary folder, and every table opened in it
// closed at the end.
class LoadedFixture : public ::testing::Test {
  protected:
    // Writes bytes to a file called name in the temporary folder, loads it and returns the handle.
    // A failed load is reported with EXPECT, because ASSERT cannot be used in a function that
    // returns a value. Callers therefore check the handle themselves with ASSERT_GE before they go
    // on.
    int load(const std::string &name, const std::string &bytes, int has_header = 1) {
        int h = csv_load(dir.write(name, bytes).c_str(), has_header);
        EXPECT_GE(h, 0) << csv_last_error();
        return h;
    }
    // Members are destroyed in reverse order, so dir goes first and the guard last. Swapping the
    // two declarations would swap that order too.
    test::registry_guard guard;
    test::temp_dir dir;
};

// Three rows of two columns, where table row r holds id r + 1. The page and list cases below
// depend on this: row 0 is ann, row 1 is bob and row 2 is cy, and 3 is the first row number
// outside the table.
const std::string PEOPLE = "id,name\n1,ann\n2,bob\n3,cy\n";

// ---------------------------------------------------------------------------
// Headers document

TEST(HeadersDocument, NamesInColumnOrder) {
    // A row longer than the header widens the table, and the added column is named by its number:
    // the header a with the row 1,2 gives the names a and 2. An invalid byte such as E9 comes out
    // as the two bytes C3 A9. The inputs holding a NUL need the s suffix, since a plain literal
    // would end at that NUL when it becomes a std::string.
    struct Case {
        const char *label;
        std::string csv;
        int has_header;
        std::string expected;
    } cases[] = {
        {"plain", "a,b,c\n1,2,3\n", 1, R"(["a","b","c"])"},
        {"header only", "a,b\n", 1, R"(["a","b"])"},
        {"no columns", "", 1, "[]"},
        {"numbered without header", "p,q,r\n", 0, R"(["1","2","3"])"},
        {"empty names", ",x,\n", 1, R"(["","x",""])"},
        {"widened by a long row", "a\n1,2\n", 1, R"(["a","2"])"},
        {"escaped quote and backslash, slash kept", "\"q\"\"n\",b\\s,s/l\n", 1,
         R"(["q\"n","b\\s","s/l"])"},
        {"control characters", "\"t\tn\nr\rb\bf\f\x01\x1f\x7f\"\n", 1,
         "[\"t\\tn\\nr\\rb\\bf\\f\\u0001\\u001F\x7f\"]"},
        {"valid UTF-8 unescaped", "\xc3\xa9,\xe2\x82\xac,\xf0\x9f\x98\x80\n", 1,
         "[\"\xc3\xa9\",\"\xe2\x82\xac\",\"\xf0\x9f\x98\x80\"]"},
        {"lone E9 repaired", "caf\xe9,ok\n", 1, "[\"caf\xc3\xa9\",\"ok\"]"},
        {"NUL cuts the name", "a\0b,c\n"s, 1, R"(["a","c"])"},
        {"NUL after a repaired byte", "\xe9\0\xe9,c\n"s, 1, "[\"\xc3\xa9\",\"c\"]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Every case parses a table of its own, with has_header deciding whether the first record
        // supplies the names or counts as data under the names 1, 2, 3.
        test::parsed p(c.csv, c.has_header);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(outcome(csv_emit_headers(&p.t)), c.expected);
    }
}

TEST(HeadersDocument, ZeroRecordAndNullTable) {
    // A record with every field zero counts as a table without columns and gives an empty array,
    // whereas a NULL table is an error.
    csv_table zero{};
    EXPECT_EQ(outcome(csv_emit_headers(&zero)), "[]");
    // The marker is put in after the successful call, so that the failing call is the one thing
    // between it and the check below.
    const char *marker = put_marker();
    EXPECT_EQ(outcome(csv_emit_headers(nullptr)), "error: null table");
    EXPECT_STREQ(marker, "[\"marker\"]");
}

// ---------------------------------------------------------------------------
// Rows document: pages, row lists and column lists on one table

// One call of csv_emit_rows. An empty rows or cols vector is passed as NULL.
struct rows_case {
    // Shown as the trace of a failing case, since all cases of a list run in one loop.
    const char *label;
    // Table row numbers in the order wanted. They may repeat or lie outside the table, and a row
    // outside it gives an object whose cells are empty strings.
    std::vector<int64_t> rows;
    // Passed separately from the list so that the two can differ. With a list it tells how many
    // entries to use; without one it is the number of positions counted from row 0, which may be
    // more or fewer than the table holds.
    int64_t n_rows;
    // Column numbers in the order their keys should appear. An entry outside the table is left out
    // of the objects, unlike a row outside the table, which still gives an object.
    std::vector<int32_t> cols;
    // Zero or less means all columns, even when a list is passed. A count shorter than the list
    // uses just its first entries.
    int n_cols;
    // Both apply to positions in the row list, not to table rows. A negative offset starts at 0
    // and a negative limit means no limit.
    int offset, limit;
    std::string expected;
};

// An empty vector is turned into nullptr explicitly, because data() of an empty vector may return
// something other than NULL, and the cases need the NULL form to ask for all rows or all columns.
std::string emit_rows(const csv_table &t, const rows_case &c) {
    return outcome(csv_emit_rows(&t, c.rows.empty() ? nullptr : c.rows.data(), c.n_rows,
                                 c.cols.empty() ? nullptr : c.cols.data(), c.n_cols, c.offset,
                                 c.limit));
}

// The table is parsed once and shared by all cases, so a call that changed the table would show in
// the cases after it. The function returns void because ASSERT_EQ leaves it early, and in that
// event no case is run.
void run_rows_cases(const std::string &csv, const std::vector<rows_case> &cases) {
    test::parsed p(csv);
    ASSERT_EQ(p.rc, 0);
    for (const rows_case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(emit_rows(p.t, c), c.expected);
    }
}

// The full document of PEOPLE, expected wherever the page and the lists leave nothing out.
const std::string ALL_PEOPLE =
    R"([{"id":"1","name":"ann"},{"id":"2","name":"bob"},{"id":"3","name":"cy"}])";

// The edge cases guard the arithmetic on offset and limit. Offset 1 with limit INT_MAX has a sum
// beyond the range of int, yet must give rows 1 and 2. Offset -1 with limit 1 must give the first
// row: the offset is raised to 0 before the limit counts, otherwise the page would end at -1 + 1 =
// 0 and be empty.
TEST(RowsDocument, PageBounds) {
    run_rows_cases(
        PEOPLE,
        {
            {"everything", {}, 3, {}, 0, 0, -1, ALL_PEOPLE},
            {"limit equal to the rows", {}, 3, {}, 0, 0, 3, ALL_PEOPLE},
            {"limit above the rows", {}, 3, {}, 0, 0, 100, ALL_PEOPLE},
            {"first two",
             {},
             3,
             {},
             0,
             0,
             2,
             R"([{"id":"1","name":"ann"},{"id":"2","name":"bob"}])"},
            {"middle one", {}, 3, {}, 0, 1, 1, R"([{"id":"2","name":"bob"}])"},
            {"last from its offset", {}, 3, {}, 0, 2, -1, R"([{"id":"3","name":"cy"}])"},
            {"limit past the end", {}, 3, {}, 0, 2, 5, R"([{"id":"3","name":"cy"}])"},
            {"negative offset starts at 0", {}, 3, {}, 0, -1, 1, R"([{"id":"1","name":"ann"}])"},
            {"INT_MIN offset",
             {},
             3,
             {},
             0,
             INT_MIN,
             2,
             R"([{"id":"1","name":"ann"},{"id":"2","name":"bob"}])"},
            {"INT_MIN offset, no limit", {}, 3, {}, 0, INT_MIN, -1, ALL_PEOPLE},
            {"negative offset, limit 0", {}, 3, {}, 0, -3, 0, "[]"},
            {"offset at the end", {}, 3, {}, 0, 3, -1, "[]"},
            {"offset at the end with a limit", {}, 3, {}, 0, 3, 1, "[]"},
            {"offset beyond the end", {}, 3, {}, 0, 4, 2, "[]"},
            {"INT_MAX offset and limit", {}, 3, {}, 0, INT_MAX, INT_MAX, "[]"},
            {"INT_MAX offset, no limit", {}, 3, {}, 0, INT_MAX, -1, "[]"},
            {"offset plus INT_MAX limit",
             {},
             3,
             {},
             0,
             1,
             INT_MAX,
             R"([{"id":"2","name":"bob"},{"id":"3","name":"cy"}])"},
            {"offset 2 plus INT_MAX limit",
             {},
             3,
             {},
             0,
             2,
             INT_MAX,
             R"([{"id":"3","name":"cy"}])"},
            {"limit 0", {}, 3, {}, 0, 0, 0, "[]"},
            {"limit 0 inside", {}, 3, {}, 0, 1, 0, "[]"},
            {"limit -2 means no limit", {}, 3, {}, 0, 0, -2, ALL_PEOPLE},
            {"INT_MIN limit means no limit",
             {},
             3,
             {},
             0,
             1,
             INT_MIN,
             R"([{"id":"2","name":"bob"},{"id":"3","name":"cy"}])"},
        });
}

TEST(RowsDocument, RowLists) {
    // The object expected for a row outside the table: all keys are present and their values are
    // empty. Five positions without a list, read from offset 2, are rows 2, 3 and 4, so the answer
    // is cy followed by two of these. In the paged lists the offset picks the entry: for the list
    // 2, 1, 0, offset 1 gives row 1 and offset 2 gives row 0.
    const std::string E = R"({"id":"","name":""})";
    run_rows_cases(
        PEOPLE, {
                    {"fewer positions than rows",
                     {},
                     2,
                     {},
                     0,
                     0,
                     -1,
                     R"([{"id":"1","name":"ann"},{"id":"2","name":"bob"}])"},
                    {"no positions", {}, 0, {}, 0, 0, -1, "[]"},
                    {"positions past the table give empty strings",
                     {},
                     5,
                     {},
                     0,
                     2,
                     -1,
                     R"([{"id":"3","name":"cy"},)" + E + "," + E + "]"},
                    {"reordered with a repeat",
                     {2, 0, 2},
                     3,
                     {},
                     0,
                     0,
                     -1,
                     R"([{"id":"3","name":"cy"},{"id":"1","name":"ann"},{"id":"3","name":"cy"}])"},
                    {"entries outside the table",
                     {5, -1, 1},
                     3,
                     {},
                     0,
                     0,
                     -1,
                     "[" + E + "," + E + R"(,{"id":"2","name":"bob"}])"},
                    {"extreme entries",
                     {INT64_MAX, INT64_MIN, 3},
                     3,
                     {},
                     0,
                     0,
                     -1,
                     "[" + E + "," + E + "," + E + "]"},
                    {"page of a list", {2, 1, 0}, 3, {}, 0, 1, 1, R"([{"id":"2","name":"bob"}])"},
                    {"page of a list to its end",
                     {2, 1, 0},
                     3,
                     {},
                     0,
                     2,
                     -1,
                     R"([{"id":"1","name":"ann"}])"},
                    {"count below the list's length",
                     {2, 1, 0},
                     2,
                     {},
                     0,
                     0,
                     -1,
                     R"([{"id":"3","name":"cy"},{"id":"2","name":"bob"}])"},
                    {"offset beyond a list", {2, 1, 0}, 3, {}, 0, 3, 10, "[]"},
                });
}

// Column numbers 0 and 1 exist here, so 2 is the first one out of range. When every entry is
// skipped each row still gives an object, an empty one. The last case combines all the choices:
// offset 1 in the row list 2, 0 is row 0, and its column 1 is ann.
TEST(RowsDocument, ColumnLists) {
    run_rows_cases(
        PEOPLE,
        {
            {"reversed",
             {},
             3,
             {1, 0},
             2,
             0,
             -1,
             R"([{"name":"ann","id":"1"},{"name":"bob","id":"2"},{"name":"cy","id":"3"}])"},
            {"listed twice",
             {},
             3,
             {0, 0},
             2,
             0,
             2,
             R"([{"id":"1","id":"1"},{"id":"2","id":"2"}])"},
            {"listed three times",
             {},
             3,
             {1, 1, 1},
             3,
             2,
             -1,
             R"([{"name":"cy","name":"cy","name":"cy"}])"},
            {"all out of range", {}, 3, {7, -1, 2, INT32_MAX, INT32_MIN}, 5, 0, -1, "[{},{},{}]"},
            {"out-of-range entries skipped",
             {},
             3,
             {1, 9, 0, -5},
             4,
             0,
             1,
             R"([{"name":"ann","id":"1"}])"},
            {"count 0 means all", {}, 3, {1}, 0, 0, -1, ALL_PEOPLE},
            {"negative count means all", {}, 3, {1}, -1, 0, -1, ALL_PEOPLE},
            {"NULL list means all", {}, 3, {}, 2, 0, -1, ALL_PEOPLE},
            {"count below the list's length",
             {},
             3,
             {1, 0},
             1,
             0,
             -1,
             R"([{"name":"ann"},{"name":"bob"},{"name":"cy"}])"},
            {"with a row list and a page", {2, 0}, 2, {1}, 1, 1, 1, R"([{"name":"ann"}])"},
        });
}

// Cells are found by column number and not by name, so columns that share a name keep their own
// values. The list 1, 2, 0 gives a with 2, b with 3, then a with 1. The comparison is on text
// because a JSON parser might merge or drop the repeated keys.
TEST(RowsDocument, ColumnsSharingANameGiveRepeatedKeys) {
    run_rows_cases("a,a,b\n1,2,3\n",
                   {
                       {"all", {}, 1, {}, 0, 0, -1, R"([{"a":"1","a":"2","b":"3"}])"},
                       {"reordered", {}, 1, {1, 2, 0}, 3, 0, -1, R"([{"a":"2","b":"3","a":"1"}])"},
                   });
}

// The number of objects follows from the positions asked for and not from the table's row count:
// zero positions give an empty array, while a list of two rows that do not exist gives two objects
// with empty values.
TEST(RowsDocument, TableWithoutRows) {
    run_rows_cases("a,b\n", {
                                {"everything", {}, 0, {}, 0, 0, -1, "[]"},
                                {"a page", {}, 0, {}, 0, 0, 10, "[]"},
                                {"an offset", {}, 0, {}, 0, 5, -1, "[]"},
                                {"a negative offset", {}, 0, {}, 0, -5, 5, "[]"},
                                {"a column list", {}, 0, {1}, 1, 0, -1, "[]"},
                                {"a row list pointing nowhere",
                                 {0, 7},
                                 2,
                                 {},
                                 0,
                                 0,
                                 -1,
                                 R"([{"a":"","b":""},{"a":"","b":""}])"},
                            });
}

TEST(RowsDocument, TableWithoutColumns) {
    // All fields not set here are zero, the column count included, so the writer has no names and
    // no cells to read.
    csv_table t{}; // two rows of no cells, as a record may hold them
    t.in_use = 1;
    t.n_rows = 2;
    // Column 0 is already out of range for a table without columns, so the column list case
    // expects the same empty objects as the others.
    const rows_case cases[] = {
        {"everything", {}, 2, {}, 0, 0, -1, "[{},{}]"},
        {"a page", {}, 2, {}, 0, 1, 5, "[{}]"},
        {"limit 0", {}, 2, {}, 0, 0, 0, "[]"},
        {"a column list", {}, 2, {0}, 1, 0, -1, "[{},{}]"},
        {"a row list", {1, 1, 1}, 3, {}, 0, 0, -1, "[{},{},{}]"},
    };
    for (const rows_case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(emit_rows(t, c), c.expected);
    }
    EXPECT_EQ(outcome(csv_emit_headers(&t)), "[]");
    // With no rows as well, the array itself is empty and holds no empty objects.
    csv_table zero{};
    EXPECT_EQ(outcome(csv_emit_rows(&zero, nullptr, 0, nullptr, 0, 0, -1)), "[]");
}

TEST(RowsDocument, NullTableLeavesTheResultBuffer) {
    // Both calls fail, with lists and without, and the marker is checked once after the two, so
    // neither may have touched the buffer.
    const char *marker = put_marker();
    const int64_t rows[] = {0};
    const int32_t cols[] = {0};
    EXPECT_EQ(outcome(csv_emit_rows(nullptr, rows, 1, cols, 1, 0, -1)), "error: null table");
    EXPECT_EQ(outcome(csv_emit_rows(nullptr, nullptr, 0, nullptr, 0, 0, -1)), "error: null table");
    EXPECT_STREQ(marker, "[\"marker\"]");
}

// ---------------------------------------------------------------------------
// Text of names and cells: repair, NUL bytes and escaping

TEST(EmitText, NamesAndCellsInBothDocuments) {
    // Each byte that is not part of a valid UTF-8 sequence becomes the two-byte form of the
    // character with the same number. A truncated E2 82 therefore gives C3 A2 C2 82, and the
    // encoded surrogate ED A0 80 gives C3 AD C2 A0 C2 80. Valid sequences beside such a byte stay
    // as they are. A NUL ends the text of a name or cell in the document, and what follows it in
    // that field is not shown.
    struct Case {
        const char *label;
        std::string csv;
        std::string headers, rows;
    } cases[] = {
        {"empty name and cells", ",b\n,\n", R"(["","b"])", R"([{"":"","b":""}])"},
        {"quote, backslash and slash", "c\n\"say \"\"hi\"\"\",a\\b/c\n", R"(["c","2"])",
         R"([{"c":"say \"hi\"","2":"a\\b/c"}])"},
        {"control characters escaped, DEL raw", "c\n\"\x01\b\t\n\f\r\x1f\x7f\"\n", R"(["c"])",
         "[{\"c\":\"\\u0001\\b\\t\\n\\f\\r\\u001F\x7f\"}]"},
        {"CRLF inside a quoted cell", "c\n\"l1\r\nl2\"\n", R"(["c"])", R"([{"c":"l1\r\nl2"}])"},
        {"valid UTF-8 kept as it is", "\xc3\xa9\n\xe2\x82\xac\xf0\x9f\x98\x80\n", "[\"\xc3\xa9\"]",
         "[{\"\xc3\xa9\":\"\xe2\x82\xac\xf0\x9f\x98\x80\"}]"},
        {"lone E9 in name and cell", "caf\xe9\nna\xefve\n", "[\"caf\xc3\xa9\"]",
         "[{\"caf\xc3\xa9\":\"na\xc3\xafve\"}]"},
        {"repaired key on every row", "k\xe9\n1\n2\n", "[\"k\xc3\xa9\"]",
         "[{\"k\xc3\xa9\":\"1\"},{\"k\xc3\xa9\":\"2\"}]"},
        {"truncated sequence at the end", "c\nx\xe2\x82\n", R"(["c"])",
         "[{\"c\":\"x\xc3\xa2\xc2\x82\"}]"},
        {"overlong form", "c\n\xc0\x80\n", R"(["c"])", "[{\"c\":\"\xc3\x80\xc2\x80\"}]"},
        {"encoded surrogate", "c\n\xed\xa0\x80\n", R"(["c"])",
         "[{\"c\":\"\xc3\xad\xc2\xa0\xc2\x80\"}]"},
        {"above U+10FFFF", "c\n\xf4\x90\x80\x80\n", R"(["c"])",
         "[{\"c\":\"\xc3\xb4\xc2\x90\xc2\x80\xc2\x80\"}]"},
        {"stray continuation and FF", "c\n\x80\xff\n", R"(["c"])",
         "[{\"c\":\"\xc2\x80\xc3\xbf\"}]"},
        {"valid sequences around an invalid byte", "c\n\xe2\x82\xac\xe9\xe2\x82\xac\n", R"(["c"])",
         "[{\"c\":\"\xe2\x82\xac\xc3\xa9\xe2\x82\xac\"}]"},
        {"NUL cuts a cell", "c,d\nx\0y,z\n"s, R"(["c","d"])", R"([{"c":"x","d":"z"}])"},
        {"NUL first in a cell", "c\n\0y\n"s, R"(["c"])", R"([{"c":""}])"},
        {"NUL cuts a key", "k\0ey\nv\n"s, R"(["k"])", R"([{"k":"v"}])"},
        {"NUL after a repaired byte", "c\n\xe9\0\xe9\n"s, R"(["c"])", "[{\"c\":\"\xc3\xa9\"}]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::parsed p(c.csv);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(outcome(csv_emit_headers(&p.t)), c.headers);
        // With no row list, passing the table's own row count asks for exactly its rows.
        EXPECT_EQ(outcome(csv_emit_rows(&p.t, nullptr, p.t.n_rows, nullptr, 0, 0, -1)), c.rows);
    }
}

TEST(EmitText, RepairLeavesTheStoredTextAlone) {
    // The name and the first cell need repair and the second cell holds a NUL, so both ways in
    // which a document can differ from the stored text are covered.
    test::parsed p("n\xe9,b\nv\xe9,x\0y\n"s);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(outcome(csv_emit_rows(&p.t, nullptr, 1, nullptr, 0, 0, -1)),
              "[{\"n\xc3\xa9\":\"v\xc3\xa9\",\"b\":\"x\"}]");
    // The names and cells are read back after the document was made. Repair done in place would
    // show here as C3 A9, and a cut in place as x instead of the three bytes x, NUL, y.
    EXPECT_EQ(test::names(p.t), (std::vector<std::string>{"n\xe9", "b"}));
    EXPECT_EQ(test::rows(p.t), (std::vector<std::vector<std::string>>{{"v\xe9", "x\0y"s}}));
}

// ---------------------------------------------------------------------------
// Handle entry points

using HeadersHandle = LoadedFixture;
using RowsHandle = LoadedFixture;

TEST_F(HeadersHandle, NamesOfALoadedTable) {
    struct Case {
        const char *label;
        std::string csv;
        int has_header;
        std::string expected;
    } cases[] = {
        {"with header", PEOPLE, 1, R"(["id","name"])"},
        {"numbered", PEOPLE, 0, R"(["1","2"])"},
        {"empty file", "", 1, "[]"},
        {"repaired name", "caf\xe9,x\n1,2\n", 1, "[\"caf\xc3\xa9\",\"x\"]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The same file name is written anew for each case, and the table is closed at the end of
        // the round, so the open tables do not pile up over the loop.
        int h = load("t.csv", c.csv, c.has_header);
        ASSERT_GE(h, 0);
        // A leftover message is planted so that the empty message checked after the call proves
        // that a successful call clears it, and not that there was none to begin with.
        csv_set_error("stale");
        EXPECT_EQ(outcome(csv_headers(h)), c.expected);
        EXPECT_STREQ(csv_last_error(), "");
        csv_close(h);
    }
}

TEST_F(RowsHandle, PagesOfALoadedTable) {
    // A choice of the page bounds from the builder's tests, repeated through the handle. It covers
    // INT_MIN for both values, which means from the first row without a limit, and offset 1 with
    // limit INT_MAX, whose sum does not fit an int.
    struct Case {
        int offset, limit;
        std::string expected;
    } cases[] = {
        {0, -1, ALL_PEOPLE},
        {1, 1, R"([{"id":"2","name":"bob"}])"},
        {-2, 2, R"([{"id":"1","name":"ann"},{"id":"2","name":"bob"}])"},
        {2, 5, R"([{"id":"3","name":"cy"}])"},
        {3, 5, "[]"},
        {7, -1, "[]"},
        {0, 0, "[]"},
        {1, INT_MAX, R"([{"id":"2","name":"bob"},{"id":"3","name":"cy"}])"},
        {INT_MAX, INT_MAX, "[]"},
        {INT_MIN, INT_MIN, ALL_PEOPLE},
    };
    int h = load("people.csv", PEOPLE);
    ASSERT_GE(h, 0);
    // All pages are asked of one open handle, so an answer must not depend on the pages read
    // before it.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " limit " << c.limit);
        csv_set_error("stale");
        EXPECT_EQ(outcome(csv_rows(h, c.offset, c.limit)), c.expected);
        EXPECT_STREQ(csv_last_error(), "");
    }
    csv_close(h);
}

TEST_F(RowsHandle, TablesWithoutRowsOrColumns) {
    // Two ways to have no rows: columns without data, and a file with no content at all, which has
    // no columns either. Both must give an empty array for every page, including an offset past
    // the end and a negative one.
    int header_only = load("header.csv", "a,b\n");
    int empty = load("empty.csv", "");
    ASSERT_GE(header_only, 0);
    ASSERT_GE(empty, 0);
    for (int h : {header_only, empty}) {
        EXPECT_EQ(outcome(csv_rows(h, 0, -1)), "[]");
        EXPECT_EQ(outcome(csv_rows(h, 3, 2)), "[]");
        EXPECT_EQ(outcome(csv_rows(h, -1, 0)), "[]");
    }
    csv_close(header_only);
    csv_close(empty);
}

TEST_F(RowsHandle, RepairedTextAndNulBytes) {
    // Covers the path from the bytes of a file to the document. The cell FF comes out as C3 BF,
    // the key's E9 as C3 A9, and the cell a, NUL, b as a alone.
    int h = load("bytes.csv", "k\xe9,c\n\xff,a\0b\n"s);
    ASSERT_GE(h, 0);
    EXPECT_EQ(outcome(csv_rows(h, 0, -1)), "[{\"k\xc3\xa9\":\"\xc3\xbf\",\"c\":\"a\"}]");
    csv_close(h);
}

TEST_F(RowsHandle, InvalidHandlesLeaveTheResultBuffer) {
    int h = load("people.csv", PEOPLE);
    ASSERT_GE(h, 0);
    // This answer stands in for the marker: the pointer leads into the result buffer, and its text
    // is copied to kept so that the buffer can be compared with it after each failing call.
    const char *before = csv_rows(h, 0, 1);
    ASSERT_NE(before, nullptr);
    const std::string kept = before;
    // This handle was valid and is closed before the cases run. No table is loaded afterwards, so
    // its number cannot have been given out again.
    int closed = load("closed.csv", PEOPLE);
    ASSERT_GE(closed, 0);
    csv_close(closed);
    struct Case {
        // The numbers lie just outside the valid range, at the extremes of int, and at a closed
        // table. 64 is the first number past the range 0 to 63, in line with the limit of 64 open
        // handles.
        int handle;
        std::string message;
    } cases[] = {
        {-1, "invalid handle: -1"},
        {64, "invalid handle: 64"},
        {INT_MIN, "invalid handle: -2147483648"},
        {INT_MAX, "invalid handle: 2147483647"},
        {closed, "invalid handle: " + std::to_string(closed)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.handle);
        EXPECT_EQ(outcome(csv_rows(c.handle, 0, -1)), "error: " + c.message);
        EXPECT_EQ(outcome(csv_headers(c.handle)), "error: " + c.message);
        // One side is a std::string, so this compares the text and not the addresses.
        EXPECT_EQ(before, kept);
    }
    csv_close(h);
}

TEST_F(RowsHandle, SecondCallReplacesTheFirstAnswer) {
    int h = load("people.csv", PEOPLE);
    ASSERT_GE(h, 0);
    // The first answer has to be checked before the next call. Both documents use the thread's
    // result buffer, so after csv_headers the first pointer must no longer be read.
    const char *first = csv_rows(h, 0, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), R"([{"id":"1","name":"ann"}])");
    const char *second = csv_headers(h);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(second), R"(["id","name"])");
    csv_close(h);
}

// ---------------------------------------------------------------------------
// The result buffer under documents: the growth rule and the kept text

// The rows document of one row whose one cell holds n - 10 letters: n bytes.
std::string document_of_length(size_t n) {
    // The text around the letters takes 10 bytes: 7 before them for the bracket, brace, key, colon
    // and opening quote, and 3 after them. A length of 100 thus needs 90 letters. n must be at
    // least 10, because the subtraction is unsigned and would wrap to a huge count.
    return "a\n" + std::string(n - 10, 'x') + "\n";
}

TEST(DocumentBuffer, GrowsByTheRuleAndKeepsItsPlaceWhileDocumentsFit) {
    // A new thread is used because the result buffer belongs to the thread: the first step must
    // find no buffer yet, whatever earlier tests did on the main thread. An ASSERT that fails
    // leaves just the lambda, and the join still follows.
    std::thread([] {
        struct step {
            size_t length;
            bool same_place; // as the step before
        } steps[] = {
            {100, false},               // the first buffer: 4096 bytes
            {4095, true},               // 4096 bytes with its NUL still fit
            {4096, false},              // 4097 do not: the buffer doubles to 8192
            {8191, true},  {100, true}, // it never shrinks
            {8192, false},
        };
        // Holds the address of the previous step's document for comparison and is not read
        // through, since a growing buffer may have released that memory.
        const char *before = nullptr;
        for (const step &s : steps) {
            SCOPED_TRACE(s.length);
            test::parsed p(document_of_length(s.length));
            ASSERT_EQ(p.rc, 0);
            const char *doc = csv_emit_rows(&p.t, nullptr, p.t.n_rows, nullptr, 0, 0, -1);
            ASSERT_NE(doc, nullptr) << csv_last_error();
            EXPECT_EQ(std::strlen(doc), s.length);
            // For a step marked false no new address is demanded, because an allocator may enlarge
            // a block where it stands. With const char pointers on both sides the check below
            // compares addresses and not text.
            if (s.same_place) {
                EXPECT_EQ(doc, before);
            }
            before = doc;
        }
    }).join();
}

// A document of many batches, then one whose writing fails partway (a
// non-finite statistic is refused after the figures before it are written):
// the first text stays where it was.
TEST(DocumentBuffer, WritingThatFailsPartwayLeavesThePreviousDocument) {
    // Each row gives an object of 9 characters, so the document is about 200,000 bytes long.
    std::string csv = "k\n";
    for (int i = 0; i < 20000; i++) csv += std::to_string(i % 10) + "\n";
    // Both tables are parsed before the first document is made, so that between the two documents
    // there is no other work. In the second table column a is finite and column b holds inf, so
    // the failure comes after the figures of a.
    test::parsed rows(csv), infinite("a,b\n1,2\n3,inf\n");
    ASSERT_EQ(rows.rc, 0);
    ASSERT_EQ(infinite.rc, 0);
    const char *doc = csv_emit_rows(&rows.t, nullptr, rows.t.n_rows, nullptr, 0, 0, -1);
    ASSERT_NE(doc, nullptr) << csv_last_error();
    std::string text = doc;
    // An object and its comma take 10 characters. The last object has no comma but the two
    // brackets are added, so 20000 rows give 200000 - 1 + 2 = 200001 characters.
    EXPECT_EQ(text.size(), 20000 * std::strlen(R"({"k":"0"},)") + 1);
    // 21 characters are the bracket and two objects with their commas; the last 21 are two
    // objects, each after a comma, and the closing bracket. Row 19999 holds 9, since 19999 modulo
    // 10 is 9.
    EXPECT_EQ(text.substr(0, 21), R"([{"k":"0"},{"k":"1"},)");
    EXPECT_EQ(text.substr(text.size() - 21), R"(,{"k":"8"},{"k":"9"}])");
    EXPECT_EQ(outcome(csv_emit_stats(&infinite.t)), "error: failed to serialize JSON");
    // Reads through the old pointer on purpose: the text must be unchanged and still at the same
    // address after the failed call.
    EXPECT_EQ(std::string(doc), text);
}

// ---------------------------------------------------------------------------
// Two threads, each with its own table and result buffer

TEST(RowsThreads, DocumentsOfTwoThreadsDoNotDisturbEachOther) {
    // This is a plain test without the fixture, so it sets up its own guard and folder, in the
    // same order as the fixture does.
    test::registry_guard guard;
    test::temp_dir dir;
    const std::string wide(5000, 'w'); // makes one thread's buffer far larger
    const std::string csvs[2] = {"k\nA1\nA2\nA3\n", "k,v\nB1," + wide + "\nB2,x\nB3,\n"};
    // The answers of csv_rows(h, offset, -1) for offsets 0, 1 and 2.
    const std::vector<std::string> expected[2] = {
        {R"([{"k":"A1"},{"k":"A2"},{"k":"A3"}])", R"([{"k":"A2"},{"k":"A3"}])", R"([{"k":"A3"}])"},
        {R"([{"k":"B1","v":")" + wide + R"("},{"k":"B2","v":"x"},{"k":"B3","v":""}])",
         R"([{"k":"B2","v":"x"},{"k":"B3","v":""}])", R"([{"k":"B3","v":""}])"},
    };
    int handles[2];
    for (int t = 0; t < 2; t++) {
        // Both tables are loaded on the main thread before the second thread starts. A failed
        // ASSERT can therefore still return from the test without leaving an unjoined thread
        // behind.
        handles[t] = csv_load(dir.write("t" + std::to_string(t) + ".csv", csvs[t]).c_str(), 1);
        ASSERT_GE(handles[t], 0) << csv_last_error();
    }
    constexpr int STEPS = 300;
    // Both threads have to arrive twice in each round. A thread that left its loop early would
    // keep the other waiting forever, so the loop body counts mismatches and does not use
    // assertions that return.
    std::barrier sync(2);
    // Each thread writes its own entry alone, and the entries are read after the join, so plain
    // ints are enough.
    int disturbed[2] = {0, 0};
    auto body = [&](int t) {
        for (int i = 0; i < STEPS; i++) {
            // The two threads walk the offsets in opposite directions.
            int offset = t == 0 ? i % 3 : 2 - i % 3;
            // The pointer is kept across the barrier and compared after the other thread has
            // written its own answer. With a buffer shared between threads, that other answer
            // would be found here.
            const char *p = csv_rows(handles[t], offset, -1);
            sync.arrive_and_wait(); // the other thread has made its call
            // The NULL test comes first because a std::string must not be compared with a NULL
            // pointer.
            if (!p || expected[t][offset] != p) disturbed[t]++;
            sync.arrive_and_wait(); // both have checked before the next call
        }
    };
    // The second thread runs the lambda with 1 while this thread runs it with 0. The lambda refers
    // to local variables by reference, so the join has to come before they go out of scope.
    std::thread other(body, 1);
    body(0);
    other.join();
    EXPECT_EQ(disturbed[0], 0);
    EXPECT_EQ(disturbed[1], 0);
    csv_close(handles[0]);
    csv_close(handles[1]);
}

// ---------------------------------------------------------------------------
// Statistics document

TEST(StatsDoc, Documents) {
    // An empty cell counts as a null and not in count, but it does count as one distinct value: a,
    // b and an empty cell give count 2, nulls 1 and unique 3. The minimum, maximum and mean appear
    // for numeric columns alone. A value that is not finite fails the whole document, as does a
    // mean whose sum overflows: 1e308 twice has finite extremes but an infinite sum.
    struct Case {
        const char *label;
        std::string csv;
        std::string expected;
    } cases[] = {
        {"id and city", "id,city\n1,a\n2,b\n3,\n",
         R"({"row_count":3,"col_count":2,"columns":[)"
         R"({"name":"id","count":3,"nulls":0,"unique":3,"numeric":true,"min":1.0,"max":3.0,"mean":2.0},)"
         R"({"name":"city","count":2,"nulls":1,"unique":3,"numeric":false}]})"},
        {"no columns", "", R"({"row_count":0,"col_count":0,"columns":[]})"},
        {"no rows", "a,b\n",
         R"({"row_count":0,"col_count":2,"columns":[)"
         R"({"name":"a","count":0,"nulls":0,"unique":0,"numeric":false},)"
         R"({"name":"b","count":0,"nulls":0,"unique":0,"numeric":false}]})"},
        {"mean with a fraction", "v\n2\n3\n",
         R"({"row_count":2,"col_count":1,"columns":[)"
         R"({"name":"v","count":2,"nulls":0,"unique":2,"numeric":true,"min":2.0,"max":3.0,"mean":2.5}]})"},
        {"negative and zero", "v\n-2.5\n2.5\n",
         R"({"row_count":2,"col_count":1,"columns":[)"
         R"({"name":"v","count":2,"nulls":0,"unique":2,"numeric":true,"min":-2.5,"max":2.5,"mean":0.0}]})"},
        {"1e20 written in full", "v\n1e20\n",
         R"({"row_count":1,"col_count":1,"columns":[{"name":"v","count":1,"nulls":0,"unique":1,)"
         R"("numeric":true,"min":100000000000000000000.0,"max":100000000000000000000.0,)"
         R"("mean":100000000000000000000.0}]})"},
        {"1e21 and 1e-7 with exponents", "v\n1e21\n1e-7\n",
         R"({"row_count":2,"col_count":1,"columns":[{"name":"v","count":2,"nulls":0,"unique":2,)"
         R"("numeric":true,"min":1e-7,"max":1e21,"mean":500000000000000000000.0}]})"},
        {"shortest round-trip digits", "v\n0.1\n0.2\n",
         R"({"row_count":2,"col_count":1,"columns":[{"name":"v","count":2,"nulls":0,"unique":2,)"
         R"("numeric":true,"min":0.1,"max":0.2,"mean":0.15000000000000002}]})"},
        {"inf in a text column is no number", "x\ninf\nabc\n",
         R"({"row_count":2,"col_count":1,"columns":[)"
         R"({"name":"x","count":2,"nulls":0,"unique":2,"numeric":false}]})"},
        {"repaired name", "n\xe9\n1\n",
         "{\"row_count\":1,\"col_count\":1,\"columns\":[{\"name\":\"n\xc3\xa9\",\"count\":1,"
         "\"nulls\":0,\"unique\":1,\"numeric\":true,\"min\":1.0,\"max\":1.0,\"mean\":1.0}]}"},
        {"escaped name cut at NUL", "\"q\"\"\\\0z\"\nx\n"s,
         R"({"row_count":1,"col_count":1,"columns":[)"
         R"({"name":"q\"\\","count":1,"nulls":0,"unique":1,"numeric":false}]})"},
        {"empty name", ",b\n1,\n",
         R"({"row_count":1,"col_count":2,"columns":[)"
         R"({"name":"","count":1,"nulls":0,"unique":1,"numeric":true,"min":1.0,"max":1.0,"mean":1.0},)"
         R"({"name":"b","count":0,"nulls":1,"unique":1,"numeric":false}]})"},
        {"infinite minimum", "x\n-inf\n1\n", "error: failed to serialize JSON"},
        {"infinite maximum", "x\n1\ninf\n", "error: failed to serialize JSON"},
        {"NaN", "x\nnan\n", "error: failed to serialize JSON"},
        {"overflowing value", "x\n1e999\n", "error: failed to serialize JSON"},
        {"overflowing sum", "x\n1e308\n1e308\n", "error: failed to serialize JSON"},
        {"non-finite in a later column", "a,b\n1,2\n3,inf\n", "error: failed to serialize JSON"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::parsed p(c.csv);
        ASSERT_EQ(p.rc, 0);
        // Put in anew for every case, because a successful document replaces it.
        const char *marker = put_marker();
        std::string got = outcome(csv_emit_stats(&p.t));
        EXPECT_EQ(got, c.expected);
        // Searching backwards from position 0 can match at the start alone, so this tests for the
        // prefix. The marker is checked for the cases that failed.
        if (got.rfind("error: ", 0) == 0) {
            EXPECT_STREQ(marker, "[\"marker\"]");
        }
    }
}

TEST(StatsDoc, WideTablesWholeAcrossParts) {
    // Even columns hold numbers (c, then 1), odd ones a text and an empty
    // cell, so that the objects differ; the document is written a few
    // thousand columns at a time.
    for (int cols : {1, 4095, 4096, 4097, 8192, 12289}) {
        SCOPED_TRACE(cols);
        std::string header, row1, row2;
        std::string expected =
            "{\"row_count\":2,\"col_count\":" + std::to_string(cols) + ",\"columns\":[";
        // Builds the input lines and the expected document side by side. An even column c holds c
        // and 1, so its mean is (c + 1) / 2, written as the whole number c / 2 followed by .5:
        // column 4 gives 2.5. Column 0 has its own branch because its value 0 is the minimum there
        // and 1 the maximum.
        for (int c = 0; c < cols; c++) {
            std::string sep = c ? "," : "", name = "c" + std::to_string(c);
            header += sep + name;
            row1 += sep + (c % 2 ? "x" : std::to_string(c));
            row2 += sep + (c % 2 ? "" : "1");
            expected += sep + "{\"name\":\"" + name + "\",";
            if (c % 2)
                expected += R"("count":1,"nulls":1,"unique":2,"numeric":false})";
            else if (c == 0)
                expected += R"("count":2,"nulls":0,"unique":2,"numeric":true,)"
                            R"("min":0.0,"max":1.0,"mean":0.5})";
            else
                expected += R"("count":2,"nulls":0,"unique":2,"numeric":true,"min":1.0,"max":)" +
                            std::to_string(c) + ".0,\"mean\":" + std::to_string(c / 2) + ".5}";
        }
        expected += "]}";
        test::parsed p(header + "\n" + row1 + "\n" + row2 + "\n");
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(outcome(csv_emit_stats(&p.t)), expected);
        // With an odd number of columns the last one has an even number, so row2 ends in the digit
        // 1, which can be replaced by inf. With an even number the last cell is empty, and the cut
        // would remove a comma instead.
        if (cols % 2 == 0) continue;
        // A last column that JSON cannot show fails the whole document.
        test::parsed q(header + "\n" + row1 + "\n" + row2.substr(0, row2.size() - 1) + "inf\n");
        ASSERT_EQ(q.rc, 0);
        // The failure comes in the last column, after the parts before it were made, so the marker
        // shows that none of them reached the result buffer.
        const char *marker = put_marker();
        EXPECT_EQ(outcome(csv_emit_stats(&q.t)), "error: failed to serialize JSON");
        EXPECT_STREQ(marker, "[\"marker\"]");
    }
}

// The name is read back after the statistics were written and must still hold the single byte E9,
// so the repair works on something other than the stored name.
TEST(StatsDoc, RepairLeavesTheStoredNameAlone) {
    test::parsed p("n\xe9\nx\n");
    ASSERT_EQ(p.rc, 0);
    ASSERT_NE(csv_emit_stats(&p.t), nullptr);
    EXPECT_EQ(test::names(p.t), std::vector<std::string>{"n\xe9"});
}

TEST(StatsDoc, ZeroRecordAndNullTable) {
    // A zero record is a valid table without rows and columns and gives a complete document, while
    // a NULL table gives an error and leaves the buffer alone.
    csv_table zero{};
    EXPECT_EQ(outcome(csv_emit_stats(&zero)), R"({"row_count":0,"col_count":0,"columns":[]})");
    const char *marker = put_marker();
    EXPECT_EQ(outcome(csv_emit_stats(nullptr)), "error: null table");
    EXPECT_STREQ(marker, "[\"marker\"]");
}

using StatsDocHandle = LoadedFixture;

TEST_F(StatsDocHandle, LoadedTablesAndInvalidHandles) {
    int h = load("cities.csv", "id,city\n1,a\n2,b\n3,\n");
    // This file loads without trouble, as inf is an ordinary cell until the statistics have to be
    // written as JSON.
    int bad = load("bad.csv", "x\n1\ninf\n");
    ASSERT_GE(h, 0);
    ASSERT_GE(bad, 0);
    csv_set_error("stale");
    EXPECT_EQ(
        outcome(csv_stats(h)),
        R"({"row_count":3,"col_count":2,"columns":[)"
        R"({"name":"id","count":3,"nulls":0,"unique":3,"numeric":true,"min":1.0,"max":3.0,"mean":2.0},)"
        R"({"name":"city","count":2,"nulls":1,"unique":3,"numeric":false}]})");
    EXPECT_STREQ(csv_last_error(), "");
    // One marker serves the three failing calls after it, which cover a refused figure and two
    // invalid handles.
    const char *marker = put_marker();
    EXPECT_EQ(outcome(csv_stats(bad)), "error: failed to serialize JSON");
    EXPECT_EQ(outcome(csv_stats(-1)), "error: invalid handle: -1");
    EXPECT_EQ(outcome(csv_stats(64)), "error: invalid handle: 64");
    EXPECT_STREQ(marker, "[\"marker\"]");
    // The same number is asked again after closing. The message then changes from the
    // serialization failure to the invalid handle, which shows that the handle is looked up before
    // any figures are written.
    csv_close(bad);
    EXPECT_EQ(outcome(csv_stats(bad)), "error: invalid handle: " + std::to_string(bad));
    csv_close(h);
}

// ---------------------------------------------------------------------------
// Parse-warnings document

const std::string CLEAN_WARNINGS =
    R"({"count":0,"ragged":0,"blank":0,"unterminated_quote":false,"truncated_utf16":false,)"
    R"("expected_cols":2,"first":null,"samples":[]})";

// A two-cell header followed by n rows of one cell.
std::string short_rows(int n) {
    // Each row is one cell short and so causes one ragged warning. With n above 20 there are more
    // warnings than samples are kept.
    std::string out = "a,b\n";
    for (int i = 0; i < n; i++) out += "1\n";
    return out;
}

// The samples array of n ragged rows of one cell under a two-cell header,
// recorded on records 2, 3, ...
std::string ragged_samples(int n) {
    // The header is record 1, so row i of the data is record i + 2. The s suffix makes one operand
    // a std::string, because two character pointers cannot be added.
    std::string out = "[";
    for (int i = 0; i < n; i++)
        out += (i ? "," : "") + R"({"kind":"ragged","row":)"s + std::to_string(i + 2) +
               R"(,"expected":2,"actual":1})";
    return out + "]";
}

TEST(WarningsDoc, Documents) {
    auto none = [](csv_table &) {};
    // The count is the ragged rows plus the blank rows plus one for each flag that is set. The
    // member first repeats the first sample and is null when there are none, and unterminated_row
    // appears only with its flag. A blank line counts as one empty cell, so its sample says
    // expected 2 and actual 1.
    struct Case {
        const char *label;
        std::string csv;
        std::function<void(csv_table &)> adjust; // changes made by hand after parsing
        std::string expected;
    } cases[] = {
        {"clean table", "a,b\n1,2\n", none, CLEAN_WARNINGS},
        {"unterminated quote", "a,b\n1,\"x\n", none,
         R"({"count":1,"ragged":0,"blank":0,"unterminated_quote":true,"truncated_utf16":false,)"
         R"("expected_cols":2,"unterminated_row":2,)"
         R"("first":{"kind":"unterminated_quote","row":2,"expected":2,"actual":0},)"
         R"("samples":[{"kind":"unterminated_quote","row":2,"expected":2,"actual":0}]})"},
        {"one sample: first equals it", "a,b\n1\n", none,
         R"({"count":1,"ragged":1,"blank":0,"unterminated_quote":false,"truncated_utf16":false,)"
         R"("expected_cols":2,"first":{"kind":"ragged","row":2,"expected":2,"actual":1},)"
         R"("samples":[{"kind":"ragged","row":2,"expected":2,"actual":1}]})"},
        {"blank and long rows", "a,b\n\n1,2,3\n", none,
         R"({"count":2,"ragged":1,"blank":1,"unterminated_quote":false,"truncated_utf16":false,)"
         R"("expected_cols":2,"first":{"kind":"blank","row":2,"expected":2,"actual":1},)"
         R"("samples":[{"kind":"blank","row":2,"expected":2,"actual":1},)"
         R"({"kind":"ragged","row":3,"expected":2,"actual":3}]})"},
        {"more warnings than samples", short_rows(25), none,
         R"({"count":25,"ragged":25,"blank":0,"unterminated_quote":false,"truncated_utf16":false,)"
         R"("expected_cols":2,"first":{"kind":"ragged","row":2,"expected":2,"actual":1},)"
         R"("samples":)" +
             ragged_samples(20) + "}"},
        {"truncated_utf16 set by hand", "a,b\n1,2\n", [](csv_table &t) { t.truncated_utf16 = 1; },
         R"({"count":1,"ragged":0,"blank":0,"unterminated_quote":false,"truncated_utf16":true,)"
         R"("expected_cols":2,"first":null,"samples":[]})"},
        {"flags count once whatever their value", "a,b\n1,2\n",
         [](csv_table &t) {
             // Any value other than zero sets a flag, negative ones too, and adds exactly one: 7
             // and -3 together give a count of 2. Since no sample is added by hand, first stays
             // null even though there are warnings.
             t.truncated_utf16 = 7;
             t.unterminated_quote = -3;
             t.unterminated_row = 9;
         },
         R"({"count":2,"ragged":0,"blank":0,"unterminated_quote":true,"truncated_utf16":true,)"
         R"("expected_cols":2,"unterminated_row":9,"first":null,"samples":[]})"},
        {"every kind named", "a,b\n1,2\n",
         [](csv_table &t) {
             // The kinds 1 to 4 have names. The numbers just outside, 0 and 5, and negative ones
             // must give an empty name and must not be used to index past the names.
             const int32_t kinds[] = {0, 1, 2, 3, 4, 5, -1, INT32_MIN};
             t.n_samples = 8;
             // Row, expected and actual take different values in each sample, so a swapped member
             // would be noticed. The counters stay zero, and so does the count in the document,
             // which shows that it comes from the counters and not from the number of samples.
             for (int i = 0; i < 8; i++) t.samples[i] = csv_warning{kinds[i], 10 + i, i, -i};
         },
         R"({"count":0,"ragged":0,"blank":0,"unterminated_quote":false,"truncated_utf16":false,)"
         R"("expected_cols":2,"first":{"kind":"","row":10,"expected":0,"actual":0},"samples":[)"
         R"({"kind":"","row":10,"expected":0,"actual":0},)"
         R"({"kind":"ragged","row":11,"expected":1,"actual":-1},)"
         R"({"kind":"blank","row":12,"expected":2,"actual":-2},)"
         R"({"kind":"unterminated_quote","row":13,"expected":3,"actual":-3},)"
         R"({"kind":"truncated_utf16","row":14,"expected":4,"actual":-4},)"
         R"({"kind":"","row":15,"expected":5,"actual":-5},)"
         R"({"kind":"","row":16,"expected":6,"actual":-6},)"
         R"({"kind":"","row":17,"expected":7,"actual":-7}]})"},
        {"negative sample count", "a,b\n1\n", [](csv_table &t) { t.n_samples = -1; },
         R"({"count":1,"ragged":1,"blank":0,"unterminated_quote":false,"truncated_utf16":false,)"
         R"("expected_cols":2,"first":null,"samples":[]})"},
        {"sample count above the array", short_rows(25), [](csv_table &t) { t.n_samples = 1000; },
         R"({"count":25,"ragged":25,"blank":0,"unterminated_quote":false,"truncated_utf16":false,)"
         R"("expected_cols":2,"first":{"kind":"ragged","row":2,"expected":2,"actual":1},)"
         R"("samples":)" +
             ragged_samples(20) + "}"},
        {"64-bit total", "a,b\n1,2\n",
         [](csv_table &t) {
             // The sum is 2000000000 + 3000000000 + 1 + 1 = 5000000002, which does not fit 32
             // bits. The row number of the open quote is also beyond that range.
             t.ragged_rows = 2000000000;
             t.blank_rows = 3000000000;
             t.unterminated_quote = 1;
             t.unterminated_row = 5000000000;
             t.truncated_utf16 = 1;
         },
         R"({"count":5000000002,"ragged":2000000000,"blank":3000000000,"unterminated_quote":true,)"
         R"("truncated_utf16":true,"expected_cols":2,"unterminated_row":5000000000,)"
         R"("first":null,"samples":[]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::parsed p(c.csv);
        ASSERT_EQ(p.rc, 0);
        // The change is made after parsing, because these states, such as a sample count of 1000
        // or -1, do not come from the short inputs used here.
        c.adjust(p.t);
        EXPECT_EQ(outcome(csv_emit_warnings(&p.t)), c.expected);
    }
}

TEST(WarningsDoc, ZeroRecordAndNullTable) {
    // Even with every field zero the document has all its usual members, with an expected width of
    // 0 and an empty samples array.
    csv_table zero{};
    EXPECT_EQ(outcome(csv_emit_warnings(&zero)),
              R"({"count":0,"ragged":0,"blank":0,"unterminated_quote":false,)"
              R"("truncated_utf16":false,"expected_cols":0,"first":null,"samples":[]})");
    const char *marker = put_marker();
    EXPECT_EQ(outcome(csv_emit_warnings(nullptr)), "error: null table");
    EXPECT_STREQ(marker, "[\"marker\"]");
}

using WarningsHandle = LoadedFixture;

TEST_F(WarningsHandle, DocumentAndCountOfLoadedTables) {
    int clean = load("clean.csv", "a,b\n1,2\n");
    // Record 1 is the header, record 2 is short, record 3 is blank, record 4 is long, and in
    // record 5 the quote stays open to the end of the file. That is 2 ragged rows, 1 blank row and
    // 1 flag, so the count is 4. The open record has one cell too few but is not counted as ragged
    // as well.
    int ragged = load("ragged.csv", "a,b\n1\n\n1,2,3\n\"open\n");
    ASSERT_GE(clean, 0);
    ASSERT_GE(ragged, 0);
    csv_set_error("stale");
    EXPECT_EQ(outcome(csv_parse_warnings(clean)), CLEAN_WARNINGS);
    EXPECT_STREQ(csv_last_error(), "");
    // Planted a second time because the call before has just cleared it, and the count is expected
    // to clear the message on its own.
    csv_set_error("stale");
    EXPECT_EQ(csv_parse_warning_count(clean), 0);
    EXPECT_STREQ(csv_last_error(), "");
    EXPECT_EQ(outcome(csv_parse_warnings(ragged)),
              R"({"count":4,"ragged":2,"blank":1,"unterminated_quote":true,)"
              R"("truncated_utf16":false,"expected_cols":2,"unterminated_row":5,)"
              R"("first":{"kind":"ragged","row":2,"expected":2,"actual":1},"samples":[)"
              R"({"kind":"ragged","row":2,"expected":2,"actual":1},)"
              R"({"kind":"blank","row":3,"expected":2,"actual":1},)"
              R"({"kind":"ragged","row":4,"expected":2,"actual":3},)"
              R"({"kind":"unterminated_quote","row":5,"expected":2,"actual":0}]})");
    EXPECT_EQ(csv_parse_warning_count(ragged), 4);
    csv_close(clean);
    csv_close(ragged);
}

TEST_F(WarningsHandle, TruncatedUtf16Source) {
    // UTF-16LE with a mark: "a\n1\n2\n" and one extra byte.
    const std::string bytes = "\xff\xfe"
                              "a\0\n\0"
                              "1\0\n\0"
                              "2\0\n\0"
                              "z"s;
    // Delimiter 0 and CSV_ENC_AUTO give no fixed choice for either. The stray byte is reported on
    // record 3, the last complete one, with an actual width of 0.
    int h = csv_load_ex(dir.write("u16.csv", bytes).c_str(), 1, 0, CSV_ENC_AUTO);
    ASSERT_GE(h, 0) << csv_last_error();
    EXPECT_EQ(outcome(csv_parse_warnings(h)),
              R"({"count":1,"ragged":0,"blank":0,"unterminated_quote":false,)"
              R"("truncated_utf16":true,"expected_cols":1,)"
              R"("first":{"kind":"truncated_utf16","row":3,"expected":1,"actual":0},)"
              R"("samples":[{"kind":"truncated_utf16","row":3,"expected":1,"actual":0}]})");
    EXPECT_EQ(csv_parse_warning_count(h), 1);
    csv_close(h);
}

TEST_F(WarningsHandle, CountIsClampedWhileTheDocumentShowsTheTotal) {
    int h = load("clean.csv", "a,b\n1,2\n");
    ASSERT_GE(h, 0);
    struct Case {
        // The values approach the limit of int in steps: INT_MAX - 1 alone, with one flag it is
        // exactly INT_MAX, and with two it is one more, which the count clamps and the document
        // shows in full. In the last case twice INT64_MAX / 2 is INT64_MAX - 1, and the flag
        // brings it to INT64_MAX without overflow.
        int64_t ragged, blank;
        int32_t unterminated, truncated;
        int count;
        std::string document_count;
    } cases[] = {
        {2147483646, 0, 0, 0, 2147483646, "2147483646"},
        {2147483646, 0, 1, 0, 2147483647, "2147483647"},
        {2147483646, 0, 1, 1, 2147483647, "2147483648"},
        {2000000000, 2000000000, 0, 0, 2147483647, "4000000000"},
        {INT64_MAX / 2, INT64_MAX / 2, 1, 0, 2147483647, "9223372036854775807"},
    };
    // A plain copy of the record, used at the end to restore the four counters. It shares the
    // table's pointers, so it must not be released as a table of its own.
    csv_table saved{};
    csv_table_lock();
    saved = *csv_table_get(h);
    csv_table_unlock();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document_count);
        // The table is changed in place while the lock is held. The pointer is fetched again in
        // each round and not used after the unlock.
        csv_table_lock();
        csv_table *t = csv_table_get(h);
        t->ragged_rows = c.ragged;
        t->blank_rows = c.blank;
        t->unterminated_quote = c.unterminated;
        t->truncated_utf16 = c.truncated;
        csv_table_unlock();
        csv_set_error("stale");
        EXPECT_EQ(csv_parse_warning_count(h), c.count);
        EXPECT_STREQ(csv_last_error(), "");
        std::string doc = outcome(csv_parse_warnings(h));
        // The document begins with the count, so the text up to the first comma is that member
        // alone. The other members depend on changed counters and are not compared here.
        EXPECT_EQ(doc.substr(0, doc.find(',')), "{\"count\":" + c.document_count);
    }
    csv_table_lock();
    csv_table *t = csv_table_get(h);
    // Just the counters that the loop changed are written back, one by one. The check after the
    // unlock then compares the whole document, so a counter that was forgotten would show.
    t->ragged_rows = saved.ragged_rows;
    t->blank_rows = saved.blank_rows;
    t->unterminated_quote = saved.unterminated_quote;
    t->truncated_utf16 = saved.truncated_utf16;
    csv_table_unlock();
    EXPECT_EQ(outcome(csv_parse_warnings(h)), CLEAN_WARNINGS);
    csv_close(h);
}

TEST_F(WarningsHandle, InvalidHandles) {
    int closed = load("closed.csv", "a\n");
    ASSERT_GE(closed, 0);
    csv_close(closed);
    const char *marker = put_marker();
    // A negative number, the first one past the range, the smallest int and a closed handle are
    // each tried with both entry points, and none of the calls may touch the marker.
    for (int handle : {-1, 64, INT_MIN, closed}) {
        SCOPED_TRACE(handle);
        const std::string message = "invalid handle: " + std::to_string(handle);
        EXPECT_EQ(outcome(csv_parse_warnings(handle)), "error: " + message);
        // The call before has left the very message expected next. Without clearing it, the check
        // could not tell whether the count set a message of its own.
        csv_clear_error();
        // The value -1 tells a failure apart from 0, which is the answer for a table without
        // warnings.
        EXPECT_EQ(csv_parse_warning_count(handle), -1);
        EXPECT_EQ(csv_last_error(), message);
    }
    EXPECT_STREQ(marker, "[\"marker\"]");
}

// ---------------------------------------------------------------------------
// CSV writer

struct written {
    // 0 when the writer succeeded, -1 when it reported a failure, and -2 when the memory stream
    // could not be opened, so that a problem in the test itself is not taken for one in the
    // writer.
    int rc;
    std::string text;
};

// Writes the table into a memory stream and returns the result and bytes.
written write_csv(const csv_table *t) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    if (!f) return {-2, "open_memstream failed"};
    int rc = csv_emit_csv_fp(t, f);
    // The stream must be closed before buf and size are read, because open_memstream sets them on
    // a flush or close. The buffer then belongs to the caller, hence the free below. Building the
    // string with its size keeps NUL bytes in the text.
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return {rc, text};
}

TEST(WriterCsv, Output) {
    // A field is quoted when it holds a comma, a quote, CR or LF, and a quote inside it is
    // doubled. A byte order mark at the very start of the output also forces quotes, since a
    // reader would drop it as the file's mark; the same mark in a later field or row stays bare.
    // The input with two marks loses the first in parsing and keeps the second in its name. Its
    // literals are split because the letter a would otherwise extend the hex escape.
    struct Case {
        const char *label;
        std::string csv;
        int write_header;
        std::string expected;
    } cases[] = {
        {"no rows, no header line", "a,b\n", 0, ""},
        {"header line only", "a,b,c\n", 1, "a,b,c\n"},
        {"header and rows", "a,b\n1,2\n3,4\n", 1, "a,b\n1,2\n3,4\n"},
        {"rows without the header line", "a,b\n1,2\n3,4\n", 0, "1,2\n3,4\n"},
        {"comma quoted", "a\n\"a,b\"\n", 0, "\"a,b\"\n"},
        {"quote doubled", "a\n\"x\"\"y\"\n", 0, "\"x\"\"y\"\n"},
        {"only quotes", "a\n\"\"\"\"\"\"\n", 0, "\"\"\"\"\"\"\n"},
        {"LF inside quotes", "a\n\"l1\nl2\"\n", 0, "\"l1\nl2\"\n"},
        {"CR inside quotes", "a\n\"l1\rl2\"\n", 0, "\"l1\rl2\"\n"},
        {"CRLF inside quotes", "a\n\"l1\r\nl2\"\n", 0, "\"l1\r\nl2\"\n"},
        {"spaces, tab and semicolon bare", "a,b,c\n  ,\t,;\n", 0, "  ,\t,;\n"},
        {"empty cells", "a,b,c\n,,\n", 0, ",,\n"},
        {"empty cells around a value", "a,b,c\n,x,\n", 0, ",x,\n"},
        {"short row padded", "a,b\n1\n", 0, "1,\n"},
        {"CRLF line ends become LF", "a,b\r\n1,2\r\n", 1, "a,b\n1,2\n"},
        {"names quoted like cells", "\"x,y\",\"q\"\"\",z\n", 1, "\"x,y\",\"q\"\"\",z\n"},
        {"empty name", ",b\n1,2\n", 1, ",b\n1,2\n"},
        {"NUL inside a bare field", "a,b\nx\0y,z\n"s, 0, "x\0y,z\n"s},
        {"NUL inside a quoted field", "a\n\"x\0,y\"\n"s, 0, "\"x\0,y\"\n"s},
        {"high bytes and invalid UTF-8 as they are", "a\n\xc3\xa9\xe9\xff\n", 0,
         "\xc3\xa9\xe9\xff\n"},
        {"mark opening the first name quoted",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "a,b\n1,2\n",
         1,
         "\"\xEF\xBB\xBF"
         "a\",b\n1,2\n"},
        {"mark opening the first cell quoted",
         "a,b\n\xEF\xBB\xBFx,\xEF\xBB\xBFy\n\xEF\xBB\xBFz,w\n", 0,
         "\"\xEF\xBB\xBFx\",\xEF\xBB\xBFy\n\xEF\xBB\xBFz,w\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::parsed p(c.csv);
        ASSERT_EQ(p.rc, 0);
        // Set by hand for every case, as the writer takes the choice of a header line from the
        // table and not from an argument.
        p.t.write_header = c.write_header;
        written w = write_csv(&p.t);
        EXPECT_EQ(w.rc, 0);
        EXPECT_EQ(w.text, c.expected);
    }
}

TEST(WriterCsv, OtherDelimitersAreWrittenWithCommas) {
    // What needs quotes depends on the comma that is written and not on the delimiter that was
    // read. The cell 1,5 from a semicolon file now needs quotes, while x;y from a tab file goes
    // out bare.
    struct Case {
        int delimiter;
        std::string csv, expected;
    } cases[] = {
        {';', "a;b\n1,5;2\n", "a,b\n\"1,5\",2\n"},
        {'\t', "a\tb\nx;y\tz\n", "a,b\nx;y,z\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delimiter);
        csv_parse_opts opts{c.delimiter, nullptr, nullptr, 0};
        test::parsed p(c.csv, 1, &opts);
        ASSERT_EQ(p.rc, 0);
        p.t.write_header = 1;
        written w = write_csv(&p.t);
        EXPECT_EQ(w.rc, 0);
        EXPECT_EQ(w.text, c.expected);
    }
}

TEST(WriterCsv, RowsWithoutColumnsGiveEmptyLines) {
    csv_table t{};
    t.in_use = 1;
    t.n_rows = 4;
    // Four rows without cells give four line ends, with or without the header flag: a table
    // without columns gets no header line, which would otherwise be a fifth line end.
    for (int header : {0, 1}) {
        SCOPED_TRACE(header);
        t.write_header = header;
        written w = write_csv(&t);
        EXPECT_EQ(w.rc, 0);
        EXPECT_EQ(w.text, "\n\n\n\n");
    }
    // With no rows either, nothing is written even though the header flag is set.
    csv_table zero{};
    zero.write_header = 1;
    written w = write_csv(&zero);
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.text, "");
}

TEST(WriterCsv, NullArgumentsWriteNothingAndSetNoMessage) {
    test::parsed p("a\n1\n");
    ASSERT_EQ(p.rc, 0);
    csv_set_error("before");
    // The stream is valid here and the table is NULL; the call after it has these the other way
    // round. Both must report -1 and leave the message as it was.
    written w = write_csv(nullptr);
    EXPECT_EQ(w.rc, -1);
    EXPECT_EQ(w.text, "");
    EXPECT_EQ(csv_emit_csv_fp(&p.t, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "before");
    EXPECT_EQ(write_csv(&p.t).rc, 0);
    EXPECT_STREQ(csv_last_error(), "before"); // success does not clear it either
    csv_clear_error();
}

TEST(WriterCsv, StreamOpenedForReadingFailsAtOnce) {
    test::parsed p("a,b\n1,2\n");
    ASSERT_EQ(p.rc, 0);
    p.t.write_header = 1;
    // A stream opened for reading refuses every write, so the first one already fails, and the
    // writer must pass that on as -1.
    FILE *f = std::fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(csv_emit_csv_fp(&p.t, f), -1);
    std::fclose(f);
}

TEST(WriterCsv, FullBufferFailsAtEveryPosition) {
    // Bare fields, a quoted field with a doubled quote, an empty field and
    // line ends, so that each kind of write meets the end of the buffer.
    test::parsed p("a,b\nxy,\"q\"\"z\"\n,w\n");
    ASSERT_EQ(p.rc, 0);
    p.t.write_header = 1;
    // The expected text equals the input and has 4 + 10 + 3 = 17 bytes, so the loop tries buffer
    // sizes from 1 to 18.
    const std::string full = "a,b\nxy,\"q\"\"z\"\n,w\n";
    for (size_t size = 1; size <= full.size() + 1; size++) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size, '#');
        FILE *f = fmemopen(buf.data(), size, "w");
        ASSERT_NE(f, nullptr);
        // Without buffering each write reaches the small buffer at once and its failure is seen
        // inside the writer. With buffering the whole text would be held back, and the failure
        // would come up at the fclose, after the result was returned.
        setvbuf(f, nullptr, _IONBF, 0);
        int rc = csv_emit_csv_fp(&p.t, f);
        std::fclose(f);
        // Sizes up to 16 cannot hold the text and must fail, and size 18 has room for the text and
        // a closing NUL and must succeed. Size 17 holds the text but not the NUL, and its result
        // is left open.
        if (size <= full.size() - 1) {
            EXPECT_EQ(rc, -1);
        } else if (size == full.size() + 1) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(buf.data(), full.size()), full);
        }
    }
}

// A stream whose write number fail_at (from 0) fails while every other write
// is accepted, so a writer that went on after a failure would be seen. The
// failing write reports 0 bytes: glibc's unbuffered fwrite does not pass a
// -1 from a cookie stream on as a failure.
struct flaky_sink {
    // Counted from 0. A number at or above the count of writes means that no write fails.
    int fail_at;
    // Counts every write, the failing one included.
    int calls = 0;
    // The bytes of the accepted writes, joined in order.
    std::string kept;
};

ssize_t flaky_write(void *cookie, const char *buf, size_t size) {
    auto *sink = static_cast<flaky_sink *>(cookie);
    // The number before the increment is compared, so the first write is number 0. The bytes of
    // the failing write are not kept, which leaves a gap in the text if the writer goes on
    // afterwards.
    if (sink->calls++ == sink->fail_at) return 0;
    sink->kept.append(buf, size);
    return static_cast<ssize_t>(size);
}

TEST(WriterCsv, AnyFailedWriteEndsTheCall) {
    test::parsed p("a,b\nxy,\"q\"\"z\"\n,w\n");
    ASSERT_EQ(p.rc, 0);
    p.t.write_header = 1;
    const std::string full = "a,b\nxy,\"q\"\"z\"\n,w\n";
    // Each round starts with a fresh sink and lets a later write fail, so every write of the
    // output is the failing one once. The loop has no upper bound of its own and ends in the first
    // round that finishes before reaching fail_at.
    for (int fail_at = 0;; fail_at++) {
        SCOPED_TRACE(fail_at);
        flaky_sink sink{fail_at, 0, {}};
        FILE *f =
            fopencookie(&sink, "w", cookie_io_functions_t{nullptr, flaky_write, nullptr, nullptr});
        ASSERT_NE(f, nullptr);
        // Unbuffered, so that the writer's separate writes reach the sink as separate calls and a
        // failure is reported to the write that caused it.
        setvbuf(f, nullptr, _IONBF, 0);
        int rc = csv_emit_csv_fp(&p.t, f);
        // Read before the stream is closed, so that nothing done by fclose can add to the number
        // of calls made by the writer.
        int calls = sink.calls;
        std::fclose(f);
        if (calls <= fail_at) { // every write was made without meeting the failure
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(sink.kept, full);
            // In this round fail_at is at least the number of writes made. The bound makes sure
            // that the rounds before it tried a fair number of failing positions and did not stop
            // after one large write.
            EXPECT_GT(fail_at, 5);
            break;
        }
        EXPECT_EQ(rc, -1);
        // The failing write has to be the last one: if number 3 fails, exactly 4 calls were made.
        EXPECT_EQ(calls, fail_at + 1) << "writes went on after a failure";
        // What was kept has to be the beginning of the full text. A writer that skipped the failed
        // piece and went on would leave a text with a hole in it, which is not a prefix.
        EXPECT_EQ(full.compare(0, sink.kept.size(), sink.kept), 0) << sink.kept;
    }
}

TEST(WriterCsv, RegisteredTableUnderTheLock) {
    test::registry_guard guard;
    test::temp_dir dir;
    int h = csv_load(dir.write("t.csv", "a;b,c\n1,\"x\ny\"\n").c_str(), 1);
    ASSERT_GE(h, 0) << csv_last_error();
    csv_table_lock();
    // The pointer from csv_table_get is used only while the lock is held, so that another thread
    // cannot close the table during the writing. The result is a copy of the text, which can be
    // checked after the unlock.
    written w = write_csv(csv_table_get(h));
    csv_table_unlock();
    EXPECT_EQ(w.rc, 0);
    EXPECT_EQ(w.text, "1,\"x\ny\"\n"); // a loaded table has write_header 0
    csv_close(h);
}

TEST(WriterCsv, ParsedWrittenAndParsedAgainGivesTheSameCells) {
    // The inputs cover fields that need quotes, all kinds of line ends, empty cells, names with
    // commas and line breaks, and invalid UTF-8. The last one starts with two marks: the second
    // stays in the name and survives a second parse because the writer puts quotes around it.
    const std::string inputs[] = {
        "a,b\n1,2\n",
        "name,quote\nann,\"she said \"\"hi\"\"\"\n\"\"\"\",\"\"\n",
        "a,b\n\"1,2\",\"l1\nl2\"\n",
        "a,b\n\"cr\rx\",\"crlf\r\ny\"\n",
        "a,b\r\n1,2\r\n3,4\r\n",
        "a,b,c\n,,\n,x,\n",
        "\"h,1\",\"h\n2\",h3\n  spaced  ,\t,;\n",
        "a\n\"\xc3\xa9\xe9\"\n",
        "x,y\n\"a\"\"\",\"\"\"b\"\n",
        "\xEF\xBB\xBF\xEF\xBB\xBF"
        "a,b\n1,2\n",
    };
    for (const std::string &input : inputs) {
        // PrintToString writes control characters and high bytes as escapes, so the trace of a
        // failing input stays on one line and readable.
        SCOPED_TRACE(testing::PrintToString(input));
        test::parsed first(input);
        ASSERT_EQ(first.rc, 0);
        // The inputs must be free of warnings. The writer pads short rows, so a ragged input would
        // come back with its fault gone and would not test a true round trip.
        ASSERT_EQ(first.t.ragged_rows + first.t.blank_rows + first.t.unterminated_quote, 0);
        // The names have to be in the text, because the second parse takes its first record as the
        // header. Without the line the first data row would become the names.
        first.t.write_header = 1;
        written w = write_csv(&first.t);
        ASSERT_EQ(w.rc, 0);
        test::parsed second(w.text);
        ASSERT_EQ(second.rc, 0);
        EXPECT_EQ(test::names(second.t), test::names(first.t));
        EXPECT_EQ(test::rows(second.t), test::rows(first.t));
        // The written text must parse without warnings as well: a missing comma or an unclosed
        // quote would show here even if the cells happened to agree.
        EXPECT_EQ(second.t.ragged_rows + second.t.blank_rows + second.t.unterminated_quote, 0);
    }
}

} // namespace
