// SPDX-License-Identifier: MIT
// The partitioned table against the core, byte for byte: every document and
// the CSV text of a table made of parts equal the core's answers on the
// same file loaded whole, for many inputs (fixed edge cases, the fuzz
// corpus, generated files), part sizes down to one row or one byte, and 1,
// 2, 3 and 8 threads.
#include "generator.h"
#include "test_support.h"

#include <quendle_csv_parts.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The file at path opened as a partitioned table, in ranges of part_size
// bytes on jobs threads.
csvp_table *open_parts(const std::string &path, uint64_t part_size, int jobs, int has_header = 1) {
    csvp_options opts;
    csvp_options_init(&opts);
    opts.has_header = has_header;
    opts.part_size = part_size;
    opts.jobs = jobs;
    return csvp_table_open(path.c_str(), &opts);
}

using namespace std::string_literals;

// Under the thread sanitizer, which makes every thread start slow, each
// input is asked at fewer part sizes.
#if defined(__SANITIZE_THREAD__)
constexpr bool FEWER_SPLITS = true;
#else
constexpr bool FEWER_SPLITS = false;
#endif

std::string outcome(const char *doc) {
    return doc ? std::string(doc) : "error: " + std::string(csv_last_error());
}

// A stream's text, written by fill.
template <class Fill> std::string stream_text(Fill fill) {
    char *text = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&text, &len);
    int rc = fill(mem);
    std::fclose(mem);
    std::string s(text, len);
    std::free(text);
    return rc == 0 ? s : "error: " + std::string(csv_last_error());
}

struct input {
    std::string name, text;
};

std::vector<input> fixed_inputs() {
    return {
        {"empty", ""},
        {"header only", "a,b,c\n"},
        {"one empty line", "\n"},
        {"widening late", "a,b\n1,2\n3,4\n5,6,7,8\n9\n,,,,,,\n"},
        {"widening first row", "a\n1,2,3\n4\n"},
        {"blank lines", "a,b\n\n1,2\n\"\"\n\n3,4\n"},
        {"open quote", "a,b\n1,2\n3,\"four\nfive,6\n"},
        {"crlf and cr", "x,y\r\n1,2\r3,4\r\n\"a\r\nb\",5\r"},
        {"bom", "\xEF\xBB\xBFid,v\n1,2\n"},
        {"nul and invalid utf-8", "a,b\nx\0y,\xFF\xFE\n\xC3,ok\n"s},
        {"repeated names", "n,n,2\n1,2,3\n4,5,6\n"},
        {"no line end", "a,b\n1,2"},
        {"many ragged",
         [] {
             std::string s = "a,b,c\n";
             for (int i = 0; i < 60; i++) s += i % 3 == 0 ? "1\n" : i % 3 == 1 ? "1,2,3,4\n" : "\n";
             return s;
         }()},
        {"quotes inside", "a,b\n1\",\"x,y\"\n\"q\"\"\",2\n"},
        {"utf-16 with an odd last byte", "\xFF\xFE"
                                         "a\0,\0b\0\n\0001\0,\0\n\0\n\0x"s},
        {"numbers and texts", "n,t,m\n1.5,b,3\n-2,a,\n,c,x\n10,B,4\n1e3,,5\n"},
    };
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<input> corpus_inputs() {
    std::vector<input> out;
    std::string dir = std::string(QUENDLE_SOURCE_DIR) + "/tests/fuzz/corpus";
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back({e->d_name, read_file(dir + "/" + e->d_name)});
    closedir(d);
    std::sort(out.begin(), out.end(),
              [](const input &a, const input &b) { return a.name < b.name; });
    return out;
}

std::vector<input> generated_inputs() {
    using quendle_bench::kind;
    return {{"mixed", quendle_bench::generate_text(kind::mixed, 24000, 7)},
            {"numeric", quendle_bench::generate_text(kind::numeric, 12000, 8)},
            {"narrow", quendle_bench::generate_text(kind::narrow, 9000, 9)}};
}

// Parts of a loaded table, rows [cut[i], cut[i + 1]) each, as the range
// loader makes them: each as wide as its widest record (at least the first
// record's width), its warnings and samples those of its own records. Each
// part's store holds its texts row by row as a load's does, or by_column:
// all texts of a column before the next column's, as a caller's table may.
std::vector<csv_table> slice(const csv_table &whole, const std::vector<int64_t> &cuts,
                             int has_header, bool by_column) {
    std::vector<csv_table> parts(cuts.size() - 1);
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
        csv_table &p = parts[i];
        std::memset(&p, 0, sizeof p);
        int64_t from = cuts[i], to = cuts[i + 1];
        int32_t width = whole.expected_cols;
        for (int64_t r = from; r < to; r++)
            for (int32_t c = width; c < whole.n_cols; c++)
                if (csv_cell_at(&whole, r, c)->length) width = c + 1;
        // The first part keeps every name, as the widest part would.
        if (i == 0) width = whole.n_cols;
        if (width > whole.n_cols) width = whole.n_cols;
        p.in_use = 1;
        p.n_cols = width;
        p.expected_cols = whole.expected_cols;
        p.col_names = static_cast<csv_span *>(std::calloc(width + 1, sizeof(csv_span)));
        for (int32_t c = 0; c < width; c++) {
            csv_span s = whole.col_names[c];
            csv_blob_append(&p, s.length ? whole.blob + s.offset : "", s.length, &p.col_names[c]);
        }
        p.n_rows = p.row_cap = to - from;
        p.cells = static_cast<csv_span *>(std::calloc((to - from) * width + 1, sizeof(csv_span)));
        int64_t n = (to - from) * width;
        for (int64_t k = 0; k < n; k++) {
            int64_t r = by_column ? k % (to - from) : k / width;
            int32_t c = static_cast<int32_t>(by_column ? k / (to - from) : k % width);
            const csv_span *s = csv_cell_at(&whole, from + r, c);
            csv_blob_append(&p, s->length ? whole.blob + s->offset : "", s->length,
                            &p.cells[r * width + c]);
        }
        // Record k is data row k - 1 - has_header.
        for (int s = 0; s < whole.n_samples; s++) {
            csv_warning w = whole.samples[s];
            int64_t row = w.row - 1 - has_header;
            bool last = i + 2 == cuts.size();
            bool mine = w.kind == CSV_WARN_TRUNCATED_UTF16
                            ? last
                            : (row >= from && row < to) || (last && row >= to);
            if (mine && p.n_samples < CSV_MAX_SAMPLES) p.samples[p.n_samples++] = w;
        }
        if (i == 0) {
            p.ragged_rows = whole.ragged_rows;
            p.blank_rows = whole.blank_rows;
        }
        if (i + 2 == cuts.size()) {
            p.unterminated_quote = whole.unterminated_quote;
            p.unterminated_row = whole.unterminated_row;
            p.truncated_utf16 = whole.truncated_utf16;
        }
    }
    return parts;
}

