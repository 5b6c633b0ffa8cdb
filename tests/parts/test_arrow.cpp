// SPDX-License-Identifier: MIT
// The Arrow export: its layout read back as a consumer reads it, the types
// it chooses, its release callbacks, and texts and numbers against the
// rows document and plain strtod on many generated tables.
#include "test_support.h"

#include <quendle_csv_parts.h>

#include <gtest/gtest.h>
#include <yyjson.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using cell = std::optional<std::string>;

// An export, released when the object goes.
struct exported {
    // Members are initialised in the order they are declared, so both structs are zeroed before
    // the initialiser of rc lets the export fill them. With rc declared first, the zeroing would
    // wipe out a finished export and leak it.
    ArrowSchema schema{};
    ArrowArray array{};
    int rc;
    exported(const csv_table *t, uint32_t flags, int32_t jobs = 1, const int32_t *cols = nullptr,
             int32_t n_cols = 0)
        : rc(csvp_arrow_export(t, cols, n_cols, flags, jobs, &schema, &array)) {}
    // In the Arrow C interface a null release marks a struct that holds nothing, as after a failed
    // export. The array and the schema are released separately, each by its own callback.
    ~exported() {
        if (array.release) array.release(&array);
        if (schema.release) schema.release(&schema);
    }
    const ArrowArray &col(int i) const { return *array.children[i]; }
    std::string format(int i) const { return schema.children[i]->format; }
};

// Arrow leaves the bitmap null when a column has no nulls, and otherwise numbers bits from the
// lowest up: row 10 is bit 2 of byte 1. The row is not shifted by a.offset, so this holds for
// arrays with offset 0.
bool valid(const ArrowArray &a, int64_t row) {
    auto *bits = static_cast<const uint8_t *>(a.buffers[0]);
    return !bits || ((bits[row >> 3] >> (row & 7)) & 1);
}

// Every cell of a column as text (numbers as %.17g, booleans as
// true/false), nullopt for a null.
std::vector<cell> cells_of(const ArrowArray &a, const std::string &format) {
    std::vector<cell> out;
    for (int64_t r = 0; r < a.length; ++r) {
        // Nulls are settled before any value is read, because Arrow does not define what the value
        // slot of a null holds.
        if (!valid(a, r)) {
            out.push_back(std::nullopt);
            continue;
        }
        char num[64];
        // The two text formats differ in the width of their offsets, 32 bits for "u" and 64 for
        // "U". Either way row r runs from offset r to offset r + 1, so n rows have n + 1 offsets.
        if (format == "u" || format == "U") {
            auto *data = static_cast<const char *>(a.buffers[2]);
            int64_t b, e;
            if (format == "u") {
                b = static_cast<const int32_t *>(a.buffers[1])[r];
                e = static_cast<const int32_t *>(a.buffers[1])[r + 1];
            } else {
                b = static_cast<const int64_t *>(a.buffers[1])[r];
                e = static_cast<const int64_t *>(a.buffers[1])[r + 1];
            }
            out.emplace_back(std::string(data + b, static_cast<size_t>(e - b)));
        } else if (format == "g") {
            // Seventeen significant digits tell any two different doubles apart, so equal texts
            // here mean equal numbers. The sign of -0 survives too, as "-0".
            snprintf(num, sizeof num, "%.17g", static_cast<const double *>(a.buffers[1])[r]);
            out.emplace_back(num);
        } else if (format == "l") {
            snprintf(num, sizeof num, "%lld",
                     static_cast<long long>(static_cast<const int64_t *>(a.buffers[1])[r]));
            out.emplace_back(num);
        } else if (format == "L") {
            snprintf(
                num, sizeof num, "%llu",
                static_cast<unsigned long long>(static_cast<const uint64_t *>(a.buffers[1])[r]));
            out.emplace_back(num);
        } else if (format == "b") {
            // Booleans are packed eight to a byte in the same bit order as the validity bitmap.
            auto *bits = static_cast<const uint8_t *>(a.buffers[1]);
            out.emplace_back((bits[r >> 3] >> (r & 7)) & 1 ? "true" : "false");
        } else {
            // Nothing is appended here, so besides this failure the result is shorter than the
            // column and a comparison with the wanted cells fails as well.
            ADD_FAILURE() << "unexpected format " << format;
        }
    }
    return out;
}

struct column_case {
    const char *name;
    std::string csv; // one column "a" with a header
    uint32_t flags;
    const char *format;
    std::vector<cell> want;
};

