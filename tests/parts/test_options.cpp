// SPDX-License-Identifier: MIT
// The options record's defaults: the first record names the columns and
// every other field is off, so that a default load is the core's.
#include <quendle_csv_parts.h>

#include <cstring>
#include <gtest/gtest.h>

TEST(Options, DefaultsAreHeaderAndEverythingElseZero) {
    csvp_options opts;
    std::memset(&opts, 0x5a, sizeof opts);
    csvp_options_init(&opts);
    csvp_options zero{};
    zero.has_header = 1;
    EXPECT_EQ(std::memcmp(&opts, &zero, sizeof opts), 0);
    csvp_options_init(nullptr);
}
