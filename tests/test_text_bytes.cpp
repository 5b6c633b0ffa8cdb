// SPDX-License-Identifier: MIT
// The text kernels of scan/text_bytes.h, the functions built on them and the
// word loads of the text hash,
// against references written one byte at a time: every byte value at every
// place of a load, and generated texts of every length from 0 to 200 at
// every alignment, each in a buffer of exactly its size so that a read past
// its end is caught by the address sanitizer.
#include <gtest/gtest.h>

#include "common/hash.h"
#include "output/shown_text.h"
#include "query/text_finder.h"
#include "scan/text_bytes.h"

#include "quendle_csv.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace quendle;

constexpr size_t MAX_LEN = 200, ALIGNMENTS = 16;

// len bytes at an address `align` bytes past a 16-byte boundary, in an
// allocation that ends with them.
class placed_bytes {
  public:
    placed_bytes(const unsigned char *bytes, size_t len, size_t align)
        : block_(new unsigned char[align + len]), p_(block_.get() + align) {
        if (len) std::memcpy(p_, bytes, len);
    }
    const unsigned char *get() const { return p_; }

  private:
    std::unique_ptr<unsigned char[]> block_;
    unsigned char *p_;
};

// A text of len bytes whose first stop (a byte of `stops`) lies at `at`
// (len: none), the bytes before it drawn from `plain`, those after it from
// every value.
std::vector<unsigned char> text_with_stop(std::mt19937 &rng, size_t len, size_t at,
                                          const std::string &plain, const std::string &stops) {
    std::vector<unsigned char> text(len);
    for (size_t i = 0; i < len; i++) {
        if (i < at)
            text[i] = static_cast<unsigned char>(plain[rng() % plain.size()]);
        else if (i == at)
            text[i] = static_cast<unsigned char>(stops[rng() % stops.size()]);
        else
            text[i] = static_cast<unsigned char>(rng() % 4 ? plain[rng() % plain.size()] : rng());
    }
    return text;
}

template <bool Escapes> std::string bytes_where(bool stop) {
    std::string out;
    for (int c = 0; c < 256; c++)
        if (stops_at<Escapes>(static_cast<unsigned char>(c)) == stop) out += static_cast<char>(c);
    return out;
}

template <bool Escapes> unsigned reference_stops_16(const unsigned char *p) {
    unsigned m = 0;
    for (unsigned i = 0; i < 16; i++) m |= unsigned{stops_at<Escapes>(p[i])} << i;
    return m;
}

template <bool Escapes> size_t reference_skip(const unsigned char *p, size_t i, size_t len) {
    while (i < len && !stops_at<Escapes>(p[i])) i++;
    return i;
}

// Each byte value at each place of a load among plain bytes, then loads of
// random bytes: the 16-byte flags exact, the word's lowest flag exact.
template <bool Escapes> void check_stop_loads() {
    std::vector<std::vector<unsigned char>> loads;
    for (int c = 0; c < 256; c++)
        for (size_t at = 0; at < 16; at++) {
            std::vector<unsigned char> load(16, 'a');
            load[at] = static_cast<unsigned char>(c);
            loads.push_back(load);
        }
    std::mt19937 rng(7);
    for (int n = 0; n < 4096; n++) {
        std::vector<unsigned char> load(16);
        for (auto &b : load)
            b = static_cast<unsigned char>(rng() % 3 ? 0x20 + rng() % 0x60 : rng());
        loads.push_back(load);
    }
    for (const auto &load : loads) {
        const unsigned char *p = load.data();
        ASSERT_EQ(stops_16<Escapes>(p), reference_stops_16<Escapes>(p));
        for (size_t half = 0; half < 16; half += 8) {
            uint64_t flags = stops_8<Escapes>(p + half);
            size_t first = reference_skip<Escapes>(p + half, 0, 8);
            ASSERT_EQ(flags == 0, first == 8);
            if (flags) {
                ASSERT_EQ(static_cast<size_t>(std::countr_zero(flags) / 8), first);
            }
        }
    }
}

TEST(TextBytes, StopLoadsMatchTheByteRule) {
    check_stop_loads<true>();
    check_stop_loads<false>();
}

