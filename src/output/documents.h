// SPDX-License-Identifier: MIT
// The documents that the entry points hand back beside the exported
// builders.
#ifndef QUENDLE_OUTPUT_DOCUMENTS_H
#define QUENDLE_OUTPUT_DOCUMENTS_H

#include "quendle_csv.h"

#include <cstdint>

namespace quendle {

// The rows document of a row list made by a query (a malloc'd array of
// count rows of t, or NULL when count is 0), all columns; the list is freed.
const char *rows_document(const csv_table *t, int64_t *rows, int64_t count);

// The number of warnings that the parse-warnings document counts.
int64_t warning_total(const csv_table &t);

} // namespace quendle

#endif
