// SPDX-License-Identifier: MIT
/* Reading a file by the dialect options: decoding, the text filter, the
 * renumbered warnings and the missing-value texts (see dialect.h). */
#include "dialect.h"

#include "decompress.h"
#include "source.h"

#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace parts {

namespace {

/* pandas' default missing-value texts, as pandas 1.5 reads them (the
 * version Debian 12 ships; pandas 2 adds "None"). */
const char *const NA_DEFAULT[] = {"",     "#N/A", "#N/A N/A", "#NA",     "-1.#IND", "-1.#QNAN",
                                  "-NaN", "-nan", "1.#IND",   "1.#QNAN", "<NA>",    "N/A",
                                  "NA",   "NULL", "NaN",      "n/a",     "nan",     "null"};
constexpr int N_NA_DEFAULT = sizeof NA_DEFAULT / sizeof NA_DEFAULT[0];

constexpr size_t READ_BLOCK = 1 << 20;
/* Progress while reading, as often as the parser calls it. */
constexpr uint64_t PROGRESS_STEP = 64ull << 20;

bool is_single_byte(int encoding) {
    return encoding == CSVP_ENC_LATIN1 || encoding == CSVP_ENC_CP1252;
}

/* A growing buffer of bytes, NUL-terminated once finished: an anonymous
 * mapping that grows by mremap, which moves pages rather than copying
 * them, so a file's whole text is written once. */
struct byte_buffer {
    unsigned char *data = nullptr;
    uint64_t len = 0, cap = 0;
};

void release(byte_buffer *b) {
    if (b->data) munmap(b->data, b->cap);
    *b = byte_buffer{};
}

int reserve(byte_buffer *b, uint64_t more) {
    if (b->cap - b->len > more) return 0;
    uint64_t cap = b->cap ? b->cap : 16 * READ_BLOCK;
    while (cap - b->len <= more) cap *= 2;
    void *p = b->data
                  ? mremap(b->data, b->cap, cap, MREMAP_MAYMOVE)
                  : mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        csv_set_error("out of memory");
        return -1;
    }
    b->data = (unsigned char *)p;
    b->cap = cap;
    return 0;
}

/* cp1252's 0x80 .. 0x9F; the five bytes it leaves unassigned (0x81, 0x8D,
 * 0x8F, 0x90, 0x9D) keep the control character of their own value, as web
 * browsers read them. */