// The wanted cells are spelled as cells_of prints them, so -3e2 is "-300" and 9007199254740993,
// which lies halfway between two doubles, is "9007199254740992". Texts with a NUL inside need the
// s suffix, since a plain literal would end at the first NUL.
std::vector<column_case> column_cases() {
    using std::nullopt;
    // The flags are bits and act separately. Under CSVP_ARROW_TEXT alone NA stays a text, while T
    // | N | CSVP_ARROW_TEXT drops the typing but still turns NA into a null, as the last two cases
    // expect.
    const uint32_t T = CSVP_ARROW_TYPED, N = CSVP_ARROW_NA_DEFAULT, TN = T | N;
    return {
        // As the library types them: numeric columns are float64, the rest text.
        {"numbers", "a\n1\n 2.5\t\n-3e2\n", 0, "g", {"1", "2.5", "-300"}},
        {"numbers with empties", "a\n1\n\"\"\n2\n", 0, "g", {"1", nullopt, "2"}},
        {"nan and inf are numbers", "a\nnan\ninf\n", 0, "g", {"nan", "inf"}},
        {"one text makes text", "a\n1\nx\n", 0, "u", {"1", "x"}},
        {"all empty is text", "a\n\"\"\n\"\"\n", 0, "u", {nullopt, nullopt}},
        {"NA is text by default", "a\n1\nNA\n", 0, "u", {"1", "NA"}},
        {"texts cut at NUL", "a\nab\0cd\n\0x\n"s, 0, "u", {"ab", ""}},
        {"invalid UTF-8 repaired",
         "a\n\xE9t\xC3\xA9\n\xFF\n",
         0,
         "u",
         {"\xC3\xA9t\xC3\xA9", "\xC3\xBF"}},
        {"no rows", "a\n", 0, "u", {}},
        {"no rows typed", "a\n", CSVP_ARROW_TYPED, "u", {}},
        // The default missing-value texts.
        {"NA list makes nulls",
         "a\n1\nNA\nn/a\n#N/A N/A\nnull\n",
         N,
         "g",
         {"1", nullopt, nullopt, nullopt, nullopt}},
        {"near NA texts stay", "a\nna\nNa\n NA\n", N, "u", {"na", "Na", " NA"}},
        // Typed as pandas.read_csv types them.
        {"int64", "a\n1\n+2\n -3 \n007\n", T, "l", {"1", "2", "-3", "7"}},
        {"int64 limits",
         "a\n9223372036854775807\n-9223372036854775808\n",
         T,
         "l",
         {"9223372036854775807", "-9223372036854775808"}},
        {"uint64", "a\n9223372036854775808\n1\n", T, "L", {"9223372036854775808", "1"}},
        {"uint64 and negative is text",
         "a\n9223372036854775808\n-1\n",
         T,
         "u",
         {"9223372036854775808", "-1"}},
        {"beyond 64 bits is text",
         "a\n99999999999999999999\n1\n",
         T,
         "u",
         {"99999999999999999999", "1"}},
        {"beyond 64 bits with a decimal is text too",
         "a\n99999999999999999999\n1.5\n",
         T,
         "u",
         {"99999999999999999999", "1.5"}},
        {"a decimal first, then beyond 64 bits, is float",
         "a\n1.5\n99999999999999999999\n",
         T,
         "g",
         {"1.5", "1e+20"}},
        {"int with empties is float", "a\n1\n\"\"\n3\n", T, "g", {"1", nullopt, "3"}},
        {"float of integers beyond 2^53 rounds, -0 keeps its sign",
         "a\n9007199254740993\n-9007199254740992\n-0\n\t+5 \n\"\"\n",
         T,
         "g",
         {"9007199254740992", "-9007199254740992", "-0", "5", nullopt}},
        {"-0 is the integer 0", "a\n-0\n+0\n", T, "l", {"0", "0"}},
        {"zeros before an integer",
         "a\n"s + std::string(30, '0') + "1\n\"\"\n",
         T,
         "g",
         {"1", nullopt}},
        {"too long to be a number",
         "a\n"s + std::string(130, '0') + "1\n\"\"\n",
         T,
         "u",
         {std::string(130, '0') + "1", nullopt}},
        {"decimals are float", "a\n1\n2.5\n", T, "g", {"1", "2.5"}},
        {"hexadecimal is text", "a\n0x10\n2\n", T, "u", {"0x10", "2"}},
        {"long hexadecimal is text", "a\n2\n -0X12345678p3\n", T, "u", {"2", " -0X12345678p3"}},
        {"bool in any case",
         "a\nTrue\nFALSE\ntRuE\nfalse\n",
         T,
         "b",
         {"true", "false", "true", "false"}},
        {"bool with empties", "a\nTrue\n\"\"\nFalse\n", T, "b", {"true", nullopt, "false"}},
        {"bool with a space is text", "a\nTrue\n False\n", T, "u", {"True", " False"}},
        {"0 and 1 are integers", "a\n1\n0\n", T, "l", {"1", "0"}},
        {"all empty is float when typed", "a\n\"\"\n", T, "g", {nullopt}},
        {"typed NA", "a\n1\nNA\n", TN, "g", {"1", nullopt}},
        {"typed NA bool", "a\ntrue\nNULL\n", TN, "b", {"true", nullopt}},
        {"typed text", "a\nx\n\"\"\nnan\n", TN, "u", {"x", nullopt, nullopt}},
        // Text whatever the cells.
        {"numbers as text", "a\n1.50\n\"\"\nNA\n", CSVP_ARROW_TEXT, "u", {"1.50", nullopt, "NA"}},
        {"typing overridden", "a\nTrue\nNA\n", T | N | CSVP_ARROW_TEXT, "u", {"True", nullopt}},
    };
}

TEST(ArrowExport, ColumnTypesAndCells) {
    for (const column_case &c : column_cases()) {
        SCOPED_TRACE(c.name);
        test::parsed p(c.csv);
        ASSERT_EQ(p.rc, 0);
        exported e(&p.t, c.flags);
        ASSERT_EQ(e.rc, 0) << csv_last_error();
        ASSERT_EQ(e.schema.n_children, 1);
        EXPECT_EQ(e.format(0), c.format);
        EXPECT_EQ(e.col(0).length, static_cast<int64_t>(c.want.size()));
        EXPECT_EQ(cells_of(e.col(0), e.format(0)), c.want);
        // The null count is worked out from the wanted cells, where !w is true for a nullopt, so a
        // case cannot disagree with itself.
        int64_t nulls = 0;
        for (const cell &w : c.want) nulls += !w;
        EXPECT_EQ(e.col(0).null_count, nulls);
        // The bitmap has to be missing exactly when there are no nulls, which includes a column
        // without rows.
        EXPECT_EQ(e.col(0).buffers[0] == nullptr, nulls == 0);
    }
}

