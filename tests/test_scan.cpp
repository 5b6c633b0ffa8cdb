// SPDX-License-Identifier: MIT
// The structural scan kernels and the parser built on them, against
// references written one byte at a time: every kernel must give the masks of
// the scalar kernel, and a parse with every kernel must give exactly the
// table (store bytes and offsets included) of a plain byte-loop parser, over
// many generated inputs cut at every block boundary.
#include "test_support.h"
#include <gtest/gtest.h>

#include "load/load.h"
#include "parse/parse.h"
#include "scan/scan.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using quendle::block_masks;
using quendle::scan_choice;

// ---------------------------------------------------------------------------
// The reference parser: a byte loop over the text, producing plain vectors.

struct reference_table {
    std::string store;
    std::vector<csv_span> names;
    std::vector<std::vector<csv_span>> rows;
    int64_t ragged = 0, blank = 0, unterminated_row = 0;
    int32_t unterminated = 0, expected_cols = 0;
    std::vector<csv_warning> samples;
};

class reference_parser {
  public:
    reference_parser(const std::string &text, int has_header, char delim)
        : text_(text), header_(has_header), delim_(delim) {}

    reference_table parse() {
        if (text_.empty()) return out_;
        out_.store.assign(1, '\0');
        size_t p = text_.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        while (p < text_.size()) p = record(p);
        for (auto &row : out_.rows) row.resize(out_.names.size(), csv_span{0, 0});
        return out_;
    }

  private:
    bool is_end(size_t i) const {
        char c = text_[i];
        return c == delim_ || c == '\r' || c == '\n';
    }
    size_t field_end(size_t i) const {
        while (i < text_.size() && !is_end(i)) i++;
        return i;
    }
    csv_span append(const std::string &s) {
        if (s.empty()) return csv_span{0, 0};
        csv_span span{static_cast<uint32_t>(out_.store.size()), static_cast<uint32_t>(s.size())};
        out_.store += s;
        out_.store += '\0';
        return span;
    }
    void sample(int32_t kind, int32_t actual) {
        if (out_.samples.size() < CSV_MAX_SAMPLES)
            out_.samples.push_back({kind, records_ + 1, out_.expected_cols, actual});
    }
    void widen(size_t n) {
        while (out_.names.size() < n) append_name(std::to_string(out_.names.size() + 1));
    }
    void append_name(const std::string &name) { out_.names.push_back(append(name)); }

    // One field from i; returns the byte that ends it.
    size_t field(size_t i) {
        if (i < text_.size() && text_[i] == '"') {
            std::string content;
            size_t q = i + 1;
            for (;; q++) {
                if (q == text_.size()) {
                    cells_.push_back(append(content));
                    open_quote_ = true;
                    if (!out_.unterminated) {
                        out_.unterminated = 1;
                        out_.unterminated_row = records_ + 1;
                        sample(CSV_WARN_UNTERMINATED_QUOTE, 0);
                    }
                    return q;
                }
                if (text_[q] != '"') {
                    content += text_[q];
                } else if (q + 1 < text_.size() && text_[q + 1] == '"') {
                    content += '"';
                    q++;
                } else {
                    break;
                }
            }
            cells_.push_back(append(content));
            return field_end(q + 1);
        }
        size_t e = field_end(i);
        cells_.push_back(append(text_.substr(i, e - i)));
        return e;
    }

    size_t record(size_t p) {
        cells_.clear();
        open_quote_ = false;
        size_t e;
        for (;; p = e + 1) {
            e = field(p);
            if (e == text_.size() || text_[e] != delim_) break;
        }
        bool at_line_end = e != text_.size();
        size_t next = text_.size();
        if (at_line_end) {
            next = e + 1;
            if (text_[e] == '\r' && next < text_.size() && text_[next] == '\n') next++;
        }
        bool blank =
            at_line_end && next < text_.size() && cells_.size() == 1 && cells_[0].length == 0;
        if (blank) {
            out_.blank++;
            sample(CSV_WARN_BLANK, 1);
        }
        if (records_ == 0) {
            widen(cells_.size());
            out_.expected_cols = static_cast<int32_t>(cells_.size());
            if (header_)
                for (size_t c = 0; c < cells_.size(); c++) out_.names[c] = cells_[c];
            else
                out_.rows.push_back(cells_);
        } else {
            if (!blank && !open_quote_ &&
                static_cast<int32_t>(cells_.size()) != out_.expected_cols) {
                out_.ragged++;
                sample(CSV_WARN_RAGGED, static_cast<int32_t>(cells_.size()));
            }
            widen(cells_.size());
            out_.rows.push_back(cells_);
        }
        records_++;
        return next;
    }