const uint16_t CP1252_HIGH[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

/* Appends the UTF-8 of n single-byte characters (at most 3 bytes each). */
void transcode_block(const unsigned char *src, size_t n, int encoding, byte_buffer *out) {
    unsigned char *w = out->data + out->len;
    for (size_t i = 0; i < n; i++) {
        unsigned c = src[i];
        if (c < 0x80) {
            *w++ = (unsigned char)c;
            continue;
        }
        if (encoding == CSVP_ENC_CP1252 && c < 0xA0) c = CP1252_HIGH[c - 0x80];
        if (c < 0x800) {
            *w++ = (unsigned char)(0xC0 | (c >> 6));
        } else {
            *w++ = (unsigned char)(0xE0 | (c >> 12));
            *w++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        }
        *w++ = (unsigned char)(0x80 | (c & 0x3F));
    }
    out->len = (uint64_t)(w - out->data);
}

/* Every PROGRESS_STEP bytes of content read: the file's bytes consumed of
 * its size. */
int report_progress(const csvp_options *o, const byte_source *s, uint64_t read, uint64_t *next) {
    if (!o->progress || read < *next) return 0;
    *next = read + PROGRESS_STEP;
    if (o->progress(source_consumed(s), source_size(s), 0, o->user_data) == 0) return 0;
    csv_set_error("cancelled by progress callback");
    return -1;
}

/* The whole content of an open source, decoded when the encoding is a
 * single-byte one, else as its bytes are. */
int read_all(byte_source *s, const csvp_options *o, byte_buffer *out) {
    int single = is_single_byte(o->encoding);
    unsigned char *block = single ? (unsigned char *)malloc(READ_BLOCK) : nullptr;
    if (single && !block) {
        csv_set_error("out of memory");
        return -1;
    }
    uint64_t next_progress = PROGRESS_STEP;
    int rc = 0;
    for (;;) {
        if (reserve(out, single ? 3 * READ_BLOCK : READ_BLOCK) != 0) {
            rc = -1;
            break;
        }
        int64_t n = source_read(s, single ? block : out->data + out->len, READ_BLOCK);
        if (n <= 0) {
            rc = (int)n;
            break;
        }
        if (single)
            transcode_block(block, (size_t)n, o->encoding, out);
        else
            out->len += (uint64_t)n;
        if (report_progress(o, s, out->len, &next_progress) != 0) {
            rc = -1;
            break;
        }
    }
    free(block);
    if (rc == 0) out->data[out->len] = 0;
    return rc;
}

/* Decoded text of content in one of the core's encodings, decided as the
 * core's loaders decide it. */
int decode_content(byte_buffer *raw, int mode, dialect_text *out) {
    decoding how = choose_decoding(raw->data, raw->len, mode);
    if (!how.utf16) {
        out->text = raw->data;
        out->len = raw->len;
        out->mapped = raw->cap;
        *raw = byte_buffer{};
        return 0;
    }
    int truncated = 0;
    int rc = csv_utf16_to_utf8(raw->data, raw->len, how.big_endian, how.skip, &out->text, &out->len,
                               &truncated);
    out->truncated_utf16 = truncated;
    return rc;
}

int read_text(const char *path, const csvp_options *o, dialect_text *out) {
    byte_source *s = source_open(path);
    if (!s) return -1;
    out->info.compression = source_compression(s);
    byte_buffer b;
    int rc = read_all(s, o, &b);
    source_close(s);
    if (rc == 0 && is_single_byte(o->encoding)) {
        out->text = b.data;
        out->len = b.len;
        out->mapped = b.cap;
        return 0;
    }
    if (rc == 0) rc = decode_content(&b, o->encoding, out);
    release(&b);
    return rc;
}

bool is_line_end(unsigned char c) {
    return c == '\n' || c == '\r';
}

/* Bytes of the line end at t[r]: 2 for CRLF, else 1. */
uint64_t line_end_len(const unsigned char *t, uint64_t n, uint64_t r) {
    return t[r] == '\r' && r + 1 < n && t[r + 1] == '\n' ? 2 : 1;
}

/* The offset just after the line that begins at r. */
uint64_t after_line(const unsigned char *t, uint64_t n, uint64_t r) {
    while (r < n && !is_line_end(t[r])) r++;
    return r < n ? r + line_end_len(t, n, r) : r;
}

uint64_t bom_len(const unsigned char *t, uint64_t n) {
    return n >= 3 && t[0] == 0xEF && t[1] == 0xBB && t[2] == 0xBF ? 3 : 0;
}

/* Where the header record begins: after the skipped lines and the comment
 * lines before it. */
uint64_t header_start(const unsigned char *t, uint64_t n, const csvp_options *o) {
    uint64_t r = bom_len(t, n);
    for (int64_t i = 0; i < o->skip_lines && r < n; i++) r = after_line(t, n, r);
    while (o->comment && r < n && t[r] == (unsigned char)o->comment) r = after_line(t, n, r);
    return r;
}

/* The text filter: rewrites t in place (its output is never longer than
 * what it has read) into text with the same records, cells and line ends,
 * minus the skipped lines, the comment records and, with trim, the spaces
 * and tabs around fields. */
struct text_filter {
    unsigned char *t;
    uint64_t n, r, w;
    int delimiter;
    const csvp_options *o;
    dialect_text *d;
    int64_t kept = 0;    /* records of the output ended so far */
    int64_t removed = 0; /* records taken out so far */

    bool is_trimmed(unsigned char c) const {
        return o->trim && (c == ' ' || c == '\t') && c != delimiter;
    }
    void copy() { t[w++] = t[r++]; }
    /* Copies t[r, to) down to w; nothing moves until something was dropped. */
    void copy_to(uint64_t to) {
        if (w != r) memmove(t + w, t + r, to - r);
        w += to - r;
        r = to;
    }
    /* The first delimiter or line end from r, or n. */
    uint64_t field_end() const {
        uint64_t e = r;
        while (e < n && t[e] != delimiter && !is_line_end(t[e])) e++;
        return e;
    }
    void copy_line_end() {
        uint64_t len = line_end_len(t, n, r);
        for (uint64_t i = 0; i < len; i++) copy();
        kept++;
    }
    int note_removed(bool comment);
    int record();
    void quoted_field();
    void unquoted_field();
    int run();
};

int text_filter::note_removed(bool comment) {
    int64_t number = kept + removed + 1;
    removed++;
    if (comment) {
        d->info.comment_records++;
        if (d->n_comment_rows < CSV_MAX_SAMPLES) d->comment_rows[d->n_comment_rows++] = number;
    } else {
        d->info.skipped_lines++;
    }
    if (d->n_runs > 0 && d->runs[d->n_runs - 1].kept_before == kept) {
        d->runs[d->n_runs - 1].removed = removed;
        return 0;
    }
    if (d->n_runs == d->runs_cap) {
        int64_t cap = d->runs_cap ? 2 * d->runs_cap : 16;
        void *p = realloc(d->runs, (size_t)cap * sizeof *d->runs);
        if (!p) {
            csv_set_error("out of memory");
            return -1;
        }
        d->runs = (removed_run *)p;
        d->runs_cap = cap;
    }
    d->runs[d->n_runs++] = removed_run{kept, removed};
    return 0;
}

/* From the opening quote through the bytes after the closing one, which
 * the parser drops up to the delimiter or line end. */
void text_filter::quoted_field() {
    copy();
    while (r < n) {
        const void *quote = memchr(t + r, '"', n - r);
        copy_to(quote ? (uint64_t)((const unsigned char *)quote - t) : n);
        if (r == n) return;
        copy();
        if (r < n && t[r] == '"')
            copy();
        else
            break;
    }
    copy_to(field_end());
}

/* Up to the delimiter or line end; trailing spaces are written only when
 * more of the field follows them. */
void text_filter::unquoted_field() {
    if (!o->trim) {
        copy_to(field_end());
        return;
    }
    uint64_t pending = r, pending_len = 0;
    while (r < n && t[r] != delimiter && !is_line_end(t[r])) {
        if (is_trimmed(t[r])) {
            if (pending_len++ == 0) pending = r;
            r++;
            continue;
        }
        if (pending_len > 0) {
            memmove(t + w, t + pending, pending_len);
            w += pending_len;
            pending_len = 0;
        }
        copy();
    }
}

int text_filter::record() {
    if (o->comment && t[r] == (unsigned char)o->comment) {
        r = after_line(t, n, r);
        return note_removed(true);
    }
    for (;;) {
        while (r < n && is_trimmed(t[r])) r++;
        if (r < n && t[r] == '"')
            quoted_field();
        else
            unquoted_field();
        if (r >= n) return 0;
        if (t[r] != delimiter) break;
        copy();
    }
    copy_line_end();
    return 0;
}

int text_filter::run() {
    w = r = bom_len(t, n);
    for (int64_t i = 0; i < o->skip_lines && r < n; i++) {
        r = after_line(t, n, r);
        if (note_removed(false) != 0) return -1;
    }
    while (r < n)
        if (record() != 0) return -1;
    t[w] = 0;
    return 0;
}

/* The missing-value texts of the options, with a mask of their lengths for
 * a quick refusal of most cells. */
struct na_set {
    const char **texts = nullptr;
    uint32_t *lens = nullptr;
    int n = 0;
    uint64_t short_lens = 0; /* bit L: a text of L < 64 bytes */
    bool has_long = false;

    bool contains(const char *p, uint32_t len) const {
        if (len < 64 ? !(short_lens >> len & 1) : !has_long) return false;
        for (int i = 0; i < n; i++)
            if (lens[i] == len && memcmp(texts[i], p, len) == 0) return true;
        return false;
    }
};

void add_na(na_set *s, const char *text) {
    size_t len = strlen(text);
    if (len == 0 || len > UINT32_MAX) return; /* empty cells are empty already */
    s->texts[s->n] = text;
    s->lens[s->n++] = (uint32_t)len;
    if (len < 64)
        s->short_lens |= 1ull << len;
    else
        s->has_long = true;
}

/* A handle of the core's for a table loaded here: the core registers an
 * empty table (read from an empty memory file), whose record is then
 * replaced under the registry lock, which allows that change. The handle
 * or -1 with the core's message; t is moved into the registry or freed. */
int register_table(csv_table *t) {
    int fd = memfd_create("quendle_csv_parts", MFD_CLOEXEC);
    if (fd < 0) {
        csv_set_error("cannot make an empty table: %s", strerror(errno));
        csv_table_free(t);
        return -1;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int h = csv_load(path, 1);
    close(fd);
    if (h < 0) {
        csv_table_free(t);
        return -1;
    }
    csv_table_lock();
    csv_table *slot = csv_table_get(h);
    csv_table_free(slot);
    *slot = *t;
    csv_table_unlock();
    *t = csv_table{};
    return h;
}

/* 1 when the core's own loader reads the file as opts say (nothing in the
 * text to rewrite and no compression), 0 when the text is read here, -1
 * with the message for invalid options or a file that cannot be opened. */
int core_reads(const char *path, const csvp_options *o) {
    if (!path) {
        csv_set_error("path is NULL");
        return -1;
    }
    if (dialect_check(o) != 0) return -1;
    if (dialect_changes_text(o)) return 0;
    byte_source *s = source_open(path);
    if (!s) return -1;
    int plain = source_compression(s) == CSVP_COMPRESSION_NONE;
    source_close(s);
    return plain;
}

/* The core's load under a handle, then the missing-value texts applied to
 * the registered table under the registry lock (which allows the change). */
int open_by_core(const char *path, const csvp_options *o) {
    int h = csv_load_ex_progress(path, o->has_header, o->delimiter, o->encoding, o->progress,
                                 o->user_data);
    if (h < 0) return -1;
    csv_table_lock();
    int rc = dialect_apply_na(csv_table_get(h), o);
    csv_table_unlock();
    if (rc != 0) {
        csv_close(h);
        return -1;
    }
    return h;
}

/* Reads, filters and parses the text here into *out, a zeroed table. */
int load_text(const char *path, const csvp_options *o, csv_table *out, csvp_dialect_info *info) {
    dialect_text d;
    if (dialect_read(path, o, &d) != 0) return -1;
    csv_parse_opts po{d.delimiter, o->progress, o->user_data, (int64_t)d.len};
    int rc = csv_table_parse_ex(out, (const char *)d.text, d.len, o->has_header, &po);
    release_text(&d);
    if (rc == 0) {
        dialect_finish_warnings(out, &d);
        rc = dialect_apply_na(out, o);
        if (rc != 0) csv_table_free(out);
    }
    if (rc == 0 && info) *info = d.info;
    dialect_text_free(&d);
    return rc;
}

} // namespace

bool dialect_changes_text(const csvp_options *o) {
    return is_single_byte(o->encoding) || o->comment || o->trim || o->skip_lines;
}

bool dialect_loads(const char *path, const csvp_options *o) {
    if (dialect_changes_text(o) || o->n_na_values || o->na_values || o->na_default) return true;
    byte_source *s = path ? source_open(path) : nullptr;
    bool compressed = s && source_compression(s) != CSVP_COMPRESSION_NONE;
    source_close(s);
    csv_clear_error();
    return compressed;
}

int dialect_check(const csvp_options *o) {
    if (o->delimiter < 0 || o->delimiter > 255) {
        csv_set_error("invalid delimiter: %d", (int)o->delimiter);
        return -1;
    }
    int c = o->comment;
    if (c < 0 || c > 255 || c == '"' || c == '\r' || c == '\n' || (c != 0 && c == o->delimiter)) {
        csv_set_error("invalid comment character: %d", c);
        return -1;
    }
    if (o->skip_lines < 0) {
        csv_set_error("invalid skip_lines: %lld", (long long)o->skip_lines);
        return -1;
    }
    if (o->n_na_values < 0 || (o->n_na_values > 0 && !o->na_values)) {
        csv_set_error("na_values is NULL");
        return -1;
    }
    for (int i = 0; i < o->n_na_values; i++)
        if (!o->na_values[i]) {
            csv_set_error("na_values is NULL");
            return -1;
        }
    return 0;
}

int dialect_read(const char *path, const csvp_options *o, dialect_text *out) {
    *out = dialect_text{};
    out->info.comment = o->comment;
    if (read_text(path, o, out) != 0) {
        dialect_text_free(out);
        return -1;
    }
    out->delimiter = o->delimiter ? o->delimiter
                                  : csv_detect_delimiter(out->text, out->len,
                                                         header_start(out->text, out->len, o));
    if (!(o->comment || o->trim || o->skip_lines)) return 0;
    text_filter f{out->text, out->len, 0, 0, out->delimiter, o, out};
    if (f.run() != 0) {
        dialect_text_free(out);
        return -1;
    }
    out->len = f.w;
    return 0;
}

void release_text(dialect_text *d) {
    if (d->mapped)
        munmap(d->text, d->mapped);
    else
        free(d->text);
    d->text = nullptr;
    d->len = d->mapped = 0;
}

void dialect_text_free(dialect_text *d) {
    release_text(d);
    free(d->runs);
    d->runs = nullptr;
    d->n_runs = d->runs_cap = 0;
}

int64_t dialect_file_record(const dialect_text *d, int64_t r) {
    /* The last run that lies before record r. */
    int64_t lo = 0, hi = d->n_runs;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (d->runs[mid].kept_before < r)
            lo = mid + 1;
        else
            hi = mid;
    }
    return r + (lo > 0 ? d->runs[lo - 1].removed : 0);
}