// pandas reads integers until the first value that is not one, whichever
// block of rows it is in.
TEST(ArrowExport, FirstValueThatIsNotAnIntegerDecides) {
    // Rows hold their own number except the two given ones, and -1 matches no row, which leaves
    // that kind of value out. The rows are placed far apart and close together, in both orders, so
    // that the result can depend on nothing but which comes first.
    auto format_of = [](int overflow_row, int decimal_row) {
        std::string csv = "a\n";
        for (int r = 0; r < 5000; ++r)
            csv += r == overflow_row  ? "99999999999999999999\n"
                   : r == decimal_row ? "1.5\n"
                                      : std::to_string(r) + "\n";
        test::parsed p(csv);
        exported e(&p.t, CSVP_ARROW_TYPED, 4);
        // A failed export gives "error", which equals no expected format, so the check fails
        // without reading a schema that was not filled.
        return e.rc == 0 ? e.format(0) : "error";
    };
    // Row 100 is beyond 64 bits and comes before the decimal of row 4000, so the column is text.
    // With the rows swapped the decimal has already made it float when the large integer is met.
    EXPECT_EQ(format_of(100, 4000), "u");
    EXPECT_EQ(format_of(4000, 100), "g");
    EXPECT_EQ(format_of(1500, 1600), "u");
    EXPECT_EQ(format_of(1600, 1500), "g");
    EXPECT_EQ(format_of(-1, 3000), "g");
    EXPECT_EQ(format_of(-1, -1), "l");
}

TEST(ArrowExport, LayoutOfTheStructArray) {
    // The header repeats a name and holds an invalid byte: both columns called name must stay, in
    // their places, and \xFF must come out as the UTF-8 bytes \xC3\xBF.
    test::parsed p("name,n,\xFFz,name\nab,1,x,\nc,2,,y\n");
    ASSERT_EQ(p.rc, 0);
    exported e(&p.t, 0);
    ASSERT_EQ(e.rc, 0);
    EXPECT_STREQ(e.schema.format, "+s");
    EXPECT_EQ(e.schema.n_children, 4);
    EXPECT_EQ(e.array.length, 2);
    EXPECT_EQ(e.array.null_count, 0);
    // A struct array has the validity bitmap as its sole buffer, and it may be null because no row
    // of the table is itself null.
    EXPECT_EQ(e.array.n_buffers, 1);
    EXPECT_EQ(e.array.buffers[0], nullptr);
    EXPECT_EQ(e.array.n_children, 4);
    std::vector<std::string> names, formats;
    for (int i = 0; i < 4; ++i) {
        names.push_back(e.schema.children[i]->name);
        formats.push_back(e.format(i));
        EXPECT_EQ(e.schema.children[i]->flags, ARROW_FLAG_NULLABLE);
        EXPECT_EQ(e.schema.children[i]->n_children, 0);
        EXPECT_EQ(e.col(i).offset, 0);
        // A text column has validity, offsets and text bytes; a number column has validity and
        // values.
        EXPECT_EQ(e.col(i).n_buffers, formats.back() == "u" ? 3 : 2);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"name", "n", "\xC3\xBFz", "name"}));
    EXPECT_EQ(formats, (std::vector<std::string>{"u", "g", "u", "u"}));
    // Two rows make three offsets: "ab" is 0 to 2 and "c" is 2 to 3. The bytes are then read with
    // an explicit length, as Arrow promises no terminator after them.
    auto *offsets = static_cast<const int32_t *>(e.col(0).buffers[1]);
    EXPECT_EQ(std::vector<int32_t>(offsets, offsets + 3), (std::vector<int32_t>{0, 2, 3}));
    EXPECT_EQ(std::string(static_cast<const char *>(e.col(0).buffers[2]), 3), "abc");
    // A null takes no text: its offsets are equal.
    auto *last = static_cast<const int32_t *>(e.col(3).buffers[1]);
    EXPECT_EQ(std::vector<int32_t>(last, last + 3), (std::vector<int32_t>{0, 0, 1}));
}

