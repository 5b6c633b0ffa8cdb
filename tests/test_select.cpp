// SPDX-License-Identifier: MIT
// Column references, column lists and the selection entry point.
#include "test_support.h"
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Columns 'id', 'name', '3'.
const std::string SMALL = "id,name,3\n1,ann,x\n2,bob,y\n";

// Names that look like numbers or carry blanks, a repeated name, an empty
// name and one with a space inside: 0 "+1", 1 "-1", 2 "1x", 3 " 1", 4 "1 ",
// 5 "2", 6 "a", 7 "a", 8 "", 9 "first name", 10 "Name".
const std::string TRICKY = "+1,-1,1x, 1,1 ,2,a,a,,first name,Name\n";

// ---------------------------------------------------------------------------
// Column references

TEST(ColumnsResolve, NamesFirstThenNumbers) {
    // Leading blanks are skipped before a number but trailing ones spoil it. A sign is refused as
    // the first byte, yet " +2" gives column 2. The huge values guard against wrapping: 4294967297
    // is 2^32 + 1 and would become column 1 if cut to 32 bits.
    struct Case {
        const char *ref;
        int expected;
    } cases[] = {
        {"id", 0},
        {"name", 1},
        {"3", 2}, // the name '3' shadows column number 3
        {"1", 0},
        {"2", 1},
        {"4", -1},
        {"0", -1},
        {"Name", -1},
        {"ID", -1},
        {" id", -1},
        {"id ", -1},
        {"+1", -1},
        {"-1", -1},
        {"-0", -1},
        {"+0", -1},
        {"1x", -1},
        {" 1", 0},
        {"\t2", 1},
        {"\n2", 1},
        {"  \t1", 0},
        {" +2", 1},
        {" -2", -1},
        {"1 ", -1},
        {"1\t", -1},
        {"01", 0},
        {"0002", 1},
        {"1.0", -1},
        {"0x1", -1},
        {"1e0", -1},
        {"99999999999999999999", -1},
        {"-99999999999999999999", -1},
        {"2147483649", -1},
        {"4294967297", -1},
        {"", -1},
        {" ", -1},
    };
    test::parsed p(SMALL);
    ASSERT_EQ(p.rc, 0);
    for (const Case &c : cases) {
        // Printed through PrintToString, tabs and newlines in a reference show up as escapes in
        // the failure output.
        SCOPED_TRACE(testing::PrintToString(std::string(c.ref)));
        EXPECT_EQ(csv_resolve_col(&p.t, c.ref), c.expected);
    }
}

TEST(ColumnsResolve, NamesThatLookLikeNumbersOrHoldBlanks) {
    // A name must match byte for byte before a number is tried. "2" is the name at index 5, but "
    // 2" is no name and so means column number 2, index 1. Of the two columns "a" the first is
    // taken. The empty reference finds nothing although column 8 has an empty name; "9" reaches
    // it.
    struct Case {
        const char *ref;
        int expected;
    } cases[] = {
        {"+1", 0},         {"-1", 1},     {"1x", 2},
        {" 1", 3},         {"1 ", 4},     {"2", 5},
        {"1", 0},          {"a", 6},      {"9", 8},
        {"first name", 9}, {"first", -1}, {"10", 9},
        {"11", 10},        {"12", -1},    {"007", 6},
        {"0010", 9},       {"Name", 10},  {"name", -1},
        {"", -1},          {" 2", 1},     {"first  name", -1},
    };
    test::parsed p(TRICKY);
    ASSERT_EQ(p.rc, 0);
    // The indices above hold only if the empty name and the repeated one each count as a column.
    ASSERT_EQ(p.t.n_cols, 11);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.ref)));
        EXPECT_EQ(csv_resolve_col(&p.t, c.ref), c.expected);
    }
}

TEST(ColumnsResolve, NullArgumentsAndTablesWithoutColumns) {
    test::parsed p(SMALL);
    ASSERT_EQ(p.rc, 0);
    csv_set_error("before");
    EXPECT_EQ(csv_resolve_col(nullptr, "id"), -1);
    EXPECT_EQ(csv_resolve_col(&p.t, nullptr), -1);
    EXPECT_EQ(csv_resolve_col(nullptr, nullptr), -1);
    // A zeroed table has no columns, so even "1" is out of range.
    csv_table zero{};
    EXPECT_EQ(csv_resolve_col(&zero, "1"), -1);
    EXPECT_EQ(csv_resolve_col(&zero, ""), -1);
    // An unknown name is silent as well, which leaves the wording of the error to the callers,
    // such as the list parser.
    EXPECT_EQ(csv_resolve_col(&p.t, "nope"), -1);
    EXPECT_STREQ(csv_last_error(), "before"); // resolution never sets a message
    csv_clear_error();
}

