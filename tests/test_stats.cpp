// SPDX-License-Identifier: MIT
// The numeric cell test and column rule, and the column statistics: filled
// and empty cells, distinct texts, range and mean.
#include "common/hash.h"
#include "reference_documents.h"
#include "test_support.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace std::string_literals;

const double INF = HUGE_VAL;

// ---------------------------------------------------------------------------
// Numeric cell test

TEST(NumericField, AcceptsWhatStrtodReadsWhole) {
    struct Case {
        std::string text;
        double value;
    } cases[] = {
        {"42", 42},       {" 42 ", 42},  {"\t-3.5\t", -3.5}, {"1e5", 100000},     {".5", 0.5},
        {"-.5", -0.5},    {"5.", 5},     {"1e-3", 0.001},    {"+7", 7},           {"0x10", 16},
        {"0x1F", 31},     {"0x1p4", 16}, {"INF", INF},       {"-infinity", -INF}, {"1e999", INF},
        {"-1e999", -INF}, {"\n42", 42},  {"  \t 8 \t  ", 8}, {"1e-400", 0},       {"007", 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        double v = -12345;
        EXPECT_EQ(csv_is_numeric_field(c.text.data(), c.text.size(), &v), 1);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(csv_is_numeric_field(c.text.data(), c.text.size(), nullptr), 1);
    }
}

TEST(NumericField, NanFormsAreNumeric) {
    for (const char *text : {"nan", "NaN", "-nan", "+NAN", " nan\t", "nan(123)"}) {
        SCOPED_TRACE(text);
        double v = 0;
        EXPECT_EQ(csv_is_numeric_field(text, std::strlen(text), &v), 1);
        EXPECT_TRUE(std::isnan(v));
    }
}

TEST(NumericField, RejectsLeftoversAndLeavesTheValueAlone) {
    const std::string cases[] = {"",     "   ", "\t",   "+",    "-",  ".",  "12abc",
                                 "1 2",  "1,5", "42\n", "42\r", "1e", "0x", "abc",
                                 "5 kg", "--1", "1e5e", "in",   "\n"};
    for (const std::string &text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        double v = -12345;
        EXPECT_EQ(csv_is_numeric_field(text.data(), text.size(), &v), 0);
        EXPECT_EQ(v, -12345);
        EXPECT_EQ(csv_is_numeric_field(text.data(), text.size(), nullptr), 0);
    }
    double v = -12345;
    EXPECT_EQ(csv_is_numeric_field(nullptr, 3, &v), 0);
    EXPECT_EQ(v, -12345);
}

TEST(NumericField, AtMost127BytesAfterTrimming) {
    std::string d127(127, '1'), d128(128, '1');
    EXPECT_EQ(csv_is_numeric_field(d127.data(), d127.size(), nullptr), 1);
    EXPECT_EQ(csv_is_numeric_field(d128.data(), d128.size(), nullptr), 0);
    // The blanks around the digits do not count against the limit.
    std::string padded = "   " + d127 + "\t\t";
    EXPECT_EQ(csv_is_numeric_field(padded.data(), padded.size(), nullptr), 1);
    // A well-formed long number: 0.000...1 in 128 bytes.
    std::string long_fraction = "0." + std::string(125, '0') + "1";
    ASSERT_EQ(long_fraction.size(), 128u);
    EXPECT_EQ(csv_is_numeric_field(long_fraction.data(), long_fraction.size(), nullptr), 0);
    EXPECT_EQ(csv_is_numeric_field(long_fraction.data(), 127, nullptr), 1);
}

TEST(NumericField, ReadsExactlyLenBytes) {
    const char text[] = {'1', '2', 'x'}; // no NUL after the bytes
    double v = 0;
    EXPECT_EQ(csv_is_numeric_field(text, 2, &v), 1);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(csv_is_numeric_field(text, 3, &v), 0);
    EXPECT_EQ(csv_is_numeric_field("123", 0, &v), 0);
}

// ---------------------------------------------------------------------------
// Numeric column rule

TEST(NumericColumn, EveryNonEmptyCellMustBeANumber) {
    struct Case {
        std::string csv;
        int col;
        int numeric;
    } cases[] = {
        {"v\n1\n\"\"\n2.5\n", 0, 1}, // empty cells are skipped
        {"v\n1\n\" \"\n2\n", 0, 0},  // a blank cell is not empty
        {"v\n\"\"\n\"\"\n", 0, 0},   // nothing but empty cells
        {"v\nx\n", 0, 0},            // one text cell
        {"a,b\n1\n2\n", 1, 0},       // padding cells only
        {"a,b\n1,x\n2,3\n", 0, 1},   // each column on its own
        {"a,b\n1,x\n2,3\n", 1, 0},
        {"v\ninf\nnan\n-0x2\n", 0, 1},
        {"v\n", 0, 0}, // no rows
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.csv);
        test::parsed p(c.csv);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(csv_col_is_numeric(&p.t, c.col), c.numeric);
    }
}

