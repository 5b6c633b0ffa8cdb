// SPDX-License-Identifier: MIT
// The record counter fed in pieces, split at every offset and byte by
// byte, against the parser's record and column counts of the same text;
// and every walker kernel against the scalar reference.
#include "scan.h"
#include "walk.h"

#include <quendle_csv.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using parts::walk_choice;

// QUENDLE_SCAN_KERNEL (scalar, sse2, avx2 or avx512) runs this program with
// that kernel alone, checked against the reference; unset, the CPU's choice
// walks and every kernel it runs is checked.
walk_choice kernel_of_the_run() {
    const char *name = std::getenv("QUENDLE_SCAN_KERNEL");
    walk_choice choice;
    if (!parts::walk_choice_named(name, &choice) || !parts::force_walk_kernel(choice)) {
        std::fprintf(stderr, "QUENDLE_SCAN_KERNEL=%s: not a kernel that this CPU runs\n", name);
        std::exit(2);
    }
    return choice;
}

const walk_choice RUN_KERNEL = kernel_of_the_run();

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

const char *name_of(walk_choice c) {
    switch (c) {
    case walk_choice::scalar:
        return "scalar";
    case walk_choice::sse2:
        return "sse2";
    case walk_choice::avx2:
        return "avx2";
    case walk_choice::avx512:
        return "avx512";
    default:
        return "auto";
    }
}

TEST(WalkChoice, NamesOfTheKernels) {
    const struct {
        const char *name;
        bool known;
        walk_choice choice;
    } cases[] = {
        {nullptr, true, walk_choice::automatic},     {"", true, walk_choice::automatic},
        {"auto", true, walk_choice::automatic},      {"scalar", true, walk_choice::scalar},
        {"sse2", true, walk_choice::sse2},           {"avx2", true, walk_choice::avx2},
        {"avx512", true, walk_choice::avx512},       {"AVX2", false, walk_choice::automatic},
        {"avx512bw", false, walk_choice::automatic},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        walk_choice got = walk_choice::automatic;
        EXPECT_EQ(parts::walk_choice_named(c.name, &got), c.known);
        EXPECT_EQ(got, c.choice);
    }
}

// What a walk shows of a text: after each feed, where it paused and the
// counts, for the text split at every offset, paused at every stop (and
// walked on from there) and after every number of records.
std::vector<int64_t> walk_trace(const std::string &text, unsigned char delim) {
    std::vector<int64_t> out;
    auto note = [&](const parts::record_counter &c, uint64_t at) {
        out.insert(out.end(), {static_cast<int64_t>(at), c.records(), c.widest(),
                               static_cast<int64_t>(c.last_blank())});
    };
    const char *t = text.data();
    const uint64_t n = text.size();
    for (uint64_t cut = 0; cut <= n; cut++) {
        parts::record_counter c(delim);
        note(c, c.feed(t, cut));
        note(c, c.feed(t + cut, n - cut));
        c.finish();
        note(c, 0);
    }
    for (uint64_t stop = 0; stop <= n; stop++) {
        parts::record_counter c(delim);
        uint64_t at = c.feed(t, n, stop);
        note(c, at);
        if (at != parts::record_counter::NOT_REACHED) note(c, c.feed(t + at, n - at));
    }
    for (int64_t most = 1; most <= 40; most++) {
        parts::record_counter c(delim);
        uint64_t at = c.feed(t, n, parts::record_counter::NOT_REACHED, most);
        note(c, at);
        if (at == parts::record_counter::NOT_REACHED) break;
    }
    return out;
}

// Texts of the structural bytes at random, and CSV whose fields are mostly
// well formed (quoted ones with pairs, separators and line ends inside, now
// and then bytes after the closing quote or a quote inside an unquoted
// field), long enough to cross several blocks.
std::string walk_text(std::mt19937_64 &rng, unsigned char delim) {
    std::string s;
    const std::string bytes = "\"\"\r\n\nab "s + static_cast<char>(delim);
    size_t target = rng() % 300;
    if (rng() % 4 == 0) {
        while (s.size() < target) s += bytes[rng() % bytes.size()];
        return s;
    }
    auto run = [&](size_t most) {
        for (size_t n = rng() % most; n > 0; n--) s += "abc0129 x"[rng() % 9];
    };
    while (s.size() < target) {
        switch (rng() % 12) {
        case 0:
            s += '"';
            for (size_t n = rng() % 90; n > 0; n--) {
                size_t k = rng() % 10;
                s += k == 0   ? "\"\""s
                     : k == 1 ? std::string(1, static_cast<char>(delim))
                     : k == 2 ? "\r\n"s
                     : k == 3 ? "\n"s
                              : std::string(1, "abcz"[k % 4]);
            }
            s += '"';
            if (rng() % 6 == 0) run(4);
            if (rng() % 20 == 0) s += '"';
            break;
        case 1:
            s += "\"\"";
            break;
        case 2:
            run(80);
            break;
        case 3:
            run(3);
            if (rng() % 5 == 0) s += '"';
            break;
        default:
            run(10);
        }
        unsigned end = rng() % 16;
        s += end == 0 ? "\r\n" : end == 1 ? "\r" : end == 2 ? "\n\n" : end < 6 ? "\n" : "";
        if (end >= 6) s += static_cast<char>(delim);
    }
    if (rng() % 3 == 0) s += '"';
    return s;
}

TEST(WalkKernels, EveryKernelWalksAsTheReference) {
    std::vector<walk_choice> kernels;
    if (RUN_KERNEL != walk_choice::automatic) {
        kernels = {RUN_KERNEL};
    } else {
        for (walk_choice c : {walk_choice::sse2, walk_choice::avx2, walk_choice::avx512})
            if (parts::force_walk_kernel(c)) kernels.push_back(c);
    }
    std::mt19937_64 rng(11);
    const unsigned char delims[] = {',', ',', ';', '\t', '"', '\r', '\n', 0x80, 'a'};
    for (int i = 0; i < 400; i++) {
        unsigned char delim = delims[i % std::size(delims)];
        std::string text = walk_text(rng, delim);
        parts::force_walk_kernel(walk_choice::scalar);
        std::vector<int64_t> want = walk_trace(text, delim);
        for (walk_choice kernel : kernels) {
            parts::force_walk_kernel(kernel);
            ASSERT_EQ(walk_trace(text, delim), want)
                << name_of(kernel) << " kernel, delimiter " << int{delim} << ": "
                << ::testing::PrintToString(text);
        }
    }
    parts::force_walk_kernel(RUN_KERNEL);
}

} // namespace
