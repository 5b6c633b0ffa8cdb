// SPDX-License-Identifier: MIT
// Allocation-failure injection for the out-of-memory tests: this test
// program replaces malloc, calloc, realloc and free, so every allocation the
// library (and yyjson under it) makes on the calling thread can be made to
// fail in turn.
#pragma once

#include <cstdint>

namespace test {

// Makes the n-th allocation from now on this thread fail (0: the next one),
// and every later one succeed.
void fail_allocation(int64_t n);
// Stops injecting; returns true when the armed failure happened (until the
// next fail_allocation, however often it is called).
bool stop_failing();
// Blocks allocated and not yet freed, counted over the whole process.
int64_t live_blocks();

} // namespace test