TEST(NumericColumn, OneTextCellAmongThousandsOfNumbers) {
    std::string csv = "v\n";
    for (int i = 0; i < 5000; i++) csv += std::to_string(i) + "\n";
    test::parsed numbers(csv);
    EXPECT_EQ(csv_col_is_numeric(&numbers.t, 0), 1);
    csv.insert(csv.size() / 2, "x\n");
    test::parsed mixed(csv);
    ASSERT_EQ(mixed.t.n_rows, 5001);
    EXPECT_EQ(csv_col_is_numeric(&mixed.t, 0), 0);
}

TEST(NumericColumn, BadArgumentsGiveZero) {
    test::parsed p("a,b\n1,2\n");
    EXPECT_EQ(csv_col_is_numeric(&p.t, -1), 0);
    EXPECT_EQ(csv_col_is_numeric(&p.t, 2), 0);
    EXPECT_EQ(csv_col_is_numeric(nullptr, 0), 0);
    EXPECT_EQ(csv_col_is_numeric(&p.t, 1), 1);
}

// ---------------------------------------------------------------------------
// Text comparison

TEST(StatsCmpCstr, IsStrcmpWithNullAsEmpty) {
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"a", "b", -1},    {"b", "a", 1},    {"a", "a", 0},         {"ab", "a", 1},
        {"", "a", -1},     {nullptr, "", 0}, {nullptr, nullptr, 0}, {nullptr, "a", -1},
        {"a", nullptr, 1}, {"\xff", "a", 1}, // unsigned bytes
        {"B", "a", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        int r = csv_cmp_cstr(&c.a, &c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

TEST(StatsCmpCstr, SortsPointersWithQsort) {
    const char *texts[] = {"pear", nullptr, "Apple", "apple", "", "\xc3\xa9t\xc3\xa9", "app"};
    std::qsort(texts, 7, sizeof texts[0], csv_cmp_cstr);
    std::vector<std::string> got;
    for (const char *t : texts) got.push_back(t ? t : "(null)");
    // NULL and "" are equal, so their relative order is qsort's business.
    std::sort(got.begin(), got.begin() + 2);
    EXPECT_EQ(got, (std::vector<std::string>{"", "(null)", "Apple", "app", "apple", "pear",
                                             "\xc3\xa9t\xc3\xa9"}));
}

// ---------------------------------------------------------------------------
// Column figures

struct figures {
    int64_t count, nulls;
    int unique, numeric;
    double min, max, mean;
};

figures stats_of(const csv_table *t, int col) {
    figures f{-7, -7, -7, -7, -7, -7, -7}; // every out-argument must be written
    csv_col_stats(t, col, &f.count, &f.nulls, &f.unique, &f.numeric, &f.min, &f.max, &f.mean);
    return f;
}

void expect_figures(const figures &got, const figures &want) {
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.nulls, want.nulls);
    EXPECT_EQ(got.unique, want.unique);
    EXPECT_EQ(got.numeric, want.numeric);
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.max, want.max);
    EXPECT_EQ(got.mean, want.mean);
}

