// SPDX-License-Identifier: MIT
// Row sort: the order of csv_sort_rows and the csv_sort entry point.
#include "reference_documents.h"
#include "test_support.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using rows_t = std::vector<int64_t>;

// The order of a successful csv_sort_rows, the list freed.
rows_t sorted(const csv_table *t, int col, int descending) {
    int64_t *rows = reinterpret_cast<int64_t *>(1);
    int64_t count = -1;
    if (csv_sort_rows(t, col, descending, &rows, &count) != 0) {
        ADD_FAILURE() << csv_last_error();
        return {};
    }
    EXPECT_EQ(count, t->n_rows);
    rows_t out(rows, rows + count);
    std::free(rows);
    return out;
}

struct Case {
    std::string csv; // one column "v"; "" in quotes is an empty cell
    rows_t ascending, descending;
};

void expect_orders(const Case &c) {
    SCOPED_TRACE(testing::PrintToString(c.csv));
    test::parsed p(c.csv);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(sorted(&p.t, 0, 0), c.ascending);
    EXPECT_EQ(sorted(&p.t, 0, 1), c.descending);
}

TEST(SortRows, NumericColumnsByValue) {
    const Case cases[] = {
        {"v\n10\n9\n\"\"\n-1\n", {2, 3, 1, 0}, {0, 1, 3, 2}},
        {"v\n10\n9\n100\n", {1, 0, 2}, {2, 0, 1}},
        // Equal numbers are equal keys, whatever their text.
        {"v\n1e3\n1000\n\" 5\"\n5\n", {2, 3, 0, 1}, {0, 1, 2, 3}},
        {"v\n0\n-0\n", {0, 1}, {0, 1}},
        {"v\n0x10\n15\n-0x1p1\n", {2, 1, 0}, {0, 1, 2}},
        {"v\n2\n1\n2\n1\n2\n", {1, 3, 0, 2, 4}, {0, 2, 4, 1, 3}},
    };
    for (const Case &c : cases) expect_orders(c);
}

TEST(SortRows, TextColumnsByBytes) {
    const Case cases[] = {
        {"v\nb\nB\na\n\"\"\n", {3, 1, 2, 0}, {0, 2, 1, 3}},
        {"v\nabc\nab\n", {1, 0}, {0, 1}},
        {"v\n10\n9\na\n", {0, 1, 2}, {2, 1, 0}},          // digits compare as characters
        {"v\n1\n\" \"\n2\n", {1, 0, 2}, {2, 0, 1}},       // a blank cell: not numeric
        {"v\n\xc3\xa9\nz\n\x7f\n", {1, 2, 0}, {0, 2, 1}}, // bytes are unsigned
        {"v\nx\nx\nx\n", {0, 1, 2}, {0, 1, 2}},
        {"v\n\"\"\nb\n\"\"\na\n\"\"\n", {0, 2, 4, 3, 1}, {1, 3, 0, 2, 4}},
        {"v\n\"\"\n\"\"\n", {0, 1}, {0, 1}},
        {"v\nk\nk\nj\nk\n", {2, 0, 1, 3}, {0, 1, 3, 2}},
    };
    for (const Case &c : cases) expect_orders(c);
}

TEST(SortRows, TextsCompareAllTheirBytes) {
    const Case cases[] = {
        // NUL bytes take part; a text is before its extensions.
        {"v\n\"a\0c\"\n\"a\0b\"\na\n"s, {2, 1, 0}, {0, 1, 2}},
        {"v\n\"a\0\"\na\n\"a\0\0\"\n"s, {1, 0, 2}, {2, 0, 1}},
        {"v\n\"abcdefgh\0\"\nabcdefgh\n"s, {1, 0}, {0, 1}},
        // Differences after the eighth byte, and at the eighth.
        {"v\nabcdefghZ\nabcdefghA\nabcdefgh\nabcdefgA\n", {3, 2, 1, 0}, {0, 1, 2, 3}},
        {"v\n\xff\xff\xff\xff\xff\xff\xff\xff\xfe\n\xff\xff\xff\xff\xff\xff\xff\xff\n",
         {1, 0},
         {0, 1}},
    };
    for (const Case &c : cases) expect_orders(c);
}

TEST(SortRows, NanAboveEveryNumberEmptyCellsAtTheLowEnd) {
    // Rows 11 to 21 repeat rows 0 to 10, so that the sort works on more items
    // than a plain insertion sort handles.
    const std::string block = "3\nnan\n\"\"\n-inf\ninf\nNaN\n-1\n\"\"\n1e999\n-nan\n0\n";
    expect_orders({"v\n" + block + block,
                   {2, 7, 13, 18, 3, 14, 6, 17, 10, 21, 0, 11, 4, 8, 15, 19, 1, 5, 9, 12, 16, 20},
                   {1, 5, 9, 12, 16, 20, 4, 8, 15, 19, 0, 11, 10, 21, 6, 17, 3, 14, 2, 7, 13, 18}});
    expect_orders({"v\nnan\n\"\"\nnan\n", {1, 0, 2}, {0, 2, 1}});
}

