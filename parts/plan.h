// SPDX-License-Identifier: MIT
// A plan: a file cut into ranges that each begin at a record start, found
// by the parser's rules, with the record numbers the whole text gives
// them.
#pragma once

#include "layout.h"
#include "progress.h"
#include "source.h"

#include <quendle_csv_parts.h>

#include <vector>

namespace parts {

struct plan_range {
    uint64_t begin, end;  // source bytes
    int64_t first_record; // the whole text's number of its first record, from 1; 0 for a range
                          // that a plan rebuilt from some of its cuts was not given
    int64_t records;      // records it holds, the first record included; -1: not counted
    bool ends_blank;      // its last record is a blank line
    int64_t widest;       // cells of its widest record; -1: not counted
};

// The records scanned from a record start up to the first record start at
// or after a stop, or to the end of the text.
struct records_scan {
    uint64_t end = 0;
    int64_t records = 0;
    bool ends_blank = false;
    int64_t widest = 0;
};

// The buffers that a thread's scans read into, kept from one scan to the
// next so that each scan does not fault in fresh memory.
struct scan_space {
    std::vector<char> buf, narrow;
    std::vector<uint32_t> from;
};

// Scans the source from start, a record start, until the first record
// start at or after stop (source bytes; for UTF-16 by its code units, as
// the parser sees them transcoded), reading into space and adding the
// bytes read to meter (may be NULL). False with the message set, or
// cancelled.
bool scan_records(const source_file &src, const decoding &how, unsigned char delim, uint64_t start,
                  uint64_t stop, scan_space &space, records_scan *out, progress_meter *meter);

// The threads a job count asks for: itself, or the CPUs the process may use
// for 0 or less.
int thread_count(int32_t jobs);

// Memory that one thread reads range after range into. Mapped on its own,
// in huge pages from 2 MiB up where the system gives them, and kept from
// one range to the next, so that the reads of a file fault in a few pages
// once instead of every page of every range.
class range_buffer {
  public:
    range_buffer() = default;
    range_buffer(const range_buffer &) = delete;
    range_buffer &operator=(const range_buffer &) = delete;
    ~range_buffer();

    // Room for at least n bytes, what it held dropped; NULL with the
    // message set (reading path).
    char *reserve(uint64_t n, const char *path);

  private:
    char *data_ = nullptr;
    uint64_t cap_ = 0;
};

// The buffers a thread keeps between its loads of ranges: the text parsed,
// and for UTF-16 the bytes read before they are transcoded.
struct range_scratch {
    range_buffer text, raw;
};

// csvp_load_range into *out (zeroed first), reading through scratch.
int load_range(const csvp_plan &plan, int64_t index, range_scratch &scratch, csv_table *out);

// How a plan reports its progress to the options' callback, on the thread
// that opens it: as the whole work (done runs to the file's size, and a
// last call follows the scans), as the scan of a count (done runs to the
// size, the count makes the last call), or as the first half of a load of
// its ranges (done runs to half the size, the loads cover the rest).
enum class plan_progress { whole, before_count, before_load };

// csvp_plan_open, its progress reported as how says.
csvp_plan *open_plan(const char *path, const csvp_options *opts, plan_progress how);

} // namespace parts

struct csvp_plan {
    parts::source_file src;
    parts::layout lay;
    csvp_options opts{};
    std::vector<parts::plan_range> ranges;
};

namespace parts {

// Opens path into plan->src with opts (checked into plan->opts) and
// decides plan->lay, reading the text in blocks of block bytes as far as
// the delimiter detection and the first record need. False with the
// message set.
bool open_layout(csvp_plan &plan, const char *path, const csvp_options *opts, uint64_t block);

} // namespace parts