TEST(ArrowExport, ChosenColumnsAndErrors) {
    test::parsed p("a,b,c\n1,x,2\n");
    ASSERT_EQ(p.rc, 0);
    // The chosen columns may come in any order and repeat, and the export follows the list, so {2,
    // 0, 2} gives c, a, c.
    const int32_t cols[] = {2, 0, 2};
    exported e(&p.t, 0, 1, cols, 3);
    ASSERT_EQ(e.rc, 0);
    ASSERT_EQ(e.schema.n_children, 3);
    EXPECT_STREQ(e.schema.children[0]->name, "c");
    EXPECT_STREQ(e.schema.children[1]->name, "a");
    EXPECT_EQ(cells_of(e.col(2), "g"), (std::vector<cell>{"2"}));

    struct {
        const char *name;
        const csv_table *table;
        const int32_t *cols;
        int32_t n_cols;
        uint32_t flags;
        const char *message;
    } failures[] = {
        {"null table", nullptr, nullptr, 0, 0, "null table"},
        {"index past the end", &p.t, (const int32_t[]){3}, 1, 0, "column index out of range"},
        {"negative index", &p.t, (const int32_t[]){-1}, 1, 0, "column index out of range"},
        {"unknown flag", &p.t, nullptr, 0, 16, "unknown flags: 16"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        ArrowSchema schema;
        ArrowArray array;
        // The structs are filled with a non-zero pattern so that release starts out non-null. The
        // null found after the call can then come from nothing but the failing export itself,
        // which lets a caller test release without looking at the return code.
        std::memset(&schema, 0xAB, sizeof schema);
        std::memset(&array, 0xAB, sizeof array);
        EXPECT_EQ(csvp_arrow_export(f.table, f.cols, f.n_cols, f.flags, 1, &schema, &array), -1);
        EXPECT_STREQ(csv_last_error(), f.message);
        EXPECT_EQ(schema.release, nullptr);
        EXPECT_EQ(array.release, nullptr);
    }
    // A null schema is refused with the same message as a null table, even though the table and
    // the array are given.
    ArrowArray array;
    EXPECT_EQ(csvp_arrow_export(&p.t, nullptr, 0, 0, 1, nullptr, &array), -1);
    EXPECT_STREQ(csv_last_error(), "null table");
}

// A consumer may move children out and release them on their own, after
// the parent and the table are gone (the sanitizers' leak check and the
// use of freed memory would show a wrong owner).
TEST(ArrowExport, MovedChildrenOutliveTheParentAndTheTable) {
    ArrowArray kept{};
    ArrowSchema kept_schema{};
    {
        // The export is declared after the table and so is destroyed before it. Both are gone when
        // the block ends, and the checks below read memory that has to belong to the moved
        // children alone.
        test::parsed p("a,b\nx,1\ny,2\n");
        ASSERT_EQ(p.rc, 0);
        exported e(&p.t, 0);
        ASSERT_EQ(e.rc, 0);
        // An Arrow struct is moved by copying it and then setting release to null in the source.
        // The parent's release skips a child marked so; without the mark the child's buffers would
        // be freed twice, here and through the copy. The array and the schema give up different
        // children, 0 and 1, to show that neither depends on the other.
        kept = *e.array.children[0];
        e.array.children[0]->release = nullptr;
        kept_schema = *e.schema.children[1];
        e.schema.children[1]->release = nullptr;
    }
    EXPECT_EQ(cells_of(kept, "u"), (std::vector<cell>{"x", "y"}));
    EXPECT_STREQ(kept_schema.name, "b");
    // A release callback gets the address of the copy, not of the struct the export filled, and
    // must set release to null in the struct it was given.
    kept.release(&kept);
    kept_schema.release(&kept_schema);
    EXPECT_EQ(kept.release, nullptr);
    EXPECT_EQ(kept_schema.release, nullptr);
}

TEST(ArrowExport, RegisteredTableByHandle) {
    test::registry_guard guard;
    test::temp_dir dir;
    int h = csv_load(dir.write("t.csv", "a,b\n1,x\n2,\n").c_str(), 1);
    ASSERT_GE(h, 0);
    ArrowSchema schema;
    ArrowArray array;
    ASSERT_EQ(csvp_arrow_export_handle(h, nullptr, 0, CSVP_ARROW_TYPED, 0, &schema, &array), 0);
    EXPECT_STREQ(schema.children[0]->format, "l");
    EXPECT_EQ(cells_of(*array.children[1], "u"), (std::vector<cell>{"x", std::nullopt}));
    // The table is closed while its export is still held. The releases that follow must work
    // without it, since the arrays own what they point to.
    csv_close(h);
    array.release(&array);
    schema.release(&schema);
    EXPECT_EQ(csvp_arrow_export_handle(h, nullptr, 0, 0, 1, &schema, &array), -1);
    EXPECT_EQ(csv_last_error(), "invalid handle: "s + std::to_string(h));
    EXPECT_EQ(array.release, nullptr);
}

// The test the export makes of each cell, against the list itself.
TEST(ArrowExport, DefaultMissingValueTexts) {
    // The count is pinned at 18, so a change to the list has to be made here as well.
    int n = 0;
    const char *const *list = csvp_na_default_values(&n);
    ASSERT_EQ(n, 18);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(csvp_is_na_default(list[i], strlen(list[i])), 1) << list[i];
    for (const char *other : {"na", "N/A ", "#N/A N", "NAN", "-NAN", "1", "Null", "nulls", "x",
                              "1.5", "-12", "-1.5", "1.#INF", "-n", "-N/A"})
        EXPECT_EQ(csvp_is_na_default(other, strlen(other)), 0) << other;
    // A null pointer with length 0 is the empty text, which counts as missing.
    EXPECT_EQ(csvp_is_na_default(nullptr, 0), 1);
    // The length decides where a text ends, not a NUL. Three bytes "NA\0" are therefore not NA,
    // and one NUL byte is not the empty text.
    EXPECT_EQ(csvp_is_na_default("NA\0"s.data(), 3), 0);
    EXPECT_EQ(csvp_is_na_default("\0"s.data(), 1), 0);
    // Near misses of every text: each cut short, each with a byte changed
    // to another of the bytes the texts and numbers are made of, or added.
    std::set<std::string> texts(list, list + n);
    // The NUL is appended as a char because it has to be one of the bytes tried; the near misses
    // are passed with their size, so it reaches the function.
    const std::string bytes = "#-1.<>NnAaIiQq/ 0123456789eE+"s + '\0';
    for (const std::string &text : texts) {
        std::vector<std::string> near;
        // A near miss may itself be in the list, which is why the expected answer comes from the
        // set and is not simply 0. Cutting at 0, for example, gives the empty text.
        for (size_t cut = 0; cut < text.size(); ++cut) near.push_back(text.substr(0, cut));
        // The position runs one past the last byte so that a byte is also added at the end, where
        // there is none to replace. With the 30 bytes above, "NA" gives 2 cuts, 60 replacements
        // and 90 insertions.
        for (size_t at = 0; at <= text.size(); ++at)
            for (char b : bytes) {
                if (at < text.size()) near.push_back(text.substr(0, at) + b + text.substr(at + 1));
                near.push_back(text.substr(0, at) + b + text.substr(at));
            }
        for (const std::string &t : near)
            EXPECT_EQ(csvp_is_na_default(t.data(), t.size()), texts.count(t) ? 1 : 0) << t;
    }
}

// ---- Many generated tables against the rows document --------------------

std::string random_cell(std::mt19937_64 &rng, int style) {
    // The pieces mix valid UTF-8, stray and cut-off bytes, a NUL and the characters CSV itself
    // uses. Up to three are joined, so they can also spell a number such as "-1.".
    static const std::vector<std::string> pieces = {
        "a",  "Zz", " ",  "\xC3\xA9", "\xE9", "\xFF", "\xE2\x82", "\0"s,
        "\n", ",",  "\"", "NA",       "nan",  "1",    "-",        "."};
    switch (style) {
    case 0: // numbers and empties
        // One cell in five is empty. The rest are whole numbers from -1000 to 999 or decimals, in
        // about equal parts.
        if (rng() % 5 == 0) return "";
        return rng() % 2 ? std::to_string(static_cast<int64_t>(rng() % 2000) - 1000)
                         : std::to_string(static_cast<double>(rng() % 100000) / 7.0);
    case 1: // booleans
        // Whether a column of these is boolean depends on the flags: NA is a null when the default
        // missing-value texts are on, and otherwise a text that makes the whole column text.
        return std::vector<std::string>{"True", "false", "TRUE", "", "NA"}[rng() % 5];
    case 2: // integers, sometimes large
        // About one cell in nine is a full 64-bit value, and such a value can be above
        // 9223372036854775807, so that typed columns also reach uint64.
        return rng() % 9 ? std::to_string(rng() % 1000) : std::to_string(rng());
    default: { // texts of anything
        std::string s;
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) s += pieces[rng() % pieces.size()];
        return s;
    }
    }
}