TEST(StatsColumn, FiguresOfOneColumn) {
    struct Case {
        std::string csv;
        int col;
        figures want;
    } cases[] = {
        {"v\na\nb\na\n\"\"\n", 0, {3, 1, 3, 0, 0, 0, 0}},
        {"v\n1\n2\n3\n", 0, {3, 0, 3, 1, 1, 3, 2}},
        {"v\n5\n\" 5 \"\n\"\"\n", 0, {2, 1, 3, 1, 5, 5, 5}},
        {"v\n1\nx\n", 0, {2, 0, 2, 0, 0, 0, 0}},
        {"v\n\"\"\n\"\"\n\"\"\n", 0, {0, 3, 1, 0, 0, 0, 0}},
        {"v\n\" \"\n1\n", 0, {2, 0, 2, 0, 0, 0, 0}},
        {"v\n-2.5\n2.5\n", 0, {2, 0, 2, 1, -2.5, 2.5, 0}},
        {"v\na\nA\n\" a\"\n", 0, {3, 0, 3, 0, 0, 0, 0}},
        {"v\n1\n1.0\n1e0\n", 0, {3, 0, 3, 1, 1, 1, 1}},
        {"v\n7\n7\n7\n", 0, {3, 0, 1, 1, 7, 7, 7}},
        {"v\n0x10\n-4\n", 0, {2, 0, 2, 1, -4, 16, 6}},
        // Padding cells of a short row are empty cells.
        {"a,b\n1\n2,x\n3\n", 1, {1, 2, 2, 0, 0, 0, 0}},
        {"a,b\n1\n2,x\n3\n", 0, {3, 0, 3, 1, 1, 3, 2}},
        // The sum runs in row order, with one division at the end.
        {"v\n1e16\n1\n1\n", 0, {3, 0, 2, 1, 1, 1e16, 3333333333333333.5}},
        {"v\n1\n1\n1e16\n", 0, {3, 0, 2, 1, 1, 1e16, 3333333333333334.0}},
        // Infinite values take part like any other.
        {"v\n1\ninf\n", 0, {2, 0, 2, 1, 1, INF, INF}},
        {"v\n-1e999\n3\n", 0, {2, 0, 2, 1, -INF, 3, -INF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.csv);
        test::parsed p(c.csv);
        ASSERT_EQ(p.rc, 0);
        expect_figures(stats_of(&p.t, c.col), c.want);
        EXPECT_EQ(csv_col_unique(&p.t, c.col), c.want.unique);
    }
}

TEST(StatsColumn, NanCellsFollowTheRunningComparisons) {
    // A first NaN sets minimum and maximum, and no later value replaces it,
    // since every comparison with NaN is false.
    test::parsed first("v\nnan\n1\n3\n");
    figures f = stats_of(&first.t, 0);
    EXPECT_EQ(f.count, 3);
    EXPECT_EQ(f.unique, 3);
    EXPECT_EQ(f.numeric, 1);
    EXPECT_TRUE(std::isnan(f.min));
    EXPECT_TRUE(std::isnan(f.max));
    EXPECT_TRUE(std::isnan(f.mean));

    // A later NaN leaves minimum and maximum alone but reaches the sum.
    test::parsed later("v\n1\nnan\n3\n");
    f = stats_of(&later.t, 0);
    EXPECT_EQ(f.numeric, 1);
    EXPECT_EQ(f.min, 1);
    EXPECT_EQ(f.max, 3);
    EXPECT_TRUE(std::isnan(f.mean));

    // Opposite infinities: finite ends, a NaN mean.
    test::parsed both("v\n-inf\ninf\n");
    f = stats_of(&both.t, 0);
    EXPECT_EQ(f.min, -INF);
    EXPECT_EQ(f.max, INF);
    EXPECT_TRUE(std::isnan(f.mean));
}

TEST(StatsColumn, ZeroFiguresWithoutAColumnOrRows) {
    test::parsed p("a,b\n1,2\n");
    test::parsed no_rows("a,b\n");
    ASSERT_EQ(no_rows.t.n_rows, 0);
    figures zero{0, 0, 0, 0, 0, 0, 0};
    csv_set_error("earlier failure");
    expect_figures(stats_of(nullptr, 0), zero);
    expect_figures(stats_of(&p.t, -1), zero);
    expect_figures(stats_of(&p.t, 2), zero);
    expect_figures(stats_of(&no_rows.t, 0), zero);
    EXPECT_STREQ(csv_last_error(), "earlier failure"); // no message of their own
    csv_clear_error();
}

// ---------------------------------------------------------------------------
// Distinct texts

TEST(StatsUnique, TextsAreComparedUpToTheirFirstNul) {
    // "a\0b", "a\0c" and "a" are one text; "b\0" is "b".
    test::parsed p("v\n\"a\0b\"\n\"a\0c\"\na\n\"b\0\"\nb\n"s);
    ASSERT_EQ(p.t.n_rows, 5);
    EXPECT_EQ(csv_col_unique(&p.t, 0), 2);
    EXPECT_EQ(stats_of(&p.t, 0).unique, 2);
    // A NUL as the first byte makes a non-empty cell equal to an empty one.
    test::parsed lead("v\n\"\0x\"\n\"\"\n"s);
    EXPECT_EQ(csv_col_unique(&lead.t, 0), 1);
    EXPECT_EQ(stats_of(&lead.t, 0).count, 1);
}

TEST(StatsUnique, ManyRowsWithRepeatsAndSharedPrefixes) {
    // 6000 rows cycling through 1500 numbers, then every prefix of a long
    // run of 'a' twice, with empty cells among them.
    std::string csv = "v\n";
    for (int i = 0; i < 6000; i++) csv += std::to_string(i * 7919 % 1500) + "\n";
    for (int round = 0; round < 2; round++)
        for (int len = 1; len <= 300; len++) csv += std::string(len, 'a') + "\n\"\"\n";
    test::parsed p(csv);
    ASSERT_EQ(p.t.n_rows, 7200);
    EXPECT_EQ(csv_col_unique(&p.t, 0), 1801);
    figures f = stats_of(&p.t, 0);
    EXPECT_EQ(f.count, 6600);
    EXPECT_EQ(f.nulls, 600);
    EXPECT_EQ(f.unique, 1801);
    EXPECT_EQ(f.numeric, 0);
}

TEST(StatsUnique, SameCountAsASetOfTheTexts) {
    // Generated columns: every cell unique, few texts, texts that differ
    // only after a NUL or in their last byte, long shared prefixes, empty
    // cells; the count must be that of a set of the texts up to their NUL.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; round++) {
        int rows = 1 + static_cast<int>(rng() % 3000), kinds = 1 + static_cast<int>(rng() % 4000);
        std::string csv = "v\n";
        std::set<std::string> texts;
        for (int r = 0; r < rows; r++) {
            int k = static_cast<int>(rng() % kinds);
            std::string cell;
            switch (round % 4) {
            case 0:
                cell = std::to_string(k);
                break;
            case 1:
                cell = std::string(k % 40, 'p') + std::to_string(k % 7);
                break;
            case 2:
                cell = "x" + std::string(1, '\0') + std::to_string(k);
                break;
            default:
                cell = k % 5 == 0 ? "" : std::to_string(k * 2654435761u);
                break;
            }
            texts.insert(cell.c_str());
            csv += "\"" + cell + "\"\n";
        }
        test::parsed p(csv);
        ASSERT_EQ(p.t.n_rows, rows);
        SCOPED_TRACE(round);
        EXPECT_EQ(csv_col_unique(&p.t, 0), static_cast<int>(texts.size()));
        EXPECT_EQ(stats_of(&p.t, 0).unique, static_cast<int>(texts.size()));
    }
}

