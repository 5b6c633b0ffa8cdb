// SPDX-License-Identifier: MIT
// The dialect options of a load: missing-value texts, comment records,
// lines before the header, trimmed fields, single-byte encodings and
// compressed input, each against the documents a person reads off the file.
#include "../test_support.h"

#include <quendle_csv_parts.h>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A table loaded by csvp_dialect_load, freed when the object goes.
struct loaded {
    csv_table t{};
    csvp_dialect_info info{};
    // Declared after t and info on purpose: members are initialised in declaration order, and the
    // initialiser of rc is the load that fills both. Placed first, it would run before their empty
    // initialisers, which would then wipe what the load had written.
    int rc;
    // The constructor keeps the return code and asserts nothing, so that tests of refused input
    // can read rc, csv_last_error() and the state of t after a failure.
    loaded(const std::string &path, const csvp_options &o)
        : rc(csvp_dialect_load(path.c_str(), &o, &t, &info)) {}
    // Runs after a failed load too, so csv_table_free has to accept whatever a failure leaves in
    // t, which starts out zeroed.
    ~loaded() { csv_table_free(&t); }
    // A copy would hold the same pointers as the first object, and the two destructors would free
    // them twice.
    loaded(const loaded &) = delete;
    loaded &operator=(const loaded &) = delete;

    std::string headers() const { return csv_emit_headers(&t); }
    // The null row list with the count t.n_rows gives the rows in file order, where the sort test
    // passes its own list of row numbers. The last two arguments, 0 and -1, ask for the rows from
    // the first with no limit. The result becomes a std::string so that two tables' documents can
    // be held and compared at once.
    std::string rows() const { return csv_emit_rows(&t, nullptr, t.n_rows, nullptr, 0, 0, -1); }
    std::string warnings() const { return csvp_dialect_warnings(&t, &info); }
};

// The documents of the core's load of a file, copied out of the buffer.
struct core {
    std::string headers, rows, warnings;
    // Loads through the handle interface and closes the handle before returning, so an object of
    // this type holds plain strings and takes up no registry slot while a test goes on.
    explicit core(const std::string &path) {
        int h = csv_load_ex(path.c_str(), 1, 0, CSV_ENC_AUTO);
        // A non-fatal check, because the fatal ASSERT macros contain a return statement that a
        // constructor cannot use.
        EXPECT_GE(h, 0);
        headers = csv_headers(h);
        rows = csv_rows(h, 0, -1);
        warnings = csv_parse_warnings(h);
        csv_close(h);
    }
};

csvp_options defaults() {
    // csvp_options_init has to come before any field is set. Each test then changes just the
    // options it is about and leaves the others at the library's defaults.
    csvp_options o;
    csvp_options_init(&o);
    return o;
}

// The document for a two-column table without warnings and without the comment option. It has no
// "comment" key at all, while with the option set the key appears even when the count is zero.
const char *const NO_WARNINGS = R"({"count":0,"ragged":0,"blank":0,"unterminated_quote":false,)"
                                R"("truncated_utf16":false,"expected_cols":2,"first":null,)"
                                R"("samples":[]})";

// Inputs whose every document must be the core's when no option is set.
const char *const CORE_INPUTS[] = {
    "a,b\n1,2\n",
    "\xEF\xBB\xBFid;name\r\n1;\"x\ny\"\r\n2\n3;4;5\n",
    "a\tb\n\n\"open\tquote\n",
    "# not a comment without the option\nx,y\n",
    "",
    "solo",
};

TEST(DialectLoad, DefaultOptionsGiveTheCoreDocuments) {
    // The expectation is not written down here but taken from a second load of the same file by
    // the core, so the two loaders are held to each other for headers, rows and warnings alike.
    test::temp_dir dir;
    for (const char *input : CORE_INPUTS) {
        SCOPED_TRACE(input);
        std::string path = dir.write("core.csv", input);
        loaded l(path, defaults());
        ASSERT_EQ(l.rc, 0) << csv_last_error();
        core c(path);
        EXPECT_EQ(l.headers(), c.headers);
        EXPECT_EQ(l.rows(), c.rows);
        EXPECT_EQ(l.warnings(), c.warnings);
        EXPECT_EQ(l.info.compression, CSVP_COMPRESSION_NONE);
    }
}

// One input with the three filter options and the documents expected. A 0 in comment, skip or trim
// leaves that option off.
struct text_case {
    const char *name;
    std::string input;
    int comment;
    int64_t skip;
    int trim;
    const char *headers;
    const char *rows;
};