// Cuts of n rows into parts of every `size` rows; a first part with no rows
// too when asked, as a range holding only the header gives.
std::vector<int64_t> cuts_of(int64_t n, int64_t size, bool empty_first) {
    std::vector<int64_t> cuts{0};
    if (empty_first) cuts.push_back(0);
    for (int64_t r = size; r < n; r += size) cuts.push_back(r);
    if (n > 0 || cuts.size() == 1) cuts.push_back(n);
    return cuts;
}

struct core_table {
    test::temp_dir dir;
    int handle = -1;
    const csv_table *t = nullptr;
    core_table(const std::string &text, int has_header) {
        handle = csv_load_ex(dir.write("in.csv", text).c_str(), has_header, 0, CSV_ENC_AUTO);
        csv_table_lock();
        t = csv_table_get(handle);
        csv_table_unlock();
    }
    ~core_table() { csv_close(handle); }
};

// The core's CSV text of rows list `rows` (all rows when empty) and columns
// cols (all when empty), made as a caller would: a table of those spans.
std::string core_csv(const csv_table *t, const std::vector<int64_t> *rows,
                     const std::vector<int32_t> &cols, int header) {
    csv_table view = *t;
    std::vector<int32_t> pick;
    for (int32_t c : cols)
        if (c >= 0 && c < t->n_cols) pick.push_back(c);
    if (cols.empty())
        for (int32_t c = 0; c < t->n_cols; c++) pick.push_back(c);
    int64_t n = rows ? static_cast<int64_t>(rows->size()) : t->n_rows;
    std::vector<csv_span> names(pick.size() + 1), cells(n * pick.size() + 1);
    for (size_t c = 0; c < pick.size(); c++) names[c] = t->col_names[pick[c]];
    for (int64_t r = 0; r < n; r++)
        for (size_t c = 0; c < pick.size(); c++)
            cells[r * pick.size() + c] = *csv_cell_at(t, rows ? (*rows)[r] : r, pick[c]);
    view.n_cols = static_cast<int32_t>(pick.size());
    view.col_names = names.data();
    view.cells = cells.data();
    view.n_rows = view.row_cap = n;
    view.write_header = header;
    return stream_text([&](FILE *f) { return csv_emit_csv_fp(&view, f); });
}