// The "unique" members of a statistics document, in column order.
std::vector<int> uniques_of_document(const csv_table *t) {
    const char *doc = csv_emit_stats(t);
    std::vector<int> out;
    if (!doc) return out;
    const std::string key = "\"unique\":";
    for (const char *at = std::strstr(doc, key.c_str()); at; at = std::strstr(at, key.c_str())) {
        at += key.size();
        out.push_back(std::atoi(at));
    }
    return out;
}

TEST(StatsUnique, DocumentCountsEachColumnAfterItsNeighbours) {
    // Columns of one document share their working memory: a column after a
    // larger one, with the same texts, or after one with none, is counted
    // on its own.
    std::string csv = "many,one,blank,again,few\n";
    for (int r = 0; r < 5000; r++)
        csv += std::to_string(r) + ",7,," + std::to_string(r % 2500) + "," + std::to_string(r % 3) +
               "\n";
    test::parsed small(csv);
    ASSERT_EQ(small.t.n_rows, 5000);
    EXPECT_EQ(uniques_of_document(&small.t), (std::vector<int>{5000, 1, 1, 2500, 3}));

    // Generated tables: columns drawn from pools of texts of very different
    // sizes that overlap, so that a text seen in an earlier column would be
    // miscounted in a later one.
    std::mt19937 rng(11);
    for (int round = 0; round < 30; round++) {
        int cols = 1 + static_cast<int>(rng() % 6), rows = 1 + static_cast<int>(rng() % 4000);
        std::vector<int> kinds(cols);
        for (int &k : kinds)
            k = rng() % 3 == 0 ? 1 + static_cast<int>(rng() % 5)
                               : 1 + static_cast<int>(rng() % 8000);
        std::vector<std::set<std::string>> texts(cols);
        std::string data = "h\n";
        for (int c = 1; c < cols; c++) data.insert(data.size() - 1, ",h");
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < cols; c++) {
                std::string cell = rng() % 10 == 0 ? "" : std::to_string(rng() % kinds[c]);
                texts[c].insert(cell);
                data += (c ? "," : "") + cell;
            }
            data += "\n";
        }
        test::parsed p(data);
        ASSERT_EQ(p.t.n_rows, rows);
        std::vector<int> want;
        for (const std::set<std::string> &set : texts) want.push_back(static_cast<int>(set.size()));
        SCOPED_TRACE(round);
        EXPECT_EQ(uniques_of_document(&p.t), want);
    }
}

TEST(StatsUnique, ZeroForBadArgumentsAndNoRows) {
    test::parsed p("a\nx\n");
    test::parsed no_rows("a\n");
    EXPECT_EQ(csv_col_unique(nullptr, 0), 0);
    EXPECT_EQ(csv_col_unique(&p.t, -1), 0);
    EXPECT_EQ(csv_col_unique(&p.t, 1), 0);
    EXPECT_EQ(csv_col_unique(&no_rows.t, 0), 0);
    EXPECT_EQ(csv_col_unique(&p.t, 0), 1);
}

// ---------------------------------------------------------------------------
// Against the plain rules

