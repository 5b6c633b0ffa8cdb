// SPDX-License-Identifier: MIT
// The progress of work on a file that several threads share, reported as
// the core's loaders report it: each thread adds the bytes and rows it has
// done, and the thread that made the meter alone calls the caller's
// callback, at most once per 64 MiB or 1,000,000 rows since its last call.
// A callback that asks to cancel stops every thread at its next addition.
#pragma once

#include <quendle_csv_parts.h>

#include <atomic>
#include <pthread.h>

namespace parts {

class progress_meter {
  public:
    // Reports to opts' callback (none: nothing is reported and nothing is
    // cancelled) the bytes done so far, of span, as a done that runs from
    // first to last (so that two meters one after the other cover one
    // range of done), with the given total; and the rows added, or 0 until
    // the last call when rows_shown is false (rows that pace the calls but
    // are not yet rows of the answer).
    progress_meter(const csvp_options &opts, uint64_t first, uint64_t last, uint64_t span,
                   uint64_t total, bool rows_shown = true);
    progress_meter(const progress_meter &) = delete;
    progress_meter &operator=(const progress_meter &) = delete;

    // Any thread: adds its bytes and rows done, and on the meter's own
    // thread calls the callback when a call is due. False once the work is
    // cancelled, on the meter's thread with the message set.
    bool add(uint64_t bytes, int64_t rows);
    // The last call, on the meter's thread: done at last, and rows.
    // False with the message set when it cancels.
    bool finish(int64_t rows);
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  private:
    bool call(uint64_t bytes, int64_t rows, int64_t shown);

    csv_progress_fn fn_;
    void *user_data_;
    uint64_t first_, last_, span_, total_;
    bool rows_shown_;
    pthread_t owner_;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<int64_t> rows_{0};
    std::atomic<bool> cancelled_{false};
    uint64_t called_bytes_ = 0; // at the last call, read on the owner's thread only
    int64_t called_rows_ = 0;
};

} // namespace parts