void dialect_finish_warnings(csv_table *t, const dialect_text *d) {
    csv_warning merged[CSV_MAX_SAMPLES];
    int n = 0, c = 0;
    for (int i = 0; i < t->n_samples; i++) {
        csv_warning w = t->samples[i];
        w.row = dialect_file_record(d, w.row);
        while (c < d->n_comment_rows && d->comment_rows[c] < w.row && n < CSV_MAX_SAMPLES)
            merged[n++] = csv_warning{CSVP_WARN_COMMENT, d->comment_rows[c++], t->expected_cols, 0};
        if (n < CSV_MAX_SAMPLES) merged[n++] = w;
    }
    /* Comments after the last sample come before any warning the parser
     * did not keep, so they follow only when it kept all of its own. */
    while (c < d->n_comment_rows && n < CSV_MAX_SAMPLES && t->n_samples < CSV_MAX_SAMPLES)
        merged[n++] = csv_warning{CSVP_WARN_COMMENT, d->comment_rows[c++], t->expected_cols, 0};
    if (d->truncated_utf16) {
        t->truncated_utf16 = 1;
        if (n < CSV_MAX_SAMPLES)
            merged[n++] = csv_warning{CSV_WARN_TRUNCATED_UTF16, t->n_rows + 1, t->expected_cols, 0};
    }
    memcpy(t->samples, merged, (size_t)n * sizeof merged[0]);
    t->n_samples = n;
    if (t->unterminated_quote) t->unterminated_row = dialect_file_record(d, t->unterminated_row);
}

