// SPDX-License-Identifier: MIT
// The merges over parts against the core's answers on the whole table: the
// sort's row list, every column's figures and the statistics document byte
// for byte, over generated tables, the fuzz corpus and adversarial columns,
// cut into parts at many places, at several thread counts. The frequencies
// against a plain count, and their document as written out.
#include "part_tables.h"
#include "test_support.h"

#include <quendle_csv_parts.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// ThreadSanitizer makes each thread dear: its build runs a share of the
// generated cases, enough to see every merge on threads.
#ifdef __SANITIZE_THREAD__
constexpr int SHARE = 5;
#else
constexpr int SHARE = 1;
#endif

std::string outcome(const char *doc) {
    return doc ? std::string(doc) : "error: " + std::string(csv_last_error());
}

// Cells that make a column numeric or not, in every way the merges must
// agree on: signs and zeros, NaN and infinities, blanks around numbers,
// values whose sum depends on its order, texts sharing their first 8 bytes,
// NUL bytes, and texts that are numbers only up to a NUL.
const std::vector<std::string> NUMBERS = {
    "0", "-0", "1", "-1", "2.5", " 7 ", "1e16", "0.1", "-1e16", "3", "1e-300", "0x10", "nan",
    "-nan", "inf", "-inf", "1e999", "\t-3.5\t", "12", "9", "100", "5.", ".5", "1e5", "42", "7", "8",
    // Decimals of up to 15 digits and more, and texts that come near them;
    // past 2^53 the digits as an integer are no exact double, and dividing
    // them by a power of ten rounds twice.
    "123456789012345", "1234567890123456", "-0.000000000000001", "99999999999999.9", "007", "-.5",
    "1.2.3", "--1", "-", ".", "9482450.130114479", "-661.77372662379442"};
const std::vector<std::string> TEXTS = {
    "a", "b", "B", "ab", "abc", "abcdefgh", "abcdefghi", "abcdefgz", "abcdefgh\0"s,
    // Long cells whose texts end early.
    "ab\0cdefghijk"s, "ab\0zyxwvutsrq"s, "a\0b"s, "\0x"s, "5\0"s, " ", "\xC3\xA9", "\xFF", "zz",
    "abcdefghijklmnopqrstuvwxyz0123456789", "\"q\"", "x,y"};

// The kinds of column a generated table has.
enum class column_kind { numbers, texts, mixed, numbers_then_text, empty, few };

std::string field(const std::string &s) {
    std::string q = "\"";
    for (char c : s) q += c == '"' ? "\"\"" : std::string(1, c);
    return q + "\"";
}

std::string random_cell(std::mt19937_64 &rng, column_kind kind, int64_t r, int64_t n_rows) {
    if (kind == column_kind::empty || rng() % 6 == 0) return "";
    switch (kind) {
    case column_kind::numbers:
        return NUMBERS[rng() % NUMBERS.size()];
    case column_kind::texts:
        return TEXTS[rng() % TEXTS.size()];
    case column_kind::numbers_then_text:
        // Numeric everywhere but in one late row.
        return r == n_rows - 1 - static_cast<int64_t>(rng() % 3) ? "x" : NUMBERS[rng() % 14];
    case column_kind::few:
        return std::to_string(rng() % 3);
    default:
        return rng() % 2 ? NUMBERS[rng() % NUMBERS.size()] : TEXTS[rng() % TEXTS.size()];
    }
}

std::string random_csv(std::mt19937_64 &rng, int64_t n_rows) {
    int n_cols = 1 + static_cast<int>(rng() % 5);
    std::vector<column_kind> kinds;
    std::string text;
    for (int c = 0; c < n_cols; c++) {
        kinds.push_back(static_cast<column_kind>(rng() % 6));
        text += (c ? ",c" : "c") + std::to_string(c);
    }
    text += "\n";
    for (int64_t r = 0; r < n_rows; r++) {
        for (int c = 0; c < n_cols; c++) {
            if (c) text += ',';
            text += field(random_cell(rng, kinds[c], r, n_rows));
        }
        text += "\n";
    }
    return text;
}

