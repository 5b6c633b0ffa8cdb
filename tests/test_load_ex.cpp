// SPDX-License-Identifier: MIT
// Extended loading: decoding, delimiter choice, the truncated-UTF-16
// warning, the progress callback and the failures of csv_load_ex and
// csv_load_ex_progress.
#include "test_support.h"
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <tuple>

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;
using Names = std::vector<std::string>;

// The bytes of UTF-16 text in one byte order, after a byte-order mark when
// mark is set.
std::string utf16(std::u16string_view units, bool big_endian, bool mark) {
    std::string out;
    // The mark is the code point U+FEFF in the chosen byte order, so its first byte alone tells
    // the two orders apart.
    if (mark) out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : units) {
        // Units are split without checking surrogate pairs, which lets the tests build text with
        // lone surrogates. 'a' is 0x0061, so it is written as 61 00 in little-endian order and 00
        // 61 in big-endian order.
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    }
    return out;
}

// Little-endian with a mark, the form that automatic detection can recognise from its first two
// bytes.
std::string le(std::u16string_view units) {
    return utf16(units, false, true);
}

using Sample = std::tuple<int32_t, int64_t, int32_t, int32_t>; // kind, row, expected, actual

// What a loaded table holds, read under the registry lock.
struct snapshot {
    Names names;
    Rows rows;
    int64_t ragged_rows = 0, blank_rows = 0, unterminated_row = 0;
    int32_t unterminated_quote = 0, truncated_utf16 = 0, expected_cols = 0;
    std::vector<Sample> samples;
    // The defaulted comparison covers every member, so a field added here also becomes part of the
    // tests that compare two loads.
    bool operator==(const snapshot &) const = default;
};

// Copies the table's contents into plain values, so the result can be inspected after the lock is
// gone and after the handle is closed. A handle without a table yields a default snapshot with
// empty lists and zero counters, which is why callers first assert that the load succeeded.
snapshot snapshot_of(int handle) {
    snapshot s;
    csv_table_lock();
    const csv_table *t = csv_table_get(handle);
    if (t) {
        s.names = test::names(*t);
        s.rows = test::rows(*t);
        s.ragged_rows = t->ragged_rows;
        s.blank_rows = t->blank_rows;
        s.unterminated_quote = t->unterminated_quote;
        s.unterminated_row = t->unterminated_row;
        s.truncated_utf16 = t->truncated_utf16;
        s.expected_cols = t->expected_cols;
        for (int i = 0; i < t->n_samples; i++)
            s.samples.emplace_back(t->samples[i].kind, t->samples[i].row, t->samples[i].expected,
                                   t->samples[i].actual);
    }
    // Reached whether or not a table was found, so an unknown handle does not leave the registry
    // locked.
    csv_table_unlock();
    return s;
}

// The slot that the next successful load must take.
int lowest_free_handle() {
    // The walk below relies on the handles being in ascending order. With 0, 1 and 3 open it stops
    // at index 2, where the list holds 3, and returns 2; with nothing open it returns 0.
    std::vector<int> open = test::open_handles();
    int h = 0;
    while (h < static_cast<int>(open.size()) && open[h] == h) h++;
    return h;
}

// Shared by all groups below. Each group declares an alias of this class, which gives its tests a
// suite name of their own without another fixture.
class LoadExFixture : public ::testing::Test {
  protected:
    std::string file(const std::string &bytes) {
        // The counter gives each file in a test a new name, f0.csv, f1.csv and so on, so a later
        // case does not overwrite an earlier file.
        return dir.write("f" + std::to_string(files++) + ".csv", bytes);
    }
    // Clears the message so that one left by a failing load is not seen by the next test.
    void TearDown() override { csv_clear_error(); }

    test::registry_guard guard; // closes what a test leaves open
    test::temp_dir dir;
    int files = 0;
};

// ---------------------------------------------------------------------------
// Decoding

using LoadExDecoding = LoadExFixture;

