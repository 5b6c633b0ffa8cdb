// SPDX-License-Identifier: MIT
// A plan's answers, and the load of one of its ranges: the range's bytes
// after the text that stands for the first record, parsed as the whole
// file's parse has them.
#include "frame.h"
#include "kinds.h"
#include "plan.h"
#include "scan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

using namespace parts;

namespace {

// The text a range's kinds are found in at a time: the pieces' tables stay
// in the caches and their memory is used again piece after piece.
constexpr uint64_t KINDS_PIECE_BYTES = uint64_t{256} << 10;
// Tiny pieces are read 64 KiB at a time all the same.
constexpr uint64_t KINDS_MIN_READ = uint64_t{64} << 10;

// The bytes of one range of a source as a content of their own. A file
// found shorter than the range fails the read.
class range_bytes final : public byte_reader {
  public:
    range_bytes(const byte_reader &src, uint64_t begin, uint64_t end)
        : src_(src), begin_(begin), size_(end - begin) {}
    int64_t read_at(uint64_t offset, char *dst, uint64_t n) const override {
        if (offset >= size_) return 0;
        uint64_t want = std::min(n, size_ - offset);
        int64_t got = src_.read_at(begin_ + offset, dst, want);
        if (got >= 0 && static_cast<uint64_t>(got) != want) {
            csv_set_error("cannot read file: %s (shorter than when it was opened)", src_.path());
            return -1;
        }
        return got;
    }
    uint64_t size() const override { return size_; }
    const char *path() const override { return src_.path(); }

  private:
    const byte_reader &src_;
    uint64_t begin_, size_;
};

bool plan_ok(const csvp_plan *plan, const void *out) {
    if (!plan) {
        csv_set_error("plan is NULL");
        return false;
    }
    if (!out) {
        csv_set_error("out is NULL");
        return false;
    }
    return true;
}

bool range_ok(const csvp_plan *plan, int64_t index, const void *out) {
    if (!plan_ok(plan, out)) return false;
    if (index < 0 || index >= static_cast<int64_t>(plan->ranges.size())) {
        csv_set_error("range out of bounds: %lld", static_cast<long long>(index));
        return false;
    }
    if (plan->ranges[index].first_record == 0) {
        csv_set_error("range %lld is not among the cuts the plan was made from",
                      static_cast<long long>(index));
        return false;
    }
    return true;
}

// The source bytes of a range after room bytes kept free, in buf. NULL
// with the message set on failure.
char *read_range(const csvp_plan &plan, const plan_range &r, uint64_t room, range_buffer &buf) {
    uint64_t len = r.end - r.begin;
    char *b = buf.reserve(room + len, plan.src.path());
    if (!b) return nullptr;
    int64_t got = plan.src.read_at(r.begin, b + room, len);
    if (got >= 0 && static_cast<uint64_t>(got) != len)
        csv_set_error("cannot read file: %s (shorter than when it was opened)", plan.src.path());
    return got >= 0 && static_cast<uint64_t>(got) == len ? b : nullptr;
}

// A UTF-16 range transcoded after room bytes kept free, in scratch.text:
// *len gets the bytes in all, *odd whether an odd last byte was passed
// over. NULL with the message set on failure.
char *transcoded_range(const csvp_plan &plan, const plan_range &r, bool first, uint64_t room,
                       range_scratch &scratch, uint64_t *len, int *odd) {
    char *raw = read_range(plan, r, 0, scratch.raw);
    if (!raw) return nullptr;
    unsigned char *text = nullptr;
    uint64_t text_len = 0;
    const decoding &how = plan.lay.how;
    if (csv_utf16_to_utf8(reinterpret_cast<unsigned char *>(raw), r.end - r.begin, how.big_endian,
                          first ? how.skip : 0, &text, &text_len, odd) != 0)
        return nullptr;
    char *b = scratch.text.reserve(room + text_len, plan.src.path());
    if (b) std::memcpy(b + room, text, text_len);
    std::free(text);
    *len = room + text_len;
    return b;
}

// The text of range index after the room its parse needs for the prefix,
// in scratch: *len bytes in all; *odd: an odd last byte of UTF-16 was
// passed over. NULL with the message set on failure.
char *range_text(const csvp_plan &plan, int64_t index, range_scratch &scratch, uint64_t *len,
                 int *odd) {
    const plan_range &r = plan.ranges[index];
    uint64_t room = prefix_room(plan.lay, index == 0);
    *len = room + (r.end - r.begin);
    *odd = 0;
    return plan.lay.how.utf16 ? transcoded_range(plan, r, index == 0, room, scratch, len, odd)
                              : read_range(plan, r, room, scratch.text);
}

} // namespace