// The cases fix the order of the filters: lines are skipped first, then comments dropped, so
// "junk\n#c\nid\n1\n" with skip 1 has the header id. Skipping counts line ends and ignores quotes:
// in "title \"x\n\nid,v\n1,2\n" the open quote does not swallow the header. Skipping 5 lines of a
// two-line file is no error but gives an empty table. Trimming stops at the quotes, so \t"q "
// becomes "q " with its inner space kept.
const text_case TEXT_CASES[] = {
    {"comment line before the header", "# made by a tool\nid,name\n1,a\n", '#', 0, 0,
     R"(["id","name"])", R"([{"id":"1","name":"a"}])"},
    {"comment lines between rows, CRLF", "id,name\r\n#one\r\n1,a\r\n#two\r\n#three\r\n2,b\r\n", '#',
     0, 0, R"(["id","name"])", R"([{"id":"1","name":"a"},{"id":"2","name":"b"}])"},
    {"comment byte inside quotes is content", "id,t\n1,\"a\n#b\"\n", '#', 0, 0, R"(["id","t"])",
     R"([{"id":"1","t":"a\n#b"}])"},
    {"comment byte later in a record is content", "id,t\n1,#b\n", '#', 0, 0, R"(["id","t"])",
     R"([{"id":"1","t":"#b"}])"},
    {"comment with quotes ends at its line end", "#say \"hi\nid\n1\n", '#', 0, 0, R"(["id"])",
     R"([{"id":"1"}])"},
    {"last line a comment without line end", "id\n1\n;end", ';', 0, 0, R"(["id"])",
     R"([{"id":"1"}])"},
    {"skip lines with an open quote", "title \"x\n\nid,v\n1,2\n", 0, 2, 0, R"(["id","v"])",
     R"([{"id":"1","v":"2"}])"},
    {"skip past the end", "a\nb\n", 0, 5, 0, R"([])", R"([])"},
    {"skip then comment", "junk\n#c\nid\n1\n", '#', 1, 0, R"(["id"])", R"([{"id":"1"}])"},
    {"byte-order mark before a comment", "\xEF\xBB\xBF#c\nid\n1\n", '#', 0, 0, R"(["id"])",
     R"([{"id":"1"}])"},
    {"trim around unquoted and quoted fields", "id, name, \"x,y\"\n 1 ,  a b  ,\t\"q \" \n", 0, 0,
     1, R"(["id","name","x,y"])", R"([{"id":"1","name":"a b","x,y":"q "}])"},
    {"trim leaves a blank line blank", "a,b\n  \n1,2\n", 0, 0, 1, R"(["a","b"])",
     R"([{"a":"","b":""},{"a":"1","b":"2"}])"},
    {"trim keeps spaces inside a field", "a\n x  y \n", 0, 0, 1, R"(["a"])", R"([{"a":"x  y"}])"},
};

TEST(DialectLoad, TextFilterCases) {
    test::temp_dir dir;
    for (const text_case &c : TEXT_CASES) {
        SCOPED_TRACE(c.name);
        csvp_options o = defaults();
        o.comment = c.comment;
        o.skip_lines = c.skip;
        o.trim = c.trim;
        loaded l(dir.write("t.csv", c.input), o);
        ASSERT_EQ(l.rc, 0) << csv_last_error();
        EXPECT_EQ(l.headers(), c.headers);
        EXPECT_EQ(l.rows(), c.rows);
    }
}

TEST(DialectLoad, TrimWithTabDelimiterTrimsOnlySpaces) {
    test::temp_dir dir;
    csvp_options o = defaults();
    o.trim = 1;
    o.delimiter = '\t';
    // The tab has to stay a delimiter although trimming otherwise removes tabs. In " 1 \t \n" the
    // fields are " 1 " and " ", which become "1" and an empty cell; if the tab were trimmed as
    // well, the row would lose its second field.
    loaded l(dir.write("t.tsv", "a\tb\n 1 \t \n"), o);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.rows(), R"([{"a":"1","b":""}])");
}

TEST(DialectLoad, DetectsTheDelimiterFromTheHeaderAfterCommentsAndSkippedLines) {
    test::temp_dir dir;
    csvp_options o = defaults();
    o.comment = '#';
    o.skip_lines = 1;
    // Both lines ahead of the header contain commas and no semicolon. Detection that looked at
    // either of them would choose the comma and give the single header "id;name".
    loaded l(dir.write("t.csv", "a,b,c,d\n# x,y,z\nid;name\n1;a\n"), o);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.headers(), R"(["id","name"])");
}

