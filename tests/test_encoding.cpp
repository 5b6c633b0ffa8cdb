// SPDX-License-Identifier: MIT
// Text encoding: UTF-16 transcoding, reading and decoding a source file,
// delimiter detection and UTF-8 repair.
#include "test_support.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

using namespace std::string_literals;

// The bytes of text repeated count times.
std::string repeat(const std::string &text, int count) {
    // A count of zero gives an empty string, which the tests below use when a run has no units.
    // The argument is a std::string and not a C string, so zero bytes in it are repeated too, as
    // in "a\0"s.
    std::string out;
    for (int i = 0; i < count; i++) out += text;
    return out;
}

// Result of one transcoding, the buffer freed when it goes.
struct transcoded {
    // The outputs come first: they are set before the call fills them.
    int truncated = -7;
    // Null until the call stores a buffer, so the destructor's free does nothing if the call fails
    // before that.
    unsigned char *text = nullptr;
    // 99 here and -7 above are values that no case expects, so an output that the call leaves
    // unwritten shows up as a mismatch.
    uint64_t len = 99;
    // Must stay the last member. Members are initialised in the order of their declaration, and
    // this one's initialiser makes the call; a member declared below it would get its default
    // afterwards and lose what the call stored, the buffer pointer included.
    int rc;
    transcoded(const std::string &in, int big_endian, uint64_t skip)
        : rc(csv_utf16_to_utf8(reinterpret_cast<const unsigned char *>(in.data()), in.size(),
                               big_endian, skip, &text, &len, &truncated)) {}
    ~transcoded() { std::free(text); }
    // A copy would hold the same pointer, and both destructors would free it.
    transcoded(const transcoded &) = delete;
    transcoded &operator=(const transcoded &) = delete;
    // Built from len and not from the terminator, so a zero byte inside the text is kept. A null
    // text reads as an empty string, so a test that must tell failure from an empty result checks
    // text itself.
    std::string str() const { return text ? std::string(reinterpret_cast<char *>(text), len) : ""; }
};

// ---------------------------------------------------------------------------
// UTF-16 to UTF-8

