// SPDX-License-Identifier: MIT
// Table record, string store and CSV parser: the shape of parsed tables,
// warnings and their samples, progress reporting and cancellation, the
// store's growth and limits, cell access and release.
#include "test_support.h"
#include <gtest/gtest.h>

#include "common/memory.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

using rows_t = std::vector<std::vector<std::string>>;
using names_t = std::vector<std::string>;
// A warning sample as {kind, row, expected, actual}.
using sample = std::array<int64_t, 4>;

// The count is bounded by CSV_MAX_SAMPLES as well as n_samples, so a wrong count in the record
// cannot lead the loop past the fixed array. Each warning becomes one array in the order kind,
// row, expected, actual, which lets a whole list be compared with a literal such as {{1, 2, 2,
// 3}}.
std::vector<sample> samples_of(const csv_table &t) {
    std::vector<sample> out;
    for (int i = 0; i < t.n_samples && i < CSV_MAX_SAMPLES; i++) {
        const csv_warning &w = t.samples[i];
        out.push_back({w.kind, w.row, w.expected, w.actual});
    }
    return out;
}

// True when every byte of the record is zero, as in a freshly cleared one.
bool is_zero_state(const csv_table &t) {
    // Filled with memset rather than an initializer, because memcmp also looks at the padding
    // between members. A record passes only when it was cleared as a whole block, not member by
    // member.
    csv_table zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&t, &zero, sizeof zero) == 0;
}