// Record numbers are those of the file as written: the skipped line is
// record 1, the comments records 2 and 5, so the short row is record 6 and
// the long one 8.
TEST(DialectLoad, WarningsCountCommentsAndNumberTheFileRecords) {
    test::temp_dir dir;
    csvp_options o = defaults();
    o.comment = '#';
    o.skip_lines = 1;
    loaded l(dir.write("t.csv", "preamble\n#c1\nid,v\n1,2\n#c2\n3\n\n4,5,6\n"), o);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.info.comment_records, 2);
    EXPECT_EQ(l.info.skipped_lines, 1);
    // The count of 5 is two comments, two ragged rows and one blank line. A comment is reported
    // with 0 actual fields and a blank line with 1, and the samples mix the kinds in file order
    // instead of grouping them.
    EXPECT_EQ(l.warnings(),
              R"({"count":5,"ragged":2,"blank":1,"unterminated_quote":false,)"
              R"("truncated_utf16":false,"comment":2,"expected_cols":2,)"
              R"("first":{"kind":"comment","row":2,"expected":2,"actual":0},"samples":[)"
              R"({"kind":"comment","row":2,"expected":2,"actual":0},)"
              R"({"kind":"comment","row":5,"expected":2,"actual":0},)"
              R"({"kind":"ragged","row":6,"expected":2,"actual":1},)"
              R"({"kind":"blank","row":7,"expected":2,"actual":1},)"
              R"({"kind":"ragged","row":8,"expected":2,"actual":3}]})");
}

TEST(DialectLoad, UnterminatedRowIsTheFileRecord) {
    test::temp_dir dir;
    csvp_options o = defaults();
    o.comment = '#';
    loaded l(dir.write("t.csv", "#a\n#b\nid\n\"open\n"), o);
    ASSERT_EQ(l.rc, 0);
    // The comments are records 1 and 2, the header is 3 and the open quote starts record 4.
    // Counted after the comments were dropped, it would be record 2.
    EXPECT_EQ(l.t.unterminated_row, 4);
}

// Twenty-five comments before one ragged row: the samples are the first
// twenty warnings in input order, all comments; the count has all of them.
TEST(DialectLoad, CommentSamplesKeepInputOrderUpToTheLimit) {
    test::temp_dir dir;
    std::string text = "a,b\n";
    for (int i = 0; i < 25; i++) text += "#\n";
    // The header is record 1, the comments are records 2 to 26 and this short row is record 27.
    // The twenty samples therefore end at record 21 and the ragged row is in none of them, yet it
    // still has to show in ragged_rows and in the count, 25 + 1 = 26.
    text += "1\n";
    csvp_options o = defaults();
    o.comment = '#';
    loaded l(dir.write("t.csv", text), o);
    ASSERT_EQ(l.rc, 0);
    // Fatal, because the checks below read samples[19], which is meaningful only when the sample
    // list is full.
    ASSERT_EQ(l.t.n_samples, CSV_MAX_SAMPLES);
    EXPECT_EQ(l.t.samples[0].row, 2);
    EXPECT_EQ(l.t.samples[19].row, 21);
    EXPECT_EQ(l.t.samples[19].kind, CSVP_WARN_COMMENT);
    EXPECT_EQ(l.t.ragged_rows, 1);
    EXPECT_NE(l.warnings().find(R"("count":26,)"), std::string::npos);
}

TEST(DialectLoad, NoCommentOptionLeavesTheCoreWarnings) {
    test::temp_dir dir;
    csvp_options o = defaults();
    o.trim = 1;
    loaded l(dir.write("t.csv", "a,b\n1,2\n"), o);
    EXPECT_EQ(l.warnings(), NO_WARNINGS);
}

// The options given and the rows expected for one shared input file. The values are kept in a
// vector so that its data can be handed to the options as an array with a count; an empty vector
// gives a count of 0.
struct na_case {
    const char *name;
    std::vector<const char *> values;
    int na_default;
    const char *rows;
};

// Matching is exact. "na" stays because case counts, and " NA" stays because its leading space is
// part of the field when trim is off. With the texts {"NA", "-"} the cell NULL survives, as the
// default list is off; with the defaults alone NULL is emptied and "-" survives; with both, the
// two lists add up and all three are emptied.
const na_case NA_CASES[] = {
    {"given texts",
     {"NA", "-"},
     0,
     R"([{"v":"5","t":""},{"v":"","t":"na"},{"v":"10","t":""},{"v":"NULL","t":" NA"}])"},
    {"pandas' defaults",
     {},
     1,
     R"([{"v":"5","t":"-"},{"v":"","t":"na"},{"v":"10","t":""},{"v":"","t":" NA"}])"},
    {"both",
     {"-"},
     1,
     R"([{"v":"5","t":""},{"v":"","t":"na"},{"v":"10","t":""},{"v":"","t":" NA"}])"},
};