TEST(Utf16Transcode, CodeUnitsBecomeUtf8) {
    // Input bytes stand in file order. In "surrogate pair LE" the bytes 3D D8 00 DE are the units
    // D83D and DE00, which give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, or F0 9F 98 80 in UTF-8.
    // A surrogate without its partner becomes EF BF BD, and the unit after it is still decoded by
    // itself: "high high low" gives one replacement and then a whole pair.
    struct Case {
        const char *label;
        std::string in;
        int big_endian;
        // Counted in bytes, not in units, so it may be odd: skipping 1 byte of "xA\0" leaves the
        // unit for 'A', while skipping 3 bytes of "A\0B\0" leaves a single byte and sets
        // truncated. A skip at or past the end gives an empty text that is not truncated, even for
        // UINT64_MAX, which would wrap around if it were added to an offset.
        uint64_t skip;
        std::string out;
        // Tells only of an odd byte left over after the skip. A high surrogate as the last whole
        // unit is replaced and leaves this 0; a high surrogate followed by one stray byte gives
        // both the replacement and 1.
        int truncated;
    } cases[] = {
        {"empty", ""s, 0, 0, ""s, 0},
        {"ascii LE", "A\0B\0"s, 0, 0, "AB"s, 0},
        {"ascii BE", "\0A\0B"s, 1, 0, "AB"s, 0},
        {"any nonzero byte order flag is BE", "\0A\0B"s, 7, 0, "AB"s, 0},
        {"one byte", "A"s, 0, 0, ""s, 1},
        {"odd last byte LE", "A\0B\0C"s, 0, 0, "AB"s, 1},
        {"odd last byte BE", "\x20\xAC\x00"s, 1, 0, "\xE2\x82\xAC"s, 1},
        {"zero units dropped", "A\0\0\0B\0"s, 0, 0, "AB"s, 0},
        {"only zero units", "\0\0\0\0"s, 1, 0, ""s, 0},
        {"one-byte limit", "\x7F\x00\x01\x00"s, 0, 0, "\x7F\x01"s, 0},
        {"two-byte forms", "\x80\x00\xE9\x00\xFF\x07"s, 0, 0, "\xC2\x80\xC3\xA9\xDF\xBF"s, 0},
        {"three-byte forms", "\x00\x08\xAC\x20\xFF\xD7\x00\xE0\xFF\xFF"s, 0, 0,
         "\xE0\xA0\x80\xE2\x82\xAC\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"s, 0},
        {"FEFF not skipped", "\xFF\xFE"s, 0, 0, "\xEF\xBB\xBF"s, 0},
        {"FFFE is encoded", "\xFE\xFF"s, 0, 0, "\xEF\xBF\xBE"s, 0},
        {"FEFF not skipped BE", "\xFE\xFF"s, 1, 0, "\xEF\xBB\xBF"s, 0},
        {"surrogate pair LE", "\x3D\xD8\x00\xDE"s, 0, 0, "\xF0\x9F\x98\x80"s, 0},
        {"surrogate pair BE", "\xD8\x3D\xDE\x00"s, 1, 0, "\xF0\x9F\x98\x80"s, 0},
        {"lowest and highest pair", "\x00\xD8\x00\xDC\xFF\xDB\xFF\xDF"s, 0, 0,
         "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"s, 0},
        {"high then ascii", "\x00\xD8\x41\x00"s, 0, 0, "\xEF\xBF\xBD\x41"s, 0},
        {"high then ascii BE", "\xD8\x00\x00\x41"s, 1, 0, "\xEF\xBF\xBD\x41"s, 0},
        {"low alone", "\x00\xDC"s, 0, 0, "\xEF\xBF\xBD"s, 0},
        {"high as last unit", "A\0\x00\xD8"s, 0, 0, "A\xEF\xBF\xBD"s, 0},
        {"high then odd byte", "\x00\xD8\x00"s, 0, 0, "\xEF\xBF\xBD"s, 1},
        {"high then zero", "\x00\xD8\x00\x00"s, 0, 0, "\xEF\xBF\xBD"s, 0},
        {"high high low", "\x00\xD8\x00\xD8\x00\xDC"s, 0, 0, "\xEF\xBF\xBD\xF0\x90\x80\x80"s, 0},
        {"low then high", "\x00\xDC\x00\xD8"s, 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD"s, 0},
        {"pair in the wrong order", "\xDC\x00\xD8\x00"s, 1, 0, "\xEF\xBF\xBD\xEF\xBF\xBD"s, 0},
        {"skip a mark", "\xFF\xFE\x41\x00"s, 0, 2, "A"s, 0},
        {"skip a mark BE", "\xFE\xFF\x00\x41"s, 1, 2, "A"s, 0},
        {"skip odd count", "xA\0"s, 0, 1, "A"s, 0},
        {"skip leaves one byte", "A\0B\0"s, 0, 3, ""s, 1},
        {"skip equal to length", "A\0B\0"s, 0, 4, ""s, 0},
        {"skip beyond length", "A\0B\0C"s, 0, 9, ""s, 0},
        {"skip huge", "A\0"s, 0, UINT64_MAX, ""s, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        csv_set_error("stale");
        transcoded r(c.in, c.big_endian, c.skip);
        ASSERT_EQ(r.rc, 0);
        // Success with nothing to write still yields a buffer, which holds just the terminator.
        // The assertion also guards the read of text[len] below.
        ASSERT_NE(r.text, nullptr);
        EXPECT_EQ(r.str(), c.out);
        // The terminator is not counted in len, so the buffer has at least len + 1 bytes.
        EXPECT_EQ(r.text[r.len], '\0');
        EXPECT_EQ(r.truncated, c.truncated);
        EXPECT_STREQ(csv_last_error(), "stale"); // a working function leaves the message
    }
    // The message outlives the calls that leave it alone, so it is cleared here for the tests that
    // follow.
    csv_clear_error();
}

TEST(Utf16Transcode, AsciiRunsAroundOtherUnits) {
    // One unit (low byte first) at every offset of a run of ASCII units, in
    // both byte orders: runs are taken several units at a time, and a unit
    // that ends a run must be decoded on its own wherever it stands.
    struct Case {
        // Several units look like ASCII in one byte only: 41 01 is U+0141 and not 'A', and 00 7F
        // is U+7F00, so both bytes have to be examined before a unit may join a run. The zero unit
        // has an empty out because it is dropped.
        std::string unit, out;
    } cases[] = {
        {"\xE9\x00"s, "\xC3\xA9"s}, {"\x00\x00"s, ""s},         {"\x80\x00"s, "\xC2\x80"s},
        {"\x00\x01"s, "\xC4\x80"s}, {"\x41\x01"s, "\xC5\x81"s}, {"\x00\x7F"s, "\xE7\xBC\x80"s},
        {"\x7F\x00"s, "\x7F"s},     {"\x01\x00"s, "\x01"s},     {"\x3D\xD8"s, "\xEF\xBF\xBD"s},
    };
    for (const Case &c : cases) {
        for (int big_endian : {0, 1}) {
            for (int k = 0; k < 20; k++) {
                SCOPED_TRACE(testing::PrintToString(c.unit) + " at " + std::to_string(k) +
                             (big_endian ? " BE" : " LE"));
                // The input is 21 units for any k: k times 'a', the unit, 'b', and 19 - k times
                // 'd'. The 'b' directly after the unit shows that decoding resumes at the right
                // place; after the lone high surrogate D83D it must not be taken as the second
                // half of a pair.
                std::string in = repeat("a\0"s, k) + c.unit + "b\0"s + repeat("d\0"s, 19 - k);
                // The input is built low byte first, and swapping the two bytes of each unit gives
                // the other order. Its length is 42 bytes, so i + 1 stays in range.
                if (big_endian)
                    for (size_t i = 0; i < in.size(); i += 2) std::swap(in[i], in[i + 1]);
                transcoded r(in, big_endian, 0);
                ASSERT_EQ(r.rc, 0);
                EXPECT_EQ(r.str(), std::string(k, 'a') + c.out + "b" + std::string(19 - k, 'd'));
            }
        }
    }
}

// The largest growth is three output bytes for a two-byte unit: 4096 units of 20AC are 8192 bytes
// in and 12288 out, and a lone surrogate grows as much. A surrogate pair takes four bytes in and
// four out, so it needs less. The odd byte in the second case adds to the input length but not to
// the output.
TEST(Utf16Transcode, WorstCaseOutputFitsTheFirstAllocation) {
    struct Case {
        std::string in, out;
        int truncated;
    } cases[] = {
        {repeat("\xAC\x20"s, 4096), repeat("\xE2\x82\xAC"s, 4096), 0},
        {repeat("\xAC\x20"s, 4095) + "\x01"s, repeat("\xE2\x82\xAC"s, 4095), 1},
        {repeat("\x00\xDC"s, 1001), repeat("\xEF\xBF\xBD"s, 1001), 0},
        {repeat("\x3D\xD8\x00\xDE"s, 1000), repeat("\xF0\x9F\x98\x80"s, 1000), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in.size());
        transcoded r(c.in, 0, 0);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.str(), c.out);
        EXPECT_EQ(r.truncated, c.truncated);
    }
}

TEST(Utf16Transcode, TruncatedPointerMayBeNull) {
    const unsigned char in[] = {'A', 0, 'B'};
    unsigned char *text = nullptr;
    uint64_t len = 0;
    // The third byte is half a unit, so there is a truncation to report and the null pointer is
    // met on that path.
    ASSERT_EQ(csv_utf16_to_utf8(in, 3, 0, 0, &text, &len, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(text), len), "A");
    std::free(text);
}

TEST(Utf16Transcode, NullArgumentsFailWithoutWritingOrMessage) {
    const unsigned char in[] = {'A', 0};
    // Only its address is used, as a pointer value that the failing calls must leave in place. It
    // is a local variable and is never freed.
    unsigned char sentinel_text = 0;
    unsigned char *text = &sentinel_text;
    uint64_t len = 42;
    int truncated = 5;
    csv_set_error("stale");
    EXPECT_EQ(csv_utf16_to_utf8(nullptr, 2, 0, 0, &text, &len, &truncated), -1);
    // A null input fails even with length 0, unlike the empty input with a valid pointer, which
    // succeeds with an empty text.
    EXPECT_EQ(csv_utf16_to_utf8(nullptr, 0, 0, 0, &text, &len, &truncated), -1);
    EXPECT_EQ(csv_utf16_to_utf8(in, 2, 0, 0, nullptr, &len, &truncated), -1);
    EXPECT_EQ(csv_utf16_to_utf8(in, 2, 0, 0, &text, nullptr, &truncated), -1);
    EXPECT_EQ(text, &sentinel_text);
    EXPECT_EQ(len, 42u);
    EXPECT_EQ(truncated, 5);
    EXPECT_STREQ(csv_last_error(), "stale");
    csv_clear_error();
}

TEST(Utf16Transcode, ImpossibleAllocationFails) {
    // The output is allocated before any byte is read, so the short buffer
    // behind these lengths is never touched.
    const unsigned char in[] = {'A', 0};
    // At three bytes for two, the first length asks for more memory than a process can address.
    // For the other two the product no longer fits in 64 bits, so a size computed without a check
    // would wrap around.
    for (uint64_t len : {uint64_t{1} << 60, UINT64_MAX - 1, UINT64_MAX}) {
        SCOPED_TRACE(len);
        // An address that is neither null nor usable, so the check below proves that the call
        // stored null. Unlike a null argument, a failed allocation resets text and length.
        unsigned char *text = reinterpret_cast<unsigned char *>(1);
        uint64_t out_len = 42;
        csv_clear_error();
        EXPECT_EQ(csv_utf16_to_utf8(in, len, 0, 0, &text, &out_len, nullptr), -1);
        EXPECT_STREQ(csv_last_error(), "out of memory while transcoding UTF-16");
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(out_len, 0u);
    }
    csv_clear_error();
}

// ---------------------------------------------------------------------------
// Reading and decoding a source file

// Result of csv_read_source on one file, the text freed when it goes.
struct source {
    // The outputs come first: they are set before the call fills them.
    int truncated = -7;
    // Not null, so that the failure tests can see the call store null. The destructor frees this
    // member, so the struct relies on the call storing null or a buffer on failure as well.
    unsigned char *text = reinterpret_cast<unsigned char *>(1);
    uint64_t len = 99, reserved = 77;
    int rc;
    source(const std::string &path, int mode)
        : rc(csv_read_source(path.c_str(), mode, &text, &len, &reserved, &truncated)) {}
    ~source() { std::free(text); }
    source(const source &) = delete;
    source &operator=(const source &) = delete;
    std::string str() const { return text ? std::string(reinterpret_cast<char *>(text), len) : ""; }
};

// Mode 2 decodes low byte first and mode 3 high byte first, and each drops only its own mark: the
// other mark is decoded as an ordinary unit, U+FFFE. Mode 0 goes by a UTF-16 mark if there is one
// and otherwise by counting the byte pairs in which just one byte is zero. The other modes tried,
// 1, 4 and -1, return the bytes as they are.
TEST(EncodingReadSource, ModesAndMarksDecideTheDecoding) {
    // Nine pairs of one kind are the fewest that mode 0 takes for UTF-16; the same data with eight
    // stays as it is.
    const std::string nine_le = "A\0B\0C\0D\0E\0F\0G\0H\0I\0"s;
    // Nine pairs of each kind cancel out and the bytes are kept, but nine of this kind against
    // eight of the other are decoded high byte first throughout. The eight then come out as other
    // characters: 41 00 is read as U+4100, or E4 84 80.
    const std::string nine_be = "\0A\0B\0C\0D\0E\0F\0G\0H\0I"s;
    // A zero byte in front of the first 15 bytes of this gives eight pairs of the other order.
    // Alignment matters as well: 'x' before nine_le shifts the pairs to (x,A), (0,B) and so on up
    // to (0,I), only eight with a single zero, so that file is not decoded.
    const std::string eight_le = "A\0B\0C\0D\0E\0F\0G\0H\0"s;
    const std::string le_with_mark = "\xFF\xFE"s + "a\0,\0b\0\n\0"s;
    struct Case {
        const char *label;
        std::string file;
        int mode;
        std::string text;
        int truncated;
    } cases[] = {
        {"empty, auto", ""s, 0, ""s, 0},
        {"empty, utf8", ""s, 1, ""s, 0},
        {"empty, LE", ""s, 2, ""s, 0},
        {"empty, BE", ""s, 3, ""s, 0},
        {"one byte, LE", "A"s, 2, ""s, 1},
        {"one byte, BE", "A"s, 3, ""s, 1},
        {"one byte, auto", "A"s, 0, "A"s, 0},
        {"mark only, auto", "\xFF\xFE"s, 0, ""s, 0},
        {"mark only, LE", "\xFF\xFE"s, 2, ""s, 0},
        {"BE mark only, auto", "\xFE\xFF"s, 0, ""s, 0},
        {"BE mark only, BE", "\xFE\xFF"s, 3, ""s, 0},
        {"LE mark in BE mode is a unit", "\xFF\xFE\x00\x41"s, 3, "\xEF\xBF\xBE\x41"s, 0},
        {"BE mark in LE mode is a unit", "\xFE\xFF\x41\x00"s, 2, "\xEF\xBF\xBE\x41"s, 0},
        {"LE without mark", "A\0B\0C"s, 2, "AB"s, 1},
        {"LE mark and odd byte", "\xFF\xFE\x41\x00\x42"s, 2, "A"s, 1},
        {"BE mark, auto", "\xFE\xFF\x00\x41\xD8\x3D\xDE\x00"s, 0, "A\xF0\x9F\x98\x80"s, 0},
        {"LE mark, auto", le_with_mark, 0, "a,b\n"s, 0},
        {"LE mark, odd byte, auto", le_with_mark + "x"s, 0, "a,b\n"s, 1},
        {"UTF-8 mark kept",
         "\xEF\xBB\xBF"
         "a,b\n"s,
         0,
         "\xEF\xBB\xBF"
         "a,b\n"s,
         0},
        {"UTF-8 mark before zero pairs",
         "\xEF\xBB\xBF"
         "x"s +
             nine_le,
         0,
         "\xEF\xBB\xBF"
         "x"s +
             nine_le,
         0},
        {"ascii, auto", "a,b\n1,2\n"s, 0, "a,b\n1,2\n"s, 0},
        {"nine LE pairs", nine_le, 0, "ABCDEFGHI"s, 0},
        {"nine BE pairs", nine_be, 0, "ABCDEFGHI"s, 0},
        {"eight LE pairs", eight_le, 0, eight_le, 0},
        {"eight BE pairs", "\0"s + eight_le.substr(0, 15), 0, "\0"s + eight_le.substr(0, 15), 0},
        {"nine LE pairs, odd byte", nine_le + "J"s, 0, "ABCDEFGHI"s, 1},
        {"nine of each kind", nine_le + nine_be, 0, nine_le + nine_be, 0},
        {"nine BE against eight LE", nine_be + eight_le, 0,
         "ABCDEFGHI\xE4\x84\x80\xE4\x88\x80"
         "\xE4\x8C\x80\xE4\x90\x80\xE4\x94\x80"
         "\xE4\x98\x80\xE4\x9C\x80\xE4\xA0\x80"s,
         0},
        {"FF without FE counts as data", "\xFF\x00"s + nine_le, 0,
         "\xC3\xBF"
         "ABCDEFGHI"s,
         0},
        {"pairs start at offset 0", "x"s + nine_le + "\0"s, 0, "x"s + nine_le + "\0"s, 0},
        {"double zero pairs count for neither", repeat("\0\0"s, 20) + eight_le, 0,
         repeat("\0\0"s, 20) + eight_le, 0},
        {"mode 1 keeps UTF-16", le_with_mark, 1, le_with_mark, 0},
        {"mode 4 keeps UTF-16", le_with_mark, 4, le_with_mark, 0},
        {"mode -1 keeps UTF-16", le_with_mark, -1, le_with_mark, 0},
        {"mode 1 keeps zero pairs", nine_le, 1, nine_le, 0},
    };
    test::temp_dir dir;
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The number gives each case a file of its own in the shared directory.
        std::string path = dir.write("s" + std::to_string(i++), c.file);
        csv_set_error("stale");
        source s(path, c.mode);
        ASSERT_EQ(s.rc, 0);
        ASSERT_NE(s.text, nullptr);
        EXPECT_EQ(s.str(), c.text);
        EXPECT_EQ(s.text[s.len], '\0');
        EXPECT_EQ(s.truncated, c.truncated);
        // Starts at 77, so a zero here was stored by the call.
        EXPECT_EQ(s.reserved, 0u);
        EXPECT_STREQ(csv_last_error(), "stale");
    }
    csv_clear_error();
}