namespace parts {

range_buffer::~range_buffer() {
    if (data_) munmap(data_, cap_);
}

char *range_buffer::reserve(uint64_t n, const char *path) {
    if (data_ && n <= cap_) return data_;
    constexpr uint64_t PAGE = 4096, HUGE_PAGE = uint64_t{2} << 20;
    const bool huge = n >= HUGE_PAGE;
    const uint64_t unit = huge ? HUGE_PAGE : PAGE;
    if (data_) munmap(data_, cap_);
    data_ = nullptr;
    cap_ = 0;
    uint64_t cap = n == 0 ? unit : (n + unit - 1) / unit * unit;
    // Huge pages need an aligned mapping: one a huge page larger is asked
    // for and its ends beyond the boundaries given back.
    uint64_t span = huge ? cap + HUGE_PAGE : cap;
    void *got = n > UINT64_MAX / 2 ? MAP_FAILED
                                   : mmap(nullptr, span, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) {
        csv_set_error("out of memory: cannot allocate %llu bytes to read %s",
                      static_cast<unsigned long long>(n), path);
        return nullptr;
    }
    auto at = reinterpret_cast<uintptr_t>(got);
    if (huge) {
        uintptr_t aligned = (at + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        if (aligned > at) munmap(got, aligned - at);
        if (at + span > aligned + cap)
            munmap(reinterpret_cast<void *>(aligned + cap), at + span - (aligned + cap));
        at = aligned;
        madvise(reinterpret_cast<void *>(at), cap, MADV_HUGEPAGE);
    }
    data_ = reinterpret_cast<char *>(at);
    cap_ = cap;
    return data_;
}

int load_range(const csvp_plan &plan, int64_t index, range_scratch &scratch, csv_table *out) {
    *out = csv_table{};
    const plan_range &r = plan.ranges[index];
    bool first = index == 0, last = index + 1 == static_cast<int64_t>(plan.ranges.size());
    uint64_t len;
    int odd;
    char *text = range_text(plan, index, scratch, &len, &odd);
    if (!text) return -1;
    if (parse_piece(plan.lay, plan.opts, text, len, first, r.first_record, r.ends_blank, !last,
                    out) != 0)
        return -1;
    if (odd) { // as csv_load_ex records it, after the last row of the whole table
        int64_t first_row = first ? 0 : r.first_record - 1 - (plan.lay.has_header ? 1 : 0);
        out->truncated_utf16 = 1;
        if (out->n_samples < CSV_MAX_SAMPLES)
            out->samples[out->n_samples++] = {CSV_WARN_TRUNCATED_UTF16, first_row + out->n_rows + 1,
                                              out->expected_cols, 0};
    }
    return 0;
}

} // namespace parts

namespace {

// The kinds of one range's columns, gathered piece by piece in row order as
// the export gathers its blocks'.
class kinds_walk {
  public:
    kinds_walk(const csvp_plan &plan, int64_t index, uint32_t flags)
        : plan_(plan), index_(index), flags_(flags) {}
    kinds_walk(const kinds_walk &) = delete;
    kinds_walk &operator=(const kinds_walk &) = delete;
    ~kinds_walk() { csv_table_free(&widest_); }