template <bool Escapes> void check_skip_to_stop() {
    std::mt19937 rng(11);
    const std::string plain = bytes_where<Escapes>(false), stops = bytes_where<Escapes>(true);
    for (size_t len = 0; len <= MAX_LEN; len++)
        for (size_t align = 0; align < ALIGNMENTS; align++)
            for (size_t at : {size_t{0}, len / 2, len, rng() % (len + 1), rng() % (len + 1)}) {
                auto text = text_with_stop(rng, len, at, plain, stops);
                placed_bytes placed(text.data(), len, align);
                const unsigned char *p = placed.get();
                for (size_t from = 0; from <= len; from += from < 20 || from + 20 > len ? 1 : 7)
                    ASSERT_EQ(skip_to_stop<Escapes>(p, from, len),
                              reference_skip<Escapes>(p, from, len))
                        << "len " << len << " align " << align << " from " << from;
            }
}

TEST(TextBytes, SkipToStopMatchesAByteLoopAtEveryLengthAndAlignment) {
    check_skip_to_stop<true>();
    check_skip_to_stop<false>();
}

TEST(TextBytes, ShortTextIsPlainMatchesTheByteRule) {
    std::mt19937 rng(13);
    const std::string plain = bytes_where<true>(false), stops = bytes_where<true>(true);
    for (size_t len = 0; len < 16; len++)
        for (size_t align = 0; align < ALIGNMENTS; align++) {
            std::vector<std::vector<unsigned char>> texts;
            for (int c = 0; c < 256; c++)
                for (size_t at = 0; at < len; at++) {
                    std::vector<unsigned char> text(len, 'x');
                    text[at] = static_cast<unsigned char>(c);
                    texts.push_back(text);
                }
            for (int n = 0; n < 64; n++)
                texts.push_back(text_with_stop(rng, len, rng() % (len + 1), plain, stops));
            texts.emplace_back(len, 'x');
            for (const auto &text : texts) {
                placed_bytes placed(text.data(), len, align);
                ASSERT_EQ(short_text_is_plain(placed.get(), len),
                          reference_skip<true>(placed.get(), 0, len) == len)
                    << "len " << len << " align " << align;
            }
        }
}

// The shown text of ASCII texts with NULs, escapes and a valid two-byte
// sequence: shown in place up to the first NUL, plain exactly when nothing
// before it is escaped in JSON.
TEST(TextBytes, ShowTextMeasuresAndClassifiesAtEveryLengthAndAlignment) {
    std::mt19937 rng(17);
    const std::string pieces[] = {
        "a",       "Z", "0", " ", "~", "\"", "\\", "\n", "\x01", "\x7f", std::string(1, '\0'),
        "\xC3\xA9"};
    for (size_t len = 0; len <= MAX_LEN; len++)
        for (size_t align = 0; align < ALIGNMENTS; align++)
            for (int n = 0; n < 3; n++) {
                std::string text;
                const size_t rare = n == 0 ? 0 : 1 + rng() % 40; // n == 0: only "a"
                while (text.size() < len)
                    text += rare && rng() % rare == 0 ? pieces[rng() % std::size(pieces)] : "a";
                text.resize(len);
                if (len && static_cast<unsigned char>(text[len - 1]) == 0xC3) text[len - 1] = 'a';
                placed_bytes placed(reinterpret_cast<const unsigned char *>(text.data()), len,
                                    align);
                const char *p = reinterpret_cast<const char *>(placed.get());
                shown_text shown;
                ASSERT_TRUE(show_text(p, len, &shown));
                size_t shown_len = strnlen(text.c_str(), len);
                bool plain = true;
                for (size_t i = 0; i < shown_len; i++) {
                    auto c = static_cast<unsigned char>(text[i]);
                    plain = plain && c >= 0x20 && c != '"' && c != '\\';
                }
                ASSERT_EQ(shown.owned, nullptr);
                ASSERT_EQ(shown.text, p);
                ASSERT_EQ(shown.len, shown_len) << "len " << len << " align " << align;
                ASSERT_EQ(shown.plain, plain) << "len " << len << " align " << align;
            }
}

