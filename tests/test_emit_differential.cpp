// SPDX-License-Identifier: MIT
// The documents against the tree-built reference (reference_documents.h),
// byte for byte, on many generated tables: texts with valid and invalid
// UTF-8, NUL bytes and characters to escape, repeated column names, ragged
// rows, and row counts around multiples of 4096 cells.
#include "reference_documents.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::string outcome(const char *doc) {
    return doc ? std::string(doc) : "error: " + std::string(csv_last_error());
}

// Byte sequences that a text is made of: valid ones, and each kind of
// ill-formed one.
const std::vector<std::string> PIECES = {
    // valid
    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF", "\xE2\x80\xA8", "\xC2\x85",
    // stray bytes
    "\xE9", "\x80", "\xBF", "\xFF",
    // cut short
    "\xE2\x82", "\xF0\x9F\x98", "\xC3",
    // a second byte out of range: overlong, surrogate, above U+10FFFF
    "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
    // NUL, and what JSON escapes or does not
    "\0"s, "\"", "\\", "\n", "\t", "\r", "\x01", "\x1F", "\x7F", "/", " ", "~"};

std::string ascii_run(std::mt19937_64 &rng, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + rng() % 26);
    return s;
}

// A text of ASCII runs (long enough to cross 8-, 16- and 32-byte blocks)
// and pieces.
std::string random_text(std::mt19937_64 &rng) {
    std::string s;
    for (int n = static_cast<int>(rng() % 5); n > 0; n--) {
        s += ascii_run(rng, rng() % 3 == 0 ? rng() % 40 : rng() % 4);
        if (rng() % 4 != 0) s += PIECES[rng() % PIECES.size()];
    }
    return s;
}

std::string quoted(const std::string &field) {
    std::string q = "\"";
    for (char c : field) q += c == '"' ? "\"\"" : std::string(1, c);
    return q + "\"";
}

std::string csv_line(const std::vector<std::string> &fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); i++) line += (i ? "," : "") + quoted(fields[i]);
    return line + "\n";
}

// Every document of one table, and rows documents of pages, column lists and
// row lists, against the reference.
void expect_documents_match(const std::string &csv, int has_header, std::mt19937_64 &rng) {
    test::parsed p(csv, has_header);
    ASSERT_EQ(p.rc, 0);
    const csv_table &t = p.t;
    int64_t n = t.n_rows;
    EXPECT_EQ(outcome(csv_emit_headers(&t)), reference::headers(t));
    EXPECT_EQ(outcome(csv_emit_rows(&t, nullptr, n, nullptr, 0, 0, -1)),
              reference::rows(t, nullptr, n, nullptr, 0, 0, -1));
    int offset = static_cast<int>(rng() % (n + 3)) - 1;
    int limit = static_cast<int>(rng() % (n + 3)) - 1;
    EXPECT_EQ(outcome(csv_emit_rows(&t, nullptr, n, nullptr, 0, offset, limit)),
              reference::rows(t, nullptr, n, nullptr, 0, offset, limit));
    std::vector<int32_t> cols(1 + rng() % (t.n_cols + 3));
    for (int32_t &c : cols) c = static_cast<int32_t>(rng() % (t.n_cols + 3)) - 1;
    std::vector<int64_t> rows(rng() % (2 * n + 2));
    for (int64_t &r : rows) r = static_cast<int64_t>(rng() % (n + 3)) - 1;
    int n_cols = static_cast<int>(cols.size());
    int64_t n_rows = static_cast<int64_t>(rows.size());
    EXPECT_EQ(outcome(csv_emit_rows(&t, rows.data(), n_rows, cols.data(), n_cols, 0, -1)),
              reference::rows(t, rows.data(), n_rows, cols.data(), n_cols, 0, -1));
    EXPECT_EQ(outcome(csv_emit_stats(&t)), reference::stats(t));
    EXPECT_EQ(outcome(csv_emit_warnings(&t)), reference::warnings(t));
}

// Row counts are picked around multiples of this many cells.
constexpr int64_t BATCH_CELLS = 4096;

TEST(DocumentsDifferential, GeneratedTablesAroundBatchBoundaries) {
    std::mt19937_64 rng(20261224);
    const int widths[] = {1, 2, 3, 5, 12, 64, 301, 1500, 5000};
    for (int round = 0; round < 120; round++) {
        int width = widths[rng() % std::size(widths)];
        int64_t per_batch = std::max<int64_t>(1, BATCH_CELLS / width);
        const int64_t sizes[] = {0,
                                 1,
                                 per_batch - 1,
                                 per_batch,
                                 per_batch + 1,
                                 2 * per_batch,
                                 2 * per_batch + 1,
                                 3 * per_batch - 1};
        int64_t rows = std::max<int64_t>(0, sizes[rng() % std::size(sizes)]);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(rows) + " x " +
                     std::to_string(width));
        // Names from a small pool repeat; some rows are short or long.
        const std::string pool[] = {"a", "b", "caf\xE9", "a\0z"s, ""};
        std::vector<std::string> names(width);
        for (std::string &name : names) name = rng() % 2 ? pool[rng() % 5] : random_text(rng);
        std::string csv = csv_line(names);
        for (int64_t r = 0; r < rows; r++) {
            int cells = rng() % 16 == 0 ? 1 + static_cast<int>(rng() % (width + 2)) : width;
            std::vector<std::string> fields(cells);
            for (std::string &f : fields)
                f = rng() % 8 == 0 ? std::to_string(rng() % 1000) : random_text(rng);
            csv += csv_line(fields);
        }
        expect_documents_match(csv, 1, rng);
    }
}