// The figures of a column as the rules define them, the plain way: each
// cell read by strtod, the texts up to their first NUL put in a std::set.
reference::column_figures plain_figures(const csv_table &t, int col) {
    reference::column_figures f{0, 0, 0, 0, 0, 0, 0};
    if (col < 0 || col >= t.n_cols || t.n_rows <= 0) return f;
    std::set<std::string> texts;
    test::plain_numbers plain;
    for (int64_t r = 0; r < t.n_rows; r++) {
        std::string cell = test::span_str(t, *csv_cell_at(&t, r, col));
        texts.insert(cell.c_str());
        if (cell.empty()) {
            f.nulls++;
            continue;
        }
        f.count++;
        plain.add(cell);
    }
    f.unique = static_cast<int>(texts.size());
    if (plain.numeric()) {
        f.numeric = 1;
        f.min = plain.lo;
        f.max = plain.hi;
        f.mean = plain.sum / static_cast<double>(plain.values);
    }
    return f;
}

// Cells of the kinds that take different paths: numbers in many forms,
// texts of every length around 8 and 16 bytes with NULs in them, few or
// many distinct ones, drawn from pools that the columns share.
class cell_texts {
  public:
    explicit cell_texts(uint64_t seed) : rng_(seed) {
        for (int i = 0; i < 300; i++) pool_.push_back(text(1 + pick(24)));
    }

    std::string number() {
        // Rarely a value that is not finite, which fails the document.
        if (pick(20000) == 0) return pick(2) ? "nan" : "1e400";
        switch (pick(8)) {
        case 0:
            return std::to_string(static_cast<int64_t>(rng_() % 2000000) - 1000000);
        case 1: // beyond 2^53, or more digits than a word of 64 bits holds
            return std::to_string(9007199254740990 + pick(6)) + std::string(pick(6), '7');
        case 2:
            return std::string(pick(4), '0') + std::to_string(pick(1000)) + "." +
                   std::to_string(pick(100000));
        case 3:
            return "-" + std::string(pick(2) ? "" : "0") + "." + std::to_string(pick(1000));
        case 4: {
            static const char *const forms[] = {"1e5",  "-2.5E-3", "+7", " 8 ", "\t9",
                                                "0x1F", "5.",      "-0", ".0"};
            return forms[pick(9)];
        }
        default:
            return std::to_string(pick(100000)) + "." + std::to_string(pick(1000));
        }
    }

    // A text of n bytes: letters and digits, now and then a NUL or a blank.
    std::string text(int n) {
        std::string s;
        for (int i = 0; i < n; i++) {
            int k = pick(40);
            s += k == 0 ? '\0' : k == 1 ? ' ' : static_cast<char>(k < 20 ? 'a' + k : '0' + k % 10);
        }
        return s;
    }

    std::string pooled(int pool_size) { return pool_[pick(pool_size)]; }

    int pick(int n) { return static_cast<int>(rng_() % n); }

  private:
    std::mt19937_64 rng_;
    std::vector<std::string> pool_;
};

// A column generator: each call gives the cell of the next row.
std::function<std::string(int64_t)> column_kind(cell_texts &g, int64_t rows) {
    int kind = g.pick(7), few = 1 + g.pick(300);
    int64_t turn = g.pick(2) ? rows - 1 - g.pick(3) : g.pick(static_cast<int>(rows) + 1);
    switch (kind) {
    case 0: // numbers only
        return [&g](int64_t) { return g.number(); };
    case 1: // numbers, then one text late or early
        return [&g, turn](int64_t r) { return r == turn ? g.text(1 + g.pick(3)) : g.number(); };
    case 2: // few texts
        return [&g, few](int64_t) { return g.pooled(few); };
    case 3: // texts of 1 to 40 bytes, most of them distinct
        return [&g](int64_t) { return g.text(1 + g.pick(40)); };
    case 4: // few numbers, as texts repeat in a numeric column
        return [&g, few](int64_t) { return std::to_string(g.pick(few)) + ".5"; };
    case 5: // runs of 1 to 18 bytes, some with a NUL and more after it
        return [&g](int64_t) {
            std::string s(1 + g.pick(18), 'p');
            return g.pick(2) ? s + '\0' + g.text(g.pick(5)) : s;
        };
    default: // texts around the short and long lengths
        return [&g](int64_t) { return g.text(7 + g.pick(11)); };
    }
}

std::string quoted_field(const std::string &cell) {
    std::string q = "\"";
    for (char c : cell) q += c == '"' ? "\"\"" : std::string(1, c);
    return q + "\"";
}

std::string outcome(const char *doc) {
    return doc ? std::string(doc) : "error: " + std::string(csv_last_error());
}

// The CSV text of a header line and rows rows of cells drawn from kinds,
// about one cell in ten empty. With short_rows, about one row in thirty
// stops early: its last cells are empty padding.
std::string table_text(cell_texts &g, const std::vector<std::function<std::string(int64_t)>> &kinds,
                       int64_t rows, bool short_rows) {
    const int cols = static_cast<int>(kinds.size());
    std::string csv = "h";
    for (int c = 1; c < cols; c++) csv += ",h" + std::to_string(c);
    csv += "\n";
    for (int64_t r = 0; r < rows; r++) {
        int cells = short_rows && g.pick(30) == 0 ? 1 + g.pick(cols) : cols;
        for (int c = 0; c < cells; c++) {
            std::string cell = g.pick(10) == 0 ? "" : kinds[c](r);
            csv += (c ? "," : "") + quoted_field(cell);
        }
        csv += "\n";
    }
    return csv;
}

