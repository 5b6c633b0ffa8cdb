// SPDX-License-Identifier: MIT
// The numeric cell test against strtod itself over many generated texts,
// in the default locale and rounding mode and in others.
#include "query/numbers.h"
#include "test_support.h"
#include <gtest/gtest.h>

#include <cfenv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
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

// A locale whose decimal point is a comma, or NULL when none is installed.
locale_t comma_locale() {
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL"})
        if (locale_t comma = newlocale(LC_NUMERIC_MASK, name, nullptr)) return comma;
    return nullptr;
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
    locale_t comma = comma_locale();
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

// The column verdict and the statistics of a one-column table of the given
// cells (quoted) as the cell test of each cell in turn gives them.
void expect_column_as_its_cells(const std::vector<std::string> &cells) {
    std::string csv = "v\n";
    test::plain_numbers plain;
    for (const std::string &cell : cells) {
        if (!cell.empty()) plain.add(cell);
        std::string quoted = "\"";
        for (char c : cell) quoted += c == '"' ? "\"\"" : std::string(1, c);
        csv += quoted + "\"\n";
    }
    test::parsed p(csv);
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.t.n_rows, static_cast<int64_t>(cells.size()));
    bool numeric = plain.numeric();
    SCOPED_TRACE(csv);
    EXPECT_EQ(csv_col_is_numeric(&p.t, 0), numeric ? 1 : 0);
    int64_t count, nulls;
    int unique, is_numeric;
    double min, max, mean;
    csv_col_stats(&p.t, 0, &count, &nulls, &unique, &is_numeric, &min, &max, &mean);
    EXPECT_EQ(is_numeric, numeric ? 1 : 0);
    if (!numeric) return;
    EXPECT_EQ(std::memcmp(&min, &plain.lo, sizeof min), 0);
    EXPECT_EQ(std::memcmp(&max, &plain.hi, sizeof max), 0);
    double want_mean = plain.sum / static_cast<double>(plain.values);
    EXPECT_EQ(std::memcmp(&mean, &want_mean, sizeof mean), 0);
}

TEST(NumericColumnDifferential, VerdictAsEveryCellTestedInTurn) {
    // Columns of generated cells, mostly numbers: the column verdict and the
    // statistics must follow the cell test of each cell.
    number_texts texts(4);
    std::mt19937 rng(5);
    for (int round = 0; round < 300; round++) {
        std::vector<std::string> cells;
        int rows = 1 + static_cast<int>(rng() % 40);
        for (int r = 0; r < rows; r++) {
            std::string cell = rng() % 8 == 0 ? "" : texts.next();
            if (rng() % 3) cell = std::to_string(static_cast<int>(rng() % 2000) - 1000) + ".25";
            cells.push_back(cell);
        }
        expect_column_as_its_cells(cells);
    }
}

// The reader of the short forms digit by digit: an optional '-' and at
// most 19 digits with at most one point among them, read as m / 10^k when
// m <= 2^53; the reference for the library's reader of eight digits at a
// time. False for any other text.
bool digit_by_digit_reads(const std::string &text, bool points, double *out) {
    if (text.empty()) return false;
    bool negative = text[0] == '-';
    size_t i = negative, digits = 0, fraction = 0;
    uint64_t m = 0;
    auto digits_from_i = [&] {
        size_t from = i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
            m = m * 10 + static_cast<unsigned>(text[i] - '0');
        return i - from;
    };
    digits = digits_from_i();
    if (i < text.size()) {
        if (text[i] != '.' || !points) return false;
        i++;
        fraction = digits_from_i();
        if (i < text.size()) return false;
    }
    digits += fraction;
    if (digits == 0 || digits > 19 || m > (uint64_t{1} << 53)) return false;
    double power = 1;
    for (size_t k = 0; k < fraction; k++) power *= 10;
    double v = static_cast<double>(m) / power;
    *out = negative ? -v : v;
    return true;
}

// Texts that reach every case of the short-form reader: 0 to 20 digits
// (random, with leading zeros, or about 2^53 = 9007199254740992) with the
// point at every position or none, a '-' or not, now and then blanks
// around, and now and then one byte put in or changed to a near miss: a
// byte just outside '0'..'9', a point, a blank, a NUL, a byte with the top
// bit set.
std::vector<std::string> short_form_texts(uint32_t seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    static const char near_misses[] = {'/', ':', '.',    ' ',    '\t',   '\0',   '-',    '+',
                                       'e', ',', '\xb0', '\xb9', '\xae', '\xff', '\x80', '\x7f'};
    std::vector<std::string> texts;
    for (size_t digits = 0; digits <= 20; digits++) {
        for (size_t point = 0; point <= digits + 1; point++) { // digits + 1: none
            for (int round = 0; round < 24; round++) {
                std::string s;
                if (round % 4 == 1) {
                    std::string big = "9007199254740" + std::to_string(990 + pick(5));
                    s = big.substr(0, digits < big.size() ? digits : big.size());
                }
                if (round % 4 == 2) s = std::string(pick(digits + 1), '0');
                while (s.size() < digits) s += static_cast<char>('0' + pick(10));
                if (point <= digits) s.insert(point, ".");
                if (round % 2) s.insert(0, "-");
                if (round % 8 == 7 && !s.empty())
                    s[pick(s.size())] = near_misses[pick(sizeof near_misses)];
                if (round % 8 == 5)
                    s.insert(pick(s.size() + 1), 1, near_misses[pick(sizeof near_misses)]);
                if (round % 12 == 11) s = std::string(1 + pick(2), " \t"[pick(2)]) + s;
                if (round % 12 == 3) s += std::string(1 + pick(2), " \t"[pick(2)]);
                texts.push_back(s);
            }
        }
    }
    return texts;
}