// The same table must come out of every encoding. The text mixes one-unit characters with U+1F600,
// which takes the surrogate pair D83D DE00, so pairs must be joined in both byte orders. Comparing
// the first name with plain "name" also shows that a mark is dropped, even when the encoding is
// named by the caller.
TEST_F(LoadExDecoding, Utf16FilesInEitherByteOrderWithAndWithoutMarks) {
    const std::u16string text = u"name,city\r\nAnaïs,São Paulo\r\n\U0001F600,東京\r\n";
    const Names names{"name", "city"};
    const Rows rows{{"Anaïs", "São Paulo"}, {"😀", "東京"}};
    struct Case {
        const char *label;
        std::string bytes;
        int mode;
    } cases[] = {
        {"LE, mark, auto", utf16(text, false, true), CSV_ENC_AUTO},
        {"BE, mark, auto", utf16(text, true, true), CSV_ENC_AUTO},
        {"LE, no mark, auto", utf16(text, false, false), CSV_ENC_AUTO},
        {"BE, no mark, auto", utf16(text, true, false), CSV_ENC_AUTO},
        {"LE, mark, named", utf16(text, false, true), CSV_ENC_UTF16LE},
        {"LE, no mark, named", utf16(text, false, false), CSV_ENC_UTF16LE},
        {"BE, mark, named", utf16(text, true, true), CSV_ENC_UTF16BE},
        {"BE, no mark, named", utf16(text, true, false), CSV_ENC_UTF16BE},
        {"UTF-8, mark, auto",
         "\xEF\xBB\xBF"
         "name,city\r\nAnaïs,São Paulo\r\n😀,東京\r\n",
         0},
        {"UTF-8, auto", "name,city\r\nAnaïs,São Paulo\r\n😀,東京\r\n", 0},
        {"UTF-8, named", "name,city\r\nAnaïs,São Paulo\r\n😀,東京\r\n", CSV_ENC_UTF8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A leftover message makes the empty-string check below meaningful: it passes only if the
        // successful load clears the message itself.
        csv_set_error("stale");
        int h = csv_load_ex(file(c.bytes).c_str(), 1, ',', c.mode);
        ASSERT_GE(h, 0) << csv_last_error();
        EXPECT_STREQ(csv_last_error(), "");
        snapshot s = snapshot_of(h);
        EXPECT_EQ(s.names, names);
        EXPECT_EQ(s.rows, rows);
        EXPECT_EQ(s.truncated_utf16, 0);
        EXPECT_EQ(s.samples, std::vector<Sample>{});
        csv_close(h);
    }
}

// Each unpaired surrogate becomes U+FFFD, the bytes EF BF BD, and a zero unit leaves nothing in
// the cell, so p, 0, q reads as "pq". Valid pairs next to them must still decode.
TEST_F(LoadExDecoding, LoneSurrogatesAndZeroUnits) {
    std::u16string text = u"a,b\n";
    // Surrogates are appended as single units because a universal character name in a literal may
    // not denote one.
    text += char16_t{0xD800};
    text += u",x";
    text += char16_t{0xDC00};
    text += u"y\n";
    // The highest possible pair: 0x10000 + (0x3FF << 10) + 0x3FF is 0x10FFFF, encoded in UTF-8 as
    // F4 8F BF BF.
    text += char16_t{0xDBFF};
    text += char16_t{0xDFFF};
    text += u"z,p";
    text += char16_t{0};
    text += u"q";
    // A high surrogate as the last unit has no successor to pair with, so the decoder must replace
    // it without reading past the end.
    text += char16_t{0xD83D};
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        int h = csv_load_ex(file(utf16(text, big, true)).c_str(), 1, ',', CSV_ENC_AUTO);
        ASSERT_GE(h, 0) << csv_last_error();
        snapshot s = snapshot_of(h);
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments.
        EXPECT_EQ(s.names, (Names{"a", "b"}));
        EXPECT_EQ(s.rows, (Rows{{"\xEF\xBF\xBD", "x\xEF\xBF\xBDy"},
                                {"\xF4\x8F\xBF\xBFz", "pq\xEF\xBF\xBD"}}));
        csv_close(h);
    }
}