// Cut points for n rows: a few random ones, repeats and the ends included.
std::vector<int64_t> random_cuts(std::mt19937_64 &rng, int64_t n_rows) {
    std::vector<int64_t> cuts(rng() % 7);
    for (int64_t &c : cuts) c = n_rows ? static_cast<int64_t>(rng() % (n_rows + 1)) : 0;
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

bool same_double(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The frequencies the plain way: each cell's text up to its first NUL
// counted in a map, then ordered by count and first row.
std::vector<csvp_freq_entry> plain_freq(const csv_table &t, int col) {
    std::map<std::string, csvp_freq_entry> seen;
    for (int64_t r = 0; r < t.n_rows; r++) {
        std::string text = test::span_str(t, t.cells[r * t.n_cols + col]);
        text = text.substr(0, text.find('\0'));
        auto [it, added] = seen.try_emplace(text, csvp_freq_entry{0, r});
        it->second.count++;
    }
    std::vector<csvp_freq_entry> out;
    for (auto &[text, e] : seen) out.push_back(e);
    std::sort(out.begin(), out.end(), [](const csvp_freq_entry &a, const csvp_freq_entry &b) {
        return a.count != b.count ? a.count > b.count : a.row < b.row;
    });
    return out;
}

// The statistics merged over parts at jobs threads against the core's on
// whole: the document byte for byte and every column's figures.
void check_stats(const csv_table &whole, const test::part_tables &parts, int jobs) {
    std::string want = outcome(csv_emit_stats(&whole));
    EXPECT_EQ(outcome(csvp_merge_stats_document(parts.get(), parts.size(), jobs)), want);
    std::vector<csvp_col_stats> figures(whole.n_cols + 1);
    ASSERT_EQ(csvp_merge_stats(parts.get(), parts.size(), jobs, figures.data()), 0);
    for (int c = 0; c < whole.n_cols; c++) {
        SCOPED_TRACE("column " + std::to_string(c));
        csvp_col_stats w{};
        csv_col_stats(&whole, c, &w.count, &w.nulls, &w.unique, &w.numeric, &w.min, &w.max,
                      &w.mean);
        const csvp_col_stats &f = figures[c];
        EXPECT_EQ(f.count, w.count);
        EXPECT_EQ(f.nulls, w.nulls);
        EXPECT_EQ(f.unique, w.unique);
        EXPECT_EQ(f.numeric, w.numeric);
        EXPECT_TRUE(same_double(f.min, w.min)) << f.min << " " << w.min;
        EXPECT_TRUE(same_double(f.max, w.max)) << f.max << " " << w.max;
        EXPECT_TRUE(same_double(f.mean, w.mean)) << f.mean << " " << w.mean;
    }
}

// Every merge over parts of whole cut at cuts, at jobs threads, against the
// core's answers on whole. What differs is reported with label.
void check_merges(const csv_table &whole, const std::vector<int64_t> &cuts, int jobs,
                  const std::string &label) {
    test::part_tables parts(whole, cuts);
    SCOPED_TRACE(label + ", " + std::to_string(parts.size()) + " parts, jobs " +
                 std::to_string(jobs));
    check_stats(whole, parts, jobs);
    for (int c = 0; c < whole.n_cols; c++) {
        SCOPED_TRACE("column " + std::to_string(c));
        csvp_col_stats w{};
        csv_col_stats(&whole, c, &w.count, &w.nulls, &w.unique, &w.numeric, &w.min, &w.max,
                      &w.mean);
        for (int desc : {0, 1}) {
            int64_t *want_rows = nullptr, *got_rows = nullptr, want_n = 0, got_n = 0;
            ASSERT_EQ(csv_sort_rows(&whole, c, desc, &want_rows, &want_n), 0);
            ASSERT_EQ(csvp_merge_sort(parts.get(), parts.size(), c, desc, jobs, &got_rows, &got_n),
                      0);
            EXPECT_EQ(std::vector<int64_t>(got_rows, got_rows + got_n),
                      std::vector<int64_t>(want_rows, want_rows + want_n))
                << (desc ? "descending" : "ascending");
            std::free(want_rows);
            std::free(got_rows);
        }

        csvp_freq_entry *entries = nullptr;
        int64_t n = 0;
        ASSERT_EQ(csvp_freq(parts.get(), parts.size(), c, -1, jobs, &entries, &n), 0);
        std::vector<csvp_freq_entry> plain = plain_freq(whole, c);
        ASSERT_EQ(n, static_cast<int64_t>(plain.size()));
        EXPECT_EQ(n, w.unique);
        for (int64_t i = 0; i < n; i++) {
            EXPECT_EQ(entries[i].count, plain[i].count) << "entry " << i;
            EXPECT_EQ(entries[i].row, plain[i].row) << "entry " << i;
        }
        std::free(entries);
        int64_t limit = static_cast<int64_t>(plain.size() / 2);
        ASSERT_EQ(csvp_freq(parts.get(), parts.size(), c, limit, jobs, &entries, &n), 0);
        ASSERT_EQ(n, limit);
        for (int64_t i = 0; i < n; i++) EXPECT_EQ(entries[i].row, plain[i].row) << "entry " << i;
        std::free(entries);
    }
}

TEST(MergeDifferential, GeneratedTablesAtManyCutsAndThreadCounts) {
    std::mt19937_64 rng(16);
    for (int round = 0; round < 150 / SHARE; round++) {
        int64_t n_rows = round % 10 == 0 ? static_cast<int64_t>(rng() % 6000) : rng() % 60;
        test::parsed p(random_csv(rng, n_rows));
        ASSERT_EQ(p.rc, 0);
        int jobs = 1 + static_cast<int>(rng() % 4);
        check_merges(p.t, random_cuts(rng, p.t.n_rows), jobs, "round " + std::to_string(round));
        if (HasFatalFailure() || HasFailure()) return;
    }
}

// Tables long enough to be merged in many slices, cut into tens of parts
// (some empty): keys repeated across parts, NaN, infinities and empty
// cells, texts and numbers, in both directions.
TEST(MergeDifferential, LongTablesInManyParts) {
    std::mt19937_64 rng(21);
    for (int round = 0; round < 6 / SHARE + 1; round++) {
        test::parsed p(random_csv(rng, 5000 + static_cast<int64_t>(rng() % 15000)));
        ASSERT_EQ(p.rc, 0);
        std::vector<int64_t> cuts(20 + rng() % 45);
        for (int64_t &c : cuts) c = static_cast<int64_t>(rng() % (p.t.n_rows + 1));
        std::sort(cuts.begin(), cuts.end());
        check_merges(p.t, cuts, 2 + round % 3 * 3, "round " + std::to_string(round));
        if (HasFailure()) return;
    }
}

TEST(MergeDifferential, EveryCutOfSmallTables) {
    std::mt19937_64 rng(18);
    for (int round = 0; round < 12 / SHARE + 1; round++) {
        test::parsed p(random_csv(rng, 12));
        ASSERT_EQ(p.rc, 0);
        for (int64_t a = 0; a <= p.t.n_rows; a++)
            for (int64_t b = a; b <= p.t.n_rows; b += 3)
                check_merges(p.t, {a, b}, 1 + (a + b) % 2,
                             "round " + std::to_string(round) + " cut " + std::to_string(a) + "," +
                                 std::to_string(b));
        if (HasFailure()) return;
    }
}

TEST(MergeDifferential, FuzzCorpusFiles) {
    std::filesystem::path corpus = PARTS_TEST_CORPUS;
    std::mt19937_64 rng(3);
    for (const auto &entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (int has_header : {0, 1}) {
            test::parsed p(text, has_header);
            ASSERT_EQ(p.rc, 0);
            for (int k = 0; k<4; k += SHARE> 1 ? 3 : 1)
                check_merges(p.t, random_cuts(rng, p.t.n_rows), 1 + k,
                             entry.path().filename().string());
        }
    }
}

// Columns that one part alone would judge otherwise than the whole table.
TEST(MergeDifferential, PartsThatJudgeAColumnAlone) {
    struct fixture {
        const char *name;
        std::string csv;
        std::vector<int64_t> cuts;
    } cases[] = {
        {"numeric in the first part only", "v\n10\n9\n-1\nx\n2\n", {3}},
        {"numeric in the last part only", "v\nb\na\n10\n9\n100\n", {2}},
        {"all-empty parts between numbers", "v\n3\n\n\n\n1\n2\n", {1, 4}},
        {"a part of blanks only", "v\n3\n \n1\n", {1, 2}},
        {"NaN and equal keys across parts", "v\nnan\n1\n-0\n0\nnan\n1\n", {2, 4}},
        {"texts equal in 8 bytes across parts",
         "v\nabcdefgh1\nabcdefgh\nabcdefgh\0\nabcdefgh0\n"s,
         {1, 2, 3}},
        {"a sum that depends on its order", "v\n1e16\n1\n1\n1\n1\n", {1, 3}},
        {"a number cut at a NUL", "v\n5\n5\0x\n5\n"s, {1, 2}},
    };
    for (const fixture &f : cases) {
        test::parsed p(f.csv);
        ASSERT_EQ(p.rc, 0);
        for (int jobs : {1, 3}) check_merges(p.t, f.cuts, jobs, f.name);
    }
}

// Each number of NUMBERS alone in its column, where its value is the
// column's minimum, maximum and mean: the merge reads every one as the
// core does, to the bit.
TEST(MergeDifferential, EachNumberAloneInItsColumn) {
    std::string csv;
    for (size_t c = 0; c < NUMBERS.size(); c++) csv += (c ? ",c" : "c") + std::to_string(c);
    csv += "\n";
    for (int r = 0; r < 3; r++) {
        for (size_t c = 0; c < NUMBERS.size(); c++) csv += (c ? "," : "") + field(NUMBERS[c]);
        csv += "\n";
    }
    test::parsed p(csv);
    ASSERT_EQ(p.rc, 0);
    test::part_tables parts(p.t, {1, 2});
    for (int jobs : {1, 3}) check_stats(p.t, parts, jobs);
}

// Columns summed side by side, a few at once: finite numbers whose sum
// depends on its order, each column with empty cells of its own and so its
// own count of values in a part, beside columns that turn to text in a late
// row, are empty, or hold texts, in parts of every size, empty ones among
// them.
TEST(MergeDifferential, SumsOfColumnsSideBySide) {
    std::mt19937_64 rng(43);
    const char *numbers[] = {"1e16", "-1e16", "1", "0.1", "3", "-2.5", "1e-3", "7e15"};
    // n: numbers, t: numbers and a text in a late row, e: empty, x: texts.
    const std::string kinds = "nntnenntxn";
    for (int round = 0; round < 4; round++) {
        int64_t rows = 200 + static_cast<int64_t>(rng() % 3000);
        int64_t turn = static_cast<int64_t>(rng() % static_cast<uint64_t>(rows));
        std::string csv;
        for (size_t c = 0; c < kinds.size(); c++) csv += (c ? ",c" : "c") + std::to_string(c);
        csv += "\n";
        for (int64_t r = 0; r < rows; r++) {
            for (size_t c = 0; c < kinds.size(); c++) {
                if (c) csv += ',';
                // Empty cells as often as the column's place says.
                if (kinds[c] == 'e' || rng() % (2 + c) == 0) continue;
                csv += kinds[c] == 'x' || (kinds[c] == 't' && r == turn) ? "x" : numbers[rng() % 8];
            }
            csv += "\n";
        }
        test::parsed p(csv);
        ASSERT_EQ(p.rc, 0);
        std::vector<int64_t> cuts = random_cuts(rng, p.t.n_rows);
        cuts.push_back(cuts.empty() ? 0 : cuts.back());
        std::sort(cuts.begin(), cuts.end());
        check_merges(p.t, cuts, 1 + round % 2 * 3, "round " + std::to_string(round));
        if (HasFailure()) return;
    }
}

TEST(MergeDifferential, ManyDistinctTexts) {
    // Parts of more distinct texts than a part's set holds before it spills.
    constexpr int64_t ROWS = 40000 / SHARE;
    std::string csv = "id,half\n";
    for (int64_t i = 0; i < ROWS; i++)
        csv += std::to_string(i * 7919 % 100003) + "," + std::to_string(i / 2) + "\n";
    test::parsed p(csv);
    ASSERT_EQ(p.rc, 0);
    for (int jobs : {1, 4, 8})
        check_merges(p.t, {ROWS / 8, ROWS / 8, ROWS * 17 / 40, ROWS - 1}, jobs, "distinct");
}

// Statistics of tables of tens of thousands of rows, with more distinct
// texts than a part's set holds and buckets of more texts than one piece:
// texts longer than 8 bytes that share their first 8 and repeat across
// parts, texts equal once cut at a NUL, numbers with NaN and infinities
// among them, at random cuts (empty parts among them) and thread counts.
TEST(MergeDifferential, StatisticsOfManyDistinctTexts) {
    std::mt19937_64 rng(29);
    const char *specials[] = {"nan", "inf", "-inf", "1e308", "-0"};
    for (int round = 0; round < 6 / SHARE + 1; round++) {
        int64_t rows = 20000 + static_cast<int64_t>(rng() % 20000);
        std::string csv = "long,short,number,cut,few\n";
        for (int64_t r = 0; r < rows; r++) {
            int64_t v = static_cast<int64_t>(rng() % (round % 2 ? 30000 : 3000000));
            std::string number = rng() % 500 == 0
                                     ? specials[rng() % 5]
                                     : std::to_string(v - 1000) + "." + std::to_string(rng() % 10);
            csv += "abcdefgh" + std::to_string(v) + "," + std::to_string(v % 50000) + "," + number +
                   "," +
                   field("cut" + std::to_string(v % 9000) + "\0"s + std::to_string(rng() % 7)) +
                   "," + (rng() % 9 ? std::to_string(rng() % 5) : "") + "\n";
        }
        test::parsed p(csv);
        ASSERT_EQ(p.rc, 0);
        std::vector<int64_t> cuts = random_cuts(rng, p.t.n_rows);
        if (round % 3 == 0) cuts.assign(1, p.t.n_rows / 2);
        test::part_tables parts(p.t, cuts);
        for (int jobs : {1 + static_cast<int>(rng() % 3), 4 + static_cast<int>(rng() % 5)}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(parts.size()) +
                         " parts, jobs " + std::to_string(jobs));
            check_stats(p.t, parts, jobs);
        }
        if (HasFailure()) return;
    }
}

// Statistics of one-part tables, long enough for their columns to go to
// threads, at one to three jobs: numbers with NaN or infinities, empty
// columns, texts with NULs, names that are not UTF-8, and no columns.
TEST(MergeDifferential, StatisticsOfOnePart) {
    struct fixture {
        const char *label, *header;
        std::string (*row)(int64_t r);
    } cases[] = {
        {"numbers", "int,real,exp\n",
         [](int64_t r) {
             return std::to_string(r % 977 - 400) + "," + std::to_string(r % 31) + ".25," +
                    std::to_string(r) + "e-3";
         }},
        {"NaN among numbers", "a,b\n",
         [](int64_t r) { return std::to_string(r) + "," + (r == 500 ? "nan"s : "2"); }},
        {"infinity", "a,b\n",
         [](int64_t r) { return std::to_string(r) + "," + (r == 9000 ? "-inf" : "1"); }},
        {"leading NaN", "a,b\n",
         [](int64_t r) {
             return (r == 0 ? "nan"s : std::to_string(r)) + ",x" + std::to_string(r % 5);
         }},
        {"empty columns", "a,,c,d\n",
         [](int64_t r) { return std::to_string(r % 3) + ",," + (r % 2 ? "t" : "") + ","; }},
        {"texts with NULs", "a,b\n",
         [](int64_t r) {
             return field("k\0"s + std::to_string(r % 11)) + "," +
                    field("v" + std::to_string(r % 4000) + "\0tail"s);
         }},
        {"names to repair",
         "caf\xc3,\xff\xfe"
         "x,ok\n",
         [](int64_t r) { return std::to_string(r % 7) + ",s" + std::to_string(r) + ",1"; }},
        {"no columns", "", [](int64_t) { return ""s; }},
    };
    for (const fixture &f : cases) {
        std::string csv = f.header;
        for (int64_t r = 0; *f.header && r < 20000; r++) csv += f.row(r) + "\n";
        test::parsed p(csv);
        ASSERT_EQ(p.rc, 0) << f.label;
        test::part_tables parts(p.t, {});
        ASSERT_EQ(parts.size(), 1);
        for (int jobs : {1, 2, 3}) {
            SCOPED_TRACE(std::string(f.label) + ", jobs " + std::to_string(jobs));
            check_stats(p.t, parts, jobs);
        }
    }
}

TEST(MergeSort, OrderedRowsOfLiteralParts) {
    struct fixture {
        const char *csv;
        int desc;
        std::vector<int64_t> rows;
    } cases[] = {
        {"v\n10\n9\n\n-1\n", 0, {2, 3, 1, 0}},   {"v\n10\n9\n\n-1\n", 1, {0, 1, 3, 2}},
        {"v\nb\nB\na\n\n", 0, {3, 1, 2, 0}},     {"v\nb\nB\na\n\n", 1, {0, 2, 1, 3}},
        {"v\nnan\n1\n\nnan\n", 0, {2, 1, 0, 3}}, {"v\nnan\n1\n\nnan\n", 1, {0, 3, 1, 2}},
    };
    for (const fixture &f : cases) {
        test::parsed p(f.csv);
        test::part_tables parts(p.t, {1, 3});
        int64_t *rows = nullptr, n = 0;
        ASSERT_EQ(csvp_merge_sort(parts.get(), parts.size(), 0, f.desc, 2, &rows, &n), 0);
        EXPECT_EQ(std::vector<int64_t>(rows, rows + n), f.rows) << f.csv << " desc " << f.desc;
        std::free(rows);
    }
}

TEST(MergeFreq, DocumentOfLiteralParts) {
    struct fixture {
        const char *name;
        std::string csv;
        int64_t limit;
        const char *doc;
    } cases[] = {
        {"ties in first-seen order", "v\nb\na\nb\n\na\nc\n", -1,
         R"([{"value":"b","count":2},{"value":"a","count":2},{"value":"","count":1},{"value":"c","count":1}])"},
        {"the top one", "v\nb\na\nb\n\na\nc\n", 1, R"([{"value":"b","count":2}])"},
        {"none asked", "v\nb\n", 0, "[]"},
        {"no rows", "v\n", -1, "[]"},
        {"cut at NUL, repaired, escaped", "v\na\0b\na\n\xFF\n\"\"\"q\"\"\"\n"s, -1,
         R"([{"value":"a","count":2},{"value":"ÿ","count":1},{"value":"\"q\"","count":1}])"},
        {"NUL first is the empty text", "v\n\0x\n\n"s, -1, R"([{"value":"","count":2}])"},
    };
    for (const fixture &f : cases) {
        test::parsed p(f.csv);
        test::part_tables parts(p.t, {1, 1, 2});
        EXPECT_EQ(outcome(csvp_freq_document(parts.get(), parts.size(), 0, f.limit, 3)), f.doc)
            << f.name;
    }
}