// ---------------------------------------------------------------------------
// Column lists

using list_fn = int (*)(const csv_table *, const char *, int **, int *);

// An empty message marks a case as a success, and only then are the indices compared. A failure
// case leaves them empty.
struct list_case {
    std::string list;
    std::vector<int> indices; // expected on success
    std::string message;      // expected on failure; "" for success
};

// Runs every case through fn on the table parsed from csv.
void run_list_cases(list_fn fn, const std::string &csv, const std::vector<list_case> &cases) {
    test::parsed p(csv);
    ASSERT_EQ(p.rc, 0);
    for (const list_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.list));
        int sentinel = 0;
        // The address of a local is neither null nor something from the heap, so a path that
        // forgets to set the output is caught by the checks before anything is freed.
        int *indices = &sentinel; // must be replaced on every path
        int count = -7;
        csv_set_error("before");
        int rc = fn(&p.t, c.list.c_str(), &indices, &count);
        if (c.message.empty()) {
            ASSERT_EQ(rc, 0) << csv_last_error();
            // A successful list has at least one item, since a list without items is an error, so
            // the pointer is never null here.
            ASSERT_NE(indices, nullptr);
            EXPECT_EQ(std::vector<int>(indices, indices + count), c.indices);
            EXPECT_STREQ(csv_last_error(), "before"); // success leaves the message
            // The caller owns the array on success. After a failure the pointer is null and there
            // is nothing to release.
            std::free(indices);
        } else {
            // A failure resets both outputs, also when earlier items had already been resolved.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(indices, nullptr);
            EXPECT_EQ(count, 0);
            EXPECT_EQ(std::string(csv_last_error()), c.message);
        }
    }
    csv_clear_error();
}

// Expected when nothing but commas, spaces and tabs is in the list. Empty items next to real ones
// are simply skipped.
const std::string NONE = "no columns selected";
// Expected for an item of more than 255 bytes, counted after trimming.
const std::string TOO_LONG = "column name too long";

// Items are trimmed before they are resolved, which changes the outcome for signs: csv_resolve_col
// accepts " +2" because of its leading blank, but " +1 " in a list becomes "+1" and is unknown.
// The first bad item ends the parse, so "nope,also nope" names only "nope".
std::vector<list_case> small_list_cases() {
    return {
        {"id", {0}, ""},
        {"name,id", {1, 0}, ""},
        {" name , id ", {1, 0}, ""},
        {"\tname\t,\t\tid\t", {1, 0}, ""},
        {"id,,name,", {0, 1}, ""},
        {",id", {0}, ""},
        {",,,id,,,", {0}, ""},
        {"id,id", {0, 0}, ""},
        {"2,2", {1, 1}, ""},
        {"3,1", {2, 0}, ""}, // '3' is a name, '1' a number
        {"1,2,3", {0, 1, 2}, ""},
        {" 03 , 01", {2, 0}, ""},
        {" 007 , 01", {}, "unknown column: 007"}, // column 7 is not there
        {"", {}, NONE},
        {" ", {}, NONE},
        {"\t", {}, NONE},
        {" , ,", {}, NONE},
        {",", {}, NONE},
        {",,\t,  ,", {}, NONE},
        {"id, nope ", {}, "unknown column: nope"},
        {"id,Name", {}, "unknown column: Name"},
        {" +1 ", {}, "unknown column: +1"},
        {"-1", {}, "unknown column: -1"},
        {"1x", {}, "unknown column: 1x"},
        {"id, 4", {}, "unknown column: 4"},
        {"0", {}, "unknown column: 0"},
        {"1 2", {}, "unknown column: 1 2"},
        {"na me", {}, "unknown column: na me"},
        {"nope,also nope", {}, "unknown column: nope"},
        {"id\n", {}, "unknown column: id\n"}, // only spaces and tabs are trimmed
    };
}

TEST(ColumnsList, ItemsTrimmedResolvedAndKeptInOrder) {
    run_list_cases(csv_parse_col_list, SMALL, small_list_cases());
}

// Both functions run through the same cases, so a change to one that the other does not follow
// fails here.
TEST(ColumnsList, SelectIndicesIsTheSameFunction) {
    run_list_cases(csv_select_indices, SMALL, small_list_cases());
}