TEST_F(LoadExDecoding, Utf8ModeAndUnknownModesTakeTheBytesUnchanged) {
    // A UTF-16LE file with its mark, read as bytes: the zero bytes and the
    // mark stay in the cells.
    std::string bytes = le(u"A,B\n");
    // Values outside the known encodings are not refused; they behave like CSV_ENC_UTF8. Writing
    // int{...} gives all elements of the list one type, as the loop requires.
    for (int mode : {int{CSV_ENC_UTF8}, 4, -1, INT_MAX}) {
        SCOPED_TRACE(mode);
        int h = csv_load_ex(file(bytes).c_str(), 0, ',', mode);
        ASSERT_GE(h, 0) << csv_last_error();
        snapshot s = snapshot_of(h);
        // The file is FF FE 41 00 2C 00 42 00 0A 00. The comma byte 2C ends the first cell after
        // 41 00, and the newline 0A ends the second after 00 42 00. The last 00 then forms a
        // record of its own, filled up to two cells with an empty one. The literal is split before
        // A because a hex escape would take A as another digit, and the s suffix keeps the zero
        // bytes.
        EXPECT_EQ(s.rows, (Rows{{"\xFF\xFE"
                                 "A\0"s,
                                 "\0B\0"s},
                                {"\0"s, ""}}));
        csv_close(h);
    }
}

// With a comma and CSV_ENC_UTF8, the extended loader must match csv_load on regular input and also
// on empty, ragged, blank, unterminated, non-UTF-8 and UTF-16 bytes.
TEST_F(LoadExDecoding, SameTableAsThePlainLoaderForCommaAndBytes) {
    const std::string texts[] = {
        ""s,
        "a,b,c\n1,2,3\n4,5,6\n"s,
        "a,b\n1\n\n1,2,3\n\"open,x\n"s,
        "\xEF\xBB\xBF"
        "k,v\r\n\"q\"\"x\",y\r\n"s,
        "x;y\n1;2\n"s,
        "n\0ul,l\n\xE9,\xFF\n"s,
        le(u"a,b\n1,2\n"),
    };
    for (const std::string &text : texts) {
        for (int has_header : {0, 1}) {
            SCOPED_TRACE(text + " has_header=" + std::to_string(has_header));
            std::string path = file(text);
            int plain = csv_load(path.c_str(), has_header);
            // Both loads must succeed before they are compared, since two failed loads would give
            // equal default snapshots.
            ASSERT_GE(plain, 0) << csv_last_error();
            // 44 is the character code of the comma, the delimiter written as a plain number.
            int ex = csv_load_ex(path.c_str(), has_header, 44, CSV_ENC_UTF8);
            ASSERT_GE(ex, 0) << csv_last_error();
            EXPECT_EQ(csv_row_count(ex), csv_row_count(plain));
            EXPECT_EQ(csv_col_count(ex), csv_col_count(plain));
            EXPECT_EQ(snapshot_of(ex), snapshot_of(plain));
            csv_close(plain);
            csv_close(ex);
        }
    }
}

// ---------------------------------------------------------------------------
// Truncated UTF-16 sources

using LoadExTruncated = LoadExFixture;