TEST(MergeErrors, MessagesAndOutputs) {
    test::parsed one("a,b\n1,2\n"), other("a\n1\n");
    const csv_table *mixed[] = {&one.t, &other.t};
    const csv_table *with_null[] = {&one.t, nullptr};
    const csv_table *good[] = {&one.t};
    int64_t *rows = reinterpret_cast<int64_t *>(1), n = 5;
    struct fixture {
        const csv_table *const *parts;
        int n_parts, col;
        const char *message;
    } cases[] = {
        {nullptr, 1, 0, "no parts"},
        {good, 0, 0, "no parts"},
        {with_null, 2, 0, "part 1 is NULL"},
        {mixed, 2, 0, "part 1 has 1 columns, part 0 has 2"},
        {good, 1, 2, "column index out of range"},
        {good, 1, -1, "column index out of range"},
    };
    for (const fixture &f : cases) {
        EXPECT_EQ(csvp_merge_sort(f.parts, f.n_parts, f.col, 0, 1, &rows, &n), -1);
        EXPECT_STREQ(csv_last_error(), f.message);
        EXPECT_EQ(rows, nullptr);
        EXPECT_EQ(n, 0);
        csvp_freq_entry *entries = nullptr;
        EXPECT_EQ(csvp_freq(f.parts, f.n_parts, f.col, -1, 1, &entries, &n), -1);
        EXPECT_STREQ(csv_last_error(), f.message);
        EXPECT_EQ(outcome(csvp_freq_document(f.parts, f.n_parts, f.col, -1, 1)),
                  "error: "s + f.message);
        if (f.col == 0) {
            EXPECT_EQ(outcome(csvp_merge_stats_document(f.parts, f.n_parts, 1)),
                      "error: "s + f.message);
        }
    }
    EXPECT_EQ(csvp_merge_sort(good, 1, 0, 0, 1, nullptr, &n), -1);
    EXPECT_STREQ(csv_last_error(), "out_rows or out_count is NULL");
    EXPECT_EQ(csvp_merge_stats(good, 1, 1, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "out is NULL");
    test::parsed inf("v\n1\ninf\n");
    const csv_table *inf_parts[] = {&inf.t};
    EXPECT_EQ(outcome(csvp_merge_stats_document(inf_parts, 1, 1)),
              "error: failed to serialize JSON");
    EXPECT_NE(csvp_merge_stats_document(good, 1, 1), nullptr);
    EXPECT_STREQ(csv_last_error(), "");
}

} // namespace