std::string random_table(std::mt19937_64 &rng) {
    int cols = 1 + static_cast<int>(rng() % 6), rows = static_cast<int>(rng() % 300);
    std::vector<int> style(cols);
    for (int &s : style) s = static_cast<int>(rng() % 4);
    std::string csv;
    // Names repeat from the fourth column on (c0, c1, c2, c0), so nothing that reads these tables
    // may look a column up by its name.
    for (int c = 0; c < cols; ++c) csv += (c ? ",c" : "c") + std::to_string(c % 3);
    csv += "\n";
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // One cell in fifty ignores its column's style and may hold anything. This makes some
            // otherwise numeric or boolean columns turn to text, often far from the first row.
            std::string v = random_cell(rng, rng() % 50 ? style[c] : 3), q = "\"";
            // Each cell is quoted and its quotes doubled, so commas and line breaks inside it stay
            // data: a" is written as "a""". An empty cell becomes "", which keeps a row of a
            // single empty column from being a blank line.
            for (char ch : v) q += ch == '"' ? "\"\"" : std::string(1, ch);
            csv += (c ? "," : "") + q + "\"";
        }
        csv += "\n";
    }
    return csv;
}

// The texts of the rows document, row by row.
std::vector<std::vector<std::string>> document_texts(const csv_table &t) {
    const char *doc = csv_emit_rows(&t, nullptr, t.n_rows, nullptr, 0, 0, -1);
    EXPECT_NE(doc, nullptr);
    std::vector<std::vector<std::string>> out;
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    size_t i, max, j, jmax;
    yyjson_val *row, *key, *val;
    yyjson_arr_foreach(yyjson_doc_get_root(d), i, max, row) {
        out.emplace_back();
        // Values are taken by position and the keys ignored, because a table with more than three
        // columns has keys that occur twice.
        yyjson_obj_foreach(row, j, jmax, key, val) {
            out.back().emplace_back(yyjson_get_str(val), yyjson_get_len(val));
        }
    }
    yyjson_doc_free(d);
    return out;
}