// The extra X leaves half a UTF-16 unit at the end. It sets the flag and adds a sample of kind 4
// behind those of the parser, with the column count as expected and 0 as actual. Its row is one
// more than the number of data rows: two rows under a header give 3, the same text without a
// header has three rows and gives 4. A 9-byte UTF-8 file shows that odd length alone does not set
// the flag.
TEST_F(LoadExTruncated, OddLastByteIsFlaggedAndSampledAfterTheParser) {
    struct Case {
        const char *label;
        std::string bytes;
        int has_header;
        int32_t truncated;
        std::vector<Sample> samples;
    } cases[] = {
        {"header and two rows", le(u"a,b,c\n1,2,3\n4,5,6\n") + "X", 1, 1, {{4, 3, 3, 0}}},
        {"no header", le(u"a,b,c\n1,2,3\n4,5,6\n") + "X", 0, 1, {{4, 4, 3, 0}}},
        {"BE", utf16(u"a,b,c\n1,2,3\n4,5,6", true, true) + "X", 1, 1, {{4, 3, 3, 0}}},
        {"after the parser's samples",
         le(u"a,b,c\n1,2\n\n4,5,6,7") + "X",
         1,
         1,
         {{1, 2, 3, 2}, {2, 3, 3, 1}, {1, 4, 3, 4}, {4, 4, 3, 0}}},
        {"empty text",
         "\xFF\xFE"
         "X"s,
         1,
         1,
         {{4, 1, 0, 0}}},
        {"no odd byte", le(u"a,b,c\n1,2,3\n4,5,6\n"), 1, 0, {}},
        {"no odd byte, no mark", utf16(u"a,b,c\n1,2,3\n4,5,6\n", false, false), 1, 0, {}},
        {"UTF-8 of odd length", "a,b\n1,2\n3"s, 1, 0, {{1, 3, 2, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int h = csv_load_ex(file(c.bytes).c_str(), c.has_header, ',', CSV_ENC_AUTO);
        ASSERT_GE(h, 0) << csv_last_error();
        snapshot s = snapshot_of(h);
        EXPECT_EQ(s.truncated_utf16, c.truncated);
        EXPECT_EQ(s.samples, c.samples);
        csv_close(h);
    }
}

TEST_F(LoadExTruncated, FullSampleListGetsOnlyTheFlag) {
    // A header of two columns, then ragged rows of one cell each: rows 2 ..
    // n + 1 are sampled by the parser.
    struct Case {
        int ragged;
        // The sample expected at the end of the list, which shows whether the truncation still
        // found room.
        Sample last;
    } cases[] = {
        {19, {4, 20, 2, 0}}, // the 20th sample is the truncation
        {20, {1, 21, 2, 1}}, // the list is full: only the flag
        {25, {1, 21, 2, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ragged);
        std::u16string text = u"a,b\n";
        for (int i = 0; i < c.ragged; i++) text += u"r\n";
        // With 19 ragged rows the parser samples rows 2 to 20, and the truncation takes the last
        // place with row 20. With 20 rows the parser fills the list up to row 21. With 25 rows the
        // list still ends at row 21, because later samples are dropped.
        int h = csv_load_ex(file(le(text) + "X").c_str(), 1, ',', CSV_ENC_UTF16LE);
        ASSERT_GE(h, 0) << csv_last_error();
        snapshot s = snapshot_of(h);
        EXPECT_EQ(s.truncated_utf16, 1);
        // The counter is not limited by the list: 25 ragged rows are counted although 20 samples
        // are kept.
        EXPECT_EQ(s.ragged_rows, c.ragged);
        // Asserted rather than expected, because front and back below are undefined on an empty
        // list.
        ASSERT_EQ(s.samples.size(), 20u);
        EXPECT_EQ(s.samples.front(), (Sample{1, 2, 2, 1}));
        EXPECT_EQ(s.samples.back(), c.last);
        csv_close(h);
    }
}

// ---------------------------------------------------------------------------
// Delimiter

using LoadExDelimiter = LoadExFixture;

// Detection looks at the first line: "a,b;c;d" has two semicolons against one comma and splits at
// the semicolons. In "a,b" followed by "1;2;3;4" the second line has no say, so it becomes one
// cell plus an empty one. Detection must also work behind a mark and on decoded UTF-16 text.
TEST_F(LoadExDelimiter, GivenOrDetected) {
    struct Case {
        std::string bytes;
        // A delimiter of 0 asks for detection; 1 to 255 is used as that byte and turns detection
        // off, so 44 on "a;b" gives a single column. The cases 1 and 255 are the two ends of that
        // range, and 255 must match the byte FF even where char is signed.
        int delimiter, mode;
        Names names;
        Rows rows;
    } cases[] = {
        {"a;b;c\n1;2;3\n"s, 0, 0, {"a", "b", "c"}, {{"1", "2", "3"}}},
        {"a\tb\n1\t2\n"s, 0, 0, {"a", "b"}, {{"1", "2"}}},
        {"x|y|z\n1|2,5|3\n"s, 0, 0, {"x", "y", "z"}, {{"1", "2,5", "3"}}},
        {"a,b;c;d\n"s, 0, 0, {"a,b", "c", "d"}, {}},
        {"a,b\n1;2;3;4\n"s, 0, 0, {"a", "b"}, {{"1;2;3;4", ""}}},
        {"\"p;q\",r,s\n"s, 0, 0, {"p;q", "r", "s"}, {}},
        {"\xEF\xBB\xBF"
         "a;b\n1;2\n"s,
         0,
         0,
         {"a", "b"},
         {{"1", "2"}}},
        {"\xEF\xBB\xBF"
         "a;b\n1;2\n"s,
         0,
         CSV_ENC_UTF8,
         {"a", "b"},
         {{"1", "2"}}},
        {le(u"k;v\n1;2\n"), 0, 0, {"k", "v"}, {{"1", "2"}}},
        {le(u"k\tv\n1\t2\n"), 0, CSV_ENC_UTF16LE, {"k", "v"}, {{"1", "2"}}},
        {""s, 0, 0, {}, {}},
        {"a;b\n"s, 44, 0, {"a;b"}, {}},
        {"a;b,c\n1;2,3\n"s, 59, 0, {"a", "b,c"}, {{"1", "2,3"}}},
        {"p\x01q\n"s, 1, 0, {"p", "q"}, {}},
        {"p\xFFq\n"s, 255, 0, {"p", "q"}, {}},
        {"p:q\n"s, ':', 0, {"p", "q"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes + " delimiter=" + std::to_string(c.delimiter));
        int h = csv_load_ex(file(c.bytes).c_str(), 1, c.delimiter, c.mode);
        ASSERT_GE(h, 0) << csv_last_error();
        snapshot s = snapshot_of(h);
        EXPECT_EQ(s.names, c.names);
        EXPECT_EQ(s.rows, c.rows);
        csv_close(h);
    }
}

// The first refused values on either side of the byte range are -1 and 256. A refusal must set its
// message in both entry points and leave the set of open handles as it was.
TEST_F(LoadExDelimiter, OutOfRangeIsRefusedAfterTheFileIsRead) {
    std::string path = file("a,b\n1,2\n");
    struct Case {
        int delimiter;
        const char *message;
    } cases[] = {{256, "invalid delimiter: 256"},
                 {-1, "invalid delimiter: -1"},
                 {1000, "invalid delimiter: 1000"},
                 {INT_MIN, "invalid delimiter: -2147483648"}};
    std::vector<int> before = test::open_handles();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delimiter);
        // Cleared for each case so that the message compared below comes from this call and not
        // from the previous one.
        csv_clear_error();
        EXPECT_EQ(csv_load_ex(path.c_str(), 1, c.delimiter, CSV_ENC_AUTO), -1);
        EXPECT_STREQ(csv_last_error(), c.message);
        EXPECT_EQ(
            csv_load_ex_progress(path.c_str(), 1, c.delimiter, CSV_ENC_UTF16LE, nullptr, nullptr),
            -1);
        EXPECT_STREQ(csv_last_error(), c.message);
        EXPECT_EQ(test::open_handles(), before);
    }
    std::string missing = dir.path() + "/missing.csv";
    // Both the path and the delimiter are bad here. The file error is reported, which shows that
    // the delimiter is judged after the file has been read.
    EXPECT_EQ(csv_load_ex(missing.c_str(), 1, 256, CSV_ENC_AUTO), -1);
    EXPECT_EQ(std::string(csv_last_error()),
              "cannot open file: " + missing + " (No such file or directory)");
}

// ---------------------------------------------------------------------------
// Progress callback

using LoadExProgress = LoadExFixture;

// Records every call of the callback and answers with `answer`.
struct progress_log {
    struct call {
        uint64_t done, total;
        int64_t rows;
        void *user_data;
        std::thread::id thread;
    };
    std::vector<call> calls;
    // Zero lets the load go on; the tests set 1 to cancel it.
    int answer = 0;

    // Static, so it can be passed as a plain function pointer. The log arrives through user_data,
    // which must point to a progress_log that outlives the load.
    static int record(uint64_t done, uint64_t total, int64_t rows, void *user_data) {
        auto *log = static_cast<progress_log *>(user_data);
        log->calls.push_back({done, total, rows, user_data, std::this_thread::get_id()});
        return log->answer;
    }
};

// The file has 2 bytes of mark and 12 units of 2 bytes, 26 in all, while the decoded text is 12
// bytes. Progress is therefore measured on the decoded text and not on the file.
TEST_F(LoadExProgress, FinalCallReportsTheDecodedText) {
    // 26 bytes on disk, 12 bytes of decoded text.
    std::string path = file(le(u"a,b\n1,2\n3,4\n"));
    progress_log log;
    int h = csv_load_ex_progress(path.c_str(), 1, 0, CSV_ENC_AUTO, progress_log::record, &log);
    ASSERT_GE(h, 0) << csv_last_error();
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].done, 12u);
    EXPECT_EQ(log.calls[0].total, 12u);
    EXPECT_EQ(log.calls[0].rows, 2);
    EXPECT_EQ(log.calls[0].user_data, &log);
    // The callback runs on the thread that called the loader, so it needs no locking for its own
    // data.
    EXPECT_EQ(log.calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(csv_row_count(h), 2);
}

// The input is big-endian with a detected delimiter and an odd last byte, so the comparison also
// covers the truncation flag and its sample.
TEST_F(LoadExProgress, NullCallbackLoadsAsTheShortForm) {
    std::string path = file(utf16(u"a|b\n1|2\n3|4\n", true, true) + "X");
    int with = csv_load_ex_progress(path.c_str(), 1, 0, CSV_ENC_AUTO, nullptr, nullptr);
    int without = csv_load_ex(path.c_str(), 1, 0, CSV_ENC_AUTO);
    ASSERT_GE(with, 0);
    ASSERT_GE(without, 0);
    snapshot s = snapshot_of(with);
    EXPECT_EQ(s, snapshot_of(without));
    EXPECT_EQ(s.rows, (Rows{{"1", "2"}, {"3", "4"}}));
    EXPECT_EQ(s.samples, (std::vector<Sample>{{4, 3, 2, 0}}));
}

TEST_F(LoadExProgress, CancelRegistersNothing) {
    std::string path = file(le(u"a,b\n1,2\n"));
    std::vector<int> before = test::open_handles();
    // Taken before the cancelled load, so the later load can be checked against the slot that was
    // free at the start.
    int next = lowest_free_handle();
    progress_log log;
    log.answer = 1;
    csv_clear_error();
    EXPECT_EQ(csv_load_ex_progress(path.c_str(), 1, ',', CSV_ENC_AUTO, progress_log::record, &log),
              -1);
    EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
    // So small a file gets only the call at the end, which means that even a cancel after all rows
    // are parsed must discard the table.
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(test::open_handles(), before);
    // The slot the cancelled load would have taken is still the next one.
    EXPECT_EQ(csv_load_ex(path.c_str(), 1, ',', CSV_ENC_AUTO), next);
    EXPECT_STREQ(csv_last_error(), "");
}

TEST_F(LoadExProgress, CancelBeforeTheEndOfAFile) {
    // More than 1,000,000 rows: the first call comes before the end.
    std::string text = "n\n";
    for (int i = 0; i < 1000005; i++) text += "1\n";
    std::string path = file(text);
    std::vector<int> before = test::open_handles();
    progress_log log;
    log.answer = 1;
    EXPECT_EQ(csv_load_ex_progress(path.c_str(), 1, ',', CSV_ENC_UTF8, progress_log::record, &log),
              -1);
    EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
    ASSERT_EQ(log.calls.size(), 1u);
    // A count below the total shows that the cancel came in the middle of the text, and the single
    // entry in the log shows that no call follows a cancel.
    EXPECT_LT(log.calls[0].done, log.calls[0].total);
    EXPECT_EQ(log.calls[0].total, text.size());
    EXPECT_EQ(test::open_handles(), before);
}

TEST_F(LoadExProgress, ALongRecordReportsAndCancelsAsItIsRead) {
    // One field of 150 MiB: calls come every 64 MiB of it as it is read.
    constexpr uint64_t MiB = uint64_t{1} << 20;
    // The 7 bytes are the header line of 4 and the 3 bytes up to the opening quote; the 2 at the
    // end are the closing quote and the newline.
    const uint64_t size = 7 + 150 * MiB + 2;
    std::string path = file("a,b\n1,\"" + std::string(150 * MiB, 'x') + "\"\n");
    progress_log log;
    int h = csv_load_ex_progress(path.c_str(), 1, ',', CSV_ENC_UTF8, progress_log::record, &log);
    ASSERT_GE(h, 0) << csv_last_error();
    ASSERT_EQ(log.calls.size(), 3u);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        // Calls need not fall exactly on a multiple of 64 MiB. The first must lie in 64 to 66 MiB
        // and the second in 128 to 132 MiB; rows is still 0 because the only data record has not
        // ended.
        EXPECT_GE(log.calls[i].done, (i + 1) * 64 * MiB);
        EXPECT_LT(log.calls[i].done, (i + 1) * 66 * MiB);
        EXPECT_EQ(log.calls[i].rows, 0);
        EXPECT_EQ(log.calls[i].total, size);
    }
    EXPECT_EQ(log.calls[2].done, size);
    EXPECT_EQ(log.calls[2].rows, 1);
    EXPECT_EQ(csv_row_count(h), 1);
    csv_close(h);

    std::vector<int> before = test::open_handles();
    progress_log cancel;
    cancel.answer = 1;
    EXPECT_EQ(
        csv_load_ex_progress(path.c_str(), 1, ',', CSV_ENC_UTF8, progress_log::record, &cancel),
        -1);
    EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
    ASSERT_EQ(cancel.calls.size(), 1u);
    // The cancel takes effect at the first call, inside the field, without reading on to the end
    // of the record.
    EXPECT_LT(cancel.calls[0].done, 66 * MiB);
    EXPECT_EQ(test::open_handles(), before);
}

// A callback that queries another table: it must run without the registry
// lock, or the load never returns.
struct counting_callback {
    // The handle to query. With -1 the query fails and sets an error message in the middle of a
    // load.
    int other;
    std::vector<int> counts;
    std::vector<std::string> messages;
    int answer = 0;
    static int call(uint64_t, uint64_t, int64_t, void *user_data) {
        auto *self = static_cast<counting_callback *>(user_data);
        // The query comes before the message is read, so messages holds what that query left
        // behind.
        self->counts.push_back(csv_row_count(self->other));
        self->messages.push_back(csv_last_error());
        return self->answer;
    }
};

// Runs a load on another thread and gives up on the whole process when it
// does not return, since a deadlocked thread cannot be joined.
int load_or_exit(const std::string &path, counting_callback *cb) {
    // The async policy forces a real thread. A deferred task would not start until get, and the
    // timed wait would not report it as ready.
    auto load = std::async(std::launch::async, [&] {
        int h = csv_load_ex_progress(path.c_str(), 1, 0, CSV_ENC_AUTO, counting_callback::call, cb);
        // The message is copied on the thread that ran the load and set again on the caller's
        // thread below, so tests can read it there even if each thread has its own message.
        return std::make_pair(h, std::string(csv_last_error()));
    });
    if (load.wait_for(10s) != std::future_status::ready) {
        std::fprintf(stderr, "a load whose callback calls the library did not return\n");
        // Returning or throwing would hang as well, because the destructor of a future from
        // std::async waits for its task. _Exit ends the process without running destructors.
        std::_Exit(1);
    }
    auto [h, message] = load.get();
    // Passed through "%s" so that a percent sign in the message, for instance from a path, is not
    // read as a format.
    csv_set_error("%s", message.c_str());
    return h;
}

TEST_F(LoadExProgress, CallbackMayCallTheLibrary) {
    int other = csv_load_ex(file("a\n1\n2\n3\n").c_str(), 1, ',', CSV_ENC_UTF8);
    ASSERT_GE(other, 0);
    counting_callback cb{other, {}, {}};
    int h = load_or_exit(file(le(u"x;y\n1;2\n")), &cb);
    ASSERT_GE(h, 0) << csv_last_error();
    EXPECT_STREQ(csv_last_error(), "");
    // One call, which saw the 3 rows of the other table while this load was still running.
    EXPECT_EQ(cb.counts, std::vector<int>{3});
    EXPECT_EQ(snapshot_of(h).names, (Names{"x", "y"}));
}

// The query of handle -1 returns -1 and sets a message during the load. The load still succeeds
// and must end with an empty message.
TEST_F(LoadExProgress, ErrorSetByTheCallbackDoesNotOutliveASuccessfulLoad) {
    counting_callback cb{-1, {}, {}};
    int h = load_or_exit(file("a,b\n1,2\n"), &cb);
    ASSERT_GE(h, 0);
    EXPECT_EQ(cb.counts, std::vector<int>{-1});
    EXPECT_EQ(cb.messages, std::vector<std::string>{"invalid handle: -1"});
    EXPECT_STREQ(csv_last_error(), "");
}

TEST_F(LoadExProgress, CancelAfterALibraryCallReportsTheCancel) {
    std::vector<int> before = test::open_handles();
    // The fourth value is the answer 1, so the callback first causes an error and then cancels.
    // The message of the cancel must replace that of the failed query.
    counting_callback cb{-1, {}, {}, 1};
    EXPECT_EQ(load_or_exit(file("a,b\n1,2\n"), &cb), -1);
    EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
    EXPECT_EQ(test::open_handles(), before);
}

// ---------------------------------------------------------------------------
// Failures

using LoadExErrors = LoadExFixture;

TEST_F(LoadExErrors, NullPath) {
    csv_set_error("stale");
    EXPECT_EQ(csv_load_ex(nullptr, 1, 0, 0), -1);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
    csv_set_error("stale");
    // The delimiter 256 is invalid too, but the path is checked first. The null user_data is
    // acceptable because the load fails before record could use it.
    EXPECT_EQ(csv_load_ex_progress(nullptr, 1, 256, 0, progress_log::record, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
}

TEST_F(LoadExErrors, FileErrorsStand) {
    std::string missing = dir.path() + "/missing.csv";
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        csv_clear_error();
        EXPECT_EQ(csv_load_ex(missing.c_str(), 1, 0, mode), -1);
        EXPECT_EQ(std::string(csv_last_error()),
                  "cannot open file: " + missing + " (No such file or directory)");
    }
    // On Linux a directory can be opened for reading and fails at the read, so this takes a
    // different error path from a missing file.
    EXPECT_EQ(csv_load_ex(dir.path().c_str(), 1, 0, CSV_ENC_UTF16LE), -1);
    EXPECT_EQ(std::string(csv_last_error()),
              "cannot read file: " + dir.path() + " (Is a directory)");
}

TEST_F(LoadExErrors, FullRegistryReleasesTheTable) {
    std::string small = file("a\n1\n");
    std::string wide = file(le(u"a,b\n1,2\n") + "X");
    std::vector<int> mine;
    // Counts all open handles and not just those opened here, so the registry ends up exactly full
    // whatever was open before. The assertion in the loop also ends it when a load fails, since
    // the count would then stop growing.
    while (test::open_handles().size() < CSV_MAX_HANDLES) {
        mine.push_back(csv_load(small.c_str(), 1));
        ASSERT_GE(mine.back(), 0) << csv_last_error();
    }
    progress_log log;
    EXPECT_EQ(csv_load_ex(wide.c_str(), 1, 0, CSV_ENC_AUTO), -1);
    EXPECT_STREQ(csv_last_error(), "too many open handles (max 64)");
    EXPECT_EQ(csv_load_ex_progress(wide.c_str(), 1, 0, CSV_ENC_AUTO, progress_log::record, &log),
              -1);
    EXPECT_STREQ(csv_last_error(), "too many open handles (max 64)");
    EXPECT_EQ(log.calls.size(), 1u); // parsed, then refused
    // A handle from the middle is the only free slot after the close, so the next load must return
    // exactly this number.
    int freed = mine[mine.size() / 2];
    csv_close(freed);
    EXPECT_EQ(csv_load_ex(wide.c_str(), 1, 0, CSV_ENC_AUTO), freed);
    EXPECT_STREQ(csv_last_error(), "");
}

} // namespace
