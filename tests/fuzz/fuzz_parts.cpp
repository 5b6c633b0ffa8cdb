// SPDX-License-Identifier: MIT
// libFuzzer target: the ranges of a plan and the batches of a walk against
// csv_load_ex of the whole file, and the ranges' kinds against the export
// of their tables, on random text and random cuts (whole_check.h). It reads the
// common input layout (README.md) as:
//   byte 0  delimiter (0 detects)
//   byte 1  bit 0 has_header; bits 2-3 the encoding mode (CSV_ENC_AUTO,
//           UTF8, UTF16LE, UTF16BE)
//   byte 2  the part size, 1 + its value: a guessed cut every so many bytes,
//           and the batches' size in bytes, or in rows with bit 1 of byte 3
//   byte 3  bit 0: the plan's scans on two threads instead of one; bits
//           2-3: the kinds' pieces, 1 + their value bytes
//   and the CSV after the two NUL-ended texts.
#include "../parts/whole_check.h"
#include "fuzz_common.h"

#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::fuzz_input in = fuzz::read_input(data, size);
    // The file lives in memory, under its /proc/self/fd name.
    int fd = memfd_create("fuzz_parts", MFD_CLOEXEC);
    fuzz::check(fd >= 0);
    fuzz::check(write(fd, in.csv, in.csv_len) == static_cast<ssize_t>(in.csv_len));
    csvp_options opts;
    csvp_options_init(&opts);
    opts.delimiter = in.delimiter;
    opts.has_header = in.has_header;
    opts.encoding = static_cast<int>(in.utf16_skip);
    opts.part_size = 1u + in.sort_pick;
    opts.jobs = 1 + (in.search_pick & 1);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string diff = whole_check::ranges_against_load(path, opts);
    if (diff.empty()) {
        bool by_rows = in.search_pick & 2;
        diff =
            whole_check::batches_against_load(path, opts, by_rows ? 0 : opts.part_size,
                                              by_rows ? static_cast<int64_t>(opts.part_size) : 0);
    }
    // The kinds of every range against the export of its table.
    if (diff.empty())
        diff = whole_check::kinds_against_export(path, opts, 1u + ((in.search_pick >> 2) & 3));
    close(fd);
    if (!diff.empty()) {
        std::fprintf(stderr, "pieces differ from the whole load: %s\n", diff.c_str());
        __builtin_trap();
    }
    return 0;
}