TEST(EncodingReadSource, OnlyTheFirst4096BytesAreCounted) {
    // 4078 bytes of 'x' and nine LE pairs end exactly at byte 4096; two more
    // bytes of 'x' push the ninth pair past the sample.
    const std::string nine_le = "A\0B\0C\0D\0E\0F\0G\0H\0I\0"s;
    test::temp_dir dir;
    source inside(dir.write("inside", std::string(4078, 'x') + nine_le), 0);
    ASSERT_EQ(inside.rc, 0);
    // The 'x' bytes hold no zeros and count for neither order, but once the nine pairs decide, the
    // whole file is decoded: 4078 bytes make 2039 units of 0x7878, each E7 A1 B8 in UTF-8.
    EXPECT_EQ(inside.str(), repeat("\xE7\xA1\xB8"s, 2039) + "ABCDEFGHI");

    // 4080 is even, so the pairs stay aligned and only the sample's end makes the difference: the
    // ninth pair lies at bytes 4096 and 4097, eight are counted, and the file comes back
    // unchanged.
    std::string beyond = std::string(4080, 'x') + nine_le;
    source outside(dir.write("outside", beyond), 0);
    ASSERT_EQ(outside.rc, 0);
    EXPECT_EQ(outside.str(), beyond);
}

TEST(EncodingReadSource, OptionalPointersMayBeNull) {
    test::temp_dir dir;
    std::string path = dir.write("le", "\xFF\xFE\x41\x00\x42"s);
    unsigned char *text = nullptr;
    uint64_t len = 0;
    // The file has a mark to drop and an odd last byte to report, so the call has a truncation to
    // tell but nowhere to store it.
    ASSERT_EQ(csv_read_source(path.c_str(), 2, &text, &len, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(text), len), "A");
    std::free(text);
}

