// SPDX-License-Identifier: MIT
// The numeric cell test against strtod itself over many generated texts,
// in the default locale and rounding mode and in others.
#include "test_support.h"
#include <gtest/gtest.h>

#include <cfenv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <random>
#include <string>
#include <vector>

namespace {

using test::strtod_reads;

// Texts that look like numbers: signs, digit runs of every length up to and
// past the 127-byte limit, points, exponents (huge ones included), values
// at the edges of the double range and halfway between two doubles, and now
// and then a byte of some other form (hexadecimal, inf, nan, white space, a
// comma, a NUL).
class number_texts {
  public:
    explicit number_texts(uint32_t seed) : rng_(seed) {}

    std::string next() {
        switch (pick(6)) {
        case 0:
            return noise();
        case 1:
            return edge();
        default:
            return decimal();
        }
    }

    // The short forms that most cells hold: a sign now and then, up to 21
    // digits with leading zeros, around 2^53 = 9007199254740992 or not, and
    // points anywhere, sometimes two.
    std::string short_decimal() {
        std::string s = pick(4) == 0 ? "9007199254740" + digits(5) : digits(21);
        if (pick(4) == 0) s.insert(0, std::string(1 + pick(3), '0'));
        for (int points = pick(3) == 0 ? 0 : 1 + (pick(8) == 0); points > 0; points--)
            s.insert(pick(static_cast<int>(s.size()) + 1), ".");
        if (pick(3) == 0) s.insert(0, "-");
        if (pick(20) == 0) s.insert(0, "+");
        return s;
    }

  private:
    int pick(int n) { return static_cast<int>(rng_() % n); }

    std::string digits(int max_len) {
        std::string s;
        for (int n = pick(max_len + 1); n > 0; n--) s += static_cast<char>('0' + pick(10));
        return s;
    }

    std::string decimal() {
        std::string s;
        if (pick(4) == 0) s += "-+ \t"[pick(4)];
        s += pick(5) == 0 ? digits(140) : digits(20);
        if (pick(2)) s += "." + digits(pick(8) == 0 ? 130 : 20);
        if (pick(3) == 0) {
            s += "eE"[pick(2)];
            if (pick(2)) s += "+-"[pick(2)];
            s += digits(pick(6) == 0 ? 25 : 3);
        }
        if (pick(10) == 0) s += " \t"[pick(2)];
        return s;
    }

    std::string edge() {
        static const char *const texts[] = {
            "1.7976931348623157e308",
            "1.7976931348623159e308",
            "2.2250738585072011e-308",
            "4.9406564584124654e-324",
            "2.4703282292062327e-324",
            "2.4703282292062328e-324",
            "9007199254740993",
            "9007199254740992.5",
            "0.1",
            "-0",
            "-0.0e-999",
            "1e-400",
            "1e400",
            "123456789012345678901234567890",
            "7.2057594037927933e16",
            "1.00000000000000011102230246251565404236316680908203125",
        };
        std::string s = texts[pick(sizeof texts / sizeof texts[0])];
        if (pick(3) == 0) s.insert(0, "-");
        return s;
    }

    std::string noise() {
        static const char *const pieces[] = {
            "0x1F", "0x1p4", "inf", "INFINITY", "nan", "nan(12)", "\n", "\r", ",", "+",
            "-",    ".",     "e",   "x",        "p",   " ",       "\t", "5",  "1."};
        std::string s = decimal();
        for (int n = 1 + pick(2); n > 0; n--) {
            std::string piece = pick(20) == 19 ? std::string(1, '\0') : pieces[pick(19)];
            s.insert(pick(static_cast<int>(s.size()) + 1), piece);
        }
        return s;
    }

