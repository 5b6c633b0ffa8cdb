// SPDX-License-Identifier: MIT
// The record counter fed in pieces, split at every offset and byte by
// byte, against the parser's record and column counts of the same text.
#include "scan.h"

#include <quendle_csv.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace std::string_literals;

// The parser's records (every record a row without a header) and columns.
std::pair<int64_t, int64_t> parsed_counts(const std::string &text, unsigned char delim) {
    csv_table t{};
    csv_parse_opts opts{delim, nullptr, nullptr, 0};
    EXPECT_EQ(csv_table_parse_ex(&t, text.data(), text.size(), 0, &opts), 0);
    std::pair<int64_t, int64_t> counts{t.n_rows, t.n_cols};
    csv_table_free(&t);
    return counts;
}

std::pair<int64_t, int64_t> counted(const std::string &text, unsigned char delim,
                                    const std::vector<size_t> &cuts) {
    parts::record_counter counter(delim);
    size_t from = 0;
    for (size_t cut : cuts) {
        counter.feed(text.data() + from, cut - from);
        from = cut;
    }
    counter.feed(text.data() + from, text.size() - from);
    counter.finish();
    return {counter.records(), counter.widest()};
}

void expect_every_split_counts(const std::string &text, unsigned char delim) {
    auto want = parsed_counts(text, delim);
    std::vector<size_t> bytes;
    for (size_t i = 1; i < text.size(); i++) bytes.push_back(i);
    ASSERT_EQ(counted(text, delim, bytes), want) << "byte by byte: " << text;
    for (size_t cut = 0; cut <= text.size(); cut++)
        ASSERT_EQ(counted(text, delim, {cut}), want) << "split at " << cut << ": " << text;
}

TEST(RecordCounter, SplitAnywhereCountsAsTheParser) {
    const std::pair<std::string, unsigned char> cases[] = {
        {"", ','},
        {"a,b\n1,2\n", ','},
        {"a,b\r\n1,2\r\n\r\n", ','},
        {"a\rb\r\r", ','},
        {"\n\n\n", ','},
        {"a,\"x\ny\",\"\"\"\"\n\"q\"junk,z\n\"open", ','},
        {"a,b,\n,\n", ','},
        {"x\"y,\"p\"\"\nq\"\n", ','},
        {"a\"b\n\"1\"2\"\n", '"'},
        {"a\nb\r1\n2\r\n3", '\n'},
        {"a\rb\n1\r2\r\n", '\r'},
        {"a,b\n\0\0,\"\0\"\n"s, ','},
    };
    for (const auto &[text, delim] : cases) expect_every_split_counts(text, delim);
    std::mt19937_64 rng(5);
    const std::string alphabet = ",;\"\"\n\r ab";
    for (int i = 0; i < 300; i++) {
        std::string text;
        for (size_t n = rng() % 30; n > 0; n--) text += alphabet[rng() % alphabet.size()];
        expect_every_split_counts(text, i % 3 ? ',' : ';');
    }
}

} // namespace
