// SPDX-License-Identifier: MIT
// Batches: the text read block by block from the start, cut at record
// starts found by the record scanner, each batch parsed as a piece of the
// whole; and the streaming row count, the same scan without the parse.
#include "frame.h"
#include "layout.h"
#include "plan.h"
#include "scan.h"
#include "source.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace parts;

namespace {

// Reads of at most 1 MiB, and no larger than a batch asks for (but at
// least 4 KiB): small batches read little ahead of themselves.
constexpr uint64_t MAX_READ = uint64_t{1} << 20, MIN_READ = 4096;
constexpr uint64_t DEFAULT_BATCH_BYTES = uint64_t{64} << 20;
// The ranges of a count: small enough that many threads share the work.
constexpr uint64_t COUNT_PART_SIZE = uint64_t{8} << 20;

// The source, its layout and its text stream, made ready for a walk from
// the start. False with the message set.
struct walk {
    source_file src;
    layout lay;
    csvp_options opts{};
    std::unique_ptr<text_stream> stream;

    bool open(const char *path, const csvp_options *given, uint64_t read_size) {
        if (!path) {
            csv_set_error("path is NULL");
            return false;
        }
        decoding how;
        if (!checked_options(given, &opts) || !src.open(path) || !read_decoding(src, opts, &how))
            return false;
        lay.how = how;
        stream = std::make_unique<text_stream>(src, how, read_size);
        return read_layout(*stream, opts, &lay);
    }

    // Whether text follows offset at, reading ahead to know. False with
    // the message set.
    bool text_after(uint64_t at, bool *follows) {
        while (stream->len() <= at && !stream->done())
            if (!stream->more()) return false;
        *follows = stream->len() > at;
        return true;
    }
};

} // namespace

struct csvp_batches {
    walk w;
    uint64_t max_bytes = 0;
    int64_t max_rows = 0;
    int64_t next_record = 1; // the whole text's number of the next batch's first record
    int64_t rows_before = 0;
    bool started = false, finished = false;

    int next(csv_table *out, int64_t *first_row);
};

int csvp_batches::next(csv_table *out, int64_t *first_row) {
    if (finished) return 0;
    text_stream &s = *w.stream;
    bool first = !started;
    // The text held starts with the batch: consumed up to it before. The
    // first batch's records are walked from after a byte-order mark, and
    // its first record is no row with a header.
    uint64_t fed = first ? w.lay.text_start : 0, at = record_counter::NOT_REACHED;
    uint64_t stop = max_bytes > 0 ? max_bytes : record_counter::NOT_REACHED;
    int64_t max_records = max_rows > 0 ? max_rows + (first && w.lay.has_header) : INT64_MAX;
    record_counter walker(w.lay.delim);
    for (;;) {
        if (fed < s.len()) {
            uint64_t rel = stop == record_counter::NOT_REACHED ? stop : stop > fed ? stop - fed : 0;
            uint64_t paused = walker.feed(s.text() + fed, s.len() - fed, rel, max_records);
            if (paused != record_counter::NOT_REACHED) {
                at = fed + paused;
                break;
            }
            fed = s.len();
        }
        if (s.done()) break;
        if (!s.more()) return -1;
    }
    bool follows = false;
    if (at == record_counter::NOT_REACHED) {
        walker.finish();
        at = s.len();
    } else if (!w.text_after(at, &follows)) {
        return -1;
    }
    int64_t records = walker.records();
    bool ends_blank = walker.last_blank();
    if (!first && records == 0) {
        finished = true;
        return 0;
    }
    uint64_t room = prefix_room(w.lay, first);
    std::unique_ptr<char, decltype(&std::free)> copy(nullptr, &std::free);
    char *buf = const_cast<char *>(s.text()); // the first batch is parsed where it lies
    if (!first) {
        copy.reset(static_cast<char *>(std::malloc(room + at + 1)));
        if (!copy) {
            csv_set_error("out of memory");
            return -1;
        }
        std::memcpy(copy.get() + room, s.text(), at);
        buf = copy.get();
    }
    if (parse_piece(w.lay, w.opts, buf, room + at, first, next_record, ends_blank, follows, out) !=
        0)
        return -1;
    if (!follows && s.truncated()) {
        out->truncated_utf16 = 1;
        if (out->n_samples < CSV_MAX_SAMPLES)
            out->samples[out->n_samples++] = {CSV_WARN_TRUNCATED_UTF16,
                                              rows_before + out->n_rows + 1, out->expected_cols, 0};
    }
    if (first_row) *first_row = rows_before;
    s.consume(at);
    started = true;
    finished = !follows;
    next_record += records;
    rows_before += out->n_rows;
    return 1;
}