    // Reads and parses the range in pieces of about piece_bytes. False
    // with the message set.
    bool run(uint64_t piece_bytes) {
        const layout &lay = plan_.lay;
        const plan_range &r = plan_.ranges[index_];
        bool first = index_ == 0, last = index_ + 1 == static_cast<int64_t>(plan_.ranges.size());
        const range_bytes bytes(plan_.src, r.begin, r.end);
        decoding how = lay.how;
        if (!first) how.skip = 0;
        // Reads of about a piece: the text held is a piece or two.
        text_stream s(bytes, how, std::max(piece_bytes, KINDS_MIN_READ));
        std::vector<char> copy;
        int64_t record = r.first_record;
        // The first piece of the first range is walked from after a
        // UTF-8 byte-order mark, and parsed where it lies.
        uint64_t fed = first ? lay.text_start : 0;
        bool piece_first = first;
        for (;;) {
            record_counter walker(lay.delim);
            uint64_t at = record_counter::NOT_REACHED;
            for (;;) {
                if (fed < s.len()) {
                    uint64_t stop = piece_bytes > fed ? piece_bytes - fed : 0;
                    uint64_t paused = walker.feed(s.text() + fed, s.len() - fed, stop);
                    if (paused != record_counter::NOT_REACHED) {
                        at = fed + paused;
                        break;
                    }
                    fed = s.len();
                }
                if (s.done()) break;
                if (!s.more()) return false;
            }
            bool rest = at == record_counter::NOT_REACHED;
            if (rest) at = s.len();
            if (at == 0 && widest_.in_use) return true; // the last piece ended the text
            char *piece = const_cast<char *>(s.text());
            uint64_t room = prefix_room(lay, piece_first);
            if (!piece_first) {
                copy.resize(room + at);
                std::memcpy(copy.data() + room, s.text(), at);
                piece = copy.data();
            }
            csv_table t{};
            if (parse_piece(lay, plan_.opts, piece, room + at, piece_first, record,
                            rest ? r.ends_blank : walker.last_blank(), !rest || !last, &t) != 0)
                return false;
            try {
                note_piece(t);
            } catch (...) { // no memory for a wider piece's columns
                csv_table_free(&t);
                throw;
            }
            record += walker.records();
            piece_first = false;
            s.consume(at);
            fed = 0;
            if (rest) return true;
        }
    }

    int64_t report(csvp_column_kind *out, int64_t cap, csv_table *names) {
        int64_t n = static_cast<int64_t>(facts_.size());
        for (int64_t c = 0; c < n && c < cap; ++c) {
            const cell_facts &f = facts_[c];
            column_kind kind = choose_kind(f, flags_, rows_);
            csvp_column_kind &k = out[c];
            k = csvp_column_kind{};
            std::strcpy(k.format, arrow_format(kind, false));
            k.negative = kind == column_kind::integer && f.below_zero ? 1 : 0;
            k.nulls = f.nulls;
            k.rows = rows_;
        }
        if (names) {
            widest_.n_rows = 0;
            *names = widest_;
            widest_ = csv_table{};
        }
        return n;
    }