// One text per row: every piece after every length of ASCII run from 0 to
// 70, so that each lands at each offset of the 8-, 16- and 32-byte blocks,
// followed by nothing, ASCII, or further pieces.
TEST(DocumentsDifferential, EveryPieceAtEveryOffset) {
    std::mt19937_64 rng(7);
    for (const std::string &piece : PIECES) {
        SCOPED_TRACE(testing::PrintToString(piece));
        std::string csv = csv_line({"text"});
        for (size_t run = 0; run <= 70; run++)
            for (const std::string &tail : {""s, ascii_run(rng, 1 + run % 33), piece + "\xC3\xA9"})
                csv += csv_line({ascii_run(rng, run) + piece + tail});
        expect_documents_match(csv, 1, rng);
        expect_documents_match(csv, 0, rng);
    }
}

// Each ASCII byte after NUL alone and inside a text, in cells and in a
// column name: every escape that a string takes, and every byte that takes
// none.
TEST(DocumentsDifferential, EveryAsciiByte) {
    std::mt19937_64 rng(11);
    std::string all;
    for (int c = 1; c < 0x80; c++) all += static_cast<char>(c);
    std::string csv = csv_line({"byte", "in text", all});
    for (int c = 1; c < 0x80; c++) {
        std::string byte(1, static_cast<char>(c));
        csv += csv_line({byte, "a" + byte + "z", byte + byte});
    }
    expect_documents_match(csv, 1, rng);
}

// Rows with texts longer than the steps in which the writer asks for room:
// plain, to escape, and to repair (each byte growing to two), between short
// ones, so that a row, and a repaired text in the middle of it, each need
// more room than one step gives.
TEST(DocumentsDifferential, TextsLongerThanAStepOfRoom) {
    std::mt19937_64 rng(20);
    const size_t big = (size_t{1} << 20) + 4097;
    const std::string longs[] = {std::string(big, 'p'), std::string(big, '"'),
                                 std::string(big, '\xE9'), "a" + std::string(big, '\n') + "z"};
    std::string csv = csv_line({"short", "long", "after"});
    for (int r = 0; r < 8; r++)
        csv += csv_line({std::to_string(r), longs[r % 4].substr(r / 4), ascii_run(rng, r)});
    expect_documents_match(csv, 1, rng);
}

// A text of len ASCII letters with byte b at offset at.
std::string letters_with(size_t len, size_t at, unsigned char b) {
    std::string s;
    for (size_t i = 0; i < len; i++) s += static_cast<char>('a' + i % 26);
    s[at] = static_cast<char>(b);
    return s;
}

// Texts of every length up to 70 holding every byte value at their first,
// middle and last offsets: NUL, invalid UTF-8, each escape and each plain
// byte, inside and across the 16-byte blocks and words that the writer
// reads.
TEST(DocumentsDifferential, EveryByteInShortTexts) {
    std::mt19937_64 rng(16);
    std::string csv = csv_line({"text", "next"});
    for (size_t len = 1; len <= 70; len++)
        for (size_t at : {size_t{0}, len / 2, len - 1})
            for (int b = 0; b < 256; b++)
                csv += csv_line({letters_with(len, at, static_cast<unsigned char>(b)),
                                 letters_with(1 + len % 17, 0, 'x')});
    expect_documents_match(csv, 1, rng);
}

// Texts that end at the very end of their store, which the writer may not
// read past: each length, with a plain text or a byte to escape, repair or
// cut at each offset.
TEST(DocumentsDifferential, TextsAtTheEndOfTheirStore) {
    const unsigned char bytes[] = {'a', 0, 0x01, 0x1F, '"', '\\', 0x7F, 0x80, 0xC3, 0xFF};
    for (size_t len = 1; len <= 34; len++)
        for (size_t at = 0; at < len; at++)
            for (unsigned char b : bytes) {
                std::string text = letters_with(len, at, b);
                SCOPED_TRACE(testing::PrintToString(text));
                test::parsed p(csv_line({"k"}) + csv_line({text}));
                ASSERT_EQ(p.rc, 0);
                test::exact_store exact(p.t);
                const csv_table &t = exact.t;
                EXPECT_EQ(outcome(csv_emit_rows(&t, nullptr, t.n_rows, nullptr, 0, 0, -1)),
                          reference::rows(t, nullptr, t.n_rows, nullptr, 0, 0, -1));
            }
}

} // namespace
