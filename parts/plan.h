// SPDX-License-Identifier: MIT
// A plan: a file cut into ranges that each begin at a record start, found
// by the parser's rules, with the record numbers the whole text gives
// them.
#pragma once

#include "layout.h"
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
// the parser sees them transcoded), reading into space. False with the
// message set.
bool scan_records(const source_file &src, const decoding &how, unsigned char delim, uint64_t start,
                  uint64_t stop, scan_space &space, records_scan *out);

// The threads a job count asks for: itself, or the CPUs the process may use
// for 0 or less.
int thread_count(int32_t jobs);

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