TEST(ArrowExport, DifferentialOnGeneratedTables) {
    // The seed is fixed, so a round that fails makes the same table again on the next run.
    std::mt19937_64 rng(20270102);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::string csv = random_table(rng);
        test::parsed p(csv);
        ASSERT_EQ(p.rc, 0);
        const csv_table &t = p.t;
        // The two views differ on purpose: raw keeps NULs and invalid bytes, while texts has them
        // cut and repaired as the export should. Raw tells which cells are null, texts what the
        // present ones say.
        auto texts = document_texts(t);
        auto raw = test::rows(t);
        exported plain(&t, 0, 1);
        ASSERT_EQ(plain.rc, 0);
        for (int c = 0; c < t.n_cols; ++c) {
            SCOPED_TRACE(c);
            bool numeric = csv_col_is_numeric(&t, c);
            ASSERT_EQ(plain.format(c), numeric ? "g" : "u");
            auto got = cells_of(plain.col(c), plain.format(c));
            for (int64_t r = 0; r < t.n_rows; ++r) {
                const std::string &cell_text = raw[r][c];
                // Emptiness is judged on the raw cell. One that starts with a NUL is not empty, so
                // it is a present cell with an empty text and not a null.
                if (cell_text.empty()) {
                    EXPECT_FALSE(got[r]);
                } else if (numeric) {
                    double v = 0;
                    ASSERT_TRUE(test::strtod_reads(cell_text, &v));
                    // The double is compared directly with what strtod reads. NaN is unequal to
                    // itself, so two NaNs need a test of their own.
                    double g = static_cast<const double *>(plain.col(c).buffers[1])[r];
                    EXPECT_TRUE(g == v || (std::isnan(g) && std::isnan(v))) << cell_text;
                } else {
                    EXPECT_EQ(got[r], texts[r][c]);
                }
            }
        }
        // Without its texts a column keeps its type, nulls and values; the
        // text of each present cell is the cell cut at NUL and repaired.
        for (uint32_t flags : {0u, 3u, 7u}) {
            // The export without texts also runs with 4 jobs against 1, so the comparison covers
            // both differences at once.
            exported full(&t, flags, 1), bare(&t, flags | CSVP_ARROW_NO_TEXTS, 4);
            ASSERT_EQ(bare.rc, 0);
            for (int c = 0; c < t.n_cols; ++c) {
                ASSERT_EQ(bare.format(c), full.format(c));
                const ArrowArray &a = bare.col(c);
                auto want = cells_of(full.col(c), full.format(c));
                EXPECT_EQ(a.null_count, full.col(c).null_count);
                if (full.format(c) != "u") {
                    EXPECT_EQ(cells_of(a, bare.format(c)), want);
                    continue;
                }
                // Without offsets there is nothing for cells_of to read in a text column, so from
                // here on just its bitmap is compared. Joining such a column must fail with -1 and
                // not follow the null buffers.
                EXPECT_EQ(a.buffers[1], nullptr);
                EXPECT_EQ(a.buffers[2], nullptr);
                char room[1];
                EXPECT_EQ(csvp_arrow_join_texts(&a, 0, '\n', room, sizeof room), -1);
                for (int64_t r = 0; r < t.n_rows; ++r) {
                    if (!valid(a, r)) {
                        EXPECT_FALSE(want[r]);
                        continue;
                    }
                    // Without a NUL, find returns npos and substr keeps the whole cell.
                    std::string cut = raw[r][c].substr(0, raw[r][c].find('\0'));
                    size_t len = 0;
                    int allocated = 0;
                    // The allocated flag says whether the result is the caller's to free, so free
                    // runs only when it is set. The local cut must stay alive until the result has
                    // been compared, as the result need not be a new buffer.
                    char *fixed = csv_utf8_sanitize(cut.data(), cut.size(), &len, &allocated);
                    EXPECT_EQ(cell(std::string(fixed, len)), want[r]);
                    if (allocated) free(fixed);
                }
            }
        }
        // Threads change nothing, in any mode.
        for (uint32_t flags : {0u, 1u, 2u, 3u, 4u}) {
            exported one(&t, flags, 1), many(&t, flags, 4);
            ASSERT_EQ(one.rc, 0);
            ASSERT_EQ(many.rc, 0);
            for (int c = 0; c < t.n_cols; ++c) {
                ASSERT_EQ(one.format(c), many.format(c));
                EXPECT_EQ(cells_of(one.col(c), one.format(c)),
                          cells_of(many.col(c), many.format(c)));
            }
        }
    }
}

// Threads start only for tables of many cells: one of 200,000 cells, built
// on 8 threads, against one thread.
TEST(ArrowExport, ThreadsOnALargeTable) {
    std::mt19937_64 rng(7);
    std::string csv = "a,b,c,d\n";
    // The columns are integers, numbers with empties, booleans with NA and empties, and digits
    // followed by x, which are always text. Each kind of buffer is thus filled by many threads,
    // including bitmaps, where rows share bytes.
    for (int r = 0; r < 50000; ++r)
        csv += std::to_string(rng() % 1000) + "," + random_cell(rng, 0) + "," +
               random_cell(rng, 1) + ",\"" + std::to_string(rng()) + "x\"\n";
    test::parsed p(csv);
    ASSERT_EQ(p.rc, 0);
    for (uint32_t flags : {0u, 3u}) {
        exported one(&p.t, flags, 1), many(&p.t, flags, 8);
        ASSERT_EQ(many.rc, 0);
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(cells_of(one.col(c), one.format(c)), cells_of(many.col(c), many.format(c)));
    }
}

// ---- The stream over a file's batches -------------------------------------

// A stream read to its end: the schema's formats and names, every column's
// cells over all batches in order, the batches' lengths, and the error
// (0 and "" at a clean end).
struct streamed {
    int open_rc;
    std::vector<std::string> formats, names;
    std::vector<std::vector<cell>> columns;
    std::vector<int64_t> lengths;
    int error = 0;
    std::string message;

    streamed(const std::string &path, uint64_t max_bytes, int64_t max_rows, uint32_t flags,
             int32_t jobs = 1) {
        csvp_options o;
        csvp_options_init(&o);
        o.delimiter = ',';
        o.encoding = CSV_ENC_UTF8; // the generated texts hold NUL bytes
        o.jobs = jobs;
        ArrowArrayStream s;
        open_rc = csvp_arrow_stream_open(path.c_str(), &o, max_bytes, max_rows, flags, &s);
        // A failed open leaves no stream to ask, so the message comes from csv_last_error and
        // release must be null. The object then has no formats or columns, and callers check
        // open_rc first.
        if (open_rc != 0) {
            EXPECT_EQ(s.release, nullptr);
            message = csv_last_error();
            return;
        }
        EXPECT_EQ(s.get_last_error(&s), nullptr);
        ArrowSchema schema;
        // The formats and names are copied into strings because those in the schema go when it is
        // released, before the first batch is read.
        EXPECT_EQ(s.get_schema(&s, &schema), 0);
        for (int64_t i = 0; i < schema.n_children; ++i) {
            formats.emplace_back(schema.children[i]->format);
            names.emplace_back(schema.children[i]->name);
        }
        schema.release(&schema);
        columns.resize(formats.size());
        // The loop ends in two ways. An error gives a non-zero code and its message through the
        // stream; the end of the data gives 0 and an array whose release is null.
        for (;;) {
            ArrowArray a;
            error = s.get_next(&s, &a);
            if (error) {
                EXPECT_EQ(a.release, nullptr);
                message = s.get_last_error(&s);
                break;
            }
            if (!a.release) break;
            EXPECT_EQ(a.n_children, static_cast<int64_t>(formats.size()));
            lengths.push_back(a.length);
            // An array does not carry its format, so each batch is read with the one from the
            // schema. A batch of another type would be misread, which is why the stream must
            // report an error instead.
            for (size_t c = 0; c < formats.size(); ++c) {
                EXPECT_EQ(a.children[c]->length, a.length);
                for (auto &v : cells_of(*a.children[c], formats[c])) columns[c].push_back(v);
            }
            a.release(&a);
        }
        s.release(&s);
    }
};