// The questions asked of both tables: documents by handle and by table.
void compare(const std::string &what, const core_table &core, const csvp_table *pt) {
    SCOPED_TRACE(what);
    const csv_table *t = core.t;
    int h = core.handle;
    ASSERT_EQ(csvp_table_row_count(pt), t->n_rows);
    ASSERT_EQ(csvp_table_col_count(pt), t->n_cols);
    EXPECT_EQ(csvp_table_warning_count(pt), csv_parse_warning_count(h));
    EXPECT_EQ(outcome(csvp_table_headers(pt)), outcome(csv_headers(h)));
    EXPECT_EQ(outcome(csvp_table_warnings(pt)), outcome(csv_parse_warnings(h)));
    EXPECT_EQ(outcome(csvp_table_rows(pt, 0, -1)), outcome(csv_rows(h, 0, -1)));
    int n = static_cast<int>(t->n_rows);
    for (auto [off, lim] :
         std::vector<std::pair<int, int>>{{1, 2}, {n - 1, 5}, {-3, 3}, {n, 1}, {2, 0}, {n / 2, -1}})
        EXPECT_EQ(outcome(csvp_table_rows(pt, off, lim)), outcome(csv_rows(h, off, lim)))
            << off << " " << lim;
    for (const char *cols : {"1", "2,1,2", "3", " , ", "nope", "99"})
        EXPECT_EQ(outcome(csvp_table_select(pt, cols)), outcome(csv_select(h, cols))) << cols;
    for (int c = 0; c < t->n_cols && c < 4; c++) {
        std::string ref = std::to_string(c + 1);
        std::string cell = n > 0 ? test::span_str(*t, *csv_cell_at(t, n / 2, c)) : "";
        for (const std::string &q : {""s, cell.substr(0, 2), "A"s, "zzz-no"s})
            for (int mode : {0, 1})
                EXPECT_EQ(outcome(csvp_table_search(pt, ref.c_str(), q.c_str(), mode)),
                          outcome(csv_search(h, ref.c_str(), q.c_str(), mode)))
                    << ref << " " << q << " " << mode;
        for (int desc : {0, 1})
            EXPECT_EQ(outcome(csvp_table_sort(pt, ref.c_str(), desc)),
                      outcome(csv_sort(h, ref.c_str(), desc)))
                << ref << " " << desc;
    }
    EXPECT_EQ(outcome(csvp_table_stats(pt)), outcome(csv_stats(h)));
    EXPECT_EQ(outcome(csvp_table_search(pt, "nope", "x", 0)),
              outcome(csv_search(h, "nope", "x", 0)));

    // Row lists in any order, rows outside the table, column lists with
    // entries out of range: the rows documents and the CSV text.
    std::vector<int64_t> rows;
    for (int64_t r = 0; r < n; r++) rows.push_back(r);
    std::mt19937_64 rng(n);
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.push_back(-1);
    rows.push_back(n);
    std::vector<int32_t> cols{1, 0, -1, 1, 500};
    auto rc = static_cast<int64_t>(rows.size());
    EXPECT_EQ(outcome(csvp_table_emit_rows(pt, rows.data(), rc, nullptr, 0, 0, -1)),
              outcome(csv_emit_rows(t, rows.data(), rc, nullptr, 0, 0, -1)));
    EXPECT_EQ(outcome(csvp_table_emit_rows(pt, rows.data(), rc, cols.data(), 5, 1, n)),
              outcome(csv_emit_rows(t, rows.data(), rc, cols.data(), 5, 1, n)));
    EXPECT_EQ(outcome(csvp_table_emit_rows(pt, nullptr, n + 2, cols.data(), 5, 0, -1)),
              outcome(csv_emit_rows(t, nullptr, n + 2, cols.data(), 5, 0, -1)));
    std::string doc = outcome(csv_emit_rows(t, rows.data(), rc, cols.data(), 5, 0, -1));
    EXPECT_EQ(stream_text([&](FILE *f) {
                  return csvp_table_write_rows(pt, rows.data(), rc, cols.data(), 5, 0, -1, f);
              }),
              doc);
    for (int header : {0, 1}) {
        csv_table whole = *t;
        whole.write_header = header;
        EXPECT_EQ(stream_text([&](FILE *f) {
                      return csvp_table_write_csv(pt, nullptr, n, nullptr, 0, 0, -1, header, f);
                  }),
                  stream_text([&](FILE *f) { return csv_emit_csv_fp(&whole, f); }));
        EXPECT_EQ(stream_text([&](FILE *f) {
                      return csvp_table_write_csv(pt, rows.data(), rc, cols.data(), 5, 0, -1,
                                                  header, f);
                  }),
                  core_csv(t, &rows, cols, header));
        EXPECT_EQ(stream_text([&](FILE *f) {
                      return csvp_table_write_csv(pt, nullptr, n, cols.data(), 5, 0, -1, header, f);
                  }),
                  core_csv(t, nullptr, cols, header));
    }
}

