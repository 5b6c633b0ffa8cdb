// SPDX-License-Identifier: MIT
// The contract of a plan's ranges: their tables taken together equal
// csv_load_ex's table of the whole file. Shared by the differential test
// and the fuzz target.
#pragma once

#include <quendle_csv_parts.h>

#include <string>

namespace whole_check {

// Loads the file at path with csv_load_ex and through a plan with opts
// (its has_header, delimiter and encoding are csv_load_ex's arguments),
// merges the ranges' tables (widened to the widest, counters summed,
// samples in order and cut at 20) and compares every cell, n_rows, n_cols,
// the names, expected_cols, the warning counters and the samples. Also
// checks that the ranges cover the file in order and that their row counts
// agree with their tables. Returns "" when all agree, else what differs.
std::string ranges_against_load(const std::string &path, const csvp_options &opts);

} // namespace whole_check