// A random table with, now and then, records wider than the first, so that
// a later batch widens the table.
std::string ragged_table(std::mt19937_64 &rng) {
    std::string csv = random_table(rng);
    // The second draw in the condition can end the loop early, so many tables get no wider record
    // and at most two are added.
    for (int n = static_cast<int>(rng() % 3); n > 0 && rng() % 2; --n) {
        // The added record holds a quoted line break and up to 8 fields, against the 6 columns a
        // header can have. It starts on a line of its own because random_table ends with a line
        // break.
        csv += "\"w\nide\"";
        for (int extra = static_cast<int>(rng() % 8); extra > 0; --extra) csv += ",1";
        std::string more = random_table(rng);
        // The names in a generated header hold no line break, so the first one ends the header,
        // and what follows it is data rows.
        csv += "\n" + more.substr(more.find('\n') + 1);
    }
    return csv;
}

TEST(ArrowStream, BatchesTogetherEqualTheWholeExport) {
    std::mt19937_64 rng(20270103);
    test::temp_dir dir;
    struct bound {
        uint64_t bytes;
        int64_t rows;
    };
    // A row bound of 0 sets no limit on the rows. The bound of a single byte is smaller than any
    // record, and still the batches must hold whole records that add up to the table.
    const bound bounds[] = {{0, 1}, {0, 7}, {1, 0}, {64, 0}, {300, 0}, {0, 0}};
    // Counted so that the test can demand at the end that type changes occurred; otherwise the
    // error branch could stop being reached without notice.
    int type_changes = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::string csv = ragged_table(rng);
        std::string path = dir.write("t" + std::to_string(round) + ".csv", csv);
        test::parsed p(csv);
        ASSERT_EQ(p.rc, 0);
        for (uint32_t flags :
             {unsigned(CSVP_ARROW_TEXT), 0u, unsigned(CSVP_ARROW_TYPED | CSVP_ARROW_NA_DEFAULT)}) {
            SCOPED_TRACE(flags);
            // The text export is needed beside the plain one because a column may be text in the
            // stream and numeric over the whole file. It keeps the other flags, so both agree on
            // which cells are missing.
            exported whole(&p.t, flags), text(&p.t, flags | CSVP_ARROW_TEXT);
            ASSERT_EQ(whole.rc, 0);
            for (const bound &b : bounds) {
                SCOPED_TRACE(std::to_string(b.bytes) + " bytes, " + std::to_string(b.rows) +
                             " rows");
                streamed got(path, b.bytes, b.rows, flags);
                ASSERT_EQ(got.open_rc, 0) << got.message;
                // The stream has as many columns as the widest record of the file, even when that
                // record comes in a later batch. The loops below index by the table's columns, so
                // a different count has to end the test here.
                ASSERT_EQ(got.formats.size(), static_cast<size_t>(p.t.n_cols));
                EXPECT_EQ(got.names, test::names(p.t));
                // A stream that stopped at a type change has delivered part of the rows, so its
                // cells are not compared and the next bound is tried.
                if (got.error) {
                    // Only a column typed by the first batch can meet a batch
                    // it does not fit.
                    EXPECT_EQ(got.error, EINVAL);
                    EXPECT_NE(got.message.find("stream it with CSVP_ARROW_TEXT"), std::string::npos)
                        << got.message;
                    EXPECT_FALSE(flags & CSVP_ARROW_TEXT);
                    ++type_changes;
                    continue;
                }
                int64_t rows = 0;
                for (int64_t n : got.lengths) {
                    if (b.rows) {
                        EXPECT_LE(n, b.rows);
                    }
                    rows += n;
                }
                EXPECT_EQ(rows, p.t.n_rows);
                for (int c = 0; c < p.t.n_cols; ++c) {
                    SCOPED_TRACE(c);
                    // A text column of the stream holds the texts of the
                    // export; any other has the whole export's type.
                    bool as_text = got.formats[c] == "u";
                    // If the first batch has nothing but empties in a column, the stream makes it
                    // text, though the whole export may find numbers. A later 1.50 must then read
                    // "1.50" and not "1.5", hence the text export.
                    const exported &want = as_text ? text : whole;
                    if (!as_text) {
                        EXPECT_EQ(got.formats[c], whole.format(c));
                    }
                    EXPECT_EQ(got.columns[c], cells_of(want.col(c), want.format(c)));
                }
            }
        }
    }
    // The generated columns do change type between batches.
    EXPECT_GT(type_changes, 0);
}