// thorough: every part size with several thread counts; else a few.
void check_input(const input &in, bool thorough = true) {
    for (int has_header : {1, 0}) {
        core_table core(in.text, has_header);
        ASSERT_GE(core.handle, 0) << in.name << ": " << csv_last_error();
        int64_t n = core.t->n_rows;
        // Part sizes and threads: every size and every count of threads,
        // though not every pair; a few with the stores by column.
        struct split {
            int64_t size;
            int jobs;
            bool by_column;
        };
        std::vector<split> splits = {{1, 8, false},        {1, 1, false},     {3, 2, false},
                                     {3, 8, false},        {3, 3, true},      {n / 2 + 1, 3, false},
                                     {n / 2 + 1, 2, true}, {n + 1, 1, false}, {n + 1, 2, false}};
        if (!thorough)
            splits = {{n / 40 + 1, 8, false},
                      {n / 2 + 1, 3, false},
                      {n / 5 + 1, 1, false},
                      {n / 5 + 1, 3, true}};
        if (FEWER_SPLITS) splits = {{n / 40 + 1, thorough ? 8 : 3, !thorough}};
        for (auto [size, jobs, by_column] : splits) {
            std::vector<csv_table> parts =
                slice(*core.t, cuts_of(n, size, has_header && size == 3), has_header, by_column);
            csvp_table *pt =
                csvp_table_from_parts(parts.data(), static_cast<int>(parts.size()), jobs);
            ASSERT_NE(pt, nullptr) << csv_last_error();
            compare(in.name + " header " + std::to_string(has_header) + " rows " +
                        std::to_string(size) + " jobs " + std::to_string(jobs) +
                        (by_column ? " by column" : ""),
                    core, pt);
            csvp_table_close(pt);
        }
    }
}

// The file opened as a partitioned table, its ranges loaded on several
// threads: ranges of about 1, 7 and 100 bytes, and the default.
void check_open(const input &in, bool thorough = true) {
    for (int has_header : {1, 0}) {
        core_table core(in.text, has_header);
        ASSERT_GE(core.handle, 0) << in.name << ": " << csv_last_error();
        std::string path = core.dir.path() + "/in.csv";
        std::vector<std::pair<uint64_t, int>> splits = {{1, 8},   {1, 1}, {7, 3},
                                                        {100, 2}, {0, 2}, {0, 1}};
        if (!thorough) splits = {{1, 3}, {500, 8}, {0, 1}};
        if (FEWER_SPLITS) splits = {{thorough ? 1 : 200, 3}};
        for (auto [part_size, jobs] : splits) {
            csvp_table *pt = open_parts(path, part_size, jobs, has_header);
            ASSERT_NE(pt, nullptr) << csv_last_error();
            compare(in.name + " header " + std::to_string(has_header) + " part size " +
                        std::to_string(part_size) + " jobs " + std::to_string(jobs),
                    core, pt);
            csvp_table_close(pt);
        }
    }
}

TEST(PartsTable, FixedInputsAnswerAsTheCore) {
    for (const input &in : fixed_inputs()) check_input(in);
}

TEST(PartsTable, OpenedFilesAnswerAsTheCore) {
    for (const input &in : fixed_inputs()) check_open(in);
    for (const input &in : corpus_inputs()) check_open(in, false);
    for (const input &in : generated_inputs()) check_open(in, false);
}

