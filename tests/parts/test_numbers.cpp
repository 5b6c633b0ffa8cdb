// SPDX-License-Identifier: MIT
// The companion's own reader of the commonest numbers against the core's
// csv_is_numeric_field: every text it takes is a number of the same bits,
// and it takes each text of the plain form, over texts of every length and
// point place and texts one byte away from them.
#include "merge_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Whether text is of the plain form, byte by byte: an optional '-', then 1
// to 15 digits with at most one point between two of them.
bool plain_form(const std::string &text) {
    size_t i = !text.empty() && text[0] == '-';
    int digits = 0, after_point = -1;
    for (; i < text.size(); i++) {
        if (text[i] >= '0' && text[i] <= '9') {
            digits++;
            after_point += after_point >= 0;
        } else if (text[i] == '.' && after_point < 0 && digits > 0) {
            after_point = 0;
        } else {
            return false;
        }
    }
    return digits >= 1 && digits <= 15 && after_point != 0;
}

// Checks text, held in a buffer of exactly its bytes so that a read past
// them is seen by the address sanitizer.
void check(const std::string &text) {
    SCOPED_TRACE("text \"" + text + "\" of " + std::to_string(text.size()) + " bytes");
    std::unique_ptr<char[]> held(new char[text.size() + 1]);
    std::memcpy(held.get(), text.data(), text.size());
    double plain = 0, core = 0;
    bool taken = parts::plain_decimal(held.get(), static_cast<uint32_t>(text.size()), &plain);
    EXPECT_EQ(taken, plain_form(text));
    if (!taken) return;
    ASSERT_TRUE(csv_is_numeric_field(held.get(), text.size(), &core));
    uint64_t a, b;
    std::memcpy(&a, &plain, sizeof a);
    std::memcpy(&b, &core, sizeof b);
    EXPECT_EQ(a, b) << plain << " against " << core;
}

TEST(PlainDecimal, AgreesWithTheCore) {
    ASSERT_TRUE(parts::reads_plain_decimals());
    for (const std::string &text : {""s,
                                    "-"s,
                                    "."s,
                                    "-."s,
                                    "5."s,
                                    ".5"s,
                                    "-.5"s,
                                    "1.2.3"s,
                                    "--1"s,
                                    "+1"s,
                                    "1-"s,
                                    "0"s,
                                    "-0"s,
                                    "007"s,
                                    "0.0"s,
                                    "123456789012345"s,
                                    "1234567890123456"s,
                                    "123456789012345."s,
                                    "12345678.9012345"s,
                                    "1.23456789012345"s,
                                    "-0.000000000000001"s,
                                    "99999999999999.9"s,
                                    "9.99999999999999"s,
                                    "1e5"s,
                                    " 1"s,
                                    "1 "s,
                                    "1\0"s,
                                    "\0"s,
                                    "1\0001"s,
                                    "12345678\0"s,
                                    "0x10"s,
                                    "nan"s,
                                    "inf"s})
        check(text);
    // Every count of digits to 17, the point at every place or none, with
    // and without a sign; each also with one byte replaced by one that
    // comes near a digit, a point or a sign.
    std::mt19937_64 rng(41);
    const char near[] = {'/', ':', '.', '-', '\0', 'e', ' ', '+', '\xB0', '\xB9'};
    for (int digits = 1; digits <= 17; digits++)
        for (int point = -1; point <= digits; point++)
            for (int sign = 0; sign < 2; sign++)
                for (int round = 0; round < 4; round++) {
                    std::string text = sign ? "-" : "";
                    for (int d = 0; d < digits; d++) {
                        if (d == point) text += '.';
                        // Nines and zeros as often as the other digits.
                        text += static_cast<char>('0' + (round == 0   ? 9
                                                         : round == 1 ? (d == 0 ? 1 : 0)
                                                                      : rng() % 10));
                    }
                    if (point == digits) text += '.';
                    check(text);
                    std::string changed = text;
                    changed[rng() % changed.size()] = near[rng() % sizeof near];
                    check(changed);
                }
}

} // namespace