// Expects the figures of column col of t to be those of the plain rules,
// bit for bit.
void expect_plain_figures(const csv_table &t, int col) {
    reference::column_figures want = plain_figures(t, col);
    figures got = stats_of(&t, col);
    SCOPED_TRACE("column " + std::to_string(col));
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.nulls, want.nulls);
    EXPECT_EQ(got.unique, want.unique);
    EXPECT_EQ(got.numeric, want.numeric);
    EXPECT_EQ(std::memcmp(&got.min, &want.min, sizeof got.min), 0);
    EXPECT_EQ(std::memcmp(&got.max, &want.max, sizeof got.max), 0);
    // Which of two NaNs a sum keeps depends on the order of the operands the
    // compiler picks, so a NaN mean is only a NaN.
    if (!std::isnan(got.mean) || !std::isnan(want.mean)) {
        EXPECT_EQ(std::memcmp(&got.mean, &want.mean, sizeof got.mean), 0);
    }
    EXPECT_EQ(csv_col_unique(&t, col), want.unique);
}

TEST(StatsDifferential, GeneratedTablesAsThePlainRules) {
    cell_texts g(20261224);
    for (int round = 0; round < 150; round++) {
        int cols = 1 + g.pick(8);
        int64_t rows = g.pick(10) == 0 ? g.pick(3) : 1 + g.pick(3000);
        std::vector<std::function<std::string(int64_t)>> kinds;
        for (int c = 0; c < cols; c++) kinds.push_back(column_kind(g, rows));
        test::parsed p(table_text(g, kinds, rows, true));
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(p.t.n_rows, rows);
        SCOPED_TRACE("round " + std::to_string(round));
        for (int c = 0; c < cols; c++) expect_plain_figures(p.t, c);
        EXPECT_EQ(outcome(csv_emit_stats(&p.t)), reference::stats_from(p.t, plain_figures));
    }
}

// Columns of tens of thousands of distinct texts, whose count outgrows the
// cache and goes on in parts by hash, where equal texts must still meet. Each kind mixes a
// large base of distinct texts with the cells that must still be told apart
// or seen as equal there.
std::function<std::string(int64_t)> large_column_kind(cell_texts &g, int kind, int64_t rows) {
    switch (kind) {
    case 0: // numbers drawn again and again, duplicates far apart
        return [&g](int64_t) { return std::to_string(g.pick(60000)) + ".5"; };
    case 1: // the same, turning non-numeric late
        return
            [&g, rows](int64_t r) { return r == rows - 7 ? "x"s : std::to_string(g.pick(60000)); };
    case 2: // short and long texts, equal or not only up to a NUL
        return [&g](int64_t r) {
            std::string base = std::to_string(r % 40000);
            switch (g.pick(4)) {
            case 0:
                return base + '\0' + g.text(g.pick(12));
            case 1:
                return "a longer text " + base;
            case 2:
                return "a longer text " + base + '\0' + g.text(g.pick(3));
            default:
                return base;
            }
        };
    case 3: // random texts of 1 to 24 bytes, NULs and blanks among them
        return [&g](int64_t) { return g.text(1 + g.pick(24)); };
    default: // a few texts, then many distinct ones, then the few again
        return [&g, rows](int64_t r) {
            return r < rows / 6 || r > rows - rows / 6 ? g.pooled(20) : g.text(10 + g.pick(30));
        };
    }
}

TEST(StatsDifferential, LargeColumnsAsThePlainRules) {
    cell_texts g(7031);
    for (int round = 0; round < 3; round++) {
        int64_t rows = 60000 + g.pick(20000);
        const int cols = 5;
        std::vector<std::function<std::string(int64_t)>> kinds;
        for (int c = 0; c < cols; c++) kinds.push_back(large_column_kind(g, (c + round) % 5, rows));
        test::parsed p(table_text(g, kinds, rows, false));
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(p.t.n_rows, rows);
        SCOPED_TRACE("round " + std::to_string(round));
        for (int c = 0; c < cols; c++) {
            reference::column_figures want = plain_figures(p.t, c);
            SCOPED_TRACE("column " + std::to_string(c));
            EXPECT_GT(want.unique, 33000);
            EXPECT_EQ(stats_of(&p.t, c).unique, want.unique);
            EXPECT_EQ(csv_col_unique(&p.t, c), want.unique);
        }
        EXPECT_EQ(outcome(csv_emit_stats(&p.t)), reference::stats_from(p.t, plain_figures));
    }
}