// The threads of this process, as /proc counts them.
int thread_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') n++;
    if (d) closedir(d);
    return n;
}

TEST(PartsTable, OneJobStartsNoThread) {
    test::temp_dir dir;
    std::string text = "a,b\n";
    for (int i = 0; i < 2000; i++) text += std::to_string(i) + ",x\n";
    csvp_options opts;
    csvp_options_init(&opts);
    opts.jobs = 1;
    opts.part_size = 100;
    int most = 0;
    opts.user_data = &most;
    opts.progress = [](uint64_t, uint64_t, int64_t, void *most) {
        *static_cast<int *>(most) = std::max(*static_cast<int *>(most), thread_count());
        return 0;
    };
    int before = thread_count();
    csvp_table *pt = csvp_table_open(dir.write("a.csv", text).c_str(), &opts);
    ASSERT_NE(pt, nullptr);
    EXPECT_GT(csvp_table_part_count(pt), 10);
    EXPECT_EQ(most, before);
    csvp_table_close(pt);
}

// One or two jobs load a file as the core's loader does, in one part; with
// every handle of the registry taken, through the planned ranges instead.
TEST(PartsTable, FewJobsLoadTheWholeFileOrItsRanges) {
    test::temp_dir dir;
    std::string path = dir.write("a.csv", "a,b\n1,2\n3,4\n");
    csvp_options opts;
    csvp_options_init(&opts);
    opts.jobs = 2;
    csvp_table *pt = csvp_table_open(path.c_str(), &opts);
    ASSERT_NE(pt, nullptr);
    EXPECT_EQ(csvp_table_part_count(pt), 1);
    EXPECT_EQ(outcome(csvp_table_rows(pt, 0, -1)), R"([{"a":"1","b":"2"},{"a":"3","b":"4"}])");
    csvp_table_close(pt);
    std::vector<int> handles;
    for (int h; (h = csv_load(path.c_str(), 1)) >= 0;) handles.push_back(h);
    ASSERT_STREQ(csv_last_error(), "too many open handles (max 64)");
    pt = csvp_table_open(path.c_str(), &opts);
    for (int h : handles) csv_close(h);
    ASSERT_NE(pt, nullptr) << csv_last_error();
    EXPECT_STREQ(csv_last_error(), "");
    EXPECT_EQ(outcome(csvp_table_rows(pt, 0, -1)), R"([{"a":"1","b":"2"},{"a":"3","b":"4"}])");
    csvp_table_close(pt);
}

// Parts of tens of thousands of rows, whose answers are made in several
// pieces each, also for row lists that jump between parts.
TEST(PartsTable, LongPartsAnswerInPiecesAsTheCore) {
    input in{"narrow, long", quendle_bench::generate_text(quendle_bench::kind::narrow, 700000, 11)};
    core_table core(in.text, 1);
    ASSERT_GE(core.handle, 0);
    ASSERT_GT(core.t->n_rows, 40000);
    std::string path = core.dir.path() + "/in.csv";
    std::vector<std::pair<uint64_t, int>> splits = {{0, 3}, {150000, 8}, {300000, 1}};
    if (FEWER_SPLITS) splits = {{150000, 3}};
    for (auto [part_size, jobs] : splits) {
        csvp_table *pt = open_parts(path, part_size, jobs);
        ASSERT_NE(pt, nullptr) << csv_last_error();
        compare(in.name + " part size " + std::to_string(part_size), core, pt);
        csvp_table_close(pt);
    }
}