TEST(DialectLoad, MissingValueTextsBecomeEmptyCells) {
    test::temp_dir dir;
    std::string path = dir.write("na.csv", "v,t\n5,-\nNA,na\n10,\nNULL, NA\n");
    for (const na_case &c : NA_CASES) {
        SCOPED_TRACE(c.name);
        csvp_options o = defaults();
        // The options hold a bare pointer into the case's vector, so the vector has to outlive the
        // load. It does, being part of a table with static lifetime.
        o.na_values = c.values.data();
        o.n_na_values = (int32_t)c.values.size();
        o.na_default = c.na_default;
        loaded l(path, o);
        ASSERT_EQ(l.rc, 0);
        EXPECT_EQ(l.rows(), c.rows);
    }
}

// With NA read as missing the column is numeric: it sorts by value with the
// empty cell first, and its figures exist.
TEST(DialectLoad, MissingValuesMakeAColumnNumeric) {
    test::temp_dir dir;
    csvp_options o = defaults();
    const char *na[] = {"NA"};
    o.na_values = na;
    o.n_na_values = 1;
    loaded l(dir.write("na.csv", "n\n5\n10\nNA\n9\n100\n"), o);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(csv_col_is_numeric(&l.t, 0), 1);
    int64_t *rows = nullptr, count = 0;
    // Yields an array of row numbers in sorted order, which the emit call below takes as its row
    // list. By value 9 comes before 10 and 100; sorted as text, "10" and "100" would come first.
    // The array belongs to the caller, so it is freed once the rows have been written.
    ASSERT_EQ(csv_sort_rows(&l.t, 0, 0, &rows, &count), 0);
    EXPECT_EQ(std::string(csv_emit_rows(&l.t, rows, count, nullptr, 0, 0, -1)),
              R"([{"n":""},{"n":"5"},{"n":"9"},{"n":"10"},{"n":"100"}])");
    free(rows);
    // The empty cell is left out of count, min, max and mean but is one of the unique values:
    // count is 4, unique is 5, and the mean is (5 + 10 + 9 + 100) / 4 = 31.
    EXPECT_EQ(std::string(csv_emit_stats(&l.t)),
              R"({"row_count":5,"col_count":1,"columns":[{"name":"n","count":4,"nulls":1,)"
              R"("unique":5,"numeric":true,"min":5.0,"max":100.0,"mean":31.0}]})");
}

TEST(DialectLoad, DefaultMissingValueTextsArePandasOnes) {
    int n = 0;
    const char *const *v = csvp_na_default_values(&n);
    std::vector<std::string> got(v, v + n);
    // Compared as a list, so order matters as well as content: the texts stand in ascending byte
    // order, starting with the empty string.
    EXPECT_EQ(got, (std::vector<std::string>{"", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN",
                                             "-NaN", "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A",
                                             "NA", "NULL", "NaN", "n/a", "nan", "null"}));
    // The count pointer is optional, and both calls return the same address: the list is shared,
    // so a caller must neither change nor free it.
    EXPECT_EQ(csvp_na_default_values(nullptr), v);
}

struct encoding_case {
    const char *name;
    int encoding;
    std::string input;
    const char *rows;
};

// The byte 0x80 tells the two encodings apart: latin1 makes it the control U+0080, in UTF-8 C2 80,
// while cp1252 makes it the euro sign, E2 82 AC. Literals such as "Stra\xDF" "e" are split because
// a hex escape takes every hex digit that follows, and the e would become part of it.
const encoding_case ENCODING_CASES[] = {
    {"latin1", CSVP_ENC_LATIN1,
     "street\nStra\xDF"
     "e\n\xA4\xFF\x80\n",
     "[{\"street\":\"Stra\xC3\x9F"
     "e\"},{\"street\":\"\xC2\xA4\xC3\xBF\xC2\x80\"}]"},
    {"cp1252 assigned bytes", CSVP_ENC_CP1252, "t\n\x80 \x93q\x94 \x8A\x9F\n",
     "[{\"t\":\"\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D \xC5\xA0\xC5\xB8\"}]"},
    {"cp1252 unassigned bytes keep their C1 control", CSVP_ENC_CP1252, "t\n\x81\x8D\x8F\x90\x9D\n",
     "[{\"t\":\"\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\"}]"},
    {"cp1252 above 0x9F is latin1", CSVP_ENC_CP1252, "t\n\xE9\n", "[{\"t\":\"\xC3\xA9\"}]"},
};

TEST(DialectLoad, SingleByteEncodingsBecomeUtf8) {
    test::temp_dir dir;
    for (const encoding_case &c : ENCODING_CASES) {
        SCOPED_TRACE(c.name);
        csvp_options o = defaults();
        o.encoding = c.encoding;
        loaded l(dir.write("e.csv", c.input), o);
        ASSERT_EQ(l.rc, 0);
        EXPECT_EQ(l.rows(), c.rows);
    }
}

