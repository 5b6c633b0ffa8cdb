// SPDX-License-Identifier: MIT
// Failure values and fixed messages, set through the error channel.
#ifndef QUENDLE_COMMON_ERRORS_H
#define QUENDLE_COMMON_ERRORS_H

#include "quendle_csv.h"

namespace quendle {

// The failure value of entry points that return text.
constexpr const char *no_text = nullptr;

// Set a fixed message and give the failure value of a text or status result.
inline const char *fail_text(const char *message) {
    csv_set_error("%s", message);
    return nullptr;
}
inline int fail_status(const char *message) {
    csv_set_error("%s", message);
    return -1;
}

} // namespace quendle

#endif