// Because of the trimming, the columns " 1" and "1 " cannot be named in a list; their numbers, 4
// and 5, still reach them.
TEST(ColumnsList, TrickyNames) {
    run_list_cases(csv_parse_col_list, TRICKY,
                   {
                       {"first name", {9}, ""},
                       {" first name ,Name", {9, 10}, ""},
                       {"+1,-1,1x", {0, 1, 2}, ""},
                       {" 1 ", {0}, ""}, // trimmed to '1': no such name, column 1
                       {"2", {5}, ""},
                       {"a,a", {6, 6}, ""},
                       {"9", {8}, ""},
                       {"007, 011", {6, 10}, ""},
                       {"12", {}, "unknown column: 12"},
                   });
}

TEST(ColumnsList, ItemLengthLimit) {
    const std::string n255(255, 'n'), n256(256, 'n'), n254(254, 'n');
    // A table whose first column name has 255 bytes and whose second has 256.
    const std::string csv = n255 + "," + n256 + ",x\n";
    // The length check comes before the lookup, so the 256-byte name is refused although the table
    // has it. Items are taken from left to right: with "nope" in front the unknown name is
    // reported, with the long item in front its length.
    run_list_cases(csv_parse_col_list, csv,
                   {
                       {n255, {0}, ""},
                       {"  " + n255 + "\t ", {0}, ""},
                       {"x," + n255, {2, 0}, ""},
                       {n254, {}, "unknown column: " + n254},
                       {n256, {}, TOO_LONG},
                       {"x,  " + n256 + "  ", {}, TOO_LONG},
                       {n256 + ",nope", {}, TOO_LONG},
                       {"nope," + n256, {}, "unknown column: nope"},
                       {"2", {1}, ""}, // the 256-byte name is reachable by number
                   });
    // The 255-byte item must come back whole in the message, which is then 271 bytes long and must
    // not be cut.
    run_list_cases(csv_parse_col_list, SMALL,
                   {
                       {std::string(255, 'q'), {}, "unknown column: " + std::string(255, 'q')},
                       {std::string(256, 'q'), {}, TOO_LONG},
                       {std::string(100000, 'q'), {}, TOO_LONG},
                   });
}

TEST(ColumnsList, ManyItemsGrowTheList) {
    std::string list;
    std::vector<int> expected;
    for (int i = 0; i < 40; i++) {
        // The references cycle through 1, 2 and 3. "3" is found as a name and the others as
        // numbers, but the index is i % 3 in each case.
        list += (i ? "," : "") + std::to_string(i % 3 + 1);
        expected.push_back(i % 3);
        // The list is parsed at 8 and 9 items, at 16 and 17, and at its full 40, so that lengths
        // on both sides of a doubling are covered.
        if (i + 1 == 8 || i + 1 == 9 || i + 1 == 16 || i + 1 == 17 || i + 1 == 40)
            run_list_cases(csv_parse_col_list, SMALL, {{list, expected, ""}});
    }
    // Nine items resolve before the tenth fails, so the partly filled list has to be dropped and
    // the outputs reset.
    run_list_cases(csv_parse_col_list, SMALL,
                   {{"id,name,3,id,name,3,id,name,3,nope", {}, "unknown column: nope"}});
}

TEST(ColumnsList, NullArgumentsTouchNothing) {
    test::parsed p(SMALL);
    ASSERT_EQ(p.rc, 0);
    for (list_fn fn : {csv_parse_col_list, csv_select_indices}) {
        int sentinel = 0;
        int *indices = &sentinel;
        int count = -7;
        csv_set_error("before");
        EXPECT_EQ(fn(nullptr, "id", &indices, &count), -1);
        EXPECT_EQ(fn(&p.t, nullptr, &indices, &count), -1);
        EXPECT_EQ(fn(&p.t, "id", nullptr, &count), -1);
        EXPECT_EQ(fn(&p.t, "id", &indices, nullptr), -1);
        // Two faults at once: the null output must be noticed before the lookup, or the message
        // would change to the unknown column.
        EXPECT_EQ(fn(&p.t, "nope", nullptr, &count), -1);
        EXPECT_EQ(indices, &sentinel);
        EXPECT_EQ(count, -7);
        EXPECT_STREQ(csv_last_error(), "before");
    }
    csv_clear_error();
}

// ---------------------------------------------------------------------------
// csv_select