TEST(EncodingReadSource, FailuresLeaveNoText) {
    test::temp_dir dir;
    std::string missing = dir.path() + "/missing.csv";
    // The outcome may not depend on the mode: a file that cannot be opened fails alike with and
    // without decoding.
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        csv_clear_error();
        source s(missing, mode);
        EXPECT_EQ(s.rc, -1);
        EXPECT_EQ(s.text, nullptr);
        EXPECT_EQ(s.len, 0u);
        EXPECT_EQ(s.reserved, 0u);
        // The message holds the path as given, followed by the system's text for the error.
        EXPECT_EQ(std::string(csv_last_error()),
                  "cannot open file: " + missing + " (No such file or directory)");
    }
    // With a directory as the path and all outputs null, the call must fail without storing
    // through any of them.
    EXPECT_EQ(csv_read_source(dir.path().c_str(), 2, nullptr, nullptr, nullptr, nullptr), -1);
    // A null path still resets both outputs. This differs from csv_utf16_to_utf8, which leaves its
    // outputs untouched when an argument is null.
    unsigned char *text = reinterpret_cast<unsigned char *>(1);
    uint64_t len = 5;
    EXPECT_EQ(csv_read_source(nullptr, 0, &text, &len, nullptr, nullptr), -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(len, 0u);
    csv_clear_error();
}

