// SPDX-License-Identifier: MIT
// The ranges of a plan and the batches of a walk against the library's own
// load of the whole file:
// named edge cases, random texts of the parser's structural bytes cut at
// every offset (ranges of one byte upwards), the fuzz corpus and the test
// data, and generated benchmark files, each with and without a header and
// on one thread and several.
#include "whole_check.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef PARTS_TEST_GENERATOR
#include "generator.h"
#endif

namespace {

using namespace std::string_literals;

// Under the thread sanitizer, which is here for the plan's threads, fewer
// texts and cuts: exactness is the other builds' to check.
#if defined(__SANITIZE_THREAD__)
constexpr int RANDOM_TEXTS = 40;
constexpr uint64_t CUTS_PER_FILE = 12;
#else
constexpr int RANDOM_TEXTS = 250;
constexpr uint64_t CUTS_PER_FILE = 97;
#endif

csvp_options options(int has_header, int delimiter, uint64_t part_size, int jobs,
                     int encoding = CSV_ENC_AUTO) {
    csvp_options o;
    csvp_options_init(&o);
    o.has_header = has_header;
    o.delimiter = delimiter;
    o.part_size = part_size;
    o.jobs = jobs;
    o.encoding = encoding;
    return o;
}

// Every part size from 1 to the text's length (and a plan of one range),
// with and without a header.
void expect_every_cut_agrees(const std::string &name, const std::string &path, uint64_t len,
                             int delimiter = 0, uint64_t step = 1) {
    for (int has_header = 0; has_header <= 1; has_header++)
        for (uint64_t part = 1; part <= len + 1; part += step) {
            int jobs = part % 4 ? 1 : 3;
            csvp_options o = options(has_header, delimiter, part, jobs);
            ASSERT_EQ(whole_check::ranges_against_load(path, o), "")
                << name << ", has_header " << has_header << ", part size " << part;
            ASSERT_EQ(whole_check::batches_against_load(path, o, part, 0), "")
                << name << ", has_header " << has_header << ", batches of " << part << " bytes";
            if (part <= 4) {
                ASSERT_EQ(whole_check::batches_against_load(path, o, 0, part), "")
                    << name << ", has_header " << has_header << ", batches of " << part << " rows";
            }
        }
}

struct edge_case {
    const char *name;
    std::string text;
    int delimiter;
};

const edge_case EDGE_CASES[] = {
    {"empty", "", 0},
    {"mark only", "\xEF\xBB\xBF", 0},
    {"mark and records",
     "\xEF\xBB\xBF"
     "a,b\n1,2\n3,4\n",
     0},
    {"a record beginning with the mark's bytes", "a\n\xEF\xBB\xBFx\ny\n", 0},
    {"header only", "a,b,c\n", 0},
    {"one record without a line end", "a,b", 0},
    {"LF", "a,b\n1,2\n3,4\n", 0},
    {"CRLF", "a,b\r\n1,2\r\n3,4\r\n", 0},
    {"CR", "a,b\r1,2\r3,4\r", 0},
    {"mixed line ends", "a,b\r\n1,2\r3,4\n\r\n5,6", 0},
    {"header ended by a lone CR, then a blank line", "a,b\r\n\n1,2\r\n\r\n", 0},
    {"blank first line", "\na,b\nc,d\n", 0},
    {"blank first lines", "\n\n\nx\n\n", 0},
    {"blank lines at every cut", "a,b\n\n\n1,2\n\n\n\n3,4\n\n", 0},
    {"blank lines of one column", "a\n\n\nb\n\n", 0},
    {"quoted empty lines are blank", "a,b\n\"\"\n\"\"junk\n1,2\n\"\"\n", 0},
    {"a last empty line is not blank", "a,b\n1,2\n\n", 0},
    {"quoted line breaks", "a,b\n\"x\ny\",\"1\r\n2\"\n\"\n\n\",z\n", 0},
    {"doubled quotes", "a,b\n\"x\"\"\ny\",\"\"\"\"\n\"\"\"\n\",q\n", 0},
    {"a quote inside an unquoted field", "a,b\n1\",2\n3\"\n\"4\",5\n", 0},
    {"bytes after a closing quote", "a,b\n\"x\"y\nz,w\n\"p\"\"q\"r\ns,t\n", 0},
    {"open quote at the end", "a,b\nc,\"xyz\nd,e\n", 0},
    {"open quote as the last byte", "a,b\nc,\"", 0},
    {"open quote ending in a doubled quote", "a,b\nc,\"xyz\"\"", 0},
    {"open quote in the header", "\"a,b\nc,d\n", 0},
    {"widening in a later record", "a,b\n1,2\n3,4,5\n6\n7,8,9,10\n", 0},
    {"many warnings",
     "a,b\n1\n2\n3\n4\n\n5\n6,7,8\n9\n10\n11\n12\n\n13\n14\n15\n16\n17\n18\n19\n20\n21\n22\n", 0},
    {"a trailing delimiter", "a,b\nc,d,\n,\n", 0},
    {"semicolons detected", "a;b\n1;2\n3;4\n", 0},
    {"tabs detected", "a\tb\n1\t2\n", 0},
    {"bars detected", "a|b|c\n1|2|3\n", 0},
    {"detection past a quote", "\"a,b\";c\nd,e,f\n", 0},
    {"detection over an open quote", "a\"b,c\nd;e;f\n", 0},
    {"the quote as delimiter", "a\"b\n1\"2\n\"x\"\"y\n", '"'},
    {"LF as delimiter", "a\nb\r1\n2\r\n3\n4\r", '\n'},
    {"CR as delimiter", "a\rb\n1\r2\n", '\r'},
    {"a digit as delimiter", "a1b\n213\n4\n", '1'},
    {"NUL bytes", "a,b\n\0,x\n\"\0\",\0\0\n"s, 0},
};

TEST(RangesDifferential, EdgeCasesAtEveryCut) {
    test::temp_dir dir;
    for (const edge_case &c : EDGE_CASES) {
        std::string path = dir.write("edge.csv", c.text);
        expect_every_cut_agrees(c.name, path, c.text.size(), c.delimiter);
    }
}

// Texts of the bytes that steer the parser, with runs of ordinary ones.
std::string random_text(std::mt19937_64 &rng, size_t max_len) {
    static const std::string pieces[] = {",",  ",",    ";", "\"", "\"", "\"\"",         "\n", "\n",
                                         "\r", "\r\n", "a", "bc", " ",  "\xEF\xBB\xBF", "1",  "\t"};
    std::string s;
    size_t len = rng() % max_len;
    while (s.size() < len) s += pieces[rng() % std::size(pieces)];
    return s;
}

TEST(RangesDifferential, RandomTextsAtEveryCut) {
    test::temp_dir dir;
    std::mt19937_64 rng(16);
    for (int i = 0; i < RANDOM_TEXTS; i++) {
        std::string text = random_text(rng, 40);
        std::string path = dir.write("random.csv", text);
        int delimiter = i % 5 == 0 ? ';' : 0;
        std::ostringstream name;
        for (unsigned char c : text)
            name << (c < 32 || c > 126 ? "\\x" + std::to_string(c) : std::string(1, c));
        expect_every_cut_agrees(name.str(), path, text.size(), delimiter);
    }
}

// Long records and many of them, so that cuts fall inside long quoted
// fields and the scans cross their read blocks.
TEST(RangesDifferential, LongQuotedFieldsAcrossCuts) {
    test::temp_dir dir;
    std::mt19937_64 rng(7);
    std::string text = "id,body,n\n";
    for (int r = 0; r < 600; r++) {
        text += std::to_string(r) + ",";
        if (r % 7 == 0) {
            text += "\"";
            for (size_t n = rng() % 1000; n > 0; n--) text += "a\n,\"\"\r"[rng() % 6];
            text += "\"";
        } else {
            text += "plain";
        }
        text += r % 11 == 0 ? "\n\n" : ",1\n";
    }
    std::string path = dir.write("long.csv", text);
    for (uint64_t part : {1000u, 65536u})
        for (int jobs : {1, 4})
            ASSERT_EQ(whole_check::ranges_against_load(path, options(1, 0, part, jobs)), "")
                << "part size " << part << ", jobs " << jobs;
    for (uint64_t bytes : {1000u, 5000u, 200000u})
        ASSERT_EQ(whole_check::batches_against_load(path, options(1, 0, 0, 1), bytes, 0), "")
            << "batches of " << bytes << " bytes";
    ASSERT_EQ(whole_check::batches_against_load(path, options(1, 0, 0, 1), 0, 7), "");
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path &dir) {
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(RangesDifferential, CorpusAndDataFilesAtEveryCut) {
    for (const char *dir : {PARTS_TEST_CORPUS, PARTS_TEST_DATA})
        for (const auto &file : files_in(dir)) {
            uint64_t len = std::filesystem::file_size(file);
            expect_every_cut_agrees(file.filename(), file, len, 0,
                                    len > 4 * CUTS_PER_FILE ? len / CUTS_PER_FILE : 1);
            for (int enc : {CSV_ENC_UTF8, CSV_ENC_UTF16LE, CSV_ENC_UTF16BE}) {
                csvp_options o = options(1, 0, 7, 2, enc);
                ASSERT_EQ(whole_check::ranges_against_load(file, o), "")
                    << file.filename() << ", encoding " << enc;
                ASSERT_EQ(whole_check::batches_against_load(file, o, 5, 0), "")
                    << file.filename() << ", encoding " << enc;
            }
        }
}

// UTF-16 in both byte orders, with surrogate pairs and quoted line breaks
// across cuts and the 4 KiB reads of small batches, and an odd last byte.
TEST(PiecesDifferential, Utf16AcrossCutsAndReads) {
    test::temp_dir dir;
    std::string units;
    auto unit = [&](unsigned u) {
        units += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    };
    for (char c : std::string("name,text\n")) unit(static_cast<unsigned char>(c));
    for (int r = 0; r < 700; r++) {
        for (char c : std::to_string(r) + ",\"") unit(static_cast<unsigned char>(c));
        for (int k = 0; k < r % 9; k++) {
            unit(0xD83D); // U+1F600 as a surrogate pair
            unit(0xDE00);
            unit(k % 3 ? 'x' : '\n');
        }
        for (char c : std::string("\"\r\n")) unit(static_cast<unsigned char>(c));
    }
    std::string big_endian = units;
    for (size_t i = 0; i + 1 < big_endian.size(); i += 2)
        std::swap(big_endian[i], big_endian[i + 1]);
    // Ends that transcode to nothing after a last line end: an odd byte,
    // zero units. The blank line before them is the last record.
    const std::string blank_end = "a\0,\0b\0\n\0\n\0"s;
    const std::pair<std::string, int> files[] = {{"\xFF\xFE" + units + "!", CSV_ENC_AUTO},
                                                 {big_endian, CSV_ENC_UTF16BE},
                                                 {blank_end + "!", CSV_ENC_UTF16LE},
                                                 {blank_end + "\0\0\0\0"s, CSV_ENC_UTF16LE}};
    for (const auto &[bytes, encoding] : files) {
        std::string path = dir.write("utf16.csv", bytes);
        for (uint64_t part : {1u, 3u, 64u, 5000u})
            for (int jobs : {1, 3})
                ASSERT_EQ(
                    whole_check::ranges_against_load(path, options(1, 0, part, jobs, encoding)), "")
                    << "encoding " << encoding << ", part size " << part;
        for (uint64_t batch : {1u, 5000u, 40000u})
            ASSERT_EQ(
                whole_check::batches_against_load(path, options(1, 0, 0, 1, encoding), batch, 0),
                "")
                << "encoding " << encoding << ", batches of " << batch << " bytes";
    }
}

#ifdef PARTS_TEST_GENERATOR
TEST(RangesDifferential, GeneratedFiles) {
    test::temp_dir dir;
    using quendle_bench::kind;
    for (kind k : {kind::mixed, kind::numeric, kind::narrow}) {
        std::string path = dir.write("generated.csv", quendle_bench::generate_text(k, 300000, 3));
        for (uint64_t part : {777u, 4096u, 100000u})
            ASSERT_EQ(whole_check::ranges_against_load(path, options(1, 0, part, 4)), "")
                << "kind " << static_cast<int>(k) << ", part size " << part;
        ASSERT_EQ(whole_check::batches_against_load(path, options(1, 0, 0, 1), 5000, 0), "");
        ASSERT_EQ(whole_check::batches_against_load(path, options(1, 0, 0, 1), 0, 100), "");
    }
}
#endif

// Missing-value texts empty the cells of every piece as the dialect's load
// empties them in the whole.
TEST(PiecesDifferential, MissingValuesAsTheDialectLoad) {
    test::temp_dir dir;
    const char *const na[] = {"", "1", "x\"y", "NA"};
    for (const edge_case &c : EDGE_CASES) {
        std::string path = dir.write("na.csv", c.text);
        for (int with_default = 0; with_default <= 1; with_default++)
            for (uint64_t part : {1u, 3u, 16u}) {
                csvp_options o = options(1, c.delimiter, part, 2);
                o.na_values = na;
                o.n_na_values = 4;
                o.na_default = with_default;
                ASSERT_EQ(whole_check::ranges_against_load(path, o), "") << c.name << ", " << part;
                ASSERT_EQ(whole_check::batches_against_load(path, o, part, 0), "") << c.name;
            }
    }
}

// A range's kinds found piece by piece against the export of its table,
// for every cut of the edge cases and the random texts, pieces of one byte
// upwards and the default.
TEST(KindsDifferential, EdgeCasesAndRandomTextsAtEveryCut) {
    test::temp_dir dir;
    std::mt19937_64 rng(17);
    std::vector<edge_case> cases(std::begin(EDGE_CASES), std::end(EDGE_CASES));
    for (int i = 0; i < RANDOM_TEXTS / 5; i++)
        cases.push_back({"random", random_text(rng, 40), i % 5 == 0 ? ';' : 0});
    // Line feeds that end no record: pieces are cut at record starts alone.
    std::string fields = "a\nb\r";
    for (int i = 0; i < 9; i++) fields += std::to_string(i) + "\nx\r";
    cases.push_back({"LF as delimiter in many records", fields, '\n'});
    for (const edge_case &c : cases) {
        std::string path = dir.write("kinds.csv", c.text);
        for (int has_header = 0; has_header <= 1; has_header++)
            for (uint64_t part = 1; part <= c.text.size() + 1; part++)
                for (uint64_t piece : {1u, 5u, 0u})
                    ASSERT_EQ(whole_check::kinds_against_export(
                                  path, options(has_header, c.delimiter, part, 1), piece),
                              "")
                        << c.name << ", has_header " << has_header << ", part size " << part
                        << ", pieces of " << piece;
    }
}

// Cells of every kind the export tells apart: integers at the edges of 64
// bits, decimals, hexadecimal numbers, booleans in any case, the default
// missing-value texts, blanks around numbers, quoted numbers and quoted
// line breaks. Each column keeps to one kind with a stray cell of another
// now and then, so that a column's kind turns within a range, and some
// records are ragged or blank.
std::string typed_text(std::mt19937_64 &rng) {
    static const std::vector<std::vector<std::string>> kinds = {
        {"0", "7", "-12", "+3", "-0", "9223372036854775807", "-9223372036854775808"},
        {"18446744073709551615", "9223372036854775808", "12"},
        {"-9223372036854775809", "99999999999999999999", "5"},
        {"1.5", "-2e3", ".5", "7", "inf", " 8 ", "\t9", "\"4.25\""},
        {"true", "False", "TRUE", "false"},
        {"NA", "n/a", "null", "NaN", "", "-nan", "#N/A"},
        {"abc", "0x1A", "\"x,\ny\"", "\"1\r\n2\"", "\"\"", "1_000"},
    };
    int n_cols = 1 + static_cast<int>(rng() % 4);
    std::vector<size_t> col_kind(n_cols);
    for (size_t &k : col_kind) k = rng() % kinds.size();
    std::string text;
    for (int c = 0; c < n_cols; c++) text += (c ? ",c" : "c") + std::to_string(c);
    text += "\n";
    int rows = static_cast<int>(rng() % 60);
    for (int r = 0; r < rows; r++) {
        if (rng() % 40 == 0) {
            text += "\n";
            continue;
        }
        int width = rng() % 15 == 0 ? 1 + static_cast<int>(rng() % (n_cols + 2)) : n_cols;
        for (int c = 0; c < width; c++) {
            const std::vector<std::string> &pool =
                kinds[rng() % 12 == 0 ? rng() % kinds.size() : col_kind[c % n_cols]];
            text += (c ? "," : "") + pool[rng() % pool.size()];
        }
        text += rng() % 5 ? "\n" : "\r\n";
    }
    return text;
}

TEST(KindsDifferential, TypedCellsAtManyCuts) {
    test::temp_dir dir;
    std::mt19937_64 rng(18);
    const char *const na[] = {"abc", "5"};
    for (int i = 0; i < RANDOM_TEXTS / 4; i++) {
        std::string text = typed_text(rng);
        std::string path = dir.write("typed.csv", text);
        uint64_t step = 1 + text.size() / 23;
        for (uint64_t part = 1; part <= text.size() + step; part += step)
            for (uint64_t piece : {1u, 13u, 0u}) {
                csvp_options o = options(1, 0, part, 1);
                if (i % 4 == 0) {
                    o.na_values = na;
                    o.n_na_values = 2;
                }
                ASSERT_EQ(whole_check::kinds_against_export(path, o, piece), "")
                    << text << "\npart size " << part << ", pieces of " << piece;
            }
    }
}

// UTF-16 is transcoded before the pieces are cut; a benchmark file's many
// pieces fold their kinds as one table's blocks do.
TEST(KindsDifferential, Utf16AndGeneratedFiles) {
    test::temp_dir dir;
    std::string units = "\xFF\xFE"s;
    for (char c : std::string("n,x,b\n")) units += {c, '\0'};
    for (int r = 0; r < 300; r++)
        for (char c : std::to_string(r - 150) + (r % 7 ? ",1.5," : ",\"q\n\",") +
                          (r % 2 ? "true" : "False") + "\r\n")
            units += {c, '\0'};
    std::string path = dir.write("utf16.csv", units);
    for (uint64_t part : {1u, 100u, 5000u})
        for (uint64_t piece : {1u, 64u, 0u})
            ASSERT_EQ(whole_check::kinds_against_export(path, options(1, 0, part, 1), piece), "")
                << "part size " << part << ", pieces of " << piece;
#ifdef PARTS_TEST_GENERATOR
    using quendle_bench::kind;
    for (kind k : {kind::mixed, kind::numeric, kind::narrow}) {
        path = dir.write("generated.csv", quendle_bench::generate_text(k, 300000, 4));
        for (uint64_t piece : {999u, 0u})
            ASSERT_EQ(whole_check::kinds_against_export(path, options(1, 0, 100000, 2), piece), "")
                << "kind " << static_cast<int>(k) << ", pieces of " << piece;
    }
#endif
}

TEST(RangeKinds, RefusesWhatItCannotAnswer) {
    test::temp_dir dir;
    std::string path = dir.write("k.csv", "a,b,c\n1,x,true\n");
    csvp_options o = options(1, 0, 0, 1);
    csvp_plan *plan = csvp_plan_open(path.c_str(), &o);
    ASSERT_NE(plan, nullptr);
    csvp_column_kind kinds[2];
    csv_table names{};
    EXPECT_EQ(csvp_range_kinds(nullptr, 0, 0, 0, kinds, 2, &names), -1);
    EXPECT_STREQ(csv_last_error(), "plan is NULL");
    EXPECT_EQ(csvp_range_kinds(plan, 1, 0, 0, kinds, 2, &names), -1);
    EXPECT_STREQ(csv_last_error(), "range out of bounds: 1");
    EXPECT_EQ(csvp_range_kinds(plan, 0, 64, 0, kinds, 2, &names), -1);
    EXPECT_STREQ(csv_last_error(), "unknown flags: 64");
    EXPECT_EQ(csvp_range_kinds(plan, 0, 0, 0, nullptr, 2, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "out is NULL");
    EXPECT_EQ(names.in_use, 0);
    // Too little room: the count tells how much, and the kinds that fit
    // are written.
    EXPECT_EQ(csvp_range_kinds(plan, 0, CSVP_ARROW_TYPED, 0, nullptr, 0, nullptr), 3);
    ASSERT_EQ(csvp_range_kinds(plan, 0, CSVP_ARROW_TYPED, 0, kinds, 2, &names), 3);
    EXPECT_STREQ(kinds[0].format, "l");
    EXPECT_STREQ(kinds[1].format, "u");
    EXPECT_EQ(names.n_cols, 3);
    EXPECT_EQ(names.n_rows, 0);
    csv_table_free(&names);
    // A file cut short after it was planned fails the read, not a range of
    // fewer rows.
    ASSERT_EQ(truncate(path.c_str(), 8), 0);
    EXPECT_EQ(csvp_range_kinds(plan, 0, CSVP_ARROW_TYPED, 0, kinds, 2, &names), -1);
    EXPECT_NE(std::string(csv_last_error()).find("shorter than when it was opened"),
              std::string::npos);
    EXPECT_EQ(names.in_use, 0);
    csvp_plan_free(plan);
}

TEST(Plan, RefusesWhatItCannotRead) {
    test::temp_dir dir;
    csvp_options bad_delimiter = options(1, 256, 0, 1);
    EXPECT_EQ(csvp_plan_open(nullptr, nullptr), nullptr);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
    EXPECT_EQ(csvp_plan_open(dir.path().c_str(), nullptr), nullptr);
    EXPECT_EQ(csv_last_error(), "cannot read file: " + dir.path() + " (Is a directory)");
    EXPECT_EQ(csvp_plan_open((dir.path() + "/none").c_str(), nullptr), nullptr);
    EXPECT_EQ(csv_last_error(),
              "cannot open file: " + dir.path() + "/none (No such file or directory)");
    std::string path = dir.write("a.csv", "a,b\n");
    EXPECT_EQ(csvp_plan_open(path.c_str(), &bad_delimiter), nullptr);
    EXPECT_STREQ(csv_last_error(), "invalid delimiter: 256");
    csvp_options comment = options(1, 0, 0, 1);
    comment.comment = '#';
    EXPECT_EQ(csvp_plan_open(path.c_str(), &comment), nullptr);
    EXPECT_STREQ(csv_last_error(), "comment, trim, skip_lines, latin1 and cp1252 are read by "
                                   "csvp_dialect_load, not in ranges or batches");
}

TEST(Plan, TellsItsRangesAndRejectsOthers) {
    test::temp_dir dir;
    // Cuts are guessed at every 4 bytes; the quoted line break is no record start.
    std::string path = dir.write("a.csv", "a;b\n1;\"x\ny\"\n22;3\n4;5\n");
    csvp_options o = options(1, 0, 4, 2);
    csvp_plan *plan = csvp_plan_open(path.c_str(), &o);
    ASSERT_NE(plan, nullptr);
    EXPECT_STREQ(csv_last_error(), "");
    csvp_plan_info info;
    ASSERT_EQ(csvp_plan_get_info(plan, &info), 0);
    EXPECT_EQ(info.delimiter, ';');
    EXPECT_EQ(info.encoding, CSV_ENC_UTF8);
    EXPECT_EQ(info.first_cols, 2);
    EXPECT_EQ(info.n_rows, 3);
    EXPECT_EQ(info.n_cols, 2);
    EXPECT_EQ(info.source_bytes, 21u);
    ASSERT_EQ(info.n_ranges, 3);
    const csvp_range want[] = {{0, 12, 1, 0, 1}, {12, 17, 3, 1, 1}, {17, 21, 4, 2, 1}};
    for (int i = 0; i < 3; i++) {
        csvp_range r;
        ASSERT_EQ(csvp_plan_range(plan, i, &r), 0);
        EXPECT_EQ(r.begin, want[i].begin) << i;
        EXPECT_EQ(r.end, want[i].end) << i;
        EXPECT_EQ(r.first_record, want[i].first_record) << i;
        EXPECT_EQ(r.first_row, want[i].first_row) << i;
        EXPECT_EQ(r.rows, want[i].rows) << i;
    }
    EXPECT_EQ(test::names(*csvp_plan_header(plan)), (std::vector<std::string>{"a", "b"}));
    csv_table t{};
    ASSERT_EQ(csvp_load_range(plan, 1, &t), 0);
    EXPECT_EQ(test::rows(t), (std::vector<std::vector<std::string>>{{"22", "3"}}));
    csv_table_free(&t);
    csvp_range r;
    EXPECT_EQ(csvp_plan_range(plan, 3, &r), -1);
    EXPECT_STREQ(csv_last_error(), "range out of bounds: 3");
    EXPECT_EQ(csvp_load_range(plan, -1, &t), -1);
    EXPECT_STREQ(csv_last_error(), "range out of bounds: -1");
    EXPECT_EQ(csvp_load_range(nullptr, 0, &t), -1);
    EXPECT_STREQ(csv_last_error(), "plan is NULL");
    EXPECT_EQ(csvp_load_range(plan, 0, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "out is NULL");
    csvp_plan_free(plan);
    csvp_plan_free(nullptr);
}

// The cuts of a plan rebuild it in a process that knows only them: the
// range given loads as the plan's, the others are refused.
TEST(Cuts, RebuildThePlanFromTheRangesGiven) {
    test::temp_dir dir;
    std::string path = dir.write("a.csv", "a;b\n1;\"x\ny\"\n22;3\n4;5\n");
    csvp_options o = options(1, 0, 4, 2);
    csvp_plan *plan = csvp_plan_open(path.c_str(), &o);
    ASSERT_NE(plan, nullptr);
    csvp_cut cut;
    ASSERT_EQ(csvp_plan_cut(plan, 1, &cut), 0);
    EXPECT_EQ(cut.begin, 12u);
    EXPECT_EQ(cut.end, 17u);
    EXPECT_EQ(cut.first_record, 3);
    EXPECT_EQ(cut.n_ranges, 3);
    EXPECT_EQ(cut.delimiter, ';');
    csvp_plan_free(plan);
    // Another process: the delimiter detected again, the cut alone.
    csvp_options detect = options(1, 0, 0, 1);
    csvp_plan *rebuilt = csvp_plan_from_cuts(path.c_str(), &detect, &cut, 1);
    ASSERT_NE(rebuilt, nullptr) << csv_last_error();
    csv_table t{};
    ASSERT_EQ(csvp_load_range(rebuilt, 1, &t), 0);
    EXPECT_EQ(test::rows(t), (std::vector<std::vector<std::string>>{{"22", "3"}}));
    EXPECT_EQ(test::names(t), (std::vector<std::string>{"a", "b"}));
    csv_table_free(&t);
    csvp_cut again;
    ASSERT_EQ(csvp_plan_cut(rebuilt, 1, &again), 0);
    EXPECT_EQ(again.check, cut.check);
    csvp_plan_info info;
    ASSERT_EQ(csvp_plan_get_info(rebuilt, &info), 0);
    EXPECT_EQ(info.n_ranges, 3);
    EXPECT_EQ(info.n_rows, -1);
    EXPECT_EQ(info.n_cols, -1);
    for (int64_t other : {0, 2}) {
        EXPECT_EQ(csvp_load_range(rebuilt, other, &t), -1);
        EXPECT_EQ(csv_last_error(), "range " + std::to_string(other) +
                                        " is not among the cuts the plan was made from");
        EXPECT_EQ(csvp_plan_cut(rebuilt, other, &again), -1);
    }
    EXPECT_EQ(csvp_plan_cut(rebuilt, 1, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "out is NULL");
    csvp_plan_free(rebuilt);
}

// A cut that does not describe the file as it is now rebuilds no plan:
// the file changed (in size, time, first record, or where a range begins,
// its time put back), the cut altered, other options, cuts of two plans.
TEST(Cuts, RefuseAFileOrCutThatChanged) {
    const std::string text = "a;b\n1;\"x\ny\"\n22;3\n4;5\n";
    struct change {
        const char *name;
        std::string file;     // the file's text now
        int later;            // seconds added to its modification time
        uint64_t begin_shift; // added to the cut's begin
        int has_header;       // the rebuilding options
        const char *message;  // %s: the file's path
    };
    const change cases[] = {
        {"a byte appended", text + "\n", 0, 0, 1, "%s changed since it was planned"},
        {"touched", text, 1, 0, 1, "%s changed since it was planned"},
        {"another delimiter", "a,b\n1;\"x\ny\"\n22;3\n4;5\n", 0, 0, 1,
         "%s changed since it was planned"},
        {"another name", "a;c\n1;\"x\ny\"\n22;3\n4;5\n", 0, 0, 1,
         "%s changed since it was planned"},
        {"a longer first record", "a;bc\n1;\"x\ny\"\n22;3\n4;5", 0, 0, 1,
         "%s changed since it was planned"},
        {"no header asked", text, 0, 0, 0, "%s changed since it was planned"},
        {"a cut moved", text, 0, 1, 1, "the cut of range 2 does not match its check"},
        {"a line end gone", "a;b\n1;\"x\ny\"\n22;3 4;5\n", 0, 0, 1,
         "range 2 does not begin at a record start in %s"},
    };
    for (const change &c : cases) {
        test::temp_dir dir;
        std::string path = dir.write("a.csv", text);
        csvp_options o = options(1, 0, 4, 1);
        csvp_plan *plan = csvp_plan_open(path.c_str(), &o);
        ASSERT_NE(plan, nullptr);
        csvp_cut cut;
        ASSERT_EQ(csvp_plan_cut(plan, 2, &cut), 0);
        csvp_plan_free(plan);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        dir.write("a.csv", c.file);
        timespec times[2] = {st.st_atim, st.st_mtim};
        times[1].tv_sec += c.later;
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        cut.begin += c.begin_shift;
        o.has_header = c.has_header;
        EXPECT_EQ(csvp_plan_from_cuts(path.c_str(), &o, &cut, 1), nullptr) << c.name;
        char want[512];
        std::snprintf(want, sizeof want, c.message, path.c_str());
        EXPECT_STREQ(csv_last_error(), want) << c.name;
    }
    test::temp_dir dir;
    std::string path = dir.write("a.csv", text);
    csvp_cut cuts[2];
    for (uint64_t part : {4u, 8u}) {
        csvp_options o = options(1, 0, part, 1);
        csvp_plan *plan = csvp_plan_open(path.c_str(), &o);
        ASSERT_EQ(csvp_plan_cut(plan, 1, &cuts[part == 8]), 0);
        csvp_plan_free(plan);
    }
    EXPECT_NE(cuts[0].n_ranges, cuts[1].n_ranges);
    EXPECT_EQ(csvp_plan_from_cuts(path.c_str(), nullptr, cuts, 2), nullptr);
    EXPECT_STREQ(csv_last_error(), "the cuts are of different plans");
    // Two plans of as many ranges, cut at other records: ranges 1 and 2 of
    // them do not meet.
    std::string lines = "h\n";
    for (int i = 0; i < 20; i++) lines += "1\n";
    std::string ones = dir.write("ones.csv", lines);
    for (uint64_t part : {10u, 11u}) {
        csvp_options o = options(1, 0, part, 1);
        csvp_plan *plan = csvp_plan_open(ones.c_str(), &o);
        ASSERT_EQ(csvp_plan_cut(plan, part == 10 ? 1 : 2, &cuts[part == 11]), 0);
        csvp_plan_free(plan);
    }
    EXPECT_EQ(cuts[0].n_ranges, cuts[1].n_ranges);
    EXPECT_EQ(csvp_plan_from_cuts(ones.c_str(), nullptr, cuts, 2), nullptr);
    EXPECT_STREQ(csv_last_error(), "the cuts are of different plans");
    EXPECT_EQ(csvp_plan_from_cuts(nullptr, nullptr, cuts, 1), nullptr);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
    EXPECT_EQ(csvp_plan_from_cuts(path.c_str(), nullptr, nullptr, 1), nullptr);
    EXPECT_STREQ(csv_last_error(), "cuts is NULL");
    EXPECT_EQ(csvp_plan_from_cuts(path.c_str(), nullptr, cuts, 0), nullptr);
    EXPECT_STREQ(csv_last_error(), "no cuts given");
}

// A file of 8 GiB, all but its first records a hole: its names and first
// rows come from its first block.
TEST(Batches, FirstRowsOfAFileBeyondFourGiBComeFromItsStart) {
    test::temp_dir dir;
    std::string path = dir.write("big.csv", "a,b\n1,2\n3,4\n");
    ASSERT_EQ(truncate(path.c_str(), int64_t{8} << 30), 0);
    csvp_batches *b = csvp_batches_open(path.c_str(), nullptr, 0, 2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(test::names(*csvp_batches_header(b)), (std::vector<std::string>{"a", "b"}));
    csv_table t{};
    int64_t first_row = -1;
    ASSERT_EQ(csvp_batches_next(b, &t, &first_row), 1);
    EXPECT_EQ(first_row, 0);
    EXPECT_EQ(test::rows(t), (std::vector<std::vector<std::string>>{{"1", "2"}, {"3", "4"}}));
    csv_table_free(&t);
    csvp_batches_free(b);
}

// The first record's names read alone, as the batches have them.
TEST(ReadHeader, NamesOfTheFirstRecordAsTheBatchesHaveThem) {
    using names = std::vector<std::string>;
    struct row {
        const char *name;
        std::string text;
        int has_header, encoding;
        names want;
    };
    const std::vector<row> cases = {
        {"plain", "a,b\n1,2\n", 1, CSV_ENC_AUTO, {"a", "b"}},
        {"semicolons detected", "a;b c;d\n1;2;3\n", 1, CSV_ENC_AUTO, {"a", "b c", "d"}},
        {"quoted line end", "\"a\nb\",c\r\n1,2\r\n", 1, CSV_ENC_AUTO, {"a\nb", "c"}},
        {"lone CR line ends", "x,y\r1,2\r", 1, CSV_ENC_AUTO, {"x", "y"}},
        {"no line end", "only,one", 1, CSV_ENC_AUTO, {"only", "one"}},
        {"UTF-8 mark", "\xEF\xBB\xBFid,v\n1,2\n", 1, CSV_ENC_AUTO, {"id", "v"}},
        {"UTF-16LE mark",
         std::string("\xFF\xFE"
                     "a\0,\0b\0\n\0"
                     "1\0,\0"
                     "2\0\n\0",
                     18),
         1,
         CSV_ENC_AUTO,
         {"a", "b"}},
        {"UTF-16BE told", std::string("\0k\0,\0v\0\n", 8), 1, CSV_ENC_UTF16BE, {"k", "v"}},
        {"no header", "a,b,c\n1,2\n", 0, CSV_ENC_AUTO, {"1", "2", "3"}},
        {"empty", "", 1, CSV_ENC_AUTO, {}},
    };
    test::temp_dir dir;
    for (const row &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("f.csv", c.text);
        csvp_options o;
        csvp_options_init(&o);
        o.has_header = c.has_header;
        o.encoding = c.encoding;
        csv_table t;
        ASSERT_EQ(csvp_read_header(path.c_str(), &o, &t), 0) << csv_last_error();
        EXPECT_EQ(test::names(t), c.want);
        csvp_batches *b = csvp_batches_open(path.c_str(), &o, 0, 1);
        ASSERT_NE(b, nullptr) << csv_last_error();
        EXPECT_EQ(test::names(*csvp_batches_header(b)), c.want);
        csvp_batches_free(b);
        csv_table_free(&t);
    }
}

// A first record of several blocks read with the delimiter given, its CRs,
// line ends and quotes at and around the blocks' ends: the names are the
// parser's of the whole text.
TEST(ReadHeader, FirstRecordsAcrossBlockEndsAsTheParserReadsThem) {
    auto fill = [](size_t n) {
        std::string f;
        for (size_t i = 0; i < n; ++i) f += i % 7 == 6 ? ',' : 'x';
        return f;
    };
    // Each shape puts its first CR, line end or quote after the filler, at
    // the offset asked for: lead is what comes before the filler.
    struct shape {
        const char *name;
        size_t lead;
        std::string (*text)(const std::string &filler);
    };
    const std::vector<shape> shapes = {
        {"CRLF", 0, [](const std::string &f) { return f + "\r\n1,2\n"; }},
        {"lone CR", 0, [](const std::string &f) { return f + "\r1,2\n"; }},
        {"quote in a field", 0, [](const std::string &f) { return f + "\"x\ny,z\n1\n"; }},
        {"doubled quote", 1, [](const std::string &f) { return '"' + f + "\"\"" + f + "\"\n1\n"; }},
        {"closing quote, CRLF", 1, [](const std::string &f) { return '"' + f + "\"\r\n1\n"; }},
        {"quoted line ends", 1,
         [](const std::string &f) { return '"' + f + "\n\r\n\r" + f + "\",y\n1\n"; }},
    };
    test::temp_dir dir;
    csvp_options o;
    csvp_options_init(&o);
    o.delimiter = ',';
    csv_parse_opts popts{',', nullptr, nullptr, 0};
    for (size_t block_end : {4096u, 8192u, 12288u})
        for (size_t at = block_end - 4; at <= block_end + 3; ++at)
            for (const shape &sh : shapes) {
                SCOPED_TRACE(std::string(sh.name) + " at " + std::to_string(at));
                std::string text = sh.text(fill(at - sh.lead));
                std::string path = dir.write("f.csv", text);
                test::parsed whole(text, 1, &popts);
                ASSERT_EQ(whole.rc, 0);
                csv_table t;
                ASSERT_EQ(csvp_read_header(path.c_str(), &o, &t), 0) << csv_last_error();
                EXPECT_EQ(test::names(t), test::names(whole.t));
                csv_table_free(&t);
            }
}

// A pipe whose writer holds it open after the first record: the names come
// without waiting for its end (the writer gives up after 20 s, failing the
// test, rather than hanging it).
TEST(ReadHeader, PipeHeldOpenAnswersAfterTheFirstRecord) {
    test::temp_dir dir;
    std::string fifo = dir.path() + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string written = "name,value\n";
    while (written.size() < 20000) written += "n" + std::to_string(written.size()) + ",1\n";
    std::mutex m;
    std::condition_variable cv;
    bool answered = false, gave_up = false;
    std::thread writer([&] {
        // Opened for reading too, which does not wait for the reader.
        int fd = open(fifo.c_str(), O_RDWR);
        if (fd < 0) return;
        if (write(fd, written.data(), written.size()) != static_cast<ssize_t>(written.size()))
            ADD_FAILURE() << "short write";
        std::unique_lock<std::mutex> lock(m);
        gave_up = !cv.wait_for(lock, std::chrono::seconds(20), [&] { return answered; });
        lock.unlock();
        close(fd);
    });
    csv_table t;
    int rc = csvp_read_header(fifo.c_str(), nullptr, &t);
    {
        std::lock_guard<std::mutex> lock(m);
        answered = true;
    }
    cv.notify_one();
    writer.join();
    EXPECT_FALSE(gave_up);
    ASSERT_EQ(rc, 0) << csv_last_error();
    EXPECT_EQ(test::names(t), (std::vector<std::string>{"name", "value"}));
    csv_table_free(&t);
}

TEST(Batches, RefuseNullArguments) {
    csv_table t{};
    EXPECT_EQ(csvp_batches_open(nullptr, nullptr, 0, 0), nullptr);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
    EXPECT_EQ(csvp_batches_next(nullptr, &t, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "batches is NULL");
    EXPECT_EQ(csvp_count_rows(nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
    EXPECT_EQ(csvp_batches_header(nullptr), nullptr);
    EXPECT_EQ(csvp_read_header(nullptr, nullptr, &t), -1);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
    EXPECT_EQ(csvp_read_header("any.csv", nullptr, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "out is NULL");
    EXPECT_EQ(csvp_table_widen(nullptr, 3), -1);
    EXPECT_STREQ(csv_last_error(), "table is NULL");
    csvp_batches_free(nullptr);
}

} // namespace
