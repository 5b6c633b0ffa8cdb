// SPDX-License-Identifier: MIT
// Deterministic CSV files for the benchmarks. Rows are written into a buffer
// that is handed to the sink whenever it fills, so a gigabyte takes seconds.
#include "generator.h"

#include <cstring>
#include <memory>

namespace quendle_bench {

namespace {

// splitmix64: small, fast and the same on every platform.
class random_source {
  public:
    explicit random_source(uint64_t seed) : state_(seed) {}
    // The state steps by a fixed constant, wrapping at 64 bits, and a scrambled copy is returned.
    // Output depends on the seed alone, so one added or removed draw shifts every later value and
    // changes the rest of the file.
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    // n must not be 0: it is the divisor.
    uint64_t below(uint64_t n) { return next() % n; }
    // The list's length is taken from its type, so adding or moving an entry changes the files
    // made from a given seed.
    template <size_t N> const char *pick(const char *const (&list)[N]) { return list[below(N)]; }

  private:
    uint64_t state_;
};

// A new row starts only while the buffer holds less than this, so it has at least ROW_ROOM bytes
// to finish in.
constexpr size_t FLUSH_AT = size_t{1} << 20;
constexpr size_t ROW_ROOM = 4096; // more than any row takes

// Appends fields to a fixed buffer without checking its bounds. That works only if flush(false)
// runs after each row and no row exceeds ROW_ROOM.
class writer {
  public:
    writer(sink_fn sink, void *user_data) : sink_(sink), user_data_(user_data) {}

    void text(const char *s) {
        size_t n = std::strlen(s);
        std::memcpy(buf_ + used_, s, n);
        used_ += n;
    }
    void byte(char c) { buf_[used_++] = c; }
    // Digits come out lowest first, so they are stored and then copied in reverse. 20 places fit
    // the largest 64-bit value, and the do loop makes 0 print as one digit.
    void number(uint64_t v) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) buf_[used_++] = digits[--n];
    }
    // v / 10^places with exactly `places` decimals, e.g. 1234, 2 -> 12.34.
    void decimal(uint64_t v, int places) {
        uint64_t scale = 1;
        for (int i = 0; i < places; i++) scale *= 10;
        number(v / scale);
        byte('.');
        uint64_t frac = v % scale;
        // Starting at the highest decimal place keeps leading zeros: 1205 with 2 places leaves
        // frac 5, and s = 10 then 1 writes 0 and 5, giving 12.05.
        for (uint64_t s = scale / 10; s; s /= 10) byte(static_cast<char>('0' + frac / s % 10));
    }
    void two_digits(uint64_t v) {
        byte(static_cast<char>('0' + v / 10));
        byte(static_cast<char>('0' + v % 10));
    }

    uint64_t produced() const { return flushed_ + used_; }
    // Hands the buffer over once it is nearly full (or always, at the end).
    bool flush(bool force) {
        if (!force && used_ < FLUSH_AT) return true;
        // The counters are settled before the sink runs, so a refused piece still counts as
        // produced. With an empty buffer the sink is not called.
        flushed_ += used_;
        size_t n = used_;
        used_ = 0;
        return n == 0 || sink_(buf_, n, user_data_);
    }

  private:
    sink_fn sink_;
    void *user_data_;
    uint64_t flushed_ = 0;
    size_t used_ = 0;
    char buf_[FLUSH_AT + ROW_ROOM];
};

// Entries of this and the lists below go into unquoted fields as they are, so none may hold a
// comma, a double quote or a line break.
const char *const CITIES[] = {
    "Amsterdam", "Berlin",   "Busan",    "Cairo",     "Chicago",  "Dublin",
    "Hamburg",   "Istanbul", "Jakarta",  "Kyoto",     "Lagos",    "Lima",
    "Lisbon",    "London",   "Madrid",   "Manila",    "Montréal", "Mumbai",
    "Nairobi",   "New York", "Oslo",     "Paris",     "Prague",   "Rio de Janeiro",
    "Rome",      "San Jose", "Santiago", "São Paulo", "Seoul",    "Sydney",
    "Tokyo",     "Toronto",  "Vienna",   "Warsaw",    "Zürich",   "San Francisco"};