TEST(ArrowStream, SchemaFromTheFirstBatchAndTheWidestRecord) {
    using std::nullopt;
    const uint32_t T = CSVP_ARROW_TYPED;
    struct stream_case {
        const char *name;
        std::string csv;
        int64_t rows; // per batch
        uint32_t flags;
        // A column beyond the header is named after its position counted from 1, so the third one
        // is "3". It appears in the schema and in each batch, with nulls in the records too short
        // to reach it.
        std::vector<std::string> formats, names;
        int error;
        // Left empty for a case that ends in an error and not compared then, even though the
        // batches before the error were delivered.
        std::vector<std::vector<cell>> columns; // without an error
    } cases[] = {
        {"text first: later numbers are texts",
         "a\nx\n1.50\n",
         1,
         0,
         {"u"},
         {"a"},
         0,
         {{"x", "1.50"}}},
        {"empty first: text, later numbers as texts",
         "a,b\n,1\n2,3\n",
         1,
         0,
         {"u", "g"},
         {"a", "b"},
         0,
         {{nullopt, "2"}, {"1", "3"}}},
        {"numbers first, a text later", "a\n1\n2\nx\n", 2, 0, {"g"}, {"a"}, EINVAL, {}},
        {"int64 first, a null later", "a\n1\n\"\"\n", 1, T, {"l"}, {"a"}, EINVAL, {}},
        {"as text, nothing changes",
         "a\n1\nx\n",
         1,
         CSVP_ARROW_TEXT,
         {"u"},
         {"a"},
         0,
         {{"1", "x"}}},
        {"a later record widens every batch",
         "a,b\n1,2\n3,4,x\n5\n",
         1,
         0,
         {"g", "g", "u"},
         {"a", "b", "3"},
         0,
         {{"1", "3", "5"}, {"2", "4", nullopt}, {nullopt, "x", nullopt}}},
        {"a quoted line break across the bound",
         "a,b\n\"x\ny\",1\n\"\n\",2\n",
         1,
         0,
         {"u", "g"},
         {"a", "b"},
         0,
         {{"x\ny", "\n"}, {"1", "2"}}},
        {"no data rows", "a,b\n", 1, T, {"u", "u"}, {"a", "b"}, 0, {{}, {}}},
    };
    test::temp_dir dir;
    for (const stream_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is written again for each case. That works because streamed reads its
        // stream to the end and releases it before the constructor returns.
        streamed got(dir.write("f.csv", c.csv), 0, c.rows, c.flags);
        ASSERT_EQ(got.open_rc, 0) << got.message;
        EXPECT_EQ(got.formats, c.formats);
        EXPECT_EQ(got.names, c.names);
        EXPECT_EQ(got.error, c.error) << got.message;
        if (!c.error) {
            EXPECT_EQ(got.columns, c.columns);
        }
    }
    // The column and row in the message count from 0: b is column 1, and 3,x is data row 1, the
    // start of the second batch.
    streamed changed(dir.write("f.csv", "a,b\n1,2\n3,x\n"), 0, 1, 0);
    EXPECT_EQ(changed.message, "column 1 (b) is \"u\" in the batch from row 1, \"g\" in the "
                               "stream's schema; stream it with CSVP_ARROW_TEXT");
    // A missing file is reported by the open itself, not by the first batch.
    streamed missing(dir.path() + "/none.csv", 0, 1, 0);
    EXPECT_EQ(missing.open_rc, -1);
    EXPECT_NE(missing.message, "");
    streamed flags(dir.write("f.csv", "a\n1\n"), 0, 1, 1u << 30);
    EXPECT_EQ(flags.open_rc, -1);
    EXPECT_EQ(flags.message, "unknown flags: 1073741824");
    EXPECT_EQ(csvp_arrow_stream_open("x", nullptr, 0, 0, 0, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "out is NULL");
}

// The stream released after any number of batches, with arrays and a
// schema still held (children moved out too), which outlive it.
TEST(ArrowStream, ReleasedAtAnyPoint) {
    std::mt19937_64 rng(5);
    test::temp_dir dir;
    // The second table's header ends up as an ordinary data row, which does no harm because the
    // stream is opened as text.
    std::string path = dir.write("r.csv", random_table(rng) + random_table(rng));
    for (int taken = 0; taken < 12; ++taken) {
        SCOPED_TRACE(taken);
        ArrowArrayStream s;
        ASSERT_EQ(csvp_arrow_stream_open(path.c_str(), nullptr, 0, 40, CSVP_ARROW_TEXT, &s), 0);
        ArrowSchema schema;
        ASSERT_EQ(s.get_schema(&s, &schema), 0);
        // Twelve counts are tried, from none to 11 batches of up to 40 rows. When the file ends
        // sooner, the remaining calls must still return 0 and leave release null, so those entries
        // are skipped later.
        std::vector<ArrowArray> held(static_cast<size_t>(taken));
        for (ArrowArray &a : held) ASSERT_EQ(s.get_next(&s, &a), 0);
        s.release(&s);
        EXPECT_EQ(s.release, nullptr);
        ArrowArray moved{};
        for (ArrowArray &a : held) {
            if (!a.release) continue;
            // The first batch that has columns gives up its first child before being released, so
            // that child has now lost both its parent and the stream.
            if (!moved.release && a.n_children) {
                moved = *a.children[0];
                a.children[0]->release = nullptr;
            }
            a.release(&a);
        }
        if (moved.release) {
            // Reading all the cells touches the child's buffers after the releases, and its format
            // comes from the schema, which has to outlive the stream as well.
            EXPECT_EQ(cells_of(moved, schema.children[0]->format).size(),
                      static_cast<size_t>(moved.length));
            moved.release(&moved);
        }
        schema.release(&schema);
    }
}

} // namespace
