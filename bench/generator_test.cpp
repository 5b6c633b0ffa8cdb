// SPDX-License-Identifier: MIT
// The generator's files: well-formed tables of the promised shape, and the
// same bytes for the same kind, size and seed on every build.
#include "generator.h"

#include <gtest/gtest.h>
#include <quendle_csv.h>

#include <cstdint>
#include <string>

namespace {

// Generates small files of each kind, checks their size, final newline and FNV-1a hash, then
// parses them with the library and compares the shape it reports. The hashes cover the whole text,
// so a change to the generator's lists, ranges or order of draws shows up here even when the table
// stays well formed.
uint64_t fnv1a(const std::string &text) {
    uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3u;
    return h;
}

struct generated_case {
    const char *kind;
    uint64_t bytes, seed;
    int32_t cols;
    int64_t rows;
    uint64_t checksum;
};

TEST(Generator, GivesWellFormedTablesWithFixedBytes) {
    const generated_case cases[] = {
        {"mixed", 65536, 1, 12, 412, 13769409521102101493u},
        {"mixed", 65536, 2, 12, 413, 11350197036409291857u},
        {"numeric", 65536, 1, 20, 367, 2776381237322892637u},
        {"narrow", 65536, 1, 3, 5753, 5240984751978763555u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " seed " + std::to_string(c.seed));
        quendle_bench::kind k;
        ASSERT_TRUE(quendle_bench::kind_from_name(c.kind, &k));
        std::string text = quendle_bench::generate_text(k, c.bytes, c.seed);
        EXPECT_GE(text.size(), c.bytes);
        // The margin equals the generator's ROW_ROOM, which bounds the last row's overshoot.
        EXPECT_LT(text.size(), c.bytes + 4096);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(fnv1a(text), c.checksum);
        csv_table t{};
        ASSERT_EQ(csv_table_parse(&t, text.data(), text.size(), 1), 0);
        EXPECT_EQ(t.n_cols, c.cols);
        EXPECT_EQ(t.n_rows, c.rows);
        // No ragged or blank row and no quote left open, although mixed rows hold quoted commas
        // and doubled quotes.
        EXPECT_EQ(t.ragged_rows + t.blank_rows + t.unterminated_quote, 0);
        csv_table_free(&t);
    }
}

TEST(Generator, KnowsOnlyItsKinds) {
    quendle_bench::kind k;
    EXPECT_FALSE(quendle_bench::kind_from_name("Mixed", &k));
    EXPECT_FALSE(quendle_bench::kind_from_name("", &k));
}

} // namespace