// ---------------------------------------------------------------------------
// Delimiter detection

TEST(DelimiterDetect, MostFrequentCandidateOfTheFirstRecord) {
    // Only comma, tab, semicolon and pipe are candidates, and a tie goes to the earlier one in
    // that order, wherever they stand in the text: "a|b|c;d;e" has two of each and gives the
    // semicolon. With no candidate at all the answer is the comma.
    struct Case {
        std::string text;
        int expected;
    } cases[] = {
        {""s, ','},
        {"abc"s, ','},
        {"a|b"s, '|'},
        {";"s, ';'},
        {"\ta"s, '\t'},
        {"a,b\tc"s, ','},
        {"a\tb;c"s, '\t'},
        {"a;b|c"s, ';'},
        {"a|b|c;d;e"s, ';'},
        {"a\tb\tc,d"s, '\t'},
        {"a;b;c,d\te"s, ';'},
        {"a,b;c;d\tx\ty|z|w|v"s, '|'},
        {"a;b\nc,d,e,f,g"s, ';'},
        {"a;b\rc,d,e"s, ';'},
        {"\na;a;a"s, ','},
        {"\"a,b\";c\nd,e,f,g"s, ';'},
        {"\"x\ny\",z;w;v"s, ';'},
        {"a\"b,c\"d;e"s, ';'},
        {"a\"\"b,c;d"s, ','},
        {"a,\"b"s, ','},
        {"a,\"b;c;d\ne;f;g"s, ','},
        {"a\0;b\0;c,d"s, ';'},
        {"\xE9;\xFF;\x80,"s, ';'},
        {"a:b:c"s, ','},
    };
    // A quote switches counting off until the next quote, even in the middle of a field, and a
    // line end between quotes does not end the record: the record "x\ny",z;w;v runs past its first
    // line end and has one comma against two semicolons. An unclosed quote hides all the rest, so
    // a,"b;c;d gives the comma. A line end as the first byte makes the first record empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto *bytes = reinterpret_cast<const unsigned char *>(c.text.data());
        EXPECT_EQ(csv_detect_delimiter(bytes, c.text.size(), 0), c.expected);
    }
}