extern "C" {

csvp_batches *csvp_batches_open(const char *path, const csvp_options *opts, uint64_t max_bytes,
                                int64_t max_rows) {
    return entry<csvp_batches *>(nullptr, [&]() -> csvp_batches * {
        auto b = std::make_unique<csvp_batches>();
        b->max_bytes = max_bytes || max_rows > 0 ? max_bytes : DEFAULT_BATCH_BYTES;
        uint64_t read_size = b->max_bytes && b->max_bytes < MAX_READ ? b->max_bytes : MAX_READ;
        if (!b->w.open(path, opts, read_size > MIN_READ ? read_size : MIN_READ)) return nullptr;
        b->max_rows = max_rows;
        return b.release();
    });
}

const csv_table *csvp_batches_header(const csvp_batches *b) {
    return b ? &b->w.lay.names : nullptr;
}

int csvp_batches_next(csvp_batches *b, csv_table *out, int64_t *first_row) {
    return entry(-1, [&] {
        if (!b || !out) {
            csv_set_error(b ? "out is NULL" : "batches is NULL");
            return -1;
        }
        *out = csv_table{};
        return b->next(out, first_row);
    });
}

void csvp_batches_free(csvp_batches *b) {
    delete b;
}

int64_t csvp_count_rows(const char *path, const csvp_options *opts, int32_t *n_cols) {
    return entry(int64_t{-1}, [&]() -> int64_t {
        // A plan's threads count the ranges of a large file at once; a plan
        // of one range (a small file, or UTF-16) counts nothing, and one
        // walk does.
        csvp_options o;
        if (!checked_options(opts, &o)) return -1;
        if (!o.part_size) o.part_size = COUNT_PART_SIZE;
        csvp_plan *plan = open_plan(path, &o, plan_progress::before_count);
        if (!plan) return -1;
        csvp_plan_info info;
        csvp_plan_get_info(plan, &info);
        csvp_plan_free(plan);
        const uint64_t size = info.source_bytes;
        if (info.n_rows >= 0) {
            progress_meter end(o, 0, size, size, size);
            if (!end.finish(info.n_rows)) return -1;
            if (n_cols) *n_cols = info.n_cols;
            return info.n_rows;
        }
        walk w;
        if (!w.open(path, opts, MAX_READ)) return -1;
        text_stream &s = *w.stream;
        record_counter counter(w.lay.delim);
        progress_meter meter(o, 0, size, size, size);
        const int64_t header = w.lay.has_header ? 1 : 0;
        auto rows = [&] { return counter.records() > header ? counter.records() - header : 0; };
        for (uint64_t at = w.lay.text_start, read = 0;; at = 0) {
            int64_t before = rows();
            counter.feed(s.text() + at, s.len() - at);
            s.consume(s.len());
            if (!meter.add(s.source_read() - read, rows() - before)) return -1;
            read = s.source_read();
            if (s.done()) break;
            if (!s.more()) return -1;
        }
        counter.finish();
        if (!meter.finish(rows())) return -1;
        if (n_cols) *n_cols = static_cast<int32_t>(counter.widest());
        return rows();
    });
}

} // extern "C"