// A thread reads range after range into one buffer: a short range after a
// long one parses its own bytes alone, whatever ends it. The long record's
// field is quotes, delimiters and line ends, so that any of its bytes read
// after a short range would change that range's rows or warnings. The long
// range passes 2 MiB, where the buffer is mapped in huge pages; the file is
// read as it is and as UTF-16, whose bytes are read before they are
// transcoded.
TEST(PartsTable, ShortRangesAfterLongOnesParseOnlyTheirOwnBytes) {
    std::string field;
    for (int i = 0; i < 450000; i++) field += "\"\",9\n";
    const std::string head = "a,b\n\"" + field + "\",1\n";
    struct tail {
        const char *name, *text;
    };
    for (const tail &t : std::vector<tail>{{"no line end", "2,3"},
                                           {"open quote", "2,\"x"},
                                           {"lone cr", "2,3\r"},
                                           {"blank line", "2,3\n\n"},
                                           {"short records", "2,3\n4\n5,6,7\n"}}) {
        std::string utf8 = head + t.text, utf16 = "\xFF\xFE";
        for (char c : utf8) utf16 += {c, '\0'};
        for (const std::string &text : {utf8, utf16}) {
            core_table core(text, 1);
            ASSERT_GE(core.handle, 0) << csv_last_error();
            std::string path = core.dir.path() + "/in.csv";
            for (auto [part_size, jobs] :
                 std::vector<std::pair<uint64_t, int>>{{4096, 1}, {4096, 3}}) {
                csvp_table *pt = open_parts(path, part_size, jobs);
                ASSERT_NE(pt, nullptr) << csv_last_error();
                SCOPED_TRACE(std::string(t.name) + (text == utf8 ? "" : ", utf-16") + ", jobs " +
                             std::to_string(jobs));
                EXPECT_GT(csvp_table_part_count(pt), 1);
                EXPECT_EQ(outcome(csvp_table_warnings(pt)),
                          outcome(csv_parse_warnings(core.handle)));
                EXPECT_EQ(outcome(csvp_table_rows(pt, 0, -1)),
                          outcome(csv_rows(core.handle, 0, -1)));
                csvp_table_close(pt);
            }
        }
    }
}

TEST(PartsTable, OpenFailsAsTheCoreLoads) {
    test::temp_dir dir;
    std::string missing = dir.path() + "/missing.csv";
    EXPECT_EQ(csvp_table_open(missing.c_str(), nullptr), nullptr);
    std::string message = csv_last_error();
    EXPECT_EQ(csv_load(missing.c_str(), 1), -1);
    EXPECT_EQ(message, csv_last_error());
    csvp_options opts;
    csvp_options_init(&opts);
    opts.progress = [](uint64_t, uint64_t, int64_t, void *) { return 1; };
    EXPECT_EQ(csvp_table_open(dir.write("a.csv", "a\n1\n").c_str(), &opts), nullptr);
    EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
}

TEST(PartsTable, FuzzCorpusAnswersAsTheCore) {
    for (const input &in : corpus_inputs()) check_input(in, false);
}

TEST(PartsTable, GeneratedFilesAnswerAsTheCore) {
    for (const input &in : generated_inputs()) check_input(in, false);
}

TEST(PartsTable, WrappedTableAnswersAsItselfAndStaysTheCallers) {
    core_table core("a,b\n3,x\n1,y\n2\n", 1);
    csvp_table *pt = csvp_table_wrap(core.t, 2);
    ASSERT_NE(pt, nullptr);
    compare("wrapped", core, pt);
    csvp_table_close(pt);
    EXPECT_EQ(outcome(csv_rows(core.handle, 0, -1)),
              R"([{"a":"3","b":"x"},{"a":"1","b":"y"},{"a":"2","b":""}])");
    EXPECT_EQ(csvp_table_wrap(nullptr, 1), nullptr);
    EXPECT_STREQ(csv_last_error(), "null table");
}

TEST(PartsTable, MessagesAreTheCores) {
    core_table core("a,b\n1,2\n", 1);
    csv_table parts[1];
    parts[0] = csv_table{};
    ASSERT_EQ(csv_table_parse(&parts[0], "a,b\n1,2\n", 8, 1), 0);
    csvp_table *pt = csvp_table_from_parts(parts, 1, 2);
    ASSERT_NE(pt, nullptr);
    EXPECT_EQ(outcome(csvp_table_search(pt, nullptr, nullptr, 0)), "error: col is NULL");
    EXPECT_EQ(outcome(csvp_table_search(pt, "a", nullptr, 0)), "error: query is NULL");
    EXPECT_EQ(outcome(csvp_table_select(pt, nullptr)), "error: cols is NULL");
    EXPECT_EQ(outcome(csvp_table_sort(pt, "c", 0)), "error: unknown column: c");
    EXPECT_EQ(outcome(csvp_table_headers(nullptr)), "error: null table");
    EXPECT_EQ(outcome(csvp_table_rows(nullptr, 0, 1)), "error: null table");
    EXPECT_EQ(csvp_table_write_rows(pt, nullptr, 1, nullptr, 0, 0, -1, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "stream is NULL");
    EXPECT_EQ(csvp_table_from_parts(nullptr, 0, 1), nullptr);
    EXPECT_STREQ(csv_last_error(), "no parts");
    csvp_table_close(pt);
}

} // namespace