// The name and search find the transcoded text.
TEST(DialectLoad, Latin1NamesAreFoundByTheirUtf8Text) {
    test::temp_dir dir;
    csvp_options o = defaults();
    o.encoding = CSVP_ENC_LATIN1;
    loaded l(dir.write("e.csv", "Stra\xDF"
                                "e\nA\n"),
             o);
    ASSERT_EQ(l.rc, 0);
    // The lookup gives the column's index, 0 here. It takes UTF-8 whatever the file's encoding
    // was, so the name is spelled with C3 9F and not with the file's single byte DF.
    EXPECT_EQ(csv_resolve_col(&l.t, "Stra\xC3\x9F"
                                    "e"),
              0);
}

// Compressors, in memory, for the inputs of the tests below.
std::string gzip(const std::string &in) {
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own wrapper.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so that the single deflate call with Z_FINISH can end the stream
    // without a loop. The string is cut down to the bytes written afterwards.
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = (Bytef *)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = (Bytef *)out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// With a checksum of the content, as the zstd tool writes it.
std::string zstd(const std::string &in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    // The compression runs first, with the current size as its capacity, and its result, the
    // number of bytes written, then becomes the new size.
    out.resize(ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size()));
    ZSTD_freeCCtx(c);
    return out;
}

std::string xz(const std::string &in) {
    std::string out(lzma_stream_buffer_bound(in.size()), '\0');
    // Both input and output of the encoder: the offset at which it starts to write and,
    // afterwards, the end of what it wrote.
    size_t pos = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, (const uint8_t *)in.data(), in.size(),
                            (uint8_t *)out.data(), &pos, out.size());
    out.resize(pos);
    return out;
}

std::string bzip2(const std::string &in) {
    // The worst case for bzip2 output is the input plus one percent plus 600 bytes, so 1000 bytes
    // get a buffer of 1610. The call below reads len as the capacity and overwrites it with the
    // compressed size.
    unsigned len = (unsigned)(in.size() + in.size() / 100 + 600);
    std::string out(len, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &len, (char *)in.data(), (unsigned)in.size(), 9, 0, 0);
    out.resize(len);
    return out;
}

// The name serves as more than a trace label: the failure test builds the expected message from
// it, so it has to be spelled as the library spells the format in "cannot decompress ... input".
struct compression_case {
    const char *name;
    std::string (*compress)(const std::string &);
    int compression;
    const char *cut_reason;     // a stream cut in half
    const char *corrupt_reason; // a stream with a byte of its data changed
};

// A cut stream gives the same reason for each format, but the reason for corrupt data is worded
// differently for each. A new format needs its own entry here, and the tests that loop over this
// table then cover it.
const compression_case COMPRESSIONS[] = {
    {"gzip", gzip, CSVP_COMPRESSION_GZIP, "unexpected end of input", "incorrect data check"},
    {"zstd", zstd, CSVP_COMPRESSION_ZSTD, "unexpected end of input", "Data corruption detected"},
    {"xz", xz, CSVP_COMPRESSION_XZ, "unexpected end of input", "compressed data is corrupt"},
    {"bzip2", bzip2, CSVP_COMPRESSION_BZIP2, "unexpected end of input", "data integrity error"},
};

// Text long enough to cross the read blocks, with quoted line ends.
std::string long_text() {
    std::string text = "id,name,note\n";
    // Each row spans two lines because of the quoted line end, so the text has 120001 lines but
    // 60000 data rows. A block boundary can thus fall inside a quoted field, where parser state
    // has to carry over.
    for (int i = 0; i < 60000; i++)
        text += std::to_string(i) + ",name " + std::to_string(i * 7 % 1000) + ",\"a\nb\"\n";
    return text;
}

TEST(DialectLoad, CompressedInputGivesThePlainTable) {
    test::temp_dir dir;
    std::string text = long_text();
    std::string plain = dir.write("plain.csv", text);
    loaded want(plain, defaults());
    ASSERT_EQ(want.rc, 0);
    for (const compression_case &c : COMPRESSIONS) {
        SCOPED_TRACE(c.name);
        std::string packed = c.compress(text);
        std::string path = dir.write("packed", packed);
        // The file is called "packed" for each format, without an extension, so the format has to
        // be recognised from the content.
        EXPECT_EQ(csvp_file_compression(path.c_str()), c.compression);
        loaded l(path, defaults());
        ASSERT_EQ(l.rc, 0) << csv_last_error();
        EXPECT_EQ(l.info.compression, c.compression);
        EXPECT_EQ(l.t.n_rows, 60000);
        EXPECT_EQ(l.rows(), want.rows());
        // Two streams one after the other read as one content.
        loaded twice(dir.write("twice", packed + c.compress("60000,x,y\n")), defaults());
        ASSERT_EQ(twice.rc, 0) << csv_last_error();
        // The second stream holds one row and no header. Its row joins the first 60000 only if
        // reading goes on past the end of the first stream and the second is not treated as a
        // table of its own.
        EXPECT_EQ(twice.t.n_rows, 60001);
    }
}