class SelectHandle : public ::testing::Test {
  protected:
    int load(const std::string &bytes) {
        // The counter gives each load its own file, so a test that opens two tables does not
        // overwrite the first one's data.
        int h = csv_load(dir.write("t" + std::to_string(files++) + ".csv", bytes).c_str(), 1);
        EXPECT_GE(h, 0) << csv_last_error();
        return h;
    }
    // Folds result and error into one text to compare. The message is read straight after the
    // call, before another call can replace it.
    static std::string outcome(const char *doc) {
        return doc ? std::string(doc) : "error: " + std::string(csv_last_error());
    }
    test::registry_guard guard;
    test::temp_dir dir;
    int files = 0;
};

TEST_F(SelectHandle, ListedColumnsOfEveryRow) {
    int h = load(SMALL);
    ASSERT_GE(h, 0);
    struct Case {
        std::string cols, expected;
    } cases[] = {
        {"name,id", R"([{"name":"ann","id":"1"},{"name":"bob","id":"2"}])"},
        {" 3 , 1 ", R"([{"3":"x","id":"1"},{"3":"y","id":"2"}])"},
        {"id,id", R"([{"id":"1","id":"1"},{"id":"2","id":"2"}])"},
        {",2,,", R"([{"name":"ann"},{"name":"bob"}])"},
        {"1,2,3", R"([{"id":"1","name":"ann","3":"x"},{"id":"2","name":"bob","3":"y"}])"},
        {"", "error: no columns selected"},
        {" , ", "error: no columns selected"},
        {"id,nope", "error: unknown column: nope"},
        {" Name ", "error: unknown column: Name"},
        {"4", "error: unknown column: 4"},
        {std::string(256, 'c'), "error: column name too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cols);
        // A stale message shows that csv_select clears it on success, unlike csv_parse_col_list,
        // which leaves it alone.
        csv_set_error("stale");
        std::string got = outcome(csv_select(h, c.cols.c_str()));
        EXPECT_EQ(got, c.expected);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the text begins with the prefix.
        if (got.rfind("error: ", 0) != 0) {
            EXPECT_STREQ(csv_last_error(), "");
        }
    }
    csv_close(h);
}

TEST_F(SelectHandle, TableWithoutDataRows) {
    int h = load("id,name\n");
    ASSERT_GE(h, 0);
    EXPECT_EQ(outcome(csv_select(h, "name,id")), "[]");
    // The column list is checked even when there are no rows to print.
    EXPECT_EQ(outcome(csv_select(h, "nope")), "error: unknown column: nope");
    csv_close(h);
}

TEST_F(SelectHandle, RepairedNamesAndCells) {
    int h = load("n\xe9,b\nv\xff,x\n");
    ASSERT_GE(h, 0);
    // The bytes E9 and FF are not valid UTF-8 here and come out as the two-byte forms C3 A9 and C3
    // BF. The raw byte in the reference still finds the repaired name, and "1" means the same
    // column, so the key appears twice.
    EXPECT_EQ(outcome(csv_select(h, "n\xe9,1")),
              "[{\"n\xc3\xa9\":\"v\xc3\xbf\",\"n\xc3\xa9\":\"v\xc3\xbf\"}]");
    csv_close(h);
}

TEST_F(SelectHandle, ErrorsLeaveTheResultBuffer) {
    int h = load(SMALL);
    ASSERT_GE(h, 0);
    // Opening and closing a second table gives a handle that was once valid, a different case from
    // -1 or 64, which were not opened here.
    int closed = load(SMALL);
    ASSERT_GE(closed, 0);
    csv_close(closed);
    const char *before = csv_select(h, "id");
    ASSERT_NE(before, nullptr);
    const std::string kept = before;
    // The order of the checks shows where two arguments are bad: a null list is reported before
    // the handle, and the handle before an empty list.
    struct Case {
        int handle;
        const char *cols;
        std::string expected;
    } cases[] = {
        {h, nullptr, "error: cols is NULL"},
        {-1, nullptr, "error: cols is NULL"},
        {closed, nullptr, "error: cols is NULL"},
        {-1, "id", "error: invalid handle: -1"},
        {64, "id", "error: invalid handle: 64"},
        {INT_MIN, "", "error: invalid handle: -2147483648"},
        {closed, "id", "error: invalid handle: " + std::to_string(closed)},
        {h, "nope", "error: unknown column: nope"},
        {h, "", "error: no columns selected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(outcome(csv_select(c.handle, c.cols)), c.expected);
        // The comparison reads through the old pointer, so the failed calls must neither have
        // freed nor rewritten the earlier result.
        EXPECT_EQ(before, kept);
    }
    csv_close(h);
}

// ---------------------------------------------------------------------------
// Column lists on wide tables

// A header of n names drawn from a small set, so that names repeat, look
// like numbers, are empty or hold a NUL.
std::string header_of(int n, std::mt19937 &rng) {
    const char *names[] = {"a", "b", "3", "7", "007", " 1", "x y", "", "z"};
    std::string header;
    for (int i = 0; i < n; i++) {
        std::string name;
        switch (rng() % 4) {
        case 0:
            name = names[rng() % 9];
            break;
        case 1:
            // Gives 0 to n + 2, so some names equal a valid column number and shadow it, while
            // others lie outside the range.
            name = std::to_string(rng() % (n + 3));
            break;
        case 2:
            // The explicit length keeps the NUL; built from the literal alone, the name would end
            // after the "n".
            name = std::string("n\0", 2) + std::to_string(rng() % 5);
            break;
        default:
            name = "c" + std::to_string(rng() % (2 * n + 1));
            break;
        }
        // Quoting keeps blanks and NUL bytes in place, and a single empty name still gives a line
        // with content. The names hold no quotes, so nothing needs doubling.
        header += (i ? ",\"" : "\"") + name + "\"";
    }
    return header + "\n";
}

TEST(ColumnsList, EachReferenceAsCsvResolveColReadsIt) {
    // Lists of references (names, numbers, names shadowing numbers, unknown
    // ones) on tables narrow and wide: the indices, or the failure at the
    // first unknown reference, are those of resolving each on its own.
    std::mt19937 rng(13);
    const char *refs[] = {"a", "b", "3", "7", "007", "01", "x y", "z", "n", "0", "-1", "+2"};
    for (int round = 0; round < 400; round++) {
        // Every fiftieth round, eight in all, uses 3000 columns; the others have 1 to 40.
        int n = round % 50 == 0 ? 3000 : 1 + static_cast<int>(rng() % 40);
        test::parsed p(header_of(n, rng));
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(p.t.n_cols, n);
        std::string list;
        std::vector<int> want;
        std::string unknown;
        int items = 1 + static_cast<int>(rng() % 30);
        for (int k = 0; k < items; k++) {
            std::string ref;
            switch (rng() % 3) {
            case 0:
                ref = refs[rng() % 12];
                break;
            case 1:
                ref = std::to_string(rng() % (n + 3));
                break;
            default:
                ref = "c" + std::to_string(rng() % (2 * n + 1));
                break;
            }
            list += (k ? "," : "") + ref;
            // The references have no blanks at their ends, no commas and no empty text, so
            // trimming and skipping change nothing and resolving them singly must agree with the
            // list.
            int col = csv_resolve_col(&p.t, ref.c_str());
            // Only the first unknown reference is kept, as the parser stops there. Later ones
            // still add a -1 to want, which is not used once unknown is set.
            if (col < 0 && unknown.empty()) unknown = ref;
            want.push_back(col);
        }
        SCOPED_TRACE(list);
        int *indices = nullptr, count = 0;
        csv_clear_error();
        int rc = csv_parse_col_list(&p.t, list.c_str(), &indices, &count);
        if (!unknown.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(csv_last_error(), "unknown column: " + unknown);
            continue;
        }
        ASSERT_EQ(rc, 0) << csv_last_error();
        EXPECT_EQ(std::vector<int>(indices, indices + count), want);
        std::free(indices);
    }
    csv_clear_error();
}

TEST(ColumnsList, ManyNumbersOnAWideTable) {
    // 20000 columns named c1..c20000 except column 5000, named "12"; 5000
    // references by number, and "12" meaning column 5000.
    std::string header;
    for (int i = 1; i <= 20000; i++)
        header += (i > 1 ? "," : "") + (i == 5000 ? "12"s : "c" + std::to_string(i));
    test::parsed p(header + "\n");
    std::string list;
    std::vector<int> want;
    for (int k = 0; k < 5000; k++) {
        // 7919 shares no factor with 20000, so the 5000 numbers are distinct and jump about the
        // table: 1, 7920, 15839, 3758. The product stays below 40 million and fits an int.
        int number = 1 + (k * 7919) % 20000;
        list += (k ? "," : "") + std::to_string(number);
        want.push_back(number == 12 ? 4999 : number - 1);
    }
    // The last item is a name, found in the very last column, after the long run of numbers.
    list += ",c20000";
    want.push_back(19999);
    int *indices = nullptr, count = 0;
    ASSERT_EQ(csv_parse_col_list(&p.t, list.c_str(), &indices, &count), 0) << csv_last_error();
    EXPECT_EQ(std::vector<int>(indices, indices + count), want);
    std::free(indices);
}

} // namespace