    std::mt19937 rng_;
};

// Checks the library's verdict and value (to the bit) against strtod's on
// count generated texts, of all forms or of the short ones only.
void expect_same_as_strtod(uint32_t seed, int count, bool short_forms = false) {
    number_texts texts(seed);
    int numeric = 0;
    for (int i = 0; i < count; i++) {
        std::string text = short_forms ? texts.short_decimal() : texts.next();
        double want = 0, got = 0;
        bool expected = strtod_reads(text, &want);
        ASSERT_EQ(csv_is_numeric_field(text.data(), text.size(), &got), expected ? 1 : 0)
            << testing::PrintToString(text);
        if (!expected) continue;
        numeric++;
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
            << testing::PrintToString(text) << " " << got << " " << want;
    }
    // The generator must exercise both verdicts.
    EXPECT_GT(numeric, count / 4);
    EXPECT_LT(numeric, count);
}

TEST(NumericFieldDifferential, SameVerdictAndValueAsStrtod) {
    expect_same_as_strtod(1, 200000);
}

TEST(NumericFieldDifferential, ShortFormsAsStrtod) {
    expect_same_as_strtod(6, 200000, true);
}

TEST(NumericFieldDifferential, FollowsTheRoundingMode) {
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(std::fesetround(mode), 0);
        expect_same_as_strtod(2, 20000);
        expect_same_as_strtod(7, 20000, true);
        std::fesetround(FE_TONEAREST);
    }
}

TEST(NumericFieldDifferential, FollowsTheThreadsDecimalPoint) {
    locale_t comma = nullptr;
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL"})
        if ((comma = newlocale(LC_NUMERIC_MASK, name, nullptr))) break;
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma installed";
    locale_t before = uselocale(comma);
    double v = 0;
    EXPECT_EQ(csv_is_numeric_field("1,5", 3, &v), 1);
    EXPECT_EQ(v, 1.5);
    EXPECT_EQ(csv_is_numeric_field("1.5", 3, &v), 0);
    expect_same_as_strtod(3, 20000);
    expect_same_as_strtod(8, 20000, true);
    uselocale(before);
    freelocale(comma);
}

TEST(NumericColumnDifferential, VerdictAsEveryCellTestedInTurn) {
    // Columns of generated cells, mostly numbers: the column verdict and the
    // statistics must follow the cell test of each cell.
    number_texts texts(4);
    std::mt19937 rng(5);
    for (int round = 0; round < 300; round++) {
        std::string csv = "v\n";
        std::vector<std::string> cells;
        int rows = 1 + static_cast<int>(rng() % 40);
        for (int r = 0; r < rows; r++) {
            std::string cell = rng() % 8 == 0 ? "" : texts.next();
            if (rng() % 3) cell = std::to_string(static_cast<int>(rng() % 2000) - 1000) + ".25";
            cells.push_back(cell);
            std::string quoted = "\"";
            for (char c : cell) quoted += c == '"' ? "\"\"" : std::string(1, c);
            csv += quoted + "\"\n";
        }
        test::parsed p(csv);
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(p.t.n_rows, rows);
        test::plain_numbers plain;
        for (const std::string &cell : cells)
            if (!cell.empty()) plain.add(cell);
        bool numeric = plain.numeric();
        SCOPED_TRACE(csv);
        EXPECT_EQ(csv_col_is_numeric(&p.t, 0), numeric ? 1 : 0);
        int64_t count, nulls;
        int unique, is_numeric;
        double min, max, mean;
        csv_col_stats(&p.t, 0, &count, &nulls, &unique, &is_numeric, &min, &max, &mean);
        EXPECT_EQ(is_numeric, numeric ? 1 : 0);
        if (!numeric) continue;
        EXPECT_EQ(std::memcmp(&min, &plain.lo, sizeof min), 0);
        EXPECT_EQ(std::memcmp(&max, &plain.hi, sizeof max), 0);
        double want_mean = plain.sum / static_cast<double>(plain.values);
        EXPECT_EQ(std::memcmp(&mean, &want_mean, sizeof mean), 0);
    }
}

} // namespace