TEST(DialectLoad, CutOrCorruptStreamsFailWithTheReason) {
    test::temp_dir dir;
    std::string text = long_text();
    for (const compression_case &c : COMPRESSIONS) {
        SCOPED_TRACE(c.name);
        std::string packed = c.compress(text);
        std::string cut = dir.write("cut", packed.substr(0, packed.size() / 2));
        loaded l(cut, defaults());
        EXPECT_EQ(l.rc, -1);
        EXPECT_EQ(std::string(csv_last_error()), std::string("cannot decompress ") + c.name +
                                                     " input: " + cut + " (" + c.cut_reason + ")");
        // A failed load must not hand back a partly filled table, even though the first half of
        // the stream can be decompressed before the cut is met.
        EXPECT_EQ(l.t.in_use, 0);
        EXPECT_EQ(l.t.cells, nullptr);
        std::string changed = packed;
        // XOR with a nonzero value is sure to change the byte, whatever it was. The middle of a
        // stream this long is compressed data, away from the header, so the format is still
        // recognised and the failure comes from decompressing.
        changed[changed.size() / 2] = (char)(changed[changed.size() / 2] ^ 0x55);
        loaded bad(dir.write("bad", changed), defaults());
        EXPECT_EQ(bad.rc, -1);
        std::string msg = csv_last_error();
        EXPECT_EQ(msg, std::string("cannot decompress ") + c.name + " input: " + dir.path() +
                           "/bad (" + c.corrupt_reason + ")");
    }
}

TEST(DialectLoad, CompressedUtf16AndLatin1AreDecoded) {
    test::temp_dir dir;
    std::string utf16 = std::string("\xFF\xFE", 2);
    // Follows each byte with a zero byte, which is little-endian UTF-16 for code points below 256
    // and matches the byte-order mark FF FE. The byte E9 becomes E9 00, that is U+00E9, expected
    // back as C3 A9.
    for (char ch : std::string("a\n\xE9\n")) utf16 += std::string{ch, '\0'};
    loaded l(dir.write("u16.gz", gzip(utf16)), defaults());
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.rows(), "[{\"a\":\"\xC3\xA9\"}]");
    csvp_options o = defaults();
    o.encoding = CSVP_ENC_LATIN1;
    loaded l1(dir.write("l1.xz", xz("a\n\xE9\n")), o);
    ASSERT_EQ(l1.rc, 0);
    EXPECT_EQ(l1.rows(), "[{\"a\":\"\xC3\xA9\"}]");
}

struct error_case {
    const char *name;
    csvp_options opts;
    const char *message;
};

// Takes a plain function pointer, which a lambda without captures converts to. Starting from the
// defaults makes sure that the option set by the lambda is the one the load refuses.
csvp_options with(void (*set)(csvp_options &)) {
    csvp_options o = defaults();
    set(o);
    return o;
}

