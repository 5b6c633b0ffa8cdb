// SPDX-License-Identifier: MIT
// The load options record and its defaults.
#include <quendle_csv_parts.h>

extern "C" void csvp_options_init(csvp_options *opts) {
    if (!opts) return;
    *opts = csvp_options{};
    opts->has_header = 1;
    opts->encoding = CSV_ENC_AUTO;
}