// A span of a parsed table: empty spans sit at offset 0, others lie inside
// the used store after its leading NUL and are followed by a NUL.
::testing::AssertionResult span_in_store(const csv_table &t, csv_span s, const char *what) {
    // Offset 0 is kept for empty text: in a parsed table the byte there is the store's leading
    // NUL, so an empty cell still points at a valid empty string.
    if (s.length == 0) {
        if (s.offset == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << what << ": empty span at offset " << s.offset;
    }
    if (!t.blob) return ::testing::AssertionFailure() << what << ": text without a store";
    // Added in 64 bits, so a large offset plus a length cannot wrap round to a small end that
    // would pass the test below.
    uint64_t end = uint64_t{s.offset} + s.length;
    // end is the position of the closing NUL, which must itself lie in the used part, hence >= and
    // not >. For "abc" as the first text, offset 1 and length 3 give end 4, which is valid from a
    // blob_len of 5 on.
    if (s.offset == 0 || end >= t.blob_len)
        return ::testing::AssertionFailure() << what << ": span {" << s.offset << ", " << s.length
                                             << "} outside blob_len " << t.blob_len;
    if (t.blob[end] != '\0') return ::testing::AssertionFailure() << what << ": no NUL after span";
    return ::testing::AssertionSuccess();
}

// The invariants of a table produced by a successful parse of input_len bytes.
::testing::AssertionResult parsed_invariants(const csv_table &t, uint64_t input_len) {
    auto fail = [] { return ::testing::AssertionFailure(); };
    if (t.in_use != 1) return fail() << "in_use is " << t.in_use;
    if (t.write_header != 0) return fail() << "write_header is " << t.write_header;
    if (t.truncated_utf16 != 0) return fail() << "truncated_utf16 set by the parser";
    // input_len counts every byte handed to the parser, a byte-order mark included. A mark alone
    // is 3 bytes long and so must leave a store holding the leading NUL, although the table has no
    // columns; only an input of 0 bytes leaves no store.
    if (input_len == 0) {
        if (t.blob || t.blob_len || t.blob_cap) return fail() << "store exists for empty input";
    } else {
        if (!t.blob || t.blob_len < 1 || t.blob[0] != '\0')
            return fail() << "store does not begin with a NUL (blob_len " << t.blob_len << ")";
    }
    // 4294967295 is 2^32 - 1, the largest store the append function allows; the used length must
    // fit the capacity and the capacity must fit this limit.
    if (t.blob_len > t.blob_cap || t.blob_cap > 4294967295u)
        return fail() << "blob_len " << t.blob_len << " blob_cap " << t.blob_cap;
    if (t.n_cols < 0 || t.n_rows < 0 || t.n_rows > t.row_cap)
        return fail() << "n_cols " << t.n_cols << " n_rows " << t.n_rows << " row_cap "
                      << t.row_cap;
    // The two must agree in both directions: a capacity without an array would invite a read
    // through NULL, and an array with capacity 0 would be memory the record does not account for.
    if ((t.row_cap == 0) != (t.cells == nullptr))
        return fail() << "row_cap " << t.row_cap << " with cells " << t.cells;
    if (t.n_cols > 0 && !t.col_names) return fail() << "no name array";
    if (t.n_samples < 0 || t.n_samples > CSV_MAX_SAMPLES)
        return fail() << "n_samples " << t.n_samples;
    // The counts and pointers are checked above first, because these loops index the name and cell
    // arrays with them.
    for (int c = 0; c < t.n_cols; c++)
        if (auto r = span_in_store(t, t.col_names[c], "name"); !r)
            return r << " (column " << c << ")";
    // Cells lie row after row with n_cols cells each, so the index is r * n_cols + c. r is 64 bits
    // wide, which keeps the product in 64 bits for tables with many rows.
    for (int64_t r = 0; r < t.n_rows; r++)
        for (int c = 0; c < t.n_cols; c++)
            if (auto ok = span_in_store(t, t.cells[r * t.n_cols + c], "cell"); !ok)
                return ok << " (row " << r << ", column " << c << ")";
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Table shape, counters and samples

struct parse_case {
    const char *name;
    std::string input;
    int has_header;
    names_t names;
    rows_t rows;
    // The width of the first record, which stays as it is when a longer record widens the table.
    // "a\nb,c\nd,e,f\n" ends with three columns and an expected width of 1. It is 0 when the input
    // has no record.
    int32_t expected_cols;
    int64_t ragged = 0;
    int64_t blank = 0;
    int32_t unterminated = 0;
    // The number of the record that holds the open quote, counted from 1 with the header included,
    // or 0 when no quote is left open.
    int64_t unterminated_row = 0;
    // In the expected samples kind 1 is a ragged record, 2 a blank line and 3 an open quote. An
    // open quote is given with an actual width of 0, and a warning on the first record has an
    // expected width of 0, because no width is known yet.
    std::vector<sample> samples = {};
    std::optional<int32_t> delimiter = std::nullopt; // none: NULL options
};

// Parses one case and compares the table, the counters and the samples. Options are passed only
// when the case names a delimiter, so the cases without one also cover a NULL options pointer. A
// failed parse ends the check at once, since the remaining comparisons would then describe an
// empty record.
void expect_parse(const parse_case &c) {
    SCOPED_TRACE(c.name);
    csv_parse_opts opts{};
    if (c.delimiter) opts.delimiter = *c.delimiter;
    test::parsed p(c.input, c.has_header, c.delimiter ? &opts : nullptr);
    ASSERT_EQ(p.rc, 0);
    EXPECT_TRUE(parsed_invariants(p.t, c.input.size()));
    EXPECT_EQ(test::names(p.t), c.names);
    EXPECT_EQ(test::rows(p.t), c.rows);
    EXPECT_EQ(p.t.expected_cols, c.expected_cols);
    EXPECT_EQ(p.t.ragged_rows, c.ragged);
    EXPECT_EQ(p.t.blank_rows, c.blank);
    EXPECT_EQ(p.t.unterminated_quote, c.unterminated);
    EXPECT_EQ(p.t.unterminated_row, c.unterminated_row);
    EXPECT_EQ(samples_of(p.t), c.samples);
}

// The numbers after the rows are expected_cols, ragged, blank, unterminated and unterminated_row.
// In "a,b\nc,d,e\nf\n" the first record sets the width to 2. Record 2 has three fields, so a
// column named "3" is added and the sample is {1, 2, 2, 3}; record 3 has one field, is padded with
// two empty cells and gives {1, 3, 2, 1}. That makes two ragged records and no blank ones.
const parse_case SHAPE_CASES[] = {
    {"empty input", "", 1, {}, {}, 0},
    {"empty input without header", "", 0, {}, {}, 0},
    {"byte-order mark alone", "\xEF\xBB\xBF", 1, {}, {}, 0},
    {"byte-order mark alone without header", "\xEF\xBB\xBF", 0, {}, {}, 0},
    {"partial mark is data", "\xEF\xBB", 1, {"\xEF\xBB"}, {}, 1},
    {"mark before header is skipped",
     "\xEF\xBB\xBF"
     "a,b\nc,d\n",
     1,
     {"a", "b"},
     {{"c", "d"}},
     2},
    {"second mark is data",
     "\xEF\xBB\xBF\xEF\xBB\xBF"
     "a\n",
     1,
     {"\xEF\xBB\xBF"
      "a"},
     {},
     1},
    {"mark in a later record is data", "a\n\xEF\xBB\xBF\n", 1, {"a"}, {{"\xEF\xBB\xBF"}}, 1},
    {"LF", "a,b\nc,d\n", 1, {"a", "b"}, {{"c", "d"}}, 2},
    {"CRLF", "a,b\r\nc,d\r\n", 1, {"a", "b"}, {{"c", "d"}}, 2},
    {"CR", "a,b\rc,d\r", 1, {"a", "b"}, {{"c", "d"}}, 2},
    {"no final line end", "a,b\nc,d", 1, {"a", "b"}, {{"c", "d"}}, 2},
    {"mixed line ends",
     "a,b\r\nc,d\re,f\ng,h",
     1,
     {"a", "b"},
     {{"c", "d"}, {"e", "f"}, {"g", "h"}},
     2},
    {"header only", "a,b\n", 1, {"a", "b"}, {}, 2},
    {"header only without line end", "a,b", 1, {"a", "b"}, {}, 2},
    {"no header", "a,b\nc,d\n", 0, {"1", "2"}, {{"a", "b"}, {"c", "d"}}, 2},
    {"empty header cell", ",b\n1,2\n", 1, {"", "b"}, {{"1", "2"}}, 2},
    {"lone delimiter without header", ",", 0, {"1", "2"}, {{"", ""}}, 2},
    {"nothing is trimmed", "a,b\n x , y\t\n", 1, {"a", "b"}, {{" x ", " y\t"}}, 2},

    // Ragged records and widening.
    {"short and long rows",
     "a,b\nc,d,e\nf\n",
     1,
     {"a", "b", "3"},
     {{"c", "d", "e"}, {"f", "", ""}},
     2,
     2,
     0,
     0,
     0,
     {{1, 2, 2, 3}, {1, 3, 2, 1}}},
    {"trailing delimiter widens",
     "a,b\nc,d,",
     1,
     {"a", "b", "3"},
     {{"c", "d", ""}},
     2,
     1,
     0,
     0,
     0,
     {{1, 2, 2, 3}}},
    {"lone delimiter as last record", "a,b\nc,d\n,", 1, {"a", "b"}, {{"c", "d"}, {"", ""}}, 2},
    {"widening keeps earlier cells",
     "a,b,c\n1,2,3\n4,5,6\n7,8,9,10\n",
     1,
     {"a", "b", "c", "4"},
     {{"1", "2", "3", ""}, {"4", "5", "6", ""}, {"7", "8", "9", "10"}},
     3,
     1,
     0,
     0,
     0,
     {{1, 4, 3, 4}}},
    {"widening twice",
     "a\nb,c\nd,e,f\n",
     1,
     {"a", "2", "3"},
     {{"b", "c", ""}, {"d", "e", "f"}},
     1,
     2,
     0,
     0,
     0,
     {{1, 2, 1, 2}, {1, 3, 1, 3}}},
    {"widening past nine columns",
     "a\n1,2,3,4,5,6,7,8,9,10,11,12\n",
     1,
     {"a", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"},
     {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
     1,
     1,
     0,
     0,
     0,
     {{1, 2, 1, 12}}},
    {"widening without header",
     "x\ny,z\n",
     0,
     {"1", "2"},
     {{"x", ""}, {"y", "z"}},
     1,
     1,
     0,
     0,
     0,
     {{1, 2, 1, 2}}},

    // Blank lines.
    {"blank line is a padded row",
     "a,b\n\nc,d\n",
     1,
     {"a", "b"},
     {{"", ""}, {"c", "d"}},
     2,
     0,
     1,
     0,
     0,
     {{2, 2, 2, 1}}},
    {"empty last line is ragged, not blank",
     "a,b\n\n",
     1,
     {"a", "b"},
     {{"", ""}},
     2,
     1,
     0,
     0,
     0,
     {{1, 2, 2, 1}}},
    {"empty last line of one column", "a\n\n", 1, {"a"}, {{""}}, 1},
    {"CRLF-only line is blank",
     "a,b\n\r\nc,d\n",
     1,
     {"a", "b"},
     {{"", ""}, {"c", "d"}},
     2,
     0,
     1,
     0,
     0,
     {{2, 2, 2, 1}}},
    {"CR-only line is blank", "a\n\rb\n", 1, {"a"}, {{""}, {"b"}}, 1, 0, 1, 0, 0, {{2, 2, 1, 1}}},
    {"CR then CRLF holds a blank line",
     "a\r\r\nb\n",
     1,
     {"a"},
     {{""}, {"b"}},
     1,
     0,
     1,
     0,
     0,
     {{2, 2, 1, 1}}},
    {"CRLF as the last line is not blank",
     "a,b\n\r\n",
     1,
     {"a", "b"},
     {{"", ""}},
     2,
     1,
     0,
     0,
     0,
     {{1, 2, 2, 1}}},
    {"CR as the last line is not blank",
     "a,b\n\r",
     1,
     {"a", "b"},
     {{"", ""}},
     2,
     1,
     0,
     0,
     0,
     {{1, 2, 2, 1}}},
    {"several blank lines",
     "a\n\n\n\nb\n",
     1,
     {"a"},
     {{""}, {""}, {""}, {"b"}},
     1,
     0,
     3,
     0,
     0,
     {{2, 2, 1, 1}, {2, 3, 1, 1}, {2, 4, 1, 1}}},
    {"line of two quotes is blank",
     "a,b\n\"\"\nc,d\n",
     1,
     {"a", "b"},
     {{"", ""}, {"c", "d"}},
     2,
     0,
     1,
     0,
     0,
     {{2, 2, 2, 1}}},
    {"empty quoted field with junk is blank",
     "a\n\"\"x\nb\n",
     1,
     {"a"},
     {{""}, {"b"}},
     1,
     0,
     1,
     0,
     0,
     {{2, 2, 1, 1}}},
    {"line of spaces is not blank",
     "a,b\n \nc,d\n",
     1,
     {"a", "b"},
     {{" ", ""}, {"c", "d"}},
     2,
     1,
     0,
     0,
     0,
     {{1, 2, 2, 1}}},
    {"final two quotes are an ordinary record",
     "a,b\n\"\"",
     1,
     {"a", "b"},
     {{"", ""}},
     2,
     1,
     0,
     0,
     0,
     {{1, 2, 2, 1}}},
    {"blank first line is the header",
     "\na,b\nc,d\n",
     1,
     {"", "2"},
     {{"a", "b"}, {"c", "d"}},
     1,
     2,
     1,
     0,
     0,
     {{2, 1, 0, 1}, {1, 2, 1, 2}, {1, 3, 1, 2}}},
    {"blank first line without header",
     "\na,b\nc,d\n",
     0,
     {"1", "2"},
     {{"", ""}, {"a", "b"}, {"c", "d"}},
     1,
     2,
     1,
     0,
     0,
     {{2, 1, 0, 1}, {1, 2, 1, 2}, {1, 3, 1, 2}}},

    // Quoted fields.
    {"doubled quote", "a,b\n\"x\"\"y\",z\n", 1, {"a", "b"}, {{"x\"y", "z"}}, 2},
    {"line break inside quotes", "a,b\n\"x\ny\",z\n", 1, {"a", "b"}, {{"x\ny", "z"}}, 2},
    {"CRLF inside quotes stays CRLF",
     "x,\"a\r\nb\",d\r\n",
     0,
     {"1", "2", "3"},
     {{"x", "a\r\nb", "d"}},
     3},
    {"delimiter inside quotes", "a,b\n\"x,y\",z\n", 1, {"a", "b"}, {{"x,y", "z"}}, 2},
    {"quoted header", "\"a,b\",c\n1,2\n", 1, {"a,b", "c"}, {{"1", "2"}}, 2},
    {"junk after closing quote", "a,b\n\"xy\"junk,z\n", 1, {"a", "b"}, {{"xy", "z"}}, 2},
    {"junk after closing quote up to line end",
     "a,b\n\"xy\" q\nc,d\n",
     1,
     {"a", "b"},
     {{"xy", ""}, {"c", "d"}},
     2,
     1,
     0,
     0,
     0,
     {{1, 2, 2, 1}}},
    {"junk after closing quote up to end of input", "a\n\"xy\"junk", 1, {"a"}, {{"xy"}}, 1},
    {"quotes inside unquoted fields are data",
     "a,b\nx\"y, \"x\"\n",
     1,
     {"a", "b"},
     {{"x\"y", " \"x\""}},
     2},
    {"empty quoted field in the middle",
     "a,b,c\n1,\"\",3\n",
     1,
     {"a", "b", "c"},
     {{"1", "", "3"}},
     3},
    {"closing quote as the last byte", "a,b\nc,\"d\"", 1, {"a", "b"}, {{"c", "d"}}, 2},
    {"field of quoted quotes", "\"\"\"a\"\"\"\n", 0, {"1"}, {{"\"a\""}}, 1},
    {"two quotes as header", "\"\"", 1, {""}, {}, 1},
    {"two quotes without header", "\"\"", 0, {"1"}, {{""}}, 1},
    {"four quotes without header", "\"\"\"\"", 0, {"1"}, {{"\""}}, 1},

    // Quoted fields left open at the end of the input.
    {"open quote swallows the rest",
     "a,b\nc,\"xyz\nd,e\n",
     1,
     {"a", "b"},
     {{"c", "xyz\nd,e\n"}},
     2,
     0,
     0,
     1,
     2,
     {{3, 2, 2, 0}}},
    {"open quote in a short record is not ragged",
     "a,b\n\"xyz",
     1,
     {"a", "b"},
     {{"xyz", ""}},
     2,
     0,
     0,
     1,
     2,
     {{3, 2, 2, 0}}},
    {"open quote in a long record widens but is not ragged",
     "a\nb,\"c,d",
     1,
     {"a", "2"},
     {{"b", "c,d"}},
     1,
     0,
     0,
     1,
     2,
     {{3, 2, 1, 0}}},
    {"opening quote as the last byte",
     "a,b\nc,\"",
     1,
     {"a", "b"},
     {{"c", ""}},
     2,
     0,
     0,
     1,
     2,
     {{3, 2, 2, 0}}},
    {"input ends with a doubled quote",
     "a,b\nc,\"xyz\"\"",
     1,
     {"a", "b"},
     {{"c", "xyz\""}},
     2,
     0,
     0,
     1,
     2,
     {{3, 2, 2, 0}}},
    {"open quote with doubled quote inside",
     "a\n\"x\"\"y",
     1,
     {"a"},
     {{"x\"y"}},
     1,
     0,
     0,
     1,
     2,
     {{3, 2, 1, 0}}},
    {"open quote in the header", "\"abc", 1, {"abc"}, {}, 1, 0, 0, 1, 1, {{3, 1, 0, 0}}},
    {"lone quote without header", "\"", 0, {"1"}, {{""}}, 1, 0, 0, 1, 1, {{3, 1, 0, 0}}},
    {"kinds of warnings mixed in input order",
     "a,b\n\nc\n\"x",
     1,
     {"a", "b"},
     {{"", ""}, {"c", ""}, {"x", ""}},
     2,
     1,
     1,
     1,
     4,
     {{2, 2, 2, 1}, {1, 3, 2, 1}, {3, 4, 2, 0}}},

    // NUL bytes are ordinary data and keep their full length.
    {"NUL bytes in cells", "a,b\nx\0y,\0\n"s, 1, {"a", "b"}, {{"x\0y"s, "\0"s}}, 2},
    {"NUL bytes in names and quoted cells",
     "\0a\0,b\n\"q\0\"\"\0\",z\n"s,
     1,
     {"\0a\0"s, "b"},
     {{"q\0\"\0"s, "z"}},
     2},
    {"NUL-only line is not blank", "a\n\0\nb\n"s, 1, {"a"}, {{"\0"s}, {"b"}}, 1},
};

// The blank-line cases rest on what follows the line. A record of one empty field counts as blank
// only when more input comes after it; as the last record it is an ordinary record of one field.
// So "a,b\n\nc,d\n" gives one blank row, "a,b\n\n" one ragged row, and "a\n\n" no warning, because
// one field is the expected width. In each of these the row is kept and padded.
TEST(ParseShape, Cases) {
    for (const parse_case &c : SHAPE_CASES) expect_parse(c);
}

// Each entry spells out the zero counters and the empty sample list, because delimiter is the last
// member and can only be reached by position. Values outside 1 to 255 fall back to the comma. A
// line-end byte chosen as delimiter no longer ends records: with LF, "a,b\nc,d\n" is one record of
// three fields, the last one empty after the final LF.
const parse_case DELIMITER_CASES[] = {
    {"0 means comma", "a;b,c\n", 1, {"a;b", "c"}, {}, 2, 0, 0, 0, 0, {}, 0},
    {"256 means comma", "a;b,c\n", 1, {"a;b", "c"}, {}, 2, 0, 0, 0, 0, {}, 256},
    {"-5 means comma", "a;b,c\n", 1, {"a;b", "c"}, {}, 2, 0, 0, 0, 0, {}, -5},
    {"semicolon", "a;b\nc;d\n", 1, {"a", "b"}, {{"c", "d"}}, 2, 0, 0, 0, 0, {}, ';'},
    {"comma leaves semicolons", "a;b\nc;d\n", 1, {"a;b"}, {{"c;d"}}, 1, 0, 0, 0, 0, {}, ','},
    {"quoted field with semicolon",
     "\"a;b\";c\n\"x,y\";\"z\"\n",
     1,
     {"a;b", "c"},
     {{"x,y", "z"}},
     2,
     0,
     0,
     0,
     0,
     {},
     ';'},
    {"TAB", "a\tb\nc\td\n", 1, {"a", "b"}, {{"c", "d"}}, 2, 0, 0, 0, 0, {}, '\t'},
    {"byte 1",
     "a\x01"
     "b\n",
     1,
     {"a", "b"},
     {},
     2,
     0,
     0,
     0,
     0,
     {},
     1},
    {"byte 255",
     "a\xFF"
     "b\nc\xFF"
     "d\n",
     1,
     {"a", "b"},
     {{"c", "d"}},
     2,
     0,
     0,
     0,
     0,
     {},
     255},
    {"LF makes one record",
     "a,b\nc,d\n",
     0,
     {"1", "2", "3"},
     {{"a,b", "c,d", ""}},
     3,
     0,
     0,
     0,
     0,
     {},
     '\n'},
    {"LF makes one header record",
     "a,b\nc,d\n",
     1,
     {"a,b", "c,d", ""},
     {},
     3,
     0,
     0,
     0,
     0,
     {},
     '\n'},
    {"LF delimiter, CR ends records",
     "a\nb\rc\nd\r",
     1,
     {"a", "b"},
     {{"c", "d"}},
     2,
     0,
     0,
     0,
     0,
     {},
     '\n'},
    {"CR delimiter, LF ends records",
     "a\rb\nc\rd\n",
     1,
     {"a", "b"},
     {{"c", "d"}},
     2,
     0,
     0,
     0,
     0,
     {},
     '\r'},
    {"CR delimiter splits CRLF", "a,b\r\n", 1, {"a,b", ""}, {}, 2, 0, 0, 0, 0, {}, '\r'},
    {"quote delimiter", "a\"b\nc\"d\n", 1, {"a", "b"}, {{"c", "d"}}, 2, 0, 0, 0, 0, {}, '"'},
    {"quote delimiter still opens a quoted field",
     "\"x\"y\"z\n",
     0,
     {"1", "2"},
     {{"x", "z"}},
     2,
     0,
     0,
     0,
     0,
     {},
     '"'},
};

TEST(ParseDelimiter, Cases) {
    for (const parse_case &c : DELIMITER_CASES) expect_parse(c);
}

TEST(ParseDelimiter, PlainParseUsesComma) {
    // This test calls the function without an options argument, which test::parsed is not used for
    // here, so the table is released by hand at the end.
    csv_table t{};
    const std::string text = "a;b,c\nd;e,f\n";
    ASSERT_EQ(csv_table_parse(&t, text.data(), text.size(), 1), 0);
    EXPECT_EQ(test::names(t), (names_t{"a;b", "c"}));
    EXPECT_EQ(test::rows(t), (rows_t{{"d;e", "f"}}));
    csv_table_free(&t);
}

// Fields longer than one 16-byte scanning step, with the delimiter and the
// line end at every position around the step boundaries.
TEST(ParseShape, LongFieldsAroundScanSteps) {
    // The lengths sit just below, on and just above 16, 32 and 48, so the byte that ends a field
    // falls last in one step, first in the next, or in between. Length 0 turns the second record
    // into a bare CRLF at the end of the input, which still gives a padded row.
    for (size_t len : {0, 1, 14, 15, 16, 17, 31, 32, 33, 47, 48, 100}) {
        SCOPED_TRACE(len);
        const std::string field(len, 'x');
        test::parsed plain(field + ",y\n" + field + "\r\n", 0);
        ASSERT_EQ(plain.rc, 0);
        EXPECT_EQ(test::rows(plain.t), (rows_t{{field, "y"}, {field, ""}}));
        // The same text stands once inside the quotes and once as junk after the closing quote.
        // The junk is dropped up to the delimiter, so both the search for the closing quote and
        // the skipping after it meet each length. The missing line end makes "y" run up to the
        // last byte.
        test::parsed quoted("\"" + field + "\"" + field + ",y", 0);
        ASSERT_EQ(quoted.rc, 0);
        EXPECT_EQ(test::rows(quoted.t), (rows_t{{field, "y"}}));
    }
}

TEST(ParseShape, NullTableFailsWithoutMessageOrCallback) {
    int calls = 0;
    csv_parse_opts opts{};
    // A lambda without captures converts to the plain function pointer the options expect, so the
    // counter has to travel through user_data.
    opts.progress = [](uint64_t, uint64_t, int64_t, void *ud) {
        ++*static_cast<int *>(ud);
        return 0;
    };
    opts.user_data = &calls;
    // A message is planted first: if a refused call set or cleared the message, the comparison
    // below would show it.
    csv_set_error("earlier message");
    EXPECT_EQ(csv_table_parse_ex(nullptr, "a\n", 2, 1, &opts), -1);
    EXPECT_EQ(csv_table_parse(nullptr, "a\n", 2, 1), -1);
    EXPECT_STREQ(csv_last_error(), "earlier message");
    EXPECT_EQ(calls, 0);
    // The message outlives the test, so it is cleared here rather than left for whichever test
    // runs next on this thread.
    csv_clear_error();
}

TEST(ParseShape, SuccessLeavesTheMessageAlone) {
    csv_set_error("earlier message");
    // The planted message must survive a successful parse, so callers have to judge by the return
    // code; a message alone does not mean that the last call failed.
    test::parsed p("a\nb\n");
    EXPECT_EQ(p.rc, 0);
    EXPECT_STREQ(csv_last_error(), "earlier message");
    csv_clear_error();
}

TEST(ParseShape, ReadsExactlyTheGivenLength) {
    // The bytes after the given length must not be parsed.
    const std::string text = "a,b\nc,d\ne,f\n";
    csv_table t{};
    // Nine bytes cover "a,b\n", "c,d\n" and the single "e". The last record therefore has one
    // field and is padded, and neither ",f" nor the final line end may show up in the table.
    ASSERT_EQ(csv_table_parse(&t, text.data(), 9, 1), 0);
    EXPECT_EQ(test::rows(t), (rows_t{{"c", "d"}, {"e", ""}}));
    csv_table_free(&t);
}

// ---------------------------------------------------------------------------
// Warning samples

struct overflow_case {
    const char *name;
    std::string input;
    int64_t ragged;
    int64_t blank;
    int32_t unterminated;
    int64_t unterminated_row;
};

// piece n times, built by doubling so that million-row inputs are quick.
std::string repeat(const std::string &piece, int n) {
    // Each pass looks at one bit of n while chunk holds 1, 2, 4 and so on copies. For n = 5,
    // binary 101, out takes one copy in the first pass and four in the third. The copies are
    // identical, so the order in which they are joined does not matter, and n = 0 gives an empty
    // string.
    std::string out, chunk = piece;
    for (; n > 0; n >>= 1, chunk += chunk)
        if (n & 1) out += chunk;
    return out;
}

TEST(ParseWarnings, TwentyFirstWarningIsCountedButNotSampled) {
    // The sample array holds twenty entries, and each case fills it with ragged rows before the
    // last warning arrives. In the third case the header is record 1 and the rows are records 2 to
    // 21, so the open quote is in record 22; that number is still recorded although the warning
    // gets no sample.
    const overflow_case cases[] = {
        {"21st is ragged", "a,b\n" + repeat("x\n", 21), 21, 0, 0, 0},
        {"21st is blank", "a,b\n" + repeat("x\n", 20) + "\nc,d\n", 20, 1, 0, 0},
        {"21st is an open quote", "a,b\n" + repeat("x\n", 20) + "\"q", 20, 0, 1, 22},
    };
    for (const overflow_case &c : cases) {
        SCOPED_TRACE(c.name);
        test::parsed p(c.input);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.t.ragged_rows, c.ragged);
        EXPECT_EQ(p.t.blank_rows, c.blank);
        EXPECT_EQ(p.t.unterminated_quote, c.unterminated);
        EXPECT_EQ(p.t.unterminated_row, c.unterminated_row);
        // Stops the test on a wrong count, because the loop below indexes twenty samples without
        // any further check.
        ASSERT_EQ(p.t.n_samples, 20);
        // Records 2 to 21 are the twenty ragged one-cell rows.
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(samples_of(p.t)[i], (sample{1, i + 2, 2, 1})) << "sample " << i;
    }
}

// ---------------------------------------------------------------------------
// Row and column growth

// A parsed table's cell array is fitted to its rows.
TEST(TableGrowth, RowCapacityOfAParsedTableIsItsRowCount) {
    // The row counts lie on and just past 16 and 32, where an array that grows by doubling would
    // be left with spare rows; the capacity must still equal the row count. With no rows there
    // must be no array at all.
    const struct {
        int rows;
        int64_t row_cap;
    } cases[] = {{0, 0}, {1, 1}, {16, 16}, {17, 17}, {32, 32}, {33, 33}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rows);
        test::parsed p("h\n" + repeat("x\n", c.rows));
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.t.n_rows, c.rows);
        EXPECT_EQ(p.t.row_cap, c.row_cap);
        EXPECT_EQ(p.t.cells == nullptr, c.row_cap == 0);
    }
}

TEST(TableGrowth, WideningAfterRowGrowthKeepsEveryCell) {
    // Twenty rows of one cell come first, then a record of three. Widening changes the distance
    // between rows from 1 cell to 3, so the cell of row 19 belongs at index 57 instead of 19, and
    // the two new cells of each earlier row must be empty.
    std::string text = "a\n";
    for (int i = 0; i < 20; i++) text += std::to_string(i) + "\n";
    text += "x,y,z\n";
    test::parsed p(text);
    ASSERT_EQ(p.rc, 0);
    EXPECT_TRUE(parsed_invariants(p.t, text.size()));
    EXPECT_EQ(test::names(p.t), (names_t{"a", "2", "3"}));
    EXPECT_EQ(p.t.row_cap, 21);
    rows_t got = test::rows(p.t);
    // The size is asserted before the rows are indexed, so a short result ends the test instead of
    // reading past the vector.
    ASSERT_EQ(got.size(), 21u);
    for (int i = 0; i < 20; i++) EXPECT_EQ(got[i], (names_t{std::to_string(i), "", ""}));
    EXPECT_EQ(got[20], (names_t{"x", "y", "z"}));
}

// ---------------------------------------------------------------------------
// Progress callback

struct progress_call {
    uint64_t done;
    uint64_t total;
    int64_t rows;
    // Lets whole lists of calls be compared with one EXPECT_EQ, which checks the number and order
    // of the calls together with their values.
    bool operator==(const progress_call &) const = default;
};

std::ostream &operator<<(std::ostream &os, const progress_call &c) {
    return os << "(" << c.done << ", " << c.total << ", " << c.rows << ")";
}

// Records every call and answers nonzero at the call numbered cancel_at.
struct progress_log {
    std::vector<progress_call> calls;
    std::vector<void *> user_data;
    // Counted from 0, so 0 cancels at the first call. The default is a number of calls no parse
    // reaches, which means the log never cancels.
    size_t cancel_at = SIZE_MAX;

    // Static, because the options take a plain function pointer; the log is found again through
    // ud. The call is stored before the answer is worked out, so size() - 1 is the index of the
    // current call and a cancelled call also appears in the log.
    static int record(uint64_t done, uint64_t total, int64_t rows, void *ud) {
        auto *log = static_cast<progress_log *>(ud);
        log->calls.push_back({done, total, rows});
        log->user_data.push_back(ud);
        return log->calls.size() - 1 == log->cancel_at ? 1 : 0;
    }
    // The options hold the address of this log, so the log must stay alive and in place until the
    // parse has returned. A total of 0 or less leaves the parser to report the input's own length.
    csv_parse_opts opts(int64_t total_bytes = 0) {
        csv_parse_opts o{};
        o.progress = record;
        o.user_data = this;
        o.total_bytes = total_bytes;
        return o;
    }
    // True as well when no call was recorded; the tests therefore compare the list of calls too.
    bool user_data_passed_through() const {
        for (void *ud : user_data)
            if (ud != this) return false;
        return true;
    }
};

TEST(ParseProgress, FinalCallOnlyForSmallInputs) {
    const struct {
        const char *name;
        std::string input;
        int has_header;
        int64_t total_bytes;
        // One closing call is expected even for an empty input. Its position is the full input
        // length, the byte-order mark included, and its row count leaves out the header.
        // "a\n\n\nb" has 5 bytes and, after the header, two blank rows and "b", which gives {5, 5,
        // 3}.
        std::vector<progress_call> calls;
    } cases[] = {
        {"empty input", "", 1, 0, {{0, 0, 0}}},
        {"empty input with a total", "", 1, 1000, {{0, 1000, 0}}},
        {"two lines", "a,b\nc,d\n", 1, 0, {{8, 8, 1}}},
        {"total is reported unchanged", "a,b\nc,d\n", 1, 1000, {{8, 1000, 1}}},
        {"negative total means the length", "a,b\nc,d\n", 1, -3, {{8, 8, 1}}},
        {"two lines without header", "a,b\nc,d\n", 0, 0, {{8, 8, 2}}},
        {"mark is counted in the position",
         "\xEF\xBB\xBF"
         "a\nb\n",
         1,
         0,
         {{7, 7, 1}}},
        {"mark alone", "\xEF\xBB\xBF", 1, 0, {{3, 3, 0}}},
        {"blank lines are rows", "a\n\n\nb", 1, 0, {{5, 5, 3}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        progress_log log;
        csv_parse_opts opts = log.opts(c.total_bytes);
        test::parsed p(c.input, c.has_header, &opts);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(log.calls, c.calls);
        EXPECT_TRUE(log.user_data_passed_through());
    }
}

// The closing call comes after the last record has been read, and a nonzero answer still turns the
// finished parse into a failure. Names, cells, warnings and store must all be gone again. In the
// last case 9 bytes give three rows with a blank line, a ragged row and an open quote, so the
// warning fields have something to lose.
TEST(ParseProgress, CancelAtFinalCallDiscardsTheTable) {
    const struct {
        const char *name;
        std::string input;
        progress_call call;
    } cases[] = {
        {"empty input", "", {0, 0, 0}},
        {"header only", "a,b\n", {4, 4, 0}},
        {"two lines", "a,b\nc,d\n", {8, 8, 1}},
        {"warnings", "a,b\n\nc\n\"x", {9, 9, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        progress_log log;
        log.cancel_at = 0;
        csv_parse_opts opts = log.opts();
        // Cleared first, so the message compared below can only come from this parse.
        csv_clear_error();
        test::parsed p(c.input, 1, &opts);
        EXPECT_EQ(p.rc, -1);
        EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
        EXPECT_TRUE(is_zero_state(p.t));
        EXPECT_EQ(log.calls, (std::vector<progress_call>{c.call}));
    }
    csv_clear_error();
}

// Inputs of many one-byte records, where the row threshold applies.
TEST(ParseProgress, IntermediateCallsEveryMillionRows) {
    const struct {
        const char *name;
        std::string input;
        int has_header;
        // The count is taken after a record closed by a line end, and header rows do not add to
        // it. With "h\n" in front, the millionth row ends at byte 2 + 2 * 1000000 = 2000002. An
        // input that ends exactly there is reported twice with the same numbers, once for the
        // threshold and once as the closing call; when the last row has no line end, only the
        // closing call is made.
        std::vector<progress_call> calls;
    } cases[] = {
        {"999999 rows", repeat("x\n", 999999), 0, {{1999998, 1999998, 999999}}},
        {"1000000 rows ending with a line end",
         repeat("x\n", 1000000),
         0,
         {{2000000, 2000000, 1000000}, {2000000, 2000000, 1000000}}},
        {"1000000 rows, the last without line end",
         repeat("x\n", 999999) + "x",
         0,
         {{1999999, 1999999, 1000000}}},
        {"header and 2000010 rows",
         "h\n" + repeat("x\n", 2000010),
         1,
         {{2000002, 4000022, 1000000}, {4000002, 4000022, 2000000}, {4000022, 4000022, 2000010}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        progress_log log;
        csv_parse_opts opts = log.opts();
        test::parsed p(c.input, c.has_header, &opts);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(log.calls, c.calls);
        EXPECT_TRUE(log.user_data_passed_through());
    }
}

TEST(ParseProgress, IntermediateCallAfterSixtyFourMebibytes) {
    // The first record ends at byte 67108863, one short of the threshold.
    const std::string input = std::string(67108862, 'x') + "\ny\nz\n";
    progress_log log;
    csv_parse_opts opts = log.opts();
    test::parsed p(input, 0, &opts);
    ASSERT_EQ(p.rc, 0);
    // 64 MiB is 67108864 bytes. The first record ends one byte short of that and causes no call;
    // "y\n" ends at 67108865, past the threshold, so a call with two rows follows. "z\n" brings
    // the position to 67108867, reported by the closing call alone.
    EXPECT_EQ(log.calls,
              (std::vector<progress_call>{{67108865, 67108867, 2}, {67108867, 67108867, 3}}));
    EXPECT_EQ(p.t.n_rows, 3);
}

TEST(ParseProgress, CancelAtIntermediateCallStopsTheParse) {
    // Ten rows follow the millionth, so the cancelled call is an intermediate one with input still
    // unread. The log must hold that call alone: after a cancellation there is no closing call.
    const std::string input = "h\n" + repeat("x\n", 1000010);
    progress_log log;
    log.cancel_at = 0;
    csv_parse_opts opts = log.opts();
    csv_clear_error();
    test::parsed p(input, 1, &opts);
    EXPECT_EQ(p.rc, -1);
    EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
    EXPECT_TRUE(is_zero_state(p.t));
    EXPECT_EQ(log.calls, (std::vector<progress_call>{{2000002, 2000022, 1000000}}));
    csv_clear_error();
}

// ---------------------------------------------------------------------------
// String store

class StoreAppend : public ::testing::Test {
  protected:
    // Gives the table a store of cap bytes of which the first used are in
    // use, the first of them a NUL.
    void give_store(uint64_t cap, uint64_t used) {
        // Taken from malloc and not new, because the table takes over the block and TearDown
        // releases it through csv_table_free. cap must be at least 1 for the leading NUL written
        // below.
        t.blob = static_cast<char *>(std::malloc(cap));
        ASSERT_NE(t.blob, nullptr);
        // The filler gives every byte a known value, so a test that makes the store grow can tell
        // whether the old content was carried over.
        std::memset(t.blob, 'p', cap);
        t.blob[0] = '\0';
        t.blob_len = used;
        t.blob_cap = cap;
    }
    void TearDown() override { csv_table_free(&t); }

    csv_table t{};
};

TEST_F(StoreAppend, ZeroLengthNeedsNoStore) {
    // The span starts with values that no empty text has, so a call that returned 0 without
    // writing the span would be noticed.
    csv_span s{7, 7};
    EXPECT_EQ(csv_blob_append(&t, nullptr, 0, &s), 0);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.length, 0u);
    EXPECT_TRUE(is_zero_state(t));
}

TEST_F(StoreAppend, ZeroLengthLeavesTheStore) {
    give_store(4096, 10);
    // The address is kept to show that an empty append neither moves nor replaces the store.
    char *blob = t.blob;
    csv_span s{7, 7};
    EXPECT_EQ(csv_blob_append(&t, "abc", 0, &s), 0);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(t.blob, blob);
    EXPECT_EQ(t.blob_len, 10u);
    EXPECT_EQ(t.blob_cap, 4096u);
}

TEST_F(StoreAppend, AppendsAfterTheLeadingNul) {
    give_store(4096, 1);
    csv_span s{};
    // The text goes to the old end of the store and a NUL is written after it: 1 + 3 + 1 gives a
    // used length of 5, and the next text of 3 bytes starts at 5 and brings it to 9. The NUL
    // inside "d\0e" is copied like any other byte, so a reader must go by the span's length.
    ASSERT_EQ(csv_blob_append(&t, "abc", 3, &s), 0);
    EXPECT_EQ(s.offset, 1u);
    EXPECT_EQ(s.length, 3u);
    EXPECT_EQ(t.blob_len, 5u);
    EXPECT_EQ(t.blob_cap, 4096u);
    EXPECT_EQ(std::string(t.blob, 5), "\0abc\0"s);

    ASSERT_EQ(csv_blob_append(&t, "d\0e", 3, &s), 0);
    EXPECT_EQ(s.offset, 5u);
    EXPECT_EQ(s.length, 3u);
    EXPECT_EQ(t.blob_len, 9u);
    EXPECT_EQ(std::string(t.blob, 9), "\0abc\0d\0e\0"s);
}

TEST_F(StoreAppend, FirstAppendCreatesTheStore) {
    // On a table without a store the append adds no leading NUL, so the first text lands at offset
    // 0. Parsed tables keep that offset for empty spans, so whoever builds a table with this
    // function must put the NUL there first, as give_store does.
    ASSERT_EQ(t.blob, nullptr);
    csv_span s{};
    ASSERT_EQ(csv_blob_append(&t, "abc", 3, &s), 0);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.length, 3u);
    EXPECT_EQ(t.blob_len, 4u);
    EXPECT_EQ(t.blob_cap, 4096u);
    EXPECT_EQ(std::string(t.blob, 4), "abc\0"s);
}

TEST_F(StoreAppend, GrowsByDoublingAndKeepsTheContent) {
    // The append needs 4000 + 200 + 1 = 4201 bytes, more than the 4096 at hand, so the capacity
    // doubles once to 8192. The old content must then be found unchanged in the larger store.
    give_store(4096, 4000);
    const std::string text(200, 'q');
    csv_span s{};
    ASSERT_EQ(csv_blob_append(&t, text.data(), text.size(), &s), 0);
    EXPECT_EQ(s.offset, 4000u);
    EXPECT_EQ(s.length, 200u);
    EXPECT_EQ(t.blob_len, 4201u);
    EXPECT_EQ(t.blob_cap, 8192u);
    EXPECT_EQ(t.blob[0], '\0');
    EXPECT_EQ(std::string(t.blob + 1, 3999), std::string(3999, 'p'));
    EXPECT_EQ(std::string(t.blob + 4000, 201), text + '\0');
}

TEST_F(StoreAppend, FirstGrowthOfAMissingStore) {
    // The closing NUL counts towards the need. 4095 bytes fill the first 4096 exactly, 4096 bytes
    // need one more and double it to 8192, and 10000 bytes need 10001, which takes two doublings
    // to 16384.
    const struct {
        uint64_t len;
        uint64_t cap;
    } cases[] = {{4095, 4096}, {4096, 8192}, {10000, 16384}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        // Empties the table before each case, so each append starts from no store; on the first
        // pass the record is already zero, which the function accepts.
        csv_table_free(&t);
        const std::string text(c.len, 'w');
        csv_span s{};
        ASSERT_EQ(csv_blob_append(&t, text.data(), text.size(), &s), 0);
        EXPECT_EQ(t.blob_cap, c.cap);
        EXPECT_EQ(t.blob_len, c.len + 1);
    }
}

TEST_F(StoreAppend, NullTableOrSpanFailsWithoutMessage) {
    give_store(4096, 1);
    csv_span s{};
    csv_set_error("earlier message");
    EXPECT_EQ(csv_blob_append(nullptr, "abc", 3, &s), -1);
    EXPECT_EQ(csv_blob_append(&t, "abc", 3, nullptr), -1);
    // Length 0 does not excuse a missing table or span: the arguments are checked before the
    // shortcut for empty text.
    EXPECT_EQ(csv_blob_append(nullptr, "abc", 0, &s), -1);
    EXPECT_EQ(csv_blob_append(&t, "abc", 0, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "earlier message");
    EXPECT_EQ(t.blob_len, 1u);
    csv_clear_error();
}

// A NULL source with bytes to copy is refused like the other NULL
// arguments; with length 0 it is never read.
TEST_F(StoreAppend, NullSourceWithALengthFailsWithoutMessage) {
    give_store(4096, 1);
    csv_span s{7, 7};
    csv_set_error("earlier message");
    EXPECT_EQ(csv_blob_append(&t, nullptr, 3, &s), -1);
    EXPECT_STREQ(csv_last_error(), "earlier message");
    EXPECT_EQ(t.blob_len, 1u);
    EXPECT_EQ(csv_blob_append(&t, nullptr, 0, &s), 0);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.length, 0u);
    csv_clear_error();
}

// The limits are checked before the source is read or the store grows, so
// they can be reached with a small store whose used size is only recorded.
TEST_F(StoreAppend, FourGibLimitsLeaveTheStoreUnchanged) {
    // The limit is 4294967295 bytes. A text of 4294967296 is refused by itself. One of 4294967295
    // passes that test, but 1 used byte before it and a NUL after it make 4294967297. With
    // 4294967290 bytes in use, 5 more and a NUL come to 4294967296, one past the limit.
    const struct {
        const char *name;
        uint64_t used;
        uint64_t len;
        const char *message;
    } cases[] = {
        {"single string too long", 1, 4294967296u,
         "field exceeds 4 GiB; file too large for this build"},
        {"longest string does not fit after the NUL", 1, 4294967295u,
         "CSV data exceeds 4 GiB addressable blob; file too large for this build"},
        {"store would pass the limit", 4294967290u, 5,
         "CSV data exceeds 4 GiB addressable blob; file too large for this build"},
    };
    give_store(4096, 1);
    char *blob = t.blob;
    // Eight bytes stand in for texts of up to 4 GiB, which works only because the call must refuse
    // the length before it reads any of the source.
    const char src[8] = "abcdefg";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the recorded length changes; the block behind it stays at 4096 bytes. An append
        // that went ahead at this length would write far outside the block, so only refused calls
        // may be tried with it.
        t.blob_len = c.used;
        csv_span s{};
        csv_clear_error();
        EXPECT_EQ(csv_blob_append(&t, src, c.len, &s), -1);
        EXPECT_STREQ(csv_last_error(), c.message);
        EXPECT_EQ(t.blob, blob);
        EXPECT_EQ(t.blob_len, c.used);
        EXPECT_EQ(t.blob_cap, 4096u);
    }
    csv_clear_error();
}

// The shared growth rule, including the capacities past 1 GiB that are too
// large to allocate here.
TEST(StoreGrowthRule, Capacities) {
    // Capacities start at 4096 and double until they cover the need: from 4096, a need of 20000
    // goes through 8192 and 16384 to 32768. Once the capacity is above 1 GiB the exact need is
    // taken instead. Doubling 2147483648 would give 4294967296, one more than the store may hold.
    // The last entry uses both rules: 1 GiB doubles to 2 GiB, then the need of 4294967295 is taken
    // as it is.
    const struct {
        uint64_t cap;
        uint64_t need;
        uint64_t grown;
    } cases[] = {
        {0, 1, 4096},
        {0, 4096, 4096},
        {0, 4097, 8192},
        {4096, 4201, 8192},
        {4096, 20000, 32768},
        {1073741824u, 1073741825u, 2147483648u},
        {536870912u, 1073741825u, 2147483648u},
        {2147483648u, 2147483649u, 2147483649u},
        {1500000000u, 1500000001u, 1500000001u},
        {1073741824u, 4294967295u, 4294967295u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cap << " -> " << c.need);
        EXPECT_EQ(quendle::grown_capacity(c.cap, c.need), c.grown);
    }
}

// ---------------------------------------------------------------------------
// Cell access and release

TEST(TableCellAt, OutOfRangeGivesTheSharedEmptySpan) {
    test::parsed p("a,b\nc,d\n");
    ASSERT_EQ(p.rc, 0);
    // Every refused lookup is expected to return this same address, so the cases below compare
    // pointers and not just contents. Callers can thus use the result without a NULL check.
    const csv_span *empty = csv_cell_at(nullptr, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->offset, 0u);
    EXPECT_EQ(empty->length, 0u);
    csv_table zero{};
    const struct {
        const char *name;
        const csv_table *table;
        // INT64_MAX shows that the row must be tested before it is multiplied by the number of
        // columns, since that product would overflow.
        int64_t row;
        int32_t col;
    } cases[] = {
        {"row -1", &p.t, -1, 0},
        {"row n_rows", &p.t, 1, 0},
        {"huge row", &p.t, INT64_MAX, 0},
        {"column -1", &p.t, 0, -1},
        {"column n_cols", &p.t, 0, 2},
        {"NULL table", nullptr, 0, 0},
        {"table without cells", &zero, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(csv_cell_at(c.table, c.row, c.col), empty);
    }
    EXPECT_EQ(empty->length, 0u);
}

TEST(TableCellAt, InRangeAddressesTheRowMajorArray) {
    test::parsed p("a,b,c\n1,2,3\n4,5,6\n");
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.t.n_cols, 3);
    EXPECT_EQ(csv_cell_at(&p.t, 0, 0), &p.t.cells[0]);
    // With three columns, row 1 and column 2 give index 1 * 3 + 2 = 5, the last of the six cells.
    EXPECT_EQ(csv_cell_at(&p.t, 1, 2), &p.t.cells[5]);
    EXPECT_EQ(test::span_str(p.t, *csv_cell_at(&p.t, 1, 1)), "5");
}

TEST(TableFree, TwiceAndNullAreHarmless) {
    // The input leaves names, cells, a blank line and an open quote behind, so each kind of
    // content is there to be released and cleared.
    test::parsed p("a,b\nc,d\n\n\"x");
    ASSERT_EQ(p.rc, 0);
    // Without this check a record that was zero from the start would make the comparisons below
    // pass for nothing.
    ASSERT_FALSE(is_zero_state(p.t));
    csv_table_free(&p.t);
    EXPECT_TRUE(is_zero_state(p.t));
    // The first call left the pointers NULL, so the second finds nothing to release.
    csv_table_free(&p.t);
    EXPECT_TRUE(is_zero_state(p.t));
    csv_table_free(nullptr);
}

TEST(TableFree, ZeroesSamplesAndFlags) {
    // Built by hand, because a successful parse leaves write_header and truncated_utf16 at 0, as
    // parsed_invariants demands, and could not show that they are cleared.
    csv_table t{};
    t.in_use = 1;
    t.write_header = 1;
    t.truncated_utf16 = 1;
    t.n_samples = 1;
    t.samples[0] = csv_warning{CSV_WARN_TRUNCATED_UTF16, 3, 2, 0};
    t.blob = static_cast<char *>(std::malloc(16));
    t.blob_len = 1;
    t.blob_cap = 16;
    csv_table_free(&t);
    EXPECT_TRUE(is_zero_state(t));
}

// ---------------------------------------------------------------------------
// Robustness: every prefix of inputs made of awkward fragments

// Parses exactly len bytes from a heap block of that size, so that a read
// past the end is caught by the address sanitizer.
struct exact_parse {
    csv_table t{};
    int rc;
    exact_parse(const std::string &text, size_t len, int has_header, int32_t delimiter) {
        // The block is released when the constructor returns, while t is read long after that, so
        // the table must hold its own copy of every text. At least one byte is allocated, which
        // gives the parser a real address for a prefix of length 0.
        std::unique_ptr<char[]> copy(new char[len ? len : 1]);
        std::memcpy(copy.get(), text.data(), len);
        csv_parse_opts opts{};
        opts.delimiter = delimiter;
        rc = csv_table_parse_ex(&t, copy.get(), len, has_header, &opts);
    }
    // The table's arrays belong to this object, so it must not be copied: the destructors of both
    // copies would free the same memory.
    ~exact_parse() { csv_table_free(&t); }
};

// The parse with and without a header must agree: same width and warnings,
// the header record is the first data row, later rows are identical, and
// columns beyond the first record are named by position.
void expect_header_agreement(const exact_parse &with, const exact_parse &without) {
    // The width is asserted, because the loop over the columns below uses it to index names and
    // rows from both parses.
    ASSERT_EQ(with.t.n_cols, without.t.n_cols);
    EXPECT_EQ(with.t.expected_cols, without.t.expected_cols);
    EXPECT_EQ(with.t.ragged_rows, without.t.ragged_rows);
    EXPECT_EQ(with.t.blank_rows, without.t.blank_rows);
    EXPECT_EQ(with.t.unterminated_quote, without.t.unterminated_quote);
    EXPECT_EQ(with.t.unterminated_row, without.t.unterminated_row);
    EXPECT_EQ(samples_of(with.t), samples_of(without.t));
    rows_t data = test::rows(without.t);
    // No data row without a header means no record at all, as for an empty input or a byte-order
    // mark alone; then the other parse has no header record to compare with.
    if (data.empty()) {
        EXPECT_EQ(with.t.n_rows, 0);
        return;
    }
    // Dropping the first row is safe only after the check for empty data above, since begin() + 1
    // needs at least one element.
    rows_t rest(data.begin() + 1, data.end());
    EXPECT_EQ(test::rows(with.t), rest);
    names_t names = test::names(with.t);
    for (int c = 0; c < with.t.n_cols; c++) {
        // Beyond the first record's width its row holds padding, while the header parse makes up
        // names. For "a,b\nc,d,e" the first data row is "a", "b" and an empty cell, but the third
        // name is "3".
        if (c < with.t.expected_cols)
            EXPECT_EQ(names[c], data[0][c]) << "column " << c;
        else
            EXPECT_EQ(names[c], std::to_string(c + 1)) << "column " << c;
    }
}

TEST(ParseRobustness, EveryPrefixKeepsTheInvariants) {
    // The s suffix makes std::string literals that keep their full length; without it, the inputs
    // with a NUL byte would end at the first one.
    const std::string inputs[] = {
        "\xEF\xBB\xBFid,name\r\n1,\"a,b\"\n\n2,\"x\"\"y\"junk,3\r\"open"s,
        "\"\"\n,,\n\r\n\"a\nb\",c\0d,\"\"\"\"\n ,\"e\"\"\r\n\r\r\n,"s,
        "abcdefghijklmnopqrstuvwxyz,\"0123456789abcdefghij\"\"klmnop\",q\r\n"
        "x;y;z\n\"long field with ; and , and \r\n inside\";\"\"\n\"\"\"\"\"\n"s,
        "a\n\"\"x\n\"\"\"\n\n,\n\"a\"\"\"\"b\",\r\"\"\"\"\"\"\r\n\0,\0\n\"\0\"\"\0"s,
    };
    // The quote, LF and CR take part as delimiters, so the same input bytes are also read with a
    // second role, and records fall in quite different places than with a comma.
    const int32_t delimiters[] = {',', ';', '"', '\n', '\r'};
    for (const std::string &input : inputs) {
        for (int32_t delim : delimiters) {
            // The bound is inclusive, so both the empty prefix and the whole input are parsed. The
            // cuts in between fall inside a byte-order mark, between CR and LF, and just after an
            // opening or a doubled quote, and each of them must still parse without an error.
            for (size_t len = 0; len <= input.size(); len++) {
                SCOPED_TRACE(testing::Message() << "delimiter " << delim << ", prefix of " << len
                                                << " bytes of " << testing::PrintToString(input));
                exact_parse with(input, len, 1, delim);
                exact_parse without(input, len, 0, delim);
                ASSERT_EQ(with.rc, 0);
                ASSERT_EQ(without.rc, 0);
                ASSERT_TRUE(parsed_invariants(with.t, len));
                ASSERT_TRUE(parsed_invariants(without.t, len));
                expect_header_agreement(with, without);
                // A failed ASSERT inside expect_header_agreement only leaves that function. This
                // check ends the test at the first bad prefix, so one fault is not reported again
                // for every longer one.
                if (HasFailure()) return;
            }
        }
    }
}

} // namespace