// The order as a comparison sort gives it: empty cells lowest, numbers by
// value with NaN above all and equal to NaN, texts by bytes then length,
// the direction reversing the keys and never the row tie-break.
rows_t comparison_order(const csv_table *t, int col, bool descending) {
    bool numeric = csv_col_is_numeric(t, col) == 1;
    struct item {
        int64_t row;
        bool empty;
        double value;
        std::string text;
    };
    std::vector<item> items;
    for (int64_t r = 0; r < t->n_rows; r++) {
        const csv_span *cell = csv_cell_at(t, r, col);
        item it{r, cell->length == 0, 0, test::span_str(*t, *cell)};
        if (numeric && !it.empty) csv_is_numeric_field(it.text.data(), it.text.size(), &it.value);
        items.push_back(it);
    }
    auto keys = [&](const item &a, const item &b) {
        if (a.empty || b.empty) return static_cast<int>(b.empty) - static_cast<int>(a.empty);
        if (!numeric) return a.text < b.text ? -1 : a.text > b.text ? 1 : 0;
        bool an = std::isnan(a.value), bn = std::isnan(b.value);
        if (an || bn) return static_cast<int>(an) - static_cast<int>(bn);
        return (a.value > b.value) - (a.value < b.value);
    };
    std::sort(items.begin(), items.end(), [&](const item &a, const item &b) {
        int order = descending ? -keys(a, b) : keys(a, b);
        return order ? order < 0 : a.row < b.row;
    });
    rows_t out;
    for (const item &it : items) out.push_back(it.row);
    return out;
}

// A generated cell of one of several column kinds: small integers (many
// equal keys), decimals of both signs with NaN, infinities and -0 among
// them, texts of few letters (equal prefixes, then differences after the
// eighth byte), texts with NUL and high bytes, numbers in other forms.
std::string generated_cell(int kind, std::mt19937 &rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    if (pick(10) == 0) return "";
    switch (kind) {
    case 0:
        return std::to_string(pick(20));
    case 1: {
        const char *special[] = {"nan", "-nan", "inf", "-inf", "-0", "0", "1e999", "5e-324"};
        if (pick(8) == 0) return special[pick(8)];
        return std::to_string(pick(2000000) - 1000000) + "." + std::to_string(pick(100));
    }
    case 2: {
        std::string text = pick(2) ? "prefix__" : "";
        for (int n = pick(12); n > 0; n--) text += "ab"[pick(2)];
        return text;
    }
    case 3: {
        std::string text;
        for (int n = pick(14); n > 0; n--) text += "a\0\xff\x7f "[pick(5)];
        return text;
    }
    default: {
        const char *forms[] = {" 5", "5", "0x5", "5.0", "\t-2", "1e1", "10", "+3"};
        return forms[pick(8)];
    }
    }
}

TEST(SortRows, SameOrderAsAComparisonSort) {
    std::mt19937 rng(17);
    for (int round = 0; round < 250; round++) {
        int kind = round % 5, rows = round % 25 == 0 ? 20000 : 1 + static_cast<int>(rng() % 300);
        std::string csv = "v\n";
        for (int r = 0; r < rows; r++) csv += "\"" + generated_cell(kind, rng) + "\"\n";
        test::parsed p(csv);
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(p.t.n_rows, rows);
        SCOPED_TRACE(testing::Message() << "round " << round << " kind " << kind);
        for (int descending : {0, 1})
            ASSERT_EQ(sorted(&p.t, 0, descending), comparison_order(&p.t, 0, descending != 0));
    }
}