// The bytes of text in a heap block of exactly their size (one byte when
// there are none), so that a read past them is caught under
// AddressSanitizer.
std::unique_ptr<char[]> exact_copy(const std::string &text) {
    std::unique_ptr<char[]> copy(new char[text.empty() ? 1 : text.size()]);
    std::memcpy(copy.get(), text.data(), text.size());
    return copy;
}

// Checks the cell test on each text, in a block of its own size, against
// strtod's verdict and value.
void expect_short_forms_as_strtod(uint32_t seed) {
    int numeric = 0, count = 0;
    for (const std::string &text : short_form_texts(seed)) {
        std::unique_ptr<char[]> exact = exact_copy(text);
        double want = 0, got = 0;
        bool expected = strtod_reads(text, &want);
        ASSERT_EQ(csv_is_numeric_field(exact.get(), text.size(), &got), expected ? 1 : 0)
            << testing::PrintToString(text);
        count++;
        if (!expected) continue;
        numeric++;
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
            << testing::PrintToString(text) << " " << got << " " << want;
    }
    // Both verdicts, in every locale and rounding mode.
    EXPECT_GT(numeric, count / 20);
    EXPECT_LT(numeric, count);
}

TEST(ShortNumbers, TakesTheFormsOfTheDigitByDigitReaderUpToSixteenBytes) {
    // The word-at-a-time reader takes exactly the texts that the digit by
    // digit reader takes, less those with more than 16 bytes after the
    // sign, and gives the same value to the bit; without points when the
    // locale's decimal point is another.
    int taken = 0;
    for (bool points : {true, false}) {
        auto forms = points ? quendle::plain_forms::all : quendle::plain_forms::integral;
        for (const std::string &text : short_form_texts(11)) {
            std::unique_ptr<char[]> exact = exact_copy(text);
            double want = 0, got = 0;
            size_t body = text.size() - (!text.empty() && text[0] == '-');
            bool expected = digit_by_digit_reads(text, points, &want) && body <= 16;
            ASSERT_EQ(quendle::read_short_decimal(exact.get(), text.size(), forms, &got), expected)
                << testing::PrintToString(text) << " points " << points;
            if (!expected) continue;
            taken++;
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                << testing::PrintToString(text) << " " << got << " " << want;
        }
        double v;
        EXPECT_FALSE(quendle::read_short_decimal("1", 1, quendle::plain_forms::none, &v));
    }
    EXPECT_GT(taken, 2000);
}

TEST(ShortNumbers, SameVerdictAndValueAsStrtod) {
    expect_short_forms_as_strtod(12);
}

TEST(ShortNumbers, FollowTheRoundingModeAndTheThreadsDecimalPoint) {
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(std::fesetround(mode), 0);
        expect_short_forms_as_strtod(13);
        std::fesetround(FE_TONEAREST);
    }
    locale_t comma = comma_locale();
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma installed";
    locale_t before = uselocale(comma);
    expect_short_forms_as_strtod(14);
    uselocale(before);
    freelocale(comma);
}

TEST(ShortNumbers, Table) {
    struct row {
        std::string text;
        bool numeric;
        double value;
    };
    const row rows[] = {
        {"7", true, 7},
        {"-0", true, -0.0},
        {"-0.0", true, -0.0},
        {"-.5", true, -0.5},
        {".5", true, 0.5},
        {"5.", true, 5},
        {"-5.", true, -5},
        {"007", true, 7},
        {"12345.67", true, 12345.67},
        {"-63376.737", true, -63376.737},
        {"0.1", true, 0.1},
        {" 42 ", true, 42},
        {"\t-3.5\t", true, -3.5},
        {"1234567890123456", true, 1234567890123456.0},
        {"123456789012345.6", true, 123456789012345.6},
        {".123456789012345", true, 0.123456789012345},
        {"9007199254740992", true, 9007199254740992.0},
        {"9007199254740993", true, 9007199254740992.0},
        {"9007199254740995", true, 9007199254740996.0},
        {"-900719925474099.3", true, -900719925474099.3},
        {"99999999999999999", true, 1e17},
        {".", false, 0},
        {"-", false, 0},
        {"-.", false, 0},
        {"", false, 0},
        {"--5", false, 0},
        {"1.2.3", false, 0},
        {"..5", false, 0},
        {"1 2", false, 0},
        {"1/2", false, 0},
        {"1:2", false, 0},
        {"12\xb3", false, 0},
        {std::string("12\0"
                     "3",
                     4),
         false, 0},
        {std::string("5\0", 2), false, 0},
    };
    for (const row &r : rows) {
        double v = 0;
        std::unique_ptr<char[]> exact = exact_copy(r.text);
        EXPECT_EQ(csv_is_numeric_field(exact.get(), r.text.size(), &v), r.numeric ? 1 : 0)
            << testing::PrintToString(r.text);
        if (r.numeric) {
            EXPECT_EQ(std::memcmp(&v, &r.value, sizeof v), 0)
                << testing::PrintToString(r.text) << " " << v;
        }
    }
}

TEST(ShortNumbers, ColumnsAndStatisticsAsEachCellReadByStrtod) {
    // Columns of short forms, mostly numbers: the column verdict and the
    // statistics as strtod gives them cell by cell.
    std::vector<std::string> texts = short_form_texts(15);
    std::mt19937 rng(16);
    for (int round = 0; round < 300; round++) {
        std::vector<std::string> cells;
        int rows = 1 + static_cast<int>(rng() % 40);
        for (int r = 0; r < rows; r++) {
            std::string cell = texts[rng() % texts.size()];
            double v;
            if (rng() % 4 && !strtod_reads(cell, &v)) cell = "-12.5";
            cells.push_back(cell);
        }
        expect_column_as_its_cells(cells);
    }
}

} // namespace