const char *const WORDS[] = {
    "alpha",  "amber",   "anchor", "apple",  "arrow",  "basil",  "beacon",  "birch",
    "bright", "cedar",   "cobalt", "copper", "coral",  "delta",  "ember",   "falcon",
    "fern",   "garnet",  "harbor", "hazel",  "indigo", "ivory",  "jade",    "juniper",
    "kernel", "lantern", "lemon",  "linen",  "maple",  "marble", "meadow",  "nickel",
    "oak",    "olive",   "onyx",   "orchid", "pebble", "pepper", "quartz",  "raven",
    "river",  "saffron", "silver", "slate",  "spruce", "summit", "thistle", "timber",
    "umber",  "velvet",  "walnut", "willow", "xenon",  "yarrow", "zephyr",  "zinc"};

const char *const FIRST_NAMES[] = {"Anna",  "Björn",   "Chloé", "Dmitri", "Elif",     "François",
                                   "Greta", "Hiroshi", "Inés",  "Jürgen", "Kateřina", "Łukasz",
                                   "Maria", "Nuño",    "Olga",  "Pål",    "Renée",    "Søren",
                                   "Tomás", "Zoë",     "Ωmega", "李",     "Ngozi",    "Omar"};

const char *const LAST_NAMES[] = {
    "Andersson", "Brontë", "Castaño",  "Dvořák", "Eriksen", "Fernández", "Gómez",   "Hölzel",
    "Ivanova",   "Jović",  "Kowalski", "López",  "Müller",  "Nakamura",  "O'Brien", "Petrović",
    "Quiñones",  "Rossi",  "Smith",    "Tanaka", "Ünal",    "Weiß",      "Yılmaz",  "Zhang"};

const char *const DOMAINS[] = {"example.com", "example.org", "mail.example.net", "corp.example"};

void mixed_header(writer &w) {
    w.text("id,price,qty,date,city,word,name,quote,score,active,email,note\n");
}

// The always-quoted column: a phrase with a comma and a doubled quote.
void quoted_phrase(random_source &r, writer &w) {
    // The field looks like "amber 42, ""cedar"" oak", which a CSV reader turns back into amber 42,
    // "cedar" oak.
    w.text("\"");
    w.text(r.pick(WORDS));
    w.byte(' ');
    w.number(r.below(1000));
    w.text(", \"\"");
    w.text(r.pick(WORDS));
    w.text("\"\" ");
    w.text(r.pick(WORDS));
    w.text("\"");
}

// Three to eight words; about a third of the notes hold a comma and are
// quoted.
void free_text(random_source &r, writer &w) {
    uint64_t words = 3 + r.below(6);
    bool comma = r.below(3) == 0;
    // At most words - 2, so the comma falls between two words and never ends the note. It is drawn
    // even when unused.
    uint64_t comma_after = r.below(words - 1);
    if (comma) w.byte('"');
    for (uint64_t i = 0; i < words; i++) {
        if (i) w.byte(' ');
        w.text(r.pick(WORDS));
        if (comma && i == comma_after) w.byte(',');
    }
    if (comma) w.byte('"');
}