int dialect_apply_na(csv_table *t, const csvp_options *o) {
    int n = o->n_na_values + (o->na_default ? N_NA_DEFAULT : 0);
    if (n == 0 || t->n_rows == 0 || t->n_cols == 0) return 0;
    na_set s;
    s.texts = (const char **)malloc((size_t)n * sizeof *s.texts);
    s.lens = (uint32_t *)malloc((size_t)n * sizeof *s.lens);
    if (!s.texts || !s.lens) {
        free(s.texts);
        free(s.lens);
        csv_set_error("out of memory");
        return -1;
    }
    for (int i = 0; i < o->n_na_values; i++) add_na(&s, o->na_values[i]);
    for (int i = 0; o->na_default && i < N_NA_DEFAULT; i++) add_na(&s, NA_DEFAULT[i]);
    uint64_t cells = (uint64_t)t->n_rows * (uint64_t)t->n_cols;
    for (uint64_t i = 0; i < cells; i++) {
        csv_span *c = &t->cells[i];
        if (c->length && s.contains(t->blob + c->offset, c->length)) *c = csv_span{0, 0};
    }
    free(s.texts);
    free(s.lens);
    return 0;
}

} // namespace parts

using namespace parts;

extern "C" {

CSVP_API const char *const *csvp_na_default_values(int *count) {
    if (count) *count = N_NA_DEFAULT;
    return NA_DEFAULT;
}

CSVP_API int csvp_is_na_default(const char *text, uint64_t len) {
    if (len == 0) return 1;
    if (!text || !may_be_na_default(text, len)) return 0;
    for (const char *na : NA_DEFAULT)
        if (na[0] == text[0] && std::strlen(na) == len && std::memcmp(na, text, len) == 0) return 1;
    return 0;
}

CSVP_API int csvp_file_compression(const char *path) {
    csv_clear_error();
    if (!path) {
        csv_set_error("path is NULL");
        return -1;
    }
    byte_source *s = source_open(path);
    if (!s) return -1;
    int c = source_compression(s);
    source_close(s);
    return c;
}

CSVP_API int csvp_dialect_load(const char *path, const csvp_options *opts, csv_table *out,
                               csvp_dialect_info *info) {
    csv_clear_error();
    if (info) *info = csvp_dialect_info{};
    if (!out) {
        csv_set_error("out is NULL");
        return -1;
    }
    *out = csv_table{};
    csvp_options defaults;
    csvp_options_init(&defaults);
    const csvp_options *o = opts ? opts : &defaults;
    int core = core_reads(path, o);
    if (core < 0) return -1;
    if (core) {
        /* The registered table moves out; its zeroed slot is free again. */
        int h = open_by_core(path, o);
        if (h < 0) return -1;
        csv_table_lock();
        csv_table *slot = csv_table_get(h);
        *out = *slot;
        *slot = csv_table{};
        csv_table_unlock();
        return 0;
    }
    return load_text(path, o, out, info);
}

CSVP_API int csvp_dialect_open(const char *path, const csvp_options *opts,
                               csvp_dialect_info *info) {
    csv_clear_error();
    if (info) *info = csvp_dialect_info{};
    csvp_options defaults;
    csvp_options_init(&defaults);
    const csvp_options *o = opts ? opts : &defaults;
    int core = core_reads(path, o);
    if (core < 0) return -1;
    if (core) return open_by_core(path, o);
    csv_table t{};
    if (load_text(path, o, &t, info) != 0) return -1;
    int h = register_table(&t);
    if (h < 0 && info) *info = csvp_dialect_info{};
    return h;
}

CSVP_API int csvp_decompress_to(const char *path, int fd, csv_progress_fn progress,
                                void *user_data) {
    csv_clear_error();
    if (!path) {
        csv_set_error("path is NULL");
        return -1;
    }
    byte_source *s = source_open(path);
    unsigned char *block = s ? (unsigned char *)malloc(READ_BLOCK) : nullptr;
    if (s && !block) csv_set_error("out of memory");
    int rc = block ? 0 : -1;
    uint64_t written = 0, next = PROGRESS_STEP;
    while (rc == 0) {
        int64_t n = source_read(s, block, READ_BLOCK);
        if (n <= 0) {
            rc = (int)n;
            break;
        }
        for (int64_t done = 0; rc == 0 && done < n;) {
            ssize_t w = write(fd, block + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                csv_set_error("cannot write the decompressed text: %s", strerror(errno));
                rc = -1;
            } else {
                done += w;
            }
        }
        written += (uint64_t)n;
        if (rc == 0 && progress && written >= next) {
            next = written + PROGRESS_STEP;
            if (progress(source_consumed(s), source_size(s), 0, user_data) != 0) {
                csv_set_error("cancelled by progress callback");
                rc = -1;
            }
        }
    }
    free(block);
    source_close(s);
    return rc;
}

CSVP_API const char *csvp_dialect_parse_warnings(int handle, const csvp_dialect_info *info) {
    csv_clear_error();
    csv_table_lock();
    const csv_table *t = csv_table_get(handle);
    const char *json = t ? csvp_dialect_warnings(t, info) : nullptr;
    csv_table_unlock();
    if (!t) csv_set_error("invalid handle: %d", handle);
    return json;
}

CSVP_API const char *csvp_dialect_warnings(const csv_table *table, const csvp_dialect_info *info) {
    csv_clear_error();
    const char *core = csv_emit_warnings(table);
    if (!core || !info || !info->comment) return core;
    yyjson_doc *doc = yyjson_read(core, strlen(core), 0);
    yyjson_mut_doc *m = doc ? yyjson_doc_mut_copy(doc, nullptr) : nullptr;
    yyjson_doc_free(doc);
    yyjson_mut_val *root = m ? yyjson_mut_doc_get_root(m) : nullptr;
    yyjson_mut_val *count = yyjson_mut_obj_get(root, "count");
    yyjson_mut_val *comments = m ? yyjson_mut_sint(m, info->comment_records) : nullptr;
    yyjson_mut_val *key = m ? yyjson_mut_str(m, "comment") : nullptr;
    /* After "truncated_utf16", the fifth member. */
    if (!count || !key || !comments || !yyjson_mut_obj_insert(root, key, comments, 5)) {
        yyjson_mut_doc_free(m);
        csv_set_error("out of memory");
        return nullptr;
    }
    int64_t core_count = yyjson_mut_is_uint(count) ? (int64_t)yyjson_mut_get_uint(count)
                                                   : yyjson_mut_get_sint(count);
    yyjson_mut_set_sint(count, core_count + info->comment_records);
    yyjson_mut_val *samples = yyjson_mut_obj_get(root, "samples");
    for (int i = 0; i < table->n_samples; i++)
        if (table->samples[i].kind == CSVP_WARN_COMMENT)
            yyjson_mut_set_str(yyjson_mut_obj_get(yyjson_mut_arr_get(samples, (size_t)i), "kind"),
                               "comment");
    if (table->n_samples > 0 && table->samples[0].kind == CSVP_WARN_COMMENT)
        yyjson_mut_set_str(yyjson_mut_obj_get(yyjson_mut_obj_get(root, "first"), "kind"),
                           "comment");
    size_t len = 0;
    char *text = yyjson_mut_write(m, 0, &len);
    yyjson_mut_doc_free(m);
    if (!text) {
        csv_set_error("out of memory");
        return nullptr;
    }
    const char *json = csv_tls_put_json(text, len);
    free(text);
    return json;
}

} // extern "C"
