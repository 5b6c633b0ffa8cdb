// SPDX-License-Identifier: MIT
// Part tables for the tests of the merges: a whole table cut into tables of
// consecutive rows, each a table of its own with its own store.
#pragma once

#include <quendle_csv.h>

#include <cstdint>
#include <vector>

namespace test {

class part_tables {
  public:
    // The rows of whole cut before each row of cuts (ascending, each from 0
    // to n_rows, larger ones cut at n_rows; repeats give parts without rows).
    part_tables(const csv_table &whole, const std::vector<int64_t> &cuts);
    ~part_tables();
    part_tables(const part_tables &) = delete;
    part_tables &operator=(const part_tables &) = delete;

    const csv_table *const *get() const { return pointers_.data(); }
    int size() const { return static_cast<int>(pointers_.size()); }

  private:
    std::vector<csv_table *> tables_;
    std::vector<const csv_table *> pointers_;
};

} // namespace test