// Short texts at the very end of their store, whose NUL is the store's
// last byte: the distinct count reads a short text's word up to its NUL and
// no further. Each length up to nine, as digits, as letters, and cut at a
// NUL at each offset, after the same text (met again, its value known) or
// after another one.
TEST(StatsDifferential, ShortTextsAtTheEndOfTheirStore) {
    std::vector<std::string> lasts;
    for (size_t len = 1; len <= 9; len++) {
        std::string digits = std::string("123456789").substr(0, len);
        lasts.push_back(digits);
        lasts.push_back(std::string("abcdefghi").substr(0, len));
        for (size_t at = 0; at < len; at++)
            lasts.push_back(digits.substr(0, at) + '\0' + digits.substr(at + 1));
    }
    for (const std::string &last : lasts)
        for (const std::string &before : {last, std::string("5")}) {
            SCOPED_TRACE(testing::PrintToString(before) + " then " + testing::PrintToString(last));
            test::parsed p("v\n" + quoted_field(before) + "\n" + quoted_field(last) + "\n");
            ASSERT_EQ(p.rc, 0);
            test::exact_store exact(p.t);
            expect_plain_figures(exact.t, 0);
            EXPECT_EQ(outcome(csv_emit_stats(&exact.t)),
                      reference::stats_from(exact.t, plain_figures));
        }
}

// A pool of n short texts (at most seven bytes), numeric in the forms each
// reader takes, with -0 beside 0 and repeats among them.
std::vector<std::string> short_number_pool(cell_texts &g, int n) {
    static const char *const forms[] = {"-0",    "0",    ".5",  "5.",   " 5",  "5\t", "1e5",
                                        "-1e-3", "0x1F", "inf", "-inf", "nan", "+7",  "007"};
    std::vector<std::string> pool;
    for (int i = 0; i < n; i++) {
        switch (g.pick(6)) {
        case 0:
            pool.push_back(forms[g.pick(14)]);
            break;
        case 1:
            pool.push_back(std::to_string(g.pick(10000000)));
            break;
        case 2:
            pool.push_back("-" + std::to_string(g.pick(100000)));
            break;
        default:
            pool.push_back(std::to_string(g.pick(100000)) + "." + std::to_string(g.pick(10)));
            break;
        }
    }
    return pool;
}

// A column of short numbers drawn from a pool of pool_size, turning
// non-numeric at row turn (none when past the rows) by a text of letters, or
// by a number of the pool with a NUL and more after it, which is the same
// text as the number for the distinct count.
std::function<std::string(int64_t)> short_number_column(cell_texts &g, int pool_size,
                                                        int64_t turn) {
    auto pool = std::make_shared<std::vector<std::string>>(short_number_pool(g, pool_size));
    int how = g.pick(3);
    return [&g, pool, turn, how](int64_t r) {
        std::string cell = (*pool)[g.pick(static_cast<int>(pool->size()))];
        if (r != turn) return cell;
        if (how == 0) return g.text(1 + g.pick(6));
        return cell + '\0' + (how == 1 ? "" : g.text(1 + g.pick(3)));
    };
}

TEST(StatsDifferential, ShortNumbersAsThePlainRules) {
    // Pools of one text to tens of thousands, which go on in parts; a column
    // turns non-numeric at its first, a middle or its last row, or not.
    cell_texts g(1225);
    for (int round = 0; round < 80; round++) {
        bool large = round % 20 == 19;
        int64_t rows = large ? 70000 : 1 + g.pick(4000);
        int cols = 1 + g.pick(5);
        std::vector<std::function<std::string(int64_t)>> kinds;
        for (int c = 0; c < cols; c++) {
            static const int pools[] = {1, 2, 40, 700, 5000};
            int pool = large ? 60000 : pools[g.pick(5)];
            int64_t turns[] = {0, rows / 2, rows - 1, rows + 1, rows + 1};
            kinds.push_back(short_number_column(g, pool, turns[g.pick(5)]));
        }
        test::parsed p(table_text(g, kinds, rows, g.pick(2) == 0));
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(p.t.n_rows, rows);
        SCOPED_TRACE("round " + std::to_string(round));
        for (int c = 0; c < cols; c++) expect_plain_figures(p.t, c);
        EXPECT_EQ(outcome(csv_emit_stats(&p.t)), reference::stats_from(p.t, plain_figures));
    }
}

