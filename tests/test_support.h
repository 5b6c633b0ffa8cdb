// SPDX-License-Identifier: MIT
// Test helpers: temporary folders and files, and table fixtures.
#pragma once

#include <quendle_csv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace test {

// A folder under the system's temporary directory, removed with its files
// when the object goes.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    // Writes bytes to a new file in the folder and returns its path.
    std::string write(const std::string &name, const std::string &bytes) const;

  private:
    std::string path_;
};

// A table parsed from text, freed when the object goes.
struct parsed {
    csv_table t{};
    int rc;
    explicit parsed(const std::string &text, int has_header = 1,
                    const csv_parse_opts *opts = nullptr);
    ~parsed() { csv_table_free(&t); }
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
};

// A table whose store is a copy in a block of exactly the bytes in use, so
// that its last texts end right at the end of the store.
struct exact_store {
    csv_table t; // the cells and names are those of the table copied from
    explicit exact_store(const csv_table &from) : t(from) {
        t.blob = static_cast<char *>(std::malloc(from.blob_len ? from.blob_len : 1));
        if (from.blob_len) std::memcpy(t.blob, from.blob, from.blob_len);
        t.blob_cap = from.blob_len;
    }
    ~exact_store() { std::free(t.blob); }
    exact_store(const exact_store &) = delete;
    exact_store &operator=(const exact_store &) = delete;
};

// The text of a span of t, NUL bytes included.
std::string span_str(const csv_table &t, csv_span s);
// The column names of t.
std::vector<std::string> names(const csv_table &t);
// The cells of t, row by row.
std::vector<std::vector<std::string>> rows(const csv_table &t);

// The numeric test as plain strtod gives it: spaces and tabs trimmed, at
// most 127 bytes, the whole text consumed; the value in *out if numeric.
bool strtod_reads(const std::string &text, double *out);

// The range and sum of a column's non-empty cells the plain way: each read
// by strtod_reads in row order, the running comparisons false for NaN.
struct plain_numbers {
    bool all = true; // every cell added was numeric
    int64_t values = 0;
    double lo = 0, hi = 0, sum = 0;

    void add(const std::string &cell);
    bool numeric() const { return all && values > 0; }
};

// The handles of the occupied registry slots, in ascending order.
std::vector<int> open_handles();

// Closes, when the object goes, every table registered since it was made,
// so that a test leaves the process-wide registry as it found it.
class registry_guard {
  public:
    registry_guard() : before_(open_handles()) {}
    ~registry_guard();
    registry_guard(const registry_guard &) = delete;
    registry_guard &operator=(const registry_guard &) = delete;

  private:
    std::vector<int> before_;
};

} // namespace test
