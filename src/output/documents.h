// SPDX-License-Identifier: MIT
// Result documents: how a document leaves the library, the failures the
// builders share, and the documents that the entry points hand back beside
// the exported builders.
#ifndef QUENDLE_OUTPUT_DOCUMENTS_H
#define QUENDLE_OUTPUT_DOCUMENTS_H

#include "common/errors.h"
#include "frame/frame.h"
#include "quendle_csv.h"

#include <cstdint>

namespace quendle {

// Hands a written document to the thread's result buffer: the one way a
// document leaves the library, whole or not at all. Any allocation that
// fails before it fails the call and leaves the thread's previous text.
inline const char *finish_doc(result_text &text) {
    return text.publish();
}

// The failures of the document builders.
inline const char *out_of_memory() {
    return fail_text("out of memory");
}
inline const char *null_table() {
    return fail_text("null table");
}

// The rows document of a row list made by a query (a malloc'd array of
// count rows of t, or NULL when count is 0), all columns; the list is freed.
const char *rows_document(const csv_table *t, int64_t *rows, int64_t count);

// The number of warnings that the parse-warnings document counts.
int64_t warning_total(const csv_table &t);

} // namespace quendle

#endif
