// SPDX-License-Identifier: MIT
// The contract of a plan's ranges: their tables taken together equal
// csv_load_ex's table of the whole file. Shared by the differential test
// and the fuzz targets.
#pragma once

#include <quendle_csv_parts.h>

#include <string>

namespace whole_check {

// Loads the file at path with csv_load_ex (csvp_dialect_load when opts name
// missing-value texts) and through a plan with opts (its has_header,
// delimiter and encoding are csv_load_ex's arguments),
// merges the ranges' tables (widened to the widest, counters summed,
// samples in order and cut at 20) and compares every cell, n_rows, n_cols,
// the names, expected_cols, the warning counters and the samples. Also
// checks that the ranges cover the file in order and that their row counts
// agree with their tables, and that plans rebuilt from the plan's cuts (all
// of them, one alone) tell the same plan and load the same tables. Returns
// "" when all agree, else what differs.
std::string ranges_against_load(const std::string &path, const csvp_options &opts);

// The same for the batches of the file (csvp_batches_open with max_bytes
// and max_rows), each widened to the whole table's width by
// csvp_table_widen, and also the first record's names and the streaming
// row and column counts (csvp_count_rows) against the whole load.
std::string batches_against_load(const std::string &path, const csvp_options &opts,
                                 uint64_t max_bytes, int64_t max_rows);

// For every range of a plan of the file with opts, and for each of a few
// export flags, the kinds csvp_range_kinds finds in pieces of piece_bytes
// against csvp_arrow_export of the range's table: each column's format,
// nulls, rows and whether an int64 column holds a value below zero, and
// the names. Returns "" when all agree, else what differs.
std::string kinds_against_export(const std::string &path, const csvp_options &opts,
                                 uint64_t piece_bytes);

} // namespace whole_check