    const std::string &text_;
    int header_;
    char delim_;
    reference_table out_;
    std::vector<csv_span> cells_;
    bool open_quote_ = false;
    int64_t records_ = 0;
};

bool same_span(csv_span a, csv_span b) {
    return a.offset == b.offset && a.length == b.length;
}

// The table must equal the reference in every result.
::testing::AssertionResult same_table(const csv_table &t, const reference_table &r) {
    auto fail = [] { return ::testing::AssertionFailure(); };
    if (t.in_use != 1) return fail() << "in_use " << t.in_use;
    if (t.blob_len != r.store.size() ||
        (t.blob_len && std::memcmp(t.blob, r.store.data(), t.blob_len) != 0))
        return fail() << "store differs (" << t.blob_len << " bytes, reference " << r.store.size()
                      << ")";
    if (static_cast<size_t>(t.n_cols) != r.names.size())
        return fail() << "n_cols " << t.n_cols << ", reference " << r.names.size();
    for (int c = 0; c < t.n_cols; c++)
        if (!same_span(t.col_names[c], r.names[c])) return fail() << "name " << c << " differs";
    if (static_cast<size_t>(t.n_rows) != r.rows.size())
        return fail() << "n_rows " << t.n_rows << ", reference " << r.rows.size();
    if (t.n_rows > t.row_cap) return fail() << "row_cap " << t.row_cap;
    for (int64_t row = 0; row < t.n_rows; row++)
        for (int c = 0; c < t.n_cols; c++)
            if (!same_span(t.cells[row * t.n_cols + c], r.rows[row][c]))
                return fail() << "cell " << row << "," << c << " differs";
    if (t.ragged_rows != r.ragged || t.blank_rows != r.blank ||
        t.unterminated_quote != r.unterminated || t.unterminated_row != r.unterminated_row ||
        t.expected_cols != r.expected_cols)
        return fail() << "counters differ";
    if (static_cast<size_t>(t.n_samples) != r.samples.size()) return fail() << "sample count";
    for (int i = 0; i < t.n_samples; i++) {
        const csv_warning &a = t.samples[i], &b = r.samples[i];
        if (a.kind != b.kind || a.row != b.row || a.expected != b.expected || a.actual != b.actual)
            return fail() << "sample " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Generated inputs

// Text drawn mostly from the bytes that shape CSV, so that quotes, doubled
// quotes, delimiters and line ends meet at every position.
std::string random_text(std::mt19937 &rng, size_t len) {
    static const char ALPHABET[] = {'a',  'b', ',',  ',', '"',  '"',    '\r',   '\n',
                                    '\n', ';', '\t', ' ', '\0', '\xFF', '\x80', 'x'};
    std::string s(len, ' ');
    for (char &c : s) c = ALPHABET[rng() % sizeof ALPHABET];
    return s;
}

// Records of quoted and unquoted fields of random lengths, some with
// doubled quotes and embedded line ends.
std::string random_records(std::mt19937 &rng, size_t approx_len) {
    std::string s;
    while (s.size() < approx_len) {
        int fields = 1 + rng() % 6;
        for (int f = 0; f < fields; f++) {
            if (f) s += ',';
            size_t n = rng() % 3 == 0 ? rng() % 80 : rng() % 8;
            if (rng() % 3 == 0) {
                s += '"';
                for (size_t i = 0; i < n; i++) {
                    unsigned r = rng() % 12;
                    s += r == 0 ? "\"\"" : r == 1 ? "," : r == 2 ? "\r\n" : "q";
                }
                s += '"';
                if (rng() % 10 == 0) s += "junk\"";
            } else {
                s += std::string(n, 'v');
            }
        }
        unsigned end = rng() % 4;
        s += end == 0 ? "\r\n" : end == 1 ? "\r" : "\n";
    }
    return s;
}

// Wide records, mostly of plain fields (some with a quote inside, which
// does not make them quoted) in long runs, broken by empty and quoted
// fields, so that runs of plain fields cross blocks and end at every kind
// of field and line end.
std::string plain_run_records(std::mt19937 &rng, size_t approx_len) {
    static const char PLAIN[] = "abcxyz0189 .-_\xC3\xA9";
    std::string s;
    while (s.size() < approx_len) {
        int fields = 1 + rng() % 40;
        for (int f = 0; f < fields; f++) {
            if (f) s += ',';
            unsigned kind = rng() % 16;
            if (kind < 2) continue; // empty
            if (kind < 4) {
                s += '"';
                for (size_t i = rng() % 12; i > 0; i--) {
                    unsigned r = rng() % 8;
                    s += r == 0 ? "\"\"" : r == 1 ? "," : r == 2 ? "\r\n" : "q";
                }
                s += '"';
                continue;
            }
            for (size_t i = 1 + rng() % (rng() % 4 == 0 ? 70 : 12); i > 0; i--)
                s += PLAIN[rng() % (sizeof PLAIN - 1)];
            if (rng() % 25 == 0) s += "\"x";
        }
        unsigned end = rng() % 6;
        s += end == 0 ? "\r\n" : end == 1 ? "\r" : "\n";
    }
    if (rng() % 3 == 0) s.pop_back(); // the last record without its line end
    return s;
}

// Records of one width, as most files have, with now and then a record
// that is anything but ordinary: another width, a quoted field with doubled
// quotes, delimiters or line ends, bytes after a closing quote, an open
// quote, a field longer than many blocks, a blank line, each kind of line
// end. Long enough to cross many batches of blocks.
std::string regular_records(std::mt19937 &rng, size_t approx_len, int width) {
    std::string s;
    while (s.size() < approx_len) {
        int fields = rng() % 40 == 0 ? 1 + rng() % (2 * width) : width;
        for (int f = 0; f < fields; f++) {
            if (f) s += ',';
            unsigned kind = rng() % 100;
            if (kind < 15) continue; // empty
            if (kind < 30) {
                s += '"';
                for (size_t i = rng() % 50; i > 0; i--) {
                    unsigned r = rng() % 10;
                    s += r == 0 ? "\"\"" : r == 1 ? "," : r == 2 ? "\n" : "q";
                }
                s += '"';
                if (rng() % 50 == 0) s += "junk";
                continue;
            }
            size_t n = kind < 32    ? 33 + rng() % 60
                       : kind == 32 ? 9000 + rng() % 200
                                    : 1 + rng() % 20;
            for (size_t i = 0; i < n; i++) s += "abc019 .-"[rng() % 9];
            if (kind == 33) s += "\"x";
        }
        unsigned end = rng() % 20;
        s += end == 0 ? "\r\n" : end == 1 ? "\r" : end == 2 ? "\n\n" : "\n";
    }
    if (rng() % 2) s += "\"open,";
    return s;
}

const int DELIMITERS[] = {',', ';', '\t', '\n', '\r', '"', 0xFF, 0x80, 'a'};

// QUENDLE_SCAN_KERNEL (scalar, sse2 or avx2) runs this program with that
// kernel alone: the parser and the loaders use it, and the kernels' tests
// check only it. Unset, the CPU's choice runs and every kernel is checked.
scan_choice kernel_of_the_run() {
    const char *name = std::getenv("QUENDLE_SCAN_KERNEL");
    scan_choice choice;
    if (!quendle::scan_choice_named(name, &choice) || !quendle::force_scan_kernel(choice)) {
        std::fprintf(stderr, "QUENDLE_SCAN_KERNEL=%s: not a kernel that this CPU runs\n", name);
        std::exit(2);
    }
    return choice;
}

const scan_choice RUN_KERNEL = kernel_of_the_run();

std::vector<scan_choice> runnable_kernels() {
    if (RUN_KERNEL != scan_choice::automatic) return {RUN_KERNEL};
    std::vector<scan_choice> kinds = {scan_choice::scalar, scan_choice::sse2};
    if (quendle::force_scan_kernel(scan_choice::avx2)) kinds.push_back(scan_choice::avx2);
    quendle::force_scan_kernel(RUN_KERNEL);
    return kinds;
}

const char *name_of(scan_choice c) {
    return c == scan_choice::scalar ? "scalar" : c == scan_choice::sse2 ? "sse2" : "avx2";
}

quendle::scan_kernel kernel_of(scan_choice c) {
    return c == scan_choice::scalar ? quendle::scan_scalar
           : c == scan_choice::sse2 ? quendle::scan_sse2
                                    : quendle::scan_avx2;
}

TEST(ScanChoice, NamesOfTheKernels) {
    const struct {
        const char *name;
        bool known;
        scan_choice choice;
    } cases[] = {
        {nullptr, true, scan_choice::automatic}, {"", true, scan_choice::automatic},
        {"auto", true, scan_choice::automatic},  {"scalar", true, scan_choice::scalar},
        {"sse2", true, scan_choice::sse2},       {"avx2", true, scan_choice::avx2},
        {"AVX2", false, scan_choice::automatic}, {"neon", false, scan_choice::automatic},
        {"sse", false, scan_choice::automatic},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        scan_choice got = scan_choice::automatic;
        EXPECT_EQ(quendle::scan_choice_named(c.name, &got), c.known);
        EXPECT_EQ(got, c.choice);
    }
}

class ScanKernels : public ::testing::Test {
  protected:
    void TearDown() override { quendle::force_scan_kernel(RUN_KERNEL); }

    // Parses text with every kernel and requires the reference's table.
    void expect_reference_table(const std::string &text, int has_header, int delim) {
        reference_table want = reference_parser(text, has_header, static_cast<char>(delim)).parse();
        csv_parse_opts opts{};
        opts.delimiter = delim;
        for (scan_choice kind : kernels) {
            quendle::force_scan_kernel(kind);
            test::parsed got(text, has_header, &opts);
            ASSERT_EQ(got.rc, 0);
            ASSERT_TRUE(same_table(got.t, want))
                << name_of(kind) << " kernel, delimiter " << delim << ", header " << has_header
                << ", input of " << text.size() << " bytes: " << ::testing::PrintToString(text);
        }
    }

    std::vector<scan_choice> kernels = runnable_kernels();
};

TEST_F(ScanKernels, EveryKernelGivesTheScalarMasks) {
    std::mt19937 rng(20261224);
    for (int round = 0; round < 400; round++) {
        std::string text = random_text(rng, 64 * (1 + rng() % 6));
        for (int delim : DELIMITERS) {
            for (uint64_t before : {uint64_t{0}, ~uint64_t{0}}) {
                size_t blocks = text.size() / 64;
                std::vector<block_masks> want(blocks), got(blocks);
                auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
                uint64_t want_after =
                    quendle::scan_scalar(bytes, blocks, delim, before, want.data());
                for (scan_choice kind : kernels) {
                    ASSERT_EQ(kernel_of(kind)(bytes, blocks, delim, before, got.data()), want_after)
                        << name_of(kind);
                    for (size_t b = 0; b < blocks; b++) {
                        ASSERT_EQ(got[b].seps, want[b].seps) << "block " << b;
                        ASSERT_EQ(got[b].quotes, want[b].quotes) << "block " << b;
                        ASSERT_EQ(got[b].parity, want[b].parity) << "block " << b;
                    }
                }
            }
        }
    }
}

TEST_F(ScanKernels, ScalarMasksOfAKnownBlock) {
    std::string text = "a,\"b\"\"c\"\r\n" + std::string(54, 'z');
    block_masks m;
    auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    EXPECT_EQ(quendle::scan_scalar(bytes, 1, ',', 0, &m), 0u);
    EXPECT_EQ(m.seps, 0b1100000010u);   // ',' CR LF
    EXPECT_EQ(m.quotes, 0b0010110100u); // the four quotes
    EXPECT_EQ(m.parity, 0b0001101100u); // inside the quoted field, pairs flipping twice
}

// Random bytes of the CSV alphabet: every prefix of each input, so that the
// input ends at every position of a block and of a quoted field.
TEST_F(ScanKernels, EveryPrefixOfRandomTextGivesTheReferenceTable) {
    std::mt19937 rng(7);
    for (int round = 0; round < 60; round++) {
        std::string text = random_text(rng, 140 + rng() % 60);
        int delim = DELIMITERS[round % (sizeof DELIMITERS / sizeof *DELIMITERS)];
        for (size_t cut = 0; cut <= text.size(); cut++)
            expect_reference_table(text.substr(0, cut), round % 2, delim);
    }
}

// Realistic records shifted by every offset within a block, so that each
// quote, doubled quote and line end falls on every bit position.
TEST_F(ScanKernels, RecordsAtEveryBlockOffsetGiveTheReferenceTable) {
    std::mt19937 rng(11);
    for (int round = 0; round < 40; round++) {
        std::string records = random_records(rng, 300 + rng() % 300);
        for (size_t shift = 0; shift <= 64; shift++)
            expect_reference_table(std::string(shift, 'p') + records, 1, ',');
    }
}

// Wide records of plain fields, shifted by every offset within a block, and
// every prefix of some, so that a run of plain fields starts, ends and is
// cut at every bit position.
TEST_F(ScanKernels, RunsOfPlainFieldsGiveTheReferenceTable) {
    std::mt19937 rng(13);
    for (int round = 0; round < 30; round++) {
        std::string records = plain_run_records(rng, 400 + rng() % 900);
        for (size_t shift = 0; shift <= 64; shift++)
            expect_reference_table(std::string(shift, 'p') + records, round % 2, ',');
    }
    for (int round = 0; round < 4; round++) {
        std::string records = plain_run_records(rng, 300);
        for (size_t cut = 0; cut <= records.size(); cut++)
            expect_reference_table(records.substr(0, cut), 1, ',');
    }
}

// Long runs of records of one width, which the parser takes a record at a
// time straight from the masks, broken by every kind of other record, at
// every offset within a block, and cut into two pieces anywhere in the runs.
TEST_F(ScanKernels, RunsOfRecordsOfOneWidthGiveTheReferenceTable) {
    std::mt19937 rng(17);
    for (int round = 0; round < 8; round++) {
        std::string records = regular_records(rng, 30000, 1 + round % 7);
        for (size_t shift = 0; shift <= 64; shift += 1 + round % 3)
            expect_reference_table(std::string(shift, 'p') + "\n" + records, 1, ',');
    }
    for (int round = 0; round < 6; round++) {
        std::string records = regular_records(rng, 300, 3);
        for (size_t cut = 0; cut <= records.size(); cut++)
            expect_reference_table(records.substr(0, cut), round % 2, ',');
    }
}

// Texts that end at every offset around a batch of scanned blocks, so that
// the last batches hold a few blocks or one and records that started in
// the batch before run into them.
TEST_F(ScanKernels, RecordsIntoTheLastBlocksOfATextGiveTheReferenceTable) {
    std::mt19937 rng(29);
    std::string records = "a,b,c,d,e\n" + regular_records(rng, 17000, 5);
    for (size_t len = 16384 - 200; len <= 16384 + 200; len++)
        expect_reference_table(records.substr(0, len), 1, ',');
}

// A record wider than the first widens the rows; the records of the first
// width after it are padded to the new width.
TEST_F(ScanKernels, RecordsAfterAWiderOneGiveTheReferenceTable) {
    std::mt19937 rng(19);
    for (int round = 0; round < 20; round++) {
        std::string records = regular_records(rng, 2000, 3);
        expect_reference_table("a,b,c\n1,2,3,4,5,6,7\n" + records, 1, ',');
        expect_reference_table("a,b,c\n1\n" + records, 0, ',');
    }
}

// Long runs of quotes and doubled quotes whose pairs straddle block
// boundaries, closed or left open.
TEST_F(ScanKernels, QuoteRunsAcrossBlocksGiveTheReferenceTable) {
    for (size_t lead = 0; lead < 70; lead++)
        for (size_t run : {1, 2, 3, 63, 64, 65, 128, 129}) {
            std::string quotes(run, '"');
            std::string field = std::string(lead, 'c') + "," + quotes + "x" + quotes;
            expect_reference_table(field + "\n", 0, ',');
            expect_reference_table(field, 0, ',');
            expect_reference_table("\"" + std::string(lead, 'c') + quotes + ",z\r\ny", 0, ',');
        }
}

TEST_F(ScanKernels, ManyRandomInputsGiveTheReferenceTable) {
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; round++) {
        bool structured = rng() % 2;
        size_t len = rng() % 700;
        std::string text = structured ? random_records(rng, len) : random_text(rng, len);
        int delim = structured ? ',' : DELIMITERS[rng() % (sizeof DELIMITERS / sizeof *DELIMITERS)];
        expect_reference_table(text, rng() % 2, delim);
    }
}

// ---------------------------------------------------------------------------
// Text parsed in pieces, and files loaded a read at a time

// A parsed table in the reference's form, to compare two parses.
reference_table as_reference(const csv_table &t) {
    reference_table r;
    if (t.blob) r.store.assign(t.blob, t.blob_len);
    r.names.assign(t.col_names, t.col_names + t.n_cols);
    for (int64_t row = 0; row < t.n_rows; row++)
        r.rows.emplace_back(t.cells + row * t.n_cols, t.cells + (row + 1) * t.n_cols);
    r.ragged = t.ragged_rows;
    r.blank = t.blank_rows;
    r.unterminated = t.unterminated_quote;
    r.unterminated_row = t.unterminated_row;
    r.expected_cols = t.expected_cols;
    r.samples.assign(t.samples, t.samples + t.n_samples);
    return r;
}

// Parses text in two pieces cut at `cut`, as a loader feeds it.
int parse_in_two(csv_table *t, const std::string &text, uint64_t cut, int has_header,
                 const csv_parse_opts *opts) {
    quendle::text_parse *p = quendle::parse_begin(t, has_header, opts, text.size(), text.size());
    uint64_t used;
    if (quendle::parse_piece(p, text.data(), cut, 0, false, &used) != 0) return -1;
    if (quendle::parse_piece(p, text.data() + used, text.size() - used, used, true, &used) != 0)
        return -1;
    return quendle::parse_end(p, text.size());
}

TEST_F(ScanKernels, TextCutAnywhereInTwoPiecesGivesTheWholeParse) {
    std::mt19937 rng(5);
    for (int round = 0; round < 40; round++) {
        bool structured = round % 2;
        std::string text = structured ? random_records(rng, 200) : random_text(rng, 150);
        if (round % 5 == 0) text = "\xEF\xBB\xBF" + text;
        csv_parse_opts opts{};
        opts.delimiter = structured ? ',' : DELIMITERS[round % 9];
        test::parsed whole(text, round % 3 != 0, &opts);
        ASSERT_EQ(whole.rc, 0);
        reference_table want = as_reference(whole.t);
        for (uint64_t cut = 0; cut <= text.size(); cut++) {
            csv_table t{};
            ASSERT_EQ(parse_in_two(&t, text, cut, round % 3 != 0, &opts), 0);
            EXPECT_TRUE(same_table(t, want))
                << "cut at " << cut << " of " << ::testing::PrintToString(text);
            csv_table_free(&t);
        }
    }
}

TEST_F(ScanKernels, RecordsOfOneWidthCutIntoTwoPiecesGiveTheReferenceTable) {
    std::mt19937 rng(23);
    std::string text = regular_records(rng, 20000, 4);
    reference_table want = reference_parser(text, 1, ',').parse();
    for (uint64_t cut = 0; cut <= text.size(); cut += 1 + rng() % 150) {
        csv_table t{};
        ASSERT_EQ(parse_in_two(&t, text, cut, 1, nullptr), 0);
        EXPECT_TRUE(same_table(t, want)) << "cut at " << cut;
        csv_table_free(&t);
    }
}

// The UTF-16 code units of s (UTF-8), in either byte order.
std::string utf16_of(const std::u32string &s, bool big_endian) {
    std::string out;
    auto put = [&](uint32_t u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    };
    for (char32_t c : s) {
        if (c < 0x10000) {
            put(c);
        } else {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// piece n times.
std::string records_of(const std::string &piece, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += piece;
    return out;
}

struct read_file_case {
    const char *name;
    std::string bytes;
    int encoding;
    int delimiter;
};

// Loads of files read a few bytes at a time must give the table that the
// parse of their whole decoded text gives, warnings and the truncated
// UTF-16 flag included.
TEST(LoadingInReads, FilesReadAFewBytesAtATimeGiveTheParseOfTheirText) {
    test::temp_dir dir;
    test::registry_guard guard;
    std::mt19937 rng(3);
    // Longer than the first read, which holds the sample that the encoding
    // is told from (4096 bytes), so that later reads cut the text anywhere.
    std::string records = random_records(rng, 6000);
    std::u32string wide;
    for (int i = 0; i < 200; i++)
        wide += U"id;na\u00efve;\U0001F600x\n1;\"a;\U0001F680\"\"b\";c\r\n2;\U00010348;\n";
    std::u32string plain_wide;
    for (int i = 0; i < 400; i++) plain_wide += U"1;na\u00efve;\U0001F600x\r\n";
    const read_file_case cases[] = {
        {"records", records, CSV_ENC_UTF8, ','},
        {"records, detected delimiter", records, CSV_ENC_AUTO, 0},
        {"mark and semicolons", "\xEF\xBB\xBF" + records_of("a;b\n1;2\n\n3;", 600), CSV_ENC_AUTO,
         0},
        {"open quote in the first record", "a,\"b\n" + std::string(6000, 'q') + ";\n", CSV_ENC_AUTO,
         0},
        {"quote inside a field of the first record", "name,5\" screen,price\n" + records,
         CSV_ENC_AUTO, 0},
        {"UTF-16LE, quote inside a field of the first record",
         "\xFF\xFE" + utf16_of(U"name;5\" screen;price\n" + plain_wide, false), CSV_ENC_AUTO, 0},
        {"one field across every read", "\"" + std::string(6000, 'z') + "\"\"\",y\r\n",
         CSV_ENC_UTF8, ','},
        {"CR LF at every cut", records_of("a,b\r\n\r\nc,d\r\ne\r", 400), CSV_ENC_UTF8, ','},
        {"wide records of plain fields", plain_run_records(rng, 6000), CSV_ENC_UTF8, ','},
        {"UTF-16LE with mark", "\xFF\xFE" + utf16_of(wide, false), CSV_ENC_AUTO, 0},
        {"UTF-16BE detected", utf16_of(wide, true), CSV_ENC_AUTO, ';'},
        {"UTF-16LE named, odd last byte", utf16_of(wide, false) + "X", CSV_ENC_UTF16LE, 0},
        {"UTF-16BE with mark, lone high surrogate last",
         "\xFE\xFF" + utf16_of(wide, true) + "\xD8\x01", CSV_ENC_UTF16BE, ';'},
        {"empty file", "", CSV_ENC_AUTO, 0},
    };
    for (const read_file_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("f.csv", c.bytes);
        unsigned char *text;
        uint64_t len;
        int truncated;
        ASSERT_EQ(csv_read_source(path.c_str(), c.encoding, &text, &len, nullptr, &truncated), 0);
        uint64_t start = len >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
        csv_parse_opts opts{};
        opts.delimiter = c.delimiter ? c.delimiter : csv_detect_delimiter(text, len, start);
        test::parsed whole(std::string(reinterpret_cast<char *>(text), len), 1, &opts);
        std::free(text);
        ASSERT_EQ(whole.rc, 0);
        reference_table want = as_reference(whole.t);
        for (uint64_t read_size : {1, 2, 3, 7, 64, 65, 1000}) {
            SCOPED_TRACE(read_size);
            quendle::force_read_size(read_size);
            int h = csv_load_ex(path.c_str(), 1, c.delimiter, c.encoding);
            quendle::force_read_size(0);
            ASSERT_GE(h, 0) << csv_last_error();
            csv_table_lock();
            csv_table loaded = *csv_table_get(h);
            EXPECT_EQ(loaded.truncated_utf16, truncated);
            if (loaded.truncated_utf16) loaded.n_samples--; // the loader's own sample
            EXPECT_TRUE(same_table(loaded, want));
            csv_table_unlock();
            csv_close(h);
        }
    }
}

// A file of several reads loaded as the loader reads it, a read at a time,
// records of one width running across the end of every read.
TEST(LoadingInReads, LargeFileOfRecordsOfOneWidthGivesTheReferenceTable) {
    test::temp_dir dir;
    test::registry_guard guard;
    std::mt19937 rng(31);
    std::string text = "a,b,c,d,e,f,g\n" + regular_records(rng, 9 << 20, 7);
    reference_table want = reference_parser(text, 1, ',').parse();
    std::string path = dir.write("large.csv", text);
    int h = csv_load_ex(path.c_str(), 1, ',', CSV_ENC_UTF8);
    ASSERT_GE(h, 0) << csv_last_error();
    csv_table_lock();
    EXPECT_TRUE(same_table(*csv_table_get(h), want));
    csv_table_unlock();
    csv_close(h);
}

struct progress_call {
    uint64_t done, total;
    int64_t rows;
    bool operator==(const progress_call &) const = default;
};

int record_call(uint64_t done, uint64_t total, int64_t rows, void *calls) {
    static_cast<std::vector<progress_call> *>(calls)->push_back({done, total, rows});
    return 0;
}

// The positions and the total of the decoded text, for UTF-16 too, whose
// decoded length a first pass over the file finds.
TEST(LoadingInReads, ProgressReportsThePositionsOfTheWholeParse) {
    test::temp_dir dir;
    test::registry_guard guard;
    std::u32string wide = U"h\n";
    for (int i = 0; i < 2000010; i++) wide += U"x\n";
    std::string text(wide.begin(), wide.end());
    const std::vector<progress_call> expected = {
        {2000002, 4000022, 1000000}, {4000002, 4000022, 2000000}, {4000022, 4000022, 2000010}};
    const struct {
        const char *name;
        std::string bytes;
    } files[] = {{"UTF-8", text}, {"UTF-16LE with mark", "\xFF\xFE" + utf16_of(wide, false)}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        std::string path = dir.write("rows.csv", f.bytes);
        std::vector<progress_call> loaded;
        quendle::force_read_size(65536);
        int h = csv_load_ex_progress(path.c_str(), 1, ',', CSV_ENC_AUTO, record_call, &loaded);
        quendle::force_read_size(0);
        ASSERT_GE(h, 0) << csv_last_error();
        EXPECT_EQ(loaded, expected);
        csv_close(h);
    }
    std::vector<progress_call> parsed;
    csv_parse_opts opts{',', record_call, &parsed, 0};
    test::parsed whole(text, 1, &opts);
    ASSERT_EQ(whole.rc, 0);
    EXPECT_EQ(parsed, expected);
}

// Records of two fields: a progress call after each million rows, and after
// the first record that ends more than 64 MiB past the last call.
TEST(LoadingInReads, ProgressFollowsRowsAndBytesOfRecordsOfOneWidth) {
    const struct {
        std::string row;
        int rows;
        std::vector<progress_call> expected;
    } cases[] = {
        {"x,y\n",
         2000010,
         {{4000004, 8000044, 1000000}, {8000004, 8000044, 2000000}, {8000044, 8000044, 2000010}}},
        {std::string(48, 'x') + "," + std::string(50, 'y') + "\n",
         680000,
         {{67108904, 68000004, 671089}, {68000004, 68000004, 680000}}},
    };
    for (const auto &c : cases) {
        std::string text = "h,i\n";
        text.reserve(4 + c.row.size() * c.rows);
        for (int i = 0; i < c.rows; i++) text += c.row;
        std::vector<progress_call> calls;
        csv_parse_opts opts{',', record_call, &calls, 0};
        test::parsed whole(text, 1, &opts);
        ASSERT_EQ(whole.rc, 0);
        EXPECT_EQ(calls, c.expected) << c.row.size() << "-byte rows";
    }
}

} // namespace