// Columns of more than a hundred thousand distinct texts, spread over
// several parts and several chunks each: texts of 8 to 15 bytes whose
// bytes differ only near either end or after a NUL, numbers short and long,
// each drawn again at random so that equal texts lie far apart.
std::function<std::string(int64_t)> many_parts_kind(cell_texts &g, int kind) {
    switch (kind) {
    case 0: // 8 to 15 bytes, the same up to a NUL and different after it
        return [&g](int64_t) {
            std::string s = "k" + std::to_string(1000000 + g.pick(150000));
            s += std::string(g.pick(7), 'z');
            return g.pick(3) ? s : s + '\0' + g.text(g.pick(6));
        };
    case 1: // numbers of 5 to 13 bytes
        return [&g](int64_t) {
            return std::to_string(g.pick(2) ? g.pick(100000) : 10000000 + g.pick(120000)) +
                   (g.pick(2) ? "" : ".25");
        };
    default: // texts told apart only by their first or last byte
        return [&g](int64_t) {
            std::string s = std::to_string(g.pick(60000)) + "-middle";
            char c = static_cast<char>('a' + g.pick(3));
            return g.pick(2) ? c + s : s + c;
        };
    }
}

TEST(StatsDifferential, ColumnsOverManyPartsAsThePlainRules) {
    cell_texts g(90210);
    const int64_t rows = 200000;
    const int cols = 3;
    std::vector<std::function<std::string(int64_t)>> kinds;
    for (int c = 0; c < cols; c++) kinds.push_back(many_parts_kind(g, c));
    test::parsed p(table_text(g, kinds, rows, true));
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.t.n_rows, rows);
    for (int c = 0; c < cols; c++) {
        reference::column_figures want = plain_figures(p.t, c);
        SCOPED_TRACE("column " + std::to_string(c));
        EXPECT_GT(want.unique, 110000);
        EXPECT_EQ(csv_col_unique(&p.t, c), want.unique);
    }
    EXPECT_EQ(outcome(csv_emit_stats(&p.t)), reference::stats_from(p.t, plain_figures));
}

// Pairs of different texts longer than a word whose hashes are the same,
// found by trying texts in turn.
std::vector<std::pair<std::string, std::string>> texts_of_one_hash(int pairs) {
    std::vector<std::pair<std::string, std::string>> found;
    std::unordered_map<uint32_t, std::string> seen;
    for (int64_t i = 0; static_cast<int>(found.size()) < pairs; i++) {
        std::string text = "same hash " + std::to_string(i);
        uint32_t hash = quendle::hash_bytes(text.data(), text.size()) | 0x80000000u;
        auto [at, added] = seen.emplace(hash, text);
        if (!added) {
            found.emplace_back(at->second, text);
            seen.erase(at);
        }
    }
    return found;
}

// Different texts of one hash meet in the same place of the count, before
// and after it goes on in parts: each is still a text of its own, once.
TEST(StatsUnique, TextsOfOneHashAmongManyOthers) {
    auto pairs = texts_of_one_hash(2);
    const std::string a = pairs[0].first, b = pairs[0].second;
    const std::string c = pairs[1].first, d = pairs[1].second;
    struct Case {
        const char *name;
        std::vector<std::string> before, after;
        int want;
    } cases[] = {
        {"one, then the other", {}, {a, b}, 40002},
        {"the other twice", {}, {a, b, b}, 40002},
        {"each twice, in turns", {}, {a, b, a, b}, 40002},
        {"one before the parts, the other in them twice", {a}, {b, b, a}, 40002},
        {"both before the parts and again in them", {b, a}, {a, b, b}, 40002},
        {"two pairs", {c}, {a, b, d, c, d, b, a}, 40004},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string csv = "v\n";
        for (const std::string &text : k.before) csv += text + "\n";
        for (int i = 0; i < 40000; i++) csv += "filler text " + std::to_string(i) + "\n";
        for (const std::string &text : k.after) csv += text + "\n";
        test::parsed p(csv);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(csv_col_unique(&p.t, 0), k.want);
        EXPECT_EQ(stats_of(&p.t, 0).unique, k.want);
    }
}

// The count reaches the parts at the 32769th distinct text: here at the
// column's last cell, whose room must be there, or earlier with texts both
// before and after that point, or not at all.
TEST(StatsUnique, ColumnsAroundTheStartOfTheParts) {
    struct Case {
        const char *name;
        int64_t distinct, repeats;
        bool empty_last;
        int want;
    } cases[] = {
        {"one short of the parts", 32768, 0, false, 32768},
        {"into the parts at the last cell", 32769, 0, false, 32769},
        {"then an empty cell", 32769, 0, true, 32770},
        {"then all again", 32769, 32769, false, 32769},
        {"then all again, reversed, and an empty cell", 32769, -32769, true, 32770},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string csv = "v\n";
        for (int64_t i = 0; i < c.distinct; i++) csv += "t" + std::to_string(i) + "\n";
        int64_t again = c.repeats < 0 ? -c.repeats : c.repeats;
        for (int64_t i = 0; i < again; i++)
            csv += "t" + std::to_string(c.repeats < 0 ? again - 1 - i : i) + "\n";
        if (c.empty_last) csv += "\"\"\n";
        test::parsed p(csv);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(csv_col_unique(&p.t, 0), c.want);
        EXPECT_EQ(stats_of(&p.t, 0).unique, c.want);
    }
}

} // namespace