// Columns of some thousands of distinct keys, each key on several rows,
// numbers and texts (some alike in their first 8 bytes): the order is the
// same whether the keys are few enough to be ranked or not, and when the
// keys beyond the first few thousand only appear in the last rows.
TEST(SortRows, ColumnsOfAFewThousandDistinctKeys) {
    std::mt19937 rng(2048);
    struct shape {
        int distinct;
        bool late; // the keys from the 1000th on only in the second half
    };
    const shape shapes[] = {{1000, false}, {2047, false}, {2048, false}, {2049, false},
                            {2049, true},  {3000, false}, {3000, true}};
    auto key_text = [](int kind, int key) {
        switch (kind) {
        case 0:
            return std::to_string(key * 7 - 9000) + (key % 3 ? ".5" : "");
        case 1:
            return "prefix__" + std::to_string(key);
        default:
            return std::to_string(key % 5) + "k" + std::to_string(key);
        }
    };
    for (const shape &s : shapes)
        for (int kind = 0; kind < 3; kind++) {
            int rows = 3 * s.distinct;
            std::vector<int> keys(rows);
            for (int r = 0; r < rows; r++) keys[r] = r % s.distinct;
            std::shuffle(keys.begin(), keys.end(), rng);
            if (s.late) // a key below 1000 in the first half, any in the second
                for (int r = 0; r < rows / 2; r++) keys[r] %= 1000;
            std::string csv = "v\n";
            for (int key : keys) csv += key_text(kind, key) + "\n";
            test::parsed p(csv);
            ASSERT_EQ(p.rc, 0);
            SCOPED_TRACE(testing::Message()
                         << s.distinct << (s.late ? " late" : "") << " kind " << kind);
            for (int descending : {0, 1})
                ASSERT_EQ(sorted(&p.t, 0, descending), comparison_order(&p.t, 0, descending != 0));
        }
}

TEST(SortRows, AnyNonZeroDescendingSortsDescending) {
    test::parsed p("v\n1\n3\n2\n");
    for (int descending : {1, 2, -1, 1 << 30}) {
        SCOPED_TRACE(descending);
        EXPECT_EQ(sorted(&p.t, 0, descending), (rows_t{1, 2, 0}));
    }
    EXPECT_EQ(sorted(&p.t, 0, 0), (rows_t{0, 2, 1}));
}

TEST(SortRows, EachColumnOnItsOwn) {
    // Short rows give empty padding cells in the later columns.
    test::parsed p("n,t\n2,b\n10\n1,a\n");
    EXPECT_EQ(sorted(&p.t, 0, 0), (rows_t{2, 0, 1}));
    EXPECT_EQ(sorted(&p.t, 1, 0), (rows_t{1, 2, 0}));
    EXPECT_EQ(sorted(&p.t, 1, 1), (rows_t{0, 2, 1}));
}