TEST(DelimiterDetect, StartOffsetAndLength) {
    const std::string bom = "\xEF\xBB\xBF"
                            "a;b"s;
    auto *b = reinterpret_cast<const unsigned char *>(bom.data());
    EXPECT_EQ(csv_detect_delimiter(b, bom.size(), 3), ';');
    // The three bytes of the mark are not candidates, so starting on them or after them gives the
    // same answer.
    EXPECT_EQ(csv_detect_delimiter(b, bom.size(), 0), ';');

    const std::string text = "a|b\nc;d;e"s;
    auto *t = reinterpret_cast<const unsigned char *>(text.data());
    EXPECT_EQ(csv_detect_delimiter(t, text.size(), 4), ';'); // the record from the offset
    EXPECT_EQ(csv_detect_delimiter(t, text.size(), 3), ','); // starts at the line end
    EXPECT_EQ(csv_detect_delimiter(t, 1, 0), ',');           // the length bounds the scan
    // A start at or past the end leaves nothing to scan and gives the comma. A null text does the
    // same, whatever length comes with it.
    EXPECT_EQ(csv_detect_delimiter(t, text.size(), text.size()), ',');
    EXPECT_EQ(csv_detect_delimiter(t, text.size(), UINT64_MAX), ',');
    EXPECT_EQ(csv_detect_delimiter(nullptr, 10, 0), ',');
    EXPECT_EQ(csv_detect_delimiter(nullptr, 0, 0), ',');
}

