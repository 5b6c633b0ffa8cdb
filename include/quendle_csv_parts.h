/* SPDX-License-Identifier: MIT */
/*
 * quendle_csv_parts: the companion of quendle_csv for files beyond one
 * table and one core. It cuts a file into record-exact ranges, loads them
 * (on several threads where asked), walks a file in batches, and answers
 * with the same documents as the library. It is built only on the
 * functions of <quendle_csv.h>, and the core library stays as it is: only
 * this companion starts threads.
 *
 * Everything that is not declared in this header is not part of the API.
 *
 * Conventions for every function below:
 * - Status results are 0 for success and -1 for failure; text results are
 *   pointers, NULL on failure; objects are opaque pointers, NULL on
 *   failure; counts are 64-bit, -1 on failure.
 * - Every entry point clears the calling thread's message on entry
 *   (csv_clear_error), and a failing call leaves its message, which
 *   csv_last_error() returns on the same thread, exactly as the library's
 *   own entry points do.
 * - JSON documents are put in the calling thread's result buffer through
 *   csv_tls_put_json(), under the library's rule: the pointer stays valid,
 *   its text unchanged, until the same thread's next successful call that
 *   produces a document (of this companion or of the library); never free
 *   it. Documents that may outgrow one buffer also have a writer to a
 *   caller's FILE stream.
 * - Opaque objects are owned by the caller and released with their own
 *   free function; freeing NULL is a harmless no-op. Tables handed out as
 *   csv_table records are the caller's and released with csv_table_free().
 * - Every function may be called from any number of threads at once on
 *   different objects. One object is used by one thread at a time unless
 *   its comment says otherwise. Functions that start threads say so, and
 *   have joined every thread they started before they return.
 * - Memory is obtained with malloc and friends; no C++ exception crosses
 *   this interface.
 */
#ifndef QUENDLE_CSV_PARTS_H
#define QUENDLE_CSV_PARTS_H

#include <quendle_csv.h>

#if defined(QUENDLE_CSV_PARTS_BUILD)
#define CSVP_API __attribute__((visibility("default")))
#else
#define CSVP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Options
 *
 * One record of load options, shared by every function that reads a file.
 * Fill it with csvp_options_init() and change the fields wanted; a NULL
 * options pointer means the defaults.
 * ------------------------------------------------------------------------ */

/* Encodings the companion adds to CSV_ENC_*: single-byte, transcoded to UTF-8 while loading. */
enum { CSVP_ENC_LATIN1 = 16, CSVP_ENC_CP1252 = 17 };

typedef struct csvp_options {
    int32_t has_header; /* nonzero (the default): the first record names the columns */
    int32_t delimiter;  /* 0 (default) detects as csv_load_ex does; else 1 .. 255 */
    int32_t encoding;   /* CSV_ENC_* or CSVP_ENC_*; default CSV_ENC_AUTO */
    int32_t jobs;       /* threads; 0 or less: the CPUs the process may use; 1 starts none */
    uint64_t part_size; /* bytes of input per range; 0: the library's default */
    /* Dialect; every one is off by default, and then every answer is the core's. */
    const char *const *na_values; /* texts read as empty cells everywhere (NULL: none) */
    int32_t n_na_values;
    int32_t na_default;       /* nonzero: also pandas' default missing-value texts */
    int32_t comment;          /* 0: none; else a byte: records starting with it are skipped */
    int32_t trim;             /* nonzero: spaces and tabs around fields are dropped */
    int64_t skip_lines;       /* lines before the header that are passed over */
    csv_progress_fn progress; /* may be NULL; called as the core's loaders do; nonzero cancels */
    void *user_data;
} csvp_options;

/* Fills *opts with the defaults (has_header 1, everything else 0). NULL is
 * ignored. */
CSVP_API void csvp_options_init(csvp_options *opts);

#ifdef __cplusplus
}
#endif

#endif /* QUENDLE_CSV_PARTS_H */