TEST(DialectLoad, InvalidOptionsAreRefused) {
    test::temp_dir dir;
    std::string path = dir.write("t.csv", "a\n1\n");
    // Static so that the lambda below can name it without a capture; with a capture it would no
    // longer convert to the function pointer that with() takes.
    static const char *null_text[] = {nullptr};
    // The messages give the character as a number: 34 is the double quote, 10 the line feed and 59
    // the semicolon. The delimiter case sets delimiter and comment to the same byte, since either
    // alone would be valid. A missing array and a null entry within the array give the same
    // message.
    const error_case cases[] = {
        {"quote as comment", with([](csvp_options &o) { o.comment = '"'; }),
         "invalid comment character: 34"},
        {"line end as comment", with([](csvp_options &o) { o.comment = '\n'; }),
         "invalid comment character: 10"},
        {"delimiter as comment", with([](csvp_options &o) { o.comment = o.delimiter = ';'; }),
         "invalid comment character: 59"},
        {"comment above a byte", with([](csvp_options &o) { o.comment = 256; }),
         "invalid comment character: 256"},
        {"negative skip", with([](csvp_options &o) { o.skip_lines = -1; }),
         "invalid skip_lines: -1"},
        {"na count without texts", with([](csvp_options &o) { o.n_na_values = 1; }),
         "na_values is NULL"},
        {"a NULL na text", with([](csvp_options &o) {
             o.na_values = null_text;
             o.n_na_values = 1;
         }),
         "na_values is NULL"},
        {"delimiter above a byte", with([](csvp_options &o) { o.delimiter = 300; }),
         "invalid delimiter: 300"},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        loaded l(path, c.opts);
        EXPECT_EQ(l.rc, -1);
        EXPECT_STREQ(csv_last_error(), c.message);
    }
    loaded missing(dir.path() + "/missing.csv", defaults());
    EXPECT_EQ(missing.rc, -1);
    EXPECT_EQ(std::string(csv_last_error()),
              "cannot open file: " + dir.path() + "/missing.csv (No such file or directory)");
    // Called directly, because the loaded helper passes the addresses of its own members and so
    // cannot pass a null output.
    csv_table t{};
    EXPECT_EQ(csvp_dialect_load(nullptr, nullptr, &t, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
    EXPECT_EQ(csvp_dialect_load(path.c_str(), nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "out is NULL");
}

TEST(DialectLoad, ProgressCancelsWhileParsing) {
    test::temp_dir dir;
    csvp_options o = defaults();
    o.comment = '#';
    // A nonzero return asks the load to stop. The load then has to fail with its own message and
    // leave no cells behind, as with any other failure.
    o.progress = [](uint64_t, uint64_t, int64_t, void *) { return 1; };
    loaded l(dir.write("t.csv", "a\n1\n"), o);
    EXPECT_EQ(l.rc, -1);
    EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
    EXPECT_EQ(l.t.cells, nullptr);
}

} // namespace

namespace {

// A dialect load under a handle answers every handle entry point, and the
// registry's limit holds with nothing left behind.
TEST(DialectOpen, RegistersTheTableUnderAHandle) {
    test::temp_dir dir;
    csvp_options o = defaults();
    o.comment = '#';
    const char *na[] = {"NA"};
    o.na_values = na;
    o.n_na_values = 1;
    std::string path = dir.write("t.csv", "#c\nn,t\n5,x\nNA,y\n");
    csvp_dialect_info info;
    int h = csvp_dialect_open(path.c_str(), &o, &info);
    ASSERT_GE(h, 0) << csv_last_error();
    EXPECT_EQ(csv_row_count(h), 2);
    EXPECT_STREQ(csv_sort(h, "n", 0), R"([{"n":"","t":"y"},{"n":"5","t":"x"}])");
    EXPECT_STREQ(csvp_dialect_parse_warnings(h, &info),
                 R"({"count":1,"ragged":0,"blank":0,"unterminated_quote":false,)"
                 R"("truncated_utf16":false,"comment":1,"expected_cols":2,)"
                 R"("first":{"kind":"comment","row":1,"expected":2,"actual":0},)"
                 R"("samples":[{"kind":"comment","row":1,"expected":2,"actual":0}]})");
    csv_close(h);
    // Closing makes the number invalid at once: a call with it returns null and names the handle
    // in the error, though info still holds the figures of the load.
    EXPECT_EQ(csvp_dialect_parse_warnings(h, &info), nullptr);
    EXPECT_EQ(std::string(csv_last_error()), "invalid handle: " + std::to_string(h));

    std::vector<int> handles;
    for (int i = 0; i < CSV_MAX_HANDLES; i++) {
        int next = csvp_dialect_open(path.c_str(), &o, nullptr);
        // Stops at the first refusal instead of expecting exactly CSV_MAX_HANDLES successes, so a
        // handle already open elsewhere in the process does no harm. Either way the registry is
        // full when the loop ends.
        if (next < 0) break;
        handles.push_back(next);
    }
    EXPECT_EQ(csvp_dialect_open(path.c_str(), &o, &info), -1);
    EXPECT_STREQ(csv_last_error(), "too many open handles (max 64)");
    // info still held the count 1 from the first open, so the 0 shows that a refused open resets
    // it, although the file does contain a comment.
    EXPECT_EQ(info.comment_records, 0);
    // The registry is shared by the whole process, and later tests open handles through the core,
    // so each slot has to be given back.
    for (int handle : handles) csv_close(handle);
}

} // namespace

namespace {

// Text with no comment byte, space or tab passes the filter unchanged:
// over generated texts of quotes, delimiters and line ends of every kind,
// the comment and trim options give the core's documents.
TEST(DialectLoad, FilterKeepsTextWithoutCommentsOrSpaces) {
    test::temp_dir dir;
    const char alphabet[] = {'a', 'b', ',', '"', '\n', '\r', ';', '#'};
    // A fixed start value makes each run produce the same 400 texts, so a failure can be repeated.
    // The first length is 12345 % 48 = 9, and lengths range from 0 to 47.
    uint64_t seed = 12345;
    csvp_options o = defaults();
    o.comment = '#';
    o.trim = 1;
    for (int i = 0; i < 400; i++) {
        std::string text;
        size_t len = (size_t)(seed % 48);
        for (size_t k = 0; k < len; k++) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // Picks from the upper bits, because the low bits of a generator that works modulo a
            // power of two repeat after short cycles.
            char c = alphabet[(seed >> 33) % sizeof alphabet];
            // A comment byte only where no record can begin.
            if (c == '#' && (text.empty() || text.back() == '\n' || text.back() == '\r')) c = 'a';
            text += c;
        }
        // One more step after each text, needed for length 0: the inner loop then does not advance
        // the seed, and without this line each later round would be the same empty text.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        SCOPED_TRACE(testing::PrintToString(text));
        std::string path = dir.write("g.csv", text);
        loaded l(path, o);
        ASSERT_EQ(l.rc, 0) << csv_last_error();
        core c(path);
        EXPECT_EQ(l.headers(), c.headers);
        EXPECT_EQ(l.rows(), c.rows);
        // The comment option adds "comment":0 to the document; the rest is the core's.
        EXPECT_EQ(std::string(csv_emit_warnings(&l.t)), c.warnings);
    }
}

} // namespace

namespace {

// The partitioned table takes the dialect and compressed input as one part
// loaded by the dialect load, at any number of jobs.
TEST(DialectTable, PartitionedTableLoadsTheDialectAsOnePart) {
    test::temp_dir dir;
    std::string text = "#c\nn, t\n5, x\nNA, y\n";
    std::string plain = dir.write("t.csv", text);
    std::string packed = dir.write("t.csv.xz", xz(text));
    for (int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        csvp_options o = defaults();
        o.comment = '#';
        o.trim = 1;
        o.na_default = 1;
        o.jobs = jobs;
        for (const std::string &path : {plain, packed}) {
            csvp_table *t = csvp_table_open(path.c_str(), &o);
            ASSERT_NE(t, nullptr) << csv_last_error();
            // The job count must not split such a file. Both the plain and the compressed copy are
            // expected as one part with 1 job and with 4, and all the documents below are the same
            // in each of the four runs.
            EXPECT_EQ(csvp_table_part_count(t), 1);
            EXPECT_STREQ(csvp_table_sort(t, "n", 0), R"([{"n":"","t":"y"},{"n":"5","t":"x"}])");
            // The comment record is counted and named as the dialect load names it.
            EXPECT_EQ(csvp_table_warning_count(t), 1);
            EXPECT_STREQ(csvp_table_warnings(t),
                         R"({"count":1,"ragged":0,"blank":0,"unterminated_quote":false,)"
                         R"("truncated_utf16":false,"comment":1,"expected_cols":2,)"
                         R"("first":{"kind":"comment","row":1,"expected":2,"actual":0},)"
                         R"("samples":[{"kind":"comment","row":1,"expected":2,"actual":0}]})");
            csvp_table_close(t);
        }
        csvp_options plain_opts = defaults();
        plain_opts.jobs = jobs;
        // With default options "#c" is the first record and so the header, which leaves "n, t",
        // "5, x" and "NA, y" as the three rows. This also covers compressed input with no dialect
        // option set.
        csvp_table *t = csvp_table_open(packed.c_str(), &plain_opts);
        ASSERT_NE(t, nullptr) << csv_last_error();
        EXPECT_EQ(csvp_table_row_count(t), 3); // the comment is a row without the option
        csvp_table_close(t);
    }
}

} // namespace

namespace {

// The content written out: a compressed file decompressed, a plain one as
// it is; a cut stream fails with the reason.
TEST(DialectDecompress, WritesTheContentToADescriptor) {
    test::temp_dir dir;
    std::string text = long_text();
    std::string packed = zstd(text);
    const std::pair<std::string, std::string> inputs[] = {{"plain", text}, {"zstd", packed}};
    for (const auto &[name, bytes] : inputs) {
        SCOPED_TRACE(name);
        std::string path = dir.write(name, bytes);
        FILE *out = tmpfile();
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(csvp_decompress_to(path.c_str(), fileno(out), nullptr, nullptr), 0);
        // One byte longer than the text, so that surplus output would be read as well and fail the
        // comparison instead of going unnoticed.
        std::string got(text.size() + 1, '\0');
        // The library wrote through the descriptor, which shares its file position with this
        // stream and now stands at the end. Without going back to the start, fread would find
        // nothing.
        rewind(out);
        got.resize(fread(got.data(), 1, got.size(), out));
        fclose(out);
        EXPECT_EQ(got, text);
    }
    std::string cut = dir.write("cut", packed.substr(0, packed.size() / 2));
    FILE *out = tmpfile();
    EXPECT_EQ(csvp_decompress_to(cut.c_str(), fileno(out), nullptr, nullptr), -1);
    EXPECT_EQ(std::string(csv_last_error()),
              "cannot decompress zstd input: " + cut + " (unexpected end of input)");
    fclose(out);
    EXPECT_EQ(csvp_decompress_to(nullptr, 1, nullptr, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
}

} // namespace