  private:
    // Notes the cells of a piece's table, and keeps it for its names when
    // it is the widest so far.
    void note_piece(csv_table &t) {
        bool typed = flags_ & CSVP_ARROW_TYPED, numbers = !(flags_ & CSVP_ARROW_TEXT);
        int64_t width = t.n_cols;
        if (width > static_cast<int64_t>(facts_.size())) {
            // The rows before had empty cells in the columns the piece adds.
            cell_facts added;
            added.nulls = rows_;
            facts_.resize(static_cast<size_t>(width), added);
        }
        double value;
        for (int64_t row = 0; row < t.n_rows; ++row) {
            const csv_span *cells = t.cells + row * width;
            for (int64_t c = 0; c < width; ++c) {
                cell_facts &f = facts_[c];
                uint32_t len = cells[c].length;
                const char *cell = len ? t.blob + cells[c].offset : "";
                if (is_null_cell(flags_, cell, len))
                    ++f.nulls;
                else if (f.numbers || f.booleans || f.integers) // else it is text for good
                    note_value(f, cell, len, typed, numbers ? &value : nullptr);
            }
        }
        for (size_t c = static_cast<size_t>(width); c < facts_.size(); ++c)
            facts_[c].nulls += t.n_rows;
        rows_ += t.n_rows;
        if (widest_.in_use && widest_.n_cols >= width) {
            csv_table_free(&t);
            return;
        }
        csv_table_free(&widest_);
        widest_ = t;
    }

    const csvp_plan &plan_;
    int64_t index_;
    uint32_t flags_;
    std::vector<cell_facts> facts_;
    int64_t rows_ = 0;
    csv_table widest_{};
};

} // namespace

extern "C" {

int csvp_plan_get_info(const csvp_plan *plan, csvp_plan_info *out) {
    return entry(-1, [&] {
        if (!plan_ok(plan, out)) return -1;
        const layout &lay = plan->lay;
        int64_t records = 0, widest = 0;
        for (const plan_range &r : plan->ranges) {
            records = records < 0 || r.records < 0 ? -1 : records + r.records;
            widest = widest < 0 || r.widest < 0 ? -1 : std::max(widest, r.widest);
        }
        int32_t encoding = !lay.how.utf16       ? CSV_ENC_UTF8
                           : lay.how.big_endian ? CSV_ENC_UTF16BE
                                                : CSV_ENC_UTF16LE;
        int64_t rows = records < 0 ? -1 : records > lay.has_header ? records - lay.has_header : 0;
        *out = {lay.delim,
                encoding,
                lay.has_header,
                lay.first_cols,
                plan->src.size(),
                static_cast<int64_t>(plan->ranges.size()),
                rows,
                static_cast<int32_t>(records < 0 ? -1 : widest)};
        return 0;
    });
}

int csvp_plan_range(const csvp_plan *plan, int64_t index, csvp_range *out) {
    return entry(-1, [&] {
        if (!range_ok(plan, index, out)) return -1;
        const plan_range &r = plan->ranges[index];
        int64_t header = plan->lay.has_header ? 1 : 0;
        int64_t first_row = index == 0 ? 0 : r.first_record - 1 - header;
        int64_t rows = r.records < 0                 ? -1
                       : index == 0 && r.records > 0 ? r.records - header
                                                     : r.records;
        *out = {r.begin, r.end, r.first_record, first_row, rows};
        return 0;
    });
}

const csv_table *csvp_plan_header(const csvp_plan *plan) {
    return plan ? &plan->lay.names : nullptr;
}

int csvp_load_range(const csvp_plan *plan, int64_t index, csv_table *out) {
    return entry(-1, [&] {
        if (!range_ok(plan, index, out)) return -1;
        range_scratch scratch;
        return load_range(*plan, index, scratch, out);
    });
}

int64_t csvp_range_kinds(const csvp_plan *plan, int64_t index, uint32_t flags, uint64_t piece_bytes,
                         csvp_column_kind *out, int64_t cap, csv_table *names) {
    return entry<int64_t>(-1, [&]() -> int64_t {
        if (names) *names = csv_table{};
        if (cap > 0 && !out) {
            csv_set_error("out is NULL");
            return -1;
        }
        if (!range_ok(plan, index, plan)) return -1; // out was checked above
        if (flags & ~known_arrow_flags) {
            csv_set_error("unknown flags: %u", flags);
            return -1;
        }
        kinds_walk walk(*plan, index, flags);
        if (!walk.run(piece_bytes ? piece_bytes : KINDS_PIECE_BYTES)) return -1;
        return walk.report(out, cap, names);
    });
}

} // extern "C"
