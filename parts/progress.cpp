// SPDX-License-Identifier: MIT
#include "progress.h"

namespace parts {

namespace {

// A call is due once 64 MiB or a million rows have passed since the last.
constexpr uint64_t PROGRESS_BYTES = uint64_t{64} << 20;
constexpr int64_t PROGRESS_ROWS = 1000000;

} // namespace

progress_meter::progress_meter(const csvp_options &opts, uint64_t first, uint64_t last,
                               uint64_t span, uint64_t total, bool rows_shown)
    : fn_(opts.progress), user_data_(opts.user_data), first_(first), last_(last), span_(span),
      total_(total), rows_shown_(rows_shown), owner_(pthread_self()) {}

bool progress_meter::call(uint64_t bytes, int64_t rows, int64_t shown) {
    // Bytes beyond span_ are cut off so that done cannot pass last_.
    uint64_t part = bytes < span_ ? bytes : span_;
    // The product needs 128 bits, as two 64-bit factors can overflow 64. With first_ 100, last_
    // 300, span_ 1000 and part 250, done is 100 + 200 * 250 / 1000 = 150. A zero span_ gives last_
    // and avoids the division.
    uint64_t done =
        span_ ? first_ + static_cast<uint64_t>(static_cast<unsigned __int128>(last_ - first_) *
                                               part / span_)
              : last_;
    called_bytes_ = bytes;
    called_rows_ = rows;
    if (fn_(done, total_, shown, user_data_) == 0) return true;
    cancelled_.store(true, std::memory_order_relaxed);
    csv_set_error("cancelled by progress callback");
    return false;
}

bool progress_meter::add(uint64_t bytes, int64_t rows) {
    if (!fn_) return true;
    uint64_t all_bytes = bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    int64_t all_rows = rows_.fetch_add(rows, std::memory_order_relaxed) + rows;
    if (cancelled()) return false;
    // The owner test comes first because called_bytes_ and called_rows_ are not atomic: other
    // threads must return before reading them. What they added counts at the owner's next
    // addition.
    if (!pthread_equal(pthread_self(), owner_) ||
        (all_bytes - called_bytes_ < PROGRESS_BYTES && all_rows - called_rows_ < PROGRESS_ROWS))
        return true;
    return call(all_bytes, all_rows, rows_shown_ ? all_rows : 0);
}

bool progress_meter::finish(int64_t rows) {
    // No threshold is tested here, and rows is shown even when rows_shown_ is false.
    return !fn_ || call(span_, rows, rows);
}

} // namespace parts