TEST(SortRows, ManyRowsWithFewKeys) {
    // 3000 rows cycling through the keys 2, empty, 1, nan, 0: each key's rows
    // must stay in file order, the keys in their ranks.
    std::string csv = "v\n";
    const char *keys[] = {"2", "\"\"", "1", "nan", "0"};
    for (int i = 0; i < 3000; i++) csv += std::string(keys[i % 5]) + "\n";
    test::parsed p(csv);
    ASSERT_EQ(p.t.n_rows, 3000);
    auto rows_of_key = [](int key) {
        rows_t out;
        for (int64_t r = key; r < 3000; r += 5) out.push_back(r);
        return out;
    };
    auto concat = [&](std::initializer_list<int> order) {
        rows_t out;
        for (int key : order) {
            rows_t part = rows_of_key(key);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    // Ranks ascending: empty (1), 0 (4), 1 (2), 2 (0), nan (3).
    EXPECT_EQ(sorted(&p.t, 0, 0), concat({1, 4, 2, 0, 3}));
    EXPECT_EQ(sorted(&p.t, 0, 1), concat({3, 0, 2, 4, 1}));
}

TEST(SortRows, NoRowsAndOneRow) {
    test::parsed none("v\n");
    int64_t *rows = reinterpret_cast<int64_t *>(1);
    int64_t count = -1;
    EXPECT_EQ(csv_sort_rows(&none.t, 0, 0, &rows, &count), 0);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(count, 0);
    test::parsed one("v\nx\n");
    EXPECT_EQ(sorted(&one.t, 0, 0), (rows_t{0}));
    EXPECT_EQ(sorted(&one.t, 0, 1), (rows_t{0}));
}

TEST(SortRows, BadColumnIndexResetsTheOutputs) {
    test::parsed p("a,b\n1,2\n");
    for (int col : {-1, 2}) {
        SCOPED_TRACE(col);
        csv_clear_error();
        int64_t *rows = reinterpret_cast<int64_t *>(1);
        int64_t count = 5;
        EXPECT_EQ(csv_sort_rows(&p.t, col, 0, &rows, &count), -1);
        EXPECT_EQ(rows, nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_STREQ(csv_last_error(), "column index out of range");
    }
    csv_clear_error();
}

TEST(SortRows, NullArgumentsFailSilentlyAndWriteNothing) {
    test::parsed p("a\n1\n");
    int64_t *rows = reinterpret_cast<int64_t *>(1);
    int64_t count = 5;
    csv_set_error("earlier failure");
    EXPECT_EQ(csv_sort_rows(nullptr, 0, 0, &rows, &count), -1);
    EXPECT_EQ(csv_sort_rows(&p.t, 0, 0, nullptr, &count), -1);
    EXPECT_EQ(csv_sort_rows(&p.t, 0, 0, &rows, nullptr), -1);
    EXPECT_EQ(rows, reinterpret_cast<int64_t *>(1));
    EXPECT_EQ(count, 5);
    EXPECT_STREQ(csv_last_error(), "earlier failure");
    csv_clear_error();
}

// ---------------------------------------------------------------------------
// Entry point

class SortEntry : public ::testing::Test {
  protected:
    int load(const std::string &csv) {
        int h = csv_load(dir.write("t.csv", csv).c_str(), 1);
        EXPECT_GE(h, 0) << csv_last_error();
        return h;
    }
    std::string sort(int h, const char *col, int descending) {
        const char *json = csv_sort(h, col, descending);
        EXPECT_NE(json, nullptr) << csv_last_error();
        EXPECT_STREQ(csv_last_error(), "");
        return json ? json : "(null)";
    }
    void expect_failure(int h, const char *col, const char *message) {
        csv_clear_error();
        EXPECT_EQ(csv_sort(h, col, 0), nullptr);
        EXPECT_STREQ(csv_last_error(), message);
    }

    test::registry_guard guard; // closes what a test opened
    test::temp_dir dir;
};

TEST_F(SortEntry, ReturnsAllRowsInOrder) {
    int h = load("name,size\npear,10\nfig,9\nkiwi,\nplum,-1\n");
    EXPECT_EQ(sort(h, "size", 0), R"([{"name":"kiwi","size":""},{"name":"plum","size":"-1"},)"
                                  R"({"name":"fig","size":"9"},{"name":"pear","size":"10"}])");
    EXPECT_EQ(sort(h, "2", 1), R"([{"name":"pear","size":"10"},{"name":"fig","size":"9"},)"
                               R"({"name":"plum","size":"-1"},{"name":"kiwi","size":""}])");
    EXPECT_EQ(sort(h, "name", 0), R"([{"name":"fig","size":"9"},{"name":"kiwi","size":""},)"
                                  R"({"name":"pear","size":"10"},{"name":"plum","size":"-1"}])");
    csv_close(h);
}

// The sort's document against the reference document of the comparison
// sort's order, byte for byte: generated tables of a key column of each
// kind and a text column, in both directions, some long enough for the
// document's text to grow many times.
TEST_F(SortEntry, DocumentsOfGeneratedTablesInTheComparisonOrder) {
    std::mt19937 rng(29);
    for (int round = 0; round < 60; round++) {
        int kind = round % 5, rows = round % 20 == 0 ? 6000 : static_cast<int>(rng() % 200);
        std::string csv = "v,w\n";
        for (int r = 0; r < rows; r++)
            csv += "\"" + generated_cell(kind, rng) + "\",\"" + generated_cell(3, rng) + "\"\n";
        int h = load(csv);
        SCOPED_TRACE(testing::Message() << "round " << round << " kind " << kind);
        csv_table_lock();
        const csv_table *t = csv_table_get(h);
        ASSERT_NE(t, nullptr);
        std::string expected[2];
        for (int descending : {0, 1}) {
            rows_t order = comparison_order(t, 0, descending != 0);
            expected[descending] = reference::rows(
                *t, order.data(), static_cast<int64_t>(order.size()), nullptr, 0, 0, -1);
        }
        csv_table_unlock();
        for (int descending : {0, 1}) EXPECT_EQ(sort(h, "v", descending), expected[descending]);
        csv_close(h);
    }
}

TEST_F(SortEntry, TablesWithoutRowsOrWithOneRow) {
    int none = load("a,b\n");
    int one = load("a,b\nx,y\n");
    EXPECT_EQ(sort(none, "a", 0), "[]");
    EXPECT_EQ(sort(one, "b", 1), R"([{"a":"x","b":"y"}])");
    csv_close(none);
    csv_close(one);
}

TEST_F(SortEntry, SuccessClearsAnEarlierMessage) {
    int h = load("a\n2\n1\n");
    csv_set_error("earlier failure");
    EXPECT_EQ(sort(h, "a", 0), R"([{"a":"1"},{"a":"2"}])");
    csv_close(h);
}

TEST_F(SortEntry, Failures) {
    int h = load("a,b\n1,2\n");
    expect_failure(h, nullptr, "col is NULL");
    expect_failure(99, nullptr, "col is NULL");
    expect_failure(99, "a", "invalid handle: 99");
    expect_failure(-3, "nope", "invalid handle: -3");
    expect_failure(h, "c", "unknown column: c");
    expect_failure(h, "3", "unknown column: 3");
    expect_failure(h, " a", "unknown column:  a");
    csv_close(h);
    expect_failure(h, "a", ("invalid handle: " + std::to_string(h)).c_str());
}

} // namespace