// ---------------------------------------------------------------------------
// UTF-8 repair

TEST(SanitizeUtf8, ValidTextComesBackUncopied) {
    // The fifth text lines up the edges of the valid ranges: U+0080 and U+07FF, U+0800, then
    // U+D7FF and U+E000 on either side of the surrogates, and U+10000. U+10FFFF ends the fourth. A
    // zero byte is valid too.
    const std::string texts[] = {
        "plain ascii"s,
        "\xE2\x82\xAC"s,
        "a\0b"s,
        "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"s,
        "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80"s,
        std::string(1000, 'x') + "\xC3\xA9"};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        size_t out_len = 7;
        int allocated = 7;
        char *r = csv_utf8_sanitize(text.data(), text.size(), &out_len, &allocated);
        // The result is the caller's own text although its type is not const, so it must not be
        // freed; allocated stays 0 to say so.
        EXPECT_EQ(r, text.data());
        EXPECT_EQ(out_len, text.size());
        EXPECT_EQ(allocated, 0);
    }
}

TEST(SanitizeUtf8, InvalidBytesBecomeLatin1Characters) {
    // Each byte that is not part of a valid sequence becomes the character with that byte's value:
    // 80 gives C2 80 and E9 gives C3 A9, so a text can at most double in length. Only the bad byte
    // is used up before decoding resumes: in E2 E2 82 AC the first E2 is repaired and the three
    // bytes after it remain a whole character.
    struct Case {
        const char *label;
        std::string in, out;
    } cases[] = {
        {"lone E9", "\xE9"s, "\xC3\xA9"s},
        {"truncated at the end", "\xE2\x82"s, "\xC3\xA2\xC2\x82"s},
        {"overlong NUL", "\xC0\x80"s, "\xC3\x80\xC2\x80"s},
        {"overlong C1", "\xC1\xBF"s, "\xC3\x81\xC2\xBF"s},
        {"overlong three-byte", "\xE0\x9F\xBF"s, "\xC3\xA0\xC2\x9F\xC2\xBF"s},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF"s, "\xC3\xB0\xC2\x8F\xC2\xBF\xC2\xBF"s},
        {"encoded surrogate", "\xED\xA0\x80"s, "\xC3\xAD\xC2\xA0\xC2\x80"s},
        {"above U+10FFFF", "\xF4\x90\x80\x80"s, "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"s},
        {"F5 lead", "\xF5\x80\x80\x80"s, "\xC3\xB5\xC2\x80\xC2\x80\xC2\x80"s},
        {"FF", "\xFF"s, "\xC3\xBF"s},
        {"stray continuation", "a\x80z"s, "a\xC2\x80z"s},
        {"valid around invalid", "\xE2\x82\xAC\xE9\xC3\xA9"s, "\xE2\x82\xAC\xC3\xA9\xC3\xA9"s},
        {"lead cut by a valid lead", "\xE2\xE2\x82\xAC"s, "\xC3\xA2\xE2\x82\xAC"s},
        {"lead cut by ascii",
         "\xE2\x82"
         "a"s,
         "\xC3\xA2\xC2\x82"
         "a"s},
        {"NUL copied", "\xE9\0\xE9"s, "\xC3\xA9\0\xC3\xA9"s},
        {"invalid after a long valid run", std::string(20, 'a') + "\x80"s,
         std::string(20, 'a') + "\xC2\x80"s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        size_t out_len = 0;
        int allocated = 0;
        char *r = csv_utf8_sanitize(c.in.data(), c.in.size(), &out_len, &allocated);
        // Asserted before anything else, because the free at the end is right only for a buffer
        // that the call allocated.
        ASSERT_EQ(allocated, 1);
        ASSERT_NE(r, c.in.data());
        EXPECT_EQ(std::string(r, out_len), c.out);
        EXPECT_EQ(r[out_len], '\0');
        // The repair is valid UTF-8: a second pass leaves it alone.
        int again = 7;
        // The second pass returns r itself, so there is no second buffer to free, and r must not
        // be freed before it.
        EXPECT_EQ(csv_utf8_sanitize(r, out_len, nullptr, &again), r);
        EXPECT_EQ(again, 0);
        std::free(r);
    }
}

TEST(SanitizeUtf8, NullAndEmptyTextAndNullOutputs) {
    size_t out_len = 7;
    int allocated = 7;
    // The length is ignored for a null text. The result is an empty string that the caller does
    // not own.
    char *r = csv_utf8_sanitize(nullptr, 5, &out_len, &allocated);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "");
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(allocated, 0);

    // The first byte is invalid by itself, so a length of 0 must leave it unread, while a length
    // of 1 forces a repair.
    const char text[] = "\xE9xyz";
    out_len = 7;
    allocated = 7;
    EXPECT_EQ(csv_utf8_sanitize(text, 0, &out_len, &allocated), text);
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(allocated, 0);

    const char *ok = "ok";
    // Without the allocated flag, a caller learns who owns the result by comparing it with the
    // text passed in: equal means nothing to free.
    EXPECT_EQ(csv_utf8_sanitize(ok, 2, nullptr, nullptr), ok);
    char *copy = csv_utf8_sanitize(text, 1, nullptr, nullptr); // repaired, so freed by us
    ASSERT_NE(copy, text);
    EXPECT_STREQ(copy, "\xC3\xA9");
    std::free(copy);
}

} // namespace
