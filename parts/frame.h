// SPDX-License-Identifier: MIT
// The entry pattern of the companion's functions: clear the message, run
// the body, and turn any exception into a failure with a message, so that
// none crosses the C interface.
#pragma once

#include <quendle_csv.h>

#include <new>

namespace parts {

template <typename T, typename F> T entry(T failure, F &&body) noexcept {
    csv_clear_error();
    try {
        return body();
    } catch (const std::bad_alloc &) {
        csv_set_error("out of memory");
    } catch (...) {
        csv_set_error("unexpected failure in the companion library");
    }
    return failure;
}

} // namespace parts