TEST(TextBytes, FoldedHitsMatchTheFoldOfEveryByte) {
    for (int f = 0; f < 256; f++) {
        auto first = static_cast<unsigned char>(f);
        if (fold(first) != first) continue;
        for (unsigned rotate = 0; rotate < 16; rotate++)
            for (unsigned window = 0; window < 16; window++) {
                unsigned char load[16];
                for (unsigned i = 0; i < 16; i++)
                    load[i] = static_cast<unsigned char>(16 * window + (i + rotate) % 16);
                unsigned expected = 0;
                for (unsigned i = 0; i < 16; i++) expected |= unsigned{fold(load[i]) == first} << i;
                ASSERT_EQ(folded_hits_16(load, first), expected) << "first " << f;
            }
    }
}

// The case-blind finder, whose longer texts are scanned by folded_hits_16,
// against a search of every place: texts and needles of a few letters in
// both cases, so that matches and near matches are common, with NULs and
// bytes above 0x7F among them.
TEST(TextBytes, FoldedFinderMatchesASearchOfEveryPlace) {
    std::mt19937 rng(19);
    const char alphabet[] = {'a', 'A', 'b', 'B', '@', '`', '\0', '\xE1', '\xC1'};
    auto folded_at = [](const unsigned char *hay, const std::string &needle, size_t pos) {
        for (size_t k = 0; k < needle.size(); k++)
            if (fold(hay[pos + k]) != fold(static_cast<unsigned char>(needle[k]))) return false;
        return true;
    };
    for (size_t len = 0; len <= MAX_LEN; len++)
        for (size_t align = 0; align < ALIGNMENTS; align++)
            for (int n = 0; n < 4; n++) {
                std::string needle;
                for (size_t k = 1 + rng() % 4; k > 0; k--) {
                    char c;
                    do c = alphabet[rng() % std::size(alphabet)];
                    while (c == '\0');
                    needle += c;
                }
                std::vector<unsigned char> hay(len);
                // Mostly 'a', so that a needle of 'a's is found only near its end.
                for (auto &b : hay)
                    b = static_cast<unsigned char>(
                        rng() % 8 ? 'a' : alphabet[rng() % std::size(alphabet)]);
                placed_bytes placed(hay.data(), len, align);
                const unsigned char *p = placed.get();
                bool expected = false;
                for (size_t pos = 0; !expected && pos + needle.size() <= len; pos++)
                    expected = folded_at(p, needle, pos);
                text_finder finder(needle.data(), needle.size(), true);
                ASSERT_EQ(finder.in(reinterpret_cast<const char *>(p), len), expected)
                    << "len " << len << " align " << align << " needle " << needle;
            }
}

TEST(TextBytes, FourAsciiUnitsMatchUnitByUnit) {
    auto check = [](const unsigned char *p) {
        for (bool big : {false, true}) {
            unsigned char got[4] = {0xEE, 0xEE, 0xEE, 0xEE}, want[4] = {0xEE, 0xEE, 0xEE, 0xEE};
            bool ascii = true;
            for (int k = 0; k < 4; k++) {
                uint32_t u = big ? unit_at<true>(p + 2 * k) : unit_at<false>(p + 2 * k);
                ascii = ascii && u >= 1 && u <= 0x7F;
            }
            if (ascii)
                for (int k = 0; k < 4; k++) want[k] = p[2 * k + (big ? 1 : 0)];
            bool took = big ? four_ascii_units<true>(p, got) : four_ascii_units<false>(p, got);
            ASSERT_EQ(took, ascii);
            ASSERT_EQ(std::memcmp(got, want, 4), 0);
        }
    };
    for (uint32_t u = 0; u < 0x10000; u++)
        for (int lane = 0; lane < 4; lane++) {
            unsigned char units[8] = {'a', 0, 'a', 0, 'a', 0, 'a', 0};
            units[2 * lane] = static_cast<unsigned char>(u);
            units[2 * lane + 1] = static_cast<unsigned char>(u >> 8);
            check(units);
            for (int k = 0; k < 4; k++) std::swap(units[2 * k], units[2 * k + 1]);
            check(units);
        }
}