// Fields must follow the order of mixed_header. The draws are made in separate steps, which fixes
// their order; two draws as arguments of one call could be evaluated either way round.
void mixed_row(random_source &r, writer &w, uint64_t id) {
    w.number(id);
    w.byte(',');
    w.decimal(r.below(10000000), 2);
    w.byte(',');
    w.number(r.below(100));
    w.byte(',');
    w.number(2000 + r.below(26));
    w.byte('-');
    w.two_digits(1 + r.below(12));
    w.byte('-');
    // Stops at 28 so that the date exists in every month.
    w.two_digits(1 + r.below(28));
    w.byte(',');
    w.text(r.pick(CITIES));
    w.byte(',');
    w.text(r.pick(WORDS));
    w.byte(',');
    w.text(r.pick(FIRST_NAMES));
    w.byte(' ');
    w.text(r.pick(LAST_NAMES));
    w.byte(',');
    quoted_phrase(r, w);
    w.byte(',');
    // About one row in five leaves the field empty, and then the second draw is skipped too.
    if (r.below(5) != 0) w.decimal(r.below(100000), 1);
    w.byte(',');
    w.text(r.below(2) ? "true" : "false");
    w.byte(',');
    w.text(r.pick(WORDS));
    w.byte('.');
    w.number(r.below(10000));
    w.byte('@');
    w.text(r.pick(DOMAINS));
    w.byte(',');
    free_text(r, w);
    w.byte('\n');
}

constexpr int NUMERIC_PAIRS = 10;

void numeric_header(writer &w) {
    for (int i = 1; i <= NUMERIC_PAIRS; i++) {
        if (i > 1) w.byte(',');
        w.text("dec");
        w.number(i);
        w.text(",int");
        w.number(i);
    }
    w.byte('\n');
}

void numeric_row(random_source &r, writer &w, uint64_t) {
    for (int i = 0; i < NUMERIC_PAIRS; i++) {
        if (i) w.byte(',');
        if (r.below(10) == 0) w.byte('-');
        w.decimal(r.below(100000000), 3);
        w.byte(',');
        w.number(r.below(10000000));
    }
    w.byte('\n');
}

void narrow_header(writer &w) {
    w.text("k,v,t\n");
}

// With its newline a row takes 9 to 12 bytes, from 0,0.0,ab to 999,9.9,abc.
void narrow_row(random_source &r, writer &w, uint64_t) {
    w.number(r.below(1000));
    w.byte(',');
    w.decimal(r.below(100), 1);
    w.byte(',');
    for (uint64_t i = 0, n = 2 + r.below(2); i < n; i++)
        w.byte(static_cast<char>('a' + r.below(26)));
    w.byte('\n');
}

// The size is tested between rows, so the file ends with a whole row and, once past the header,
// overshoots by less than one row. The header is written even for a size of 0.
template <class Header, class Row>
bool rows_until(writer &w, random_source &r, uint64_t bytes, Header header, Row row) {
    header(w);
    for (uint64_t id = 1; w.produced() < bytes; id++) {
        row(r, w, id);
        // Must run after each row to keep room for the next; a refusal by the sink ends the file
        // there.
        if (!w.flush(false)) return false;
    }
    return w.flush(true);
}

bool append_to_string(const char *data, size_t len, void *user_data) {
    static_cast<std::string *>(user_data)->append(data, len);
    return true;
}

} // namespace

bool kind_from_name(const char *name, kind *out) {
    static const struct {
        const char *name;
        kind k;
    } names[] = {{"mixed", kind::mixed}, {"numeric", kind::numeric}, {"narrow", kind::narrow}};
    for (const auto &n : names)
        if (std::strcmp(name, n.name) == 0) {
            *out = n.k;
            return true;
        }
    return false;
}

bool generate(kind k, uint64_t bytes, uint64_t seed, sink_fn sink, void *user_data) {
    auto w = std::make_unique<writer>(sink, user_data);
    random_source r(seed);
    switch (k) {
    case kind::mixed:
        return rows_until(*w, r, bytes, mixed_header, mixed_row);
    case kind::numeric:
        return rows_until(*w, r, bytes, numeric_header, numeric_row);
    case kind::narrow:
        return rows_until(*w, r, bytes, narrow_header, narrow_row);
    }
    // Reached only with a value that is none of the enumerators; the sink is not called.
    return false;
}

std::string generate_text(kind k, uint64_t bytes, uint64_t seed) {
    std::string text;
    // Leaves room for the overshoot of the last row, so the string need not reallocate while it
    // grows.
    text.reserve(bytes + ROW_ROOM);
    generate(k, bytes, seed, append_to_string, &text);
    return text;
}

} // namespace quendle_bench