// UTF-16 to UTF-8 one unit at a time: zero units dropped, a surrogate pair
// as one code point, a lone surrogate as U+FFFD.
std::string reference_utf8(const std::vector<uint16_t> &units) {
    std::string out;
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (size_t i = 0; i < units.size(); i++) {
        uint32_t u = units[i];
        if (u == 0) continue;
        bool high = u >= 0xD800 && u <= 0xDBFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            put(0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put(0xFFFD);
        } else {
            put(u);
        }
    }
    return out;
}

TEST(TextBytes, Utf16TranscodingMatchesAUnitLoopAtEveryLengthAndAlignment) {
    std::mt19937 rng(23);
    const uint16_t rare[] = {0,      0x7F,   0x80,   0xFF,   0x100,  0x7FF,  0x800,
                             0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFD, 0xFFFF, 0x2C2C};
    for (size_t n_units = 0; n_units <= MAX_LEN / 2; n_units++)
        for (size_t align = 0; align < ALIGNMENTS; align++)
            for (bool big : {false, true}) {
                std::vector<uint16_t> units(n_units);
                for (auto &u : units)
                    u = rng() % 6 ? static_cast<uint16_t>(1 + rng() % 0x7F)
                                  : rare[rng() % std::size(rare)];
                std::vector<unsigned char> bytes;
                for (uint16_t u : units) {
                    unsigned char lo = static_cast<unsigned char>(u),
                                  hi = static_cast<unsigned char>(u >> 8);
                    bytes.push_back(big ? hi : lo);
                    bytes.push_back(big ? lo : hi);
                }
                placed_bytes placed(bytes.data(), bytes.size(), align);
                unsigned char *out = nullptr;
                uint64_t out_len = 0;
                ASSERT_EQ(
                    csv_utf16_to_utf8(placed.get(), bytes.size(), big, 0, &out, &out_len, nullptr),
                    0);
                std::string got(reinterpret_cast<char *>(out), out_len);
                std::free(out);
                ASSERT_EQ(got, reference_utf8(units)) << n_units << " units, align " << align;
            }
}

// The text hash with its words gathered a byte at a time: eight bytes in
// order, then the tail of 4 to 7 bytes as its first and last four, of 1 to
// 3 as its first, middle and last byte.
uint32_t reference_hash(const unsigned char *p, size_t n) {
    auto bytes = [&](size_t at, size_t count) {
        uint64_t w = 0;
        for (size_t k = 0; k < count; k++) w |= uint64_t{p[at + k]} << (8 * k);
        return w;
    };
    uint64_t h = mix(n + 0x27d4eb2f165667c5u);
    size_t i = 0;
    for (; n - i >= 8; i += 8) h = mix(h ^ bytes(i, 8));
    size_t tail = n - i;
    if (tail >= 4)
        h = mix(h ^ (bytes(i, 4) | bytes(n - 4, 4) << 32));
    else if (tail > 0)
        h = mix(h ^ (bytes(i, 1) | bytes(i + tail / 2, 1) << 8 | bytes(n - 1, 1) << 16));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

// The hash reads only the text's own bytes, gives every placement of them
// the same value, and depends on each of them.
TEST(TextBytes, HashOfEveryLengthAndAlignmentMatchesByteWords) {
    std::mt19937 rng(29);
    for (size_t len = 0; len <= MAX_LEN; len++) {
        std::vector<unsigned char> text(len);
        for (auto &b : text) b = static_cast<unsigned char>(rng());
        const uint32_t expected = reference_hash(text.data(), len);
        for (size_t align = 0; align < ALIGNMENTS; align++) {
            placed_bytes placed(text.data(), len, align);
            ASSERT_EQ(hash_bytes(reinterpret_cast<const char *>(placed.get()), len), expected)
                << "len " << len << " align " << align;
        }
        for (size_t at = 0; at < len; at++) {
            std::vector<unsigned char> changed = text;
            changed[at] ^= static_cast<unsigned char>(1 + rng() % 255);
            placed_bytes placed(changed.data(), len, 0);
            ASSERT_NE(hash_bytes(reinterpret_cast<const char *>(placed.get()), len), expected)
                << "len " << len << " byte " << at;
        }
    }
}

} // namespace
