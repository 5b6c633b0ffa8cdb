/* SPDX-License-Identifier: MIT */
/*
 * quendle_csv: load CSV files into in-memory tables and answer questions
 * about them as compact JSON, through a plain C interface.
 *
 * Everything that is not declared in this header is not part of the API.
 *
 * The header has two halves. The first holds the everyday entry points,
 * which work on a loaded table through its handle: loading, counts and
 * errors, the documents, closing. The second holds the working functions
 * they are made of, which take a csv_table pointer, for callers that parse,
 * inspect or write tables themselves.
 *
 * Conventions for every function below:
 * - Status results are 0 for success and -1 for failure; text results are
 *   pointers, NULL on failure; handles and counts are int, -1 on failure.
 * - A failing call leaves a message that csv_last_error() returns on the
 *   same thread. Loading and query entry points clear the message first, so
 *   after a successful call csv_last_error() returns "".
 * - JSON documents returned by entry points live in a buffer owned by the
 *   calling thread. The pointer stays valid, its text unchanged, until the
 *   same thread's next successful call that produces a document; never free
 *   it. A thread's buffer is released when the thread ends (the main
 *   thread's when the process ends).
 * - Every function may be called from any number of threads at once, unless
 *   its comment says otherwise. One process-wide reader-writer lock guards
 *   all loaded tables: every query and document entry point holds it shared
 *   from the handle lookup until its document is in the thread's buffer, so
 *   queries run side by side, on one handle or on several; registering a
 *   loaded table, csv_close and csv_table_lock() hold it alone, and reading
 *   and parsing a file take no lock. Functions taking a csv_table pointer
 *   take no lock: for a registered table, hold csv_table_lock() around the
 *   call. A thread that holds csv_table_lock() calls no entry point that
 *   takes the lock: such a call fails at once (see csv_table_lock).
 * - Memory is obtained with malloc and friends; lists handed to the caller
 *   are released with free().
 */
#ifndef QUENDLE_CSV_H
#define QUENDLE_CSV_H

/* The version of this header and of the library built with it; a change of
 * the major number changes the SONAME (libquendle_csv.so.MAJOR). */
#define QUENDLE_CSV_VERSION_MAJOR 0
#define QUENDLE_CSV_VERSION_MINOR 1
#define QUENDLE_CSV_VERSION_PATCH 0
#define QUENDLE_CSV_VERSION_STRING "0.1.0"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(QUENDLE_CSV_BUILD)
#define CSV_API __attribute__((visibility("default")))
#else
#define CSV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ========================================================================
 * THE EVERYDAY ENTRY POINTS
 *
 * Load a file, get a handle (0 .. 63), ask by handle, close it.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Constants
 * ------------------------------------------------------------------------ */

enum {
    CSV_MAX_HANDLES = 64, /* tables loaded at once; handles are 0 .. 63 */
    CSV_MAX_SAMPLES = 20  /* warning samples a table keeps */
};

/* Kinds of parse warning, as stored in csv_warning.kind. */
enum {
    CSV_WARN_NONE = 0,               /* never recorded */
    CSV_WARN_RAGGED = 1,             /* a record's cell count differed ("ragged") */
    CSV_WARN_BLANK = 2,              /* a blank line ("blank") */
    CSV_WARN_UNTERMINATED_QUOTE = 3, /* input ended in a quoted field ("unterminated_quote") */
    CSV_WARN_TRUNCATED_UTF16 = 4     /* UTF-16 source had an odd last byte ("truncated_utf16") */
};

/* Encoding modes of the extended loaders and csv_read_source. Any other
 * value behaves as CSV_ENC_UTF8. */
enum {
    CSV_ENC_AUTO = 0,    /* byte-order mark, else zero-byte pattern, else bytes as they are */
    CSV_ENC_UTF8 = 1,    /* bytes as they are */
    CSV_ENC_UTF16LE = 2, /* UTF-16 low byte first; a leading FF FE is dropped */
    CSV_ENC_UTF16BE = 3  /* UTF-16 high byte first; a leading FE FF is dropped */
};

/* Progress callback: bytes done (offset into the input), bytes total, data
 * rows stored so far, and the caller's user data. Nonzero cancels. It runs
 * on the parsing thread with no library lock held. */
typedef int (*csv_progress_fn)(uint64_t done, uint64_t total, int64_t rows, void *user_data);

/* ------------------------------------------------------------------------
 * Loading and closing
 *
 * A loader reads a file in blocks of a few MiB, parsing each as it comes
 * without holding any lock, and registers the table in the lowest free of
 * CSV_MAX_HANDLES slots; the whole file is never held, only a record that
 * crosses blocks. The data is what the file held up to the size found when
 * it was opened, or to its end when that size is 0 (as for procfs files).
 * A failed load registers nothing and leaves nothing allocated. A table
 * holds at most 4 GiB (4294967295 bytes) of text.
 *
 * How a file becomes a table (every loader and the parser); no file is
 * rejected for its shape:
 * - A record ends at LF, CR or CRLF outside quotes, mixed freely; a line
 *   end at the very end of the input begins no further record. A UTF-8
 *   byte-order mark at the start is skipped.
 * - A field that begins with '"' is quoted: the delimiter, CR and LF inside
 *   it are content and '""' is one quote. Bytes after its closing quote up
 *   to the next delimiter or line end are dropped: '"ab"cd,x' gives the
 *   cells 'ab' and 'x'. A quote inside an unquoted field is an ordinary
 *   byte, and nothing is trimmed.
 * - A blank line (empty, or only '""', before a line end) is a row of empty
 *   cells, counted as a "blank" warning; as the first record it is a header
 *   of one empty name. An empty last line without a line end after it is an
 *   ordinary record of one empty cell.
 * - A quote left open swallows the rest of the input into its cell; it is
 *   counted once ("unterminated_quote") and that record is never ragged.
 * - The first record sets the expected cell count. A shorter record is
 *   padded with empty cells; a longer one widens the whole table, the new
 *   columns named by their 1-based number ("3"); both are "ragged"
 *   warnings. The first 20 warnings are kept as samples.
 * ------------------------------------------------------------------------ */

/* Loads a comma-delimited file, bytes as they are (a UTF-8 byte-order mark
 * is skipped). has_header nonzero: the first record holds the column names.
 * Returns the handle (0 .. 63), or -1 with "path is NULL", "cannot open
 * file: %s (%s)", "cannot read file: %s (%s)" (a directory or a device, or
 * a read error), "cannot stat file: %s" (a FIFO, or a size that seeking
 * cannot find), "out of memory...", the parser's messages, or "too many
 * open handles (max 64)". */
CSV_API int csv_load(const char *path, int has_header);

/* Loads a file with a delimiter (0 detects one among ',', TAB, ';' and '|'
 * from the first record; otherwise 1 .. 255) and an encoding mode
 * (CSV_ENC_*). Returns the handle, or -1 with csv_load's messages,
 * "invalid delimiter: %d" (checked after the file is read) or "out of
 * memory while transcoding UTF-16". An odd trailing byte of a UTF-16 file is
 * recorded as a warning. */
CSV_API int csv_load_ex(const char *path, int has_header, int delimiter, int encoding);

/* csv_load_ex with a progress callback (may be NULL) called on the loading
 * thread, with no library lock held, at most once per 64 MiB of text or
 * 1,000,000 rows (within a long record too, as its text is read) and once
 * at the end; nonzero cancels the load ("cancelled by progress callback").
 * The callback may call the library. */
CSV_API int csv_load_ex_progress(const char *path, int has_header, int delimiter, int encoding,
                                 csv_progress_fn progress, void *user_data);

/* Releases the table under handle; an invalid or free handle is ignored.
 * Neither sets nor clears the message, except that called while the thread
 * holds csv_table_lock() it closes nothing and sets "called while holding
 * the table lock". Documents already returned stay valid: they are copies
 * in the calling thread's buffer. */
CSV_API void csv_close(int handle);

/* ------------------------------------------------------------------------
 * Counts and errors
 *
 * The counts take the registry lock briefly; the error message is per thread
 * and needs none.
 * ------------------------------------------------------------------------ */

/* Data rows of the table, at most 2147483647; -1 with "invalid handle: %d". */
CSV_API int csv_row_count(int handle);

/* Columns of the table; -1 with "invalid handle: %d". */
CSV_API int csv_col_count(int handle);

/* The number of warnings of a loaded table (ragged rows, blank lines, an
 * unterminated quote, a truncated UTF-16 source), at most 2147483647; -1
 * for an invalid handle. */
CSV_API int csv_parse_warning_count(int handle);

/* The calling thread's last error message, "" after a successful call.
 * Never NULL; valid while the thread lives. */
CSV_API const char *csv_last_error(void);

/* ------------------------------------------------------------------------
 * Documents
 *
 * Each returns compact JSON in the calling thread's result buffer (see the
 * conventions above), or NULL with the message ("invalid handle: %d", the
 * query's own messages, or a document message: "out of memory", "failed to
 * serialize JSON" for a non-finite statistic, "out of memory for JSON
 * buffer"). A failed call leaves the result buffer as it was; no document
 * is ever returned with parts missing. Names and cells are repaired to
 * valid UTF-8 (an invalid byte b becomes U+00b) and cut at their first NUL
 * byte.
 *
 * The rows document is an array of one object per row, its members column
 * name : cell text in column order, values always strings:
 * [{"city":"Tokyo","population":"13960000"}, ...]. Repeated names are kept
 * as repeated keys.
 *
 * A column reference is a column's exact name, else its 1-based number (a
 * name always shadows a number; no sign allowed). A column list is
 * references separated by commas, each item trimmed of spaces and tabs.
 * ------------------------------------------------------------------------ */

/* The headers document: ["name", ...] in column order. */
CSV_API const char *csv_headers(int handle);

/* The rows document of a loaded table, all columns, from row offset (0 when
 * negative) and at most limit rows (no limit when negative). */
CSV_API const char *csv_rows(int handle, int offset, int limit);

/* The rows document of all rows restricted to the columns of the list cols,
 * in list order; NULL with the message on failure ("cols is NULL", "invalid
 * handle: %d", the list's messages, or a document message). */
CSV_API const char *csv_select(int handle, const char *cols);

/* The rows document of the rows whose cell in column col (a reference)
 * contains query, in file order, with all columns. mode 0 compares bytes
 * exactly (a cell is seen up to its first NUL); any other mode folds the
 * ASCII letters A-Z only, so "É" does not match "é". An empty query matches
 * every row. NULL with the message ("col is NULL", "query is NULL",
 * "invalid handle: %d", "unknown column: %s", or a document message). */
CSV_API const char *csv_search(int handle, const char *col, const char *query, int mode);

/* The rows document of all rows ordered by column col (a reference),
 * descending when descending is nonzero. A numeric column (every non-empty
 * cell a number, see csv_col_is_numeric) is ordered by value, any other by
 * the bytes of its cells. Empty cells come first ascending and last
 * descending; NaN cells rank above every number; rows with equal keys keep
 * their file order in both directions. NULL with the message ("col is
 * NULL", "invalid handle: %d", "unknown column: %s", or a document
 * message). */
CSV_API const char *csv_sort(int handle, const char *col, int descending);

/* The statistics document of a loaded table, per column the non-empty
 * cells, the empty ones, the distinct texts and, for a numeric column, the
 * smallest, largest and mean value. For the columns city and population of
 * three rows: {"row_count":3,"col_count":2,"columns":[{"name":"city",
 * "count":3,"nulls":0,"unique":3,"numeric":false},{"name":"population",
 * "count":3,"nulls":0,"unique":3,"numeric":true,"min":139875.0,
 * "max":15388000.0,"mean":9829291.666666666}]}. A non-finite figure (an
 * "inf" or "nan" cell) fails with "failed to serialize JSON". */
CSV_API const char *csv_stats(int handle);

/* The parse-warnings document of a loaded table: {"count","ragged","blank",
 * "unterminated_quote","truncated_utf16","expected_cols",
 * ["unterminated_row",] "first","samples"}, the samples being the first
 * warnings in input order. */
CSV_API const char *csv_parse_warnings(int handle);

/* ========================================================================
 * WORKING FUNCTIONS ON A TABLE POINTER
 *
 * The pieces the entry points above are made of: the table record, the
 * registry lock, the parser, decoding, column lists, search, sort,
 * statistics, the document builders and the CSV writer. None of these takes
 * the lock. A table is either a caller's own record (filled by the parser)
 * or a registered one reached through csv_table_get() while holding
 * csv_table_lock(); then the lock is held from csv_table_get until the last
 * use of the pointer and of anything pointing into the table.
 * ======================================================================== */

/* ------------------------------------------------------------------------
 * Records
 *
 * The records that cross the boundary. A csv_table is one parsed CSV text.
 * All names and cells are NUL-terminated strings in one string store (blob)
 * and are referenced by csv_span. The record owns col_names, cells and blob;
 * copying it by value moves that ownership. The all-zero record is the
 * empty, free table.
 * ------------------------------------------------------------------------ */

/* A string in a table's store. When length is 0 (or the store is NULL) the
 * text is "" and offset is 0; otherwise it is the length bytes at
 * blob + offset, followed by a NUL. Text may contain NUL bytes. */
typedef struct csv_span {
    uint32_t offset; /* byte offset of the first byte in blob */
    uint32_t length; /* bytes, the terminating NUL not counted */
} csv_span;

/* One recorded parse warning. */
typedef struct csv_warning {
    int32_t kind;     /* CSV_WARN_* */
    int64_t row;      /* 1-based record number (header and blank lines counted);
                         for a truncated UTF-16 source, n_rows + 1 */
    int32_t expected; /* expected_cols when the warning was recorded */
    int32_t actual;   /* cells found: record's count, 1 for blank, 0 otherwise */
} csv_warning;

typedef struct csv_table {
    int32_t in_use;             /* 1 for a parsed or registered table, 0 when free */
    int32_t write_header;       /* nonzero: csv_emit_csv_fp writes the name line first */
    int32_t n_cols;             /* columns; never shrinks */
    int64_t n_rows;             /* data rows (a header record is not one) */
    int64_t row_cap;            /* rows that cells has room for */
    csv_span *col_names;        /* n_cols names, by column number from 0 */
    csv_span *cells;            /* row_cap x n_cols, row-major; NULL before the first row */
    char *blob;                 /* string store; NULL until something is stored */
    uint64_t blob_len;          /* bytes of the store in use */
    uint64_t blob_cap;          /* bytes allocated for the store */
    int64_t ragged_rows;        /* records whose cell count differed from expected_cols */
    int64_t blank_rows;         /* blank lines */
    int32_t unterminated_quote; /* 1 when the input ended inside a quoted field */
    int64_t unterminated_row;   /* record number where that field began, else 0 */
    int32_t truncated_utf16;    /* 1 when a UTF-16 source had an odd trailing byte */
    int32_t expected_cols;      /* cell count of the first record */
    int32_t n_samples;          /* entries of samples in use, 0 .. CSV_MAX_SAMPLES */
    csv_warning samples[CSV_MAX_SAMPLES]; /* first warnings, in input order */
} csv_table;

typedef struct csv_parse_opts {
    int32_t delimiter;        /* 1 .. 255 is the delimiter byte; anything else means ',' */
    csv_progress_fn progress; /* NULL for none */
    void *user_data;          /* handed back to progress unchanged */
    int64_t total_bytes;      /* total reported to progress; 0 or less means the length */
} csv_parse_opts;

/* ------------------------------------------------------------------------
 * Frame
 *
 * The error channel, the result buffer and the registry lock that every
 * entry point is made of.
 * ------------------------------------------------------------------------ */

/* Formats a message printf-style into the calling thread's error buffer,
 * cut at 511 bytes. The format is the caller's own text, never data; a
 * NULL format sets the empty message. */
CSV_API void csv_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Empties the calling thread's error message. */
CSV_API void csv_clear_error(void);

/* Copies len bytes of text and a NUL into the calling thread's result
 * buffer and returns it; NULL with "null JSON" for a NULL text, or "out of
 * memory for JSON buffer" (buffer unchanged). */
CSV_API const char *csv_tls_put_json(const char *text, uint64_t len);

/* The registered table under handle, or NULL. Call with csv_table_lock()
 * held and use the pointer only until csv_table_unlock(). */
CSV_API csv_table *csv_table_get(int handle);

/* Take and release the registry lock (one process-wide, non-recursive
 * lock), exclusively: no query, load or close runs while it is held, so the
 * holder may change a registered table. While holding it, call only
 * csv_table_get, the error functions and the functions that take a
 * csv_table pointer. The library knows which thread holds the lock: a
 * loader, count, query or document entry point called by that thread fails
 * at once with "called while holding the table lock", touching nothing, and
 * csv_close sets that message and closes nothing. csv_table_lock called by
 * the thread that holds the lock, or a lock call that the system refuses,
 * stops the process with a line on stderr, since it cannot report a
 * failure; csv_table_unlock by a thread that does not hold the lock sets
 * "csv_table_unlock called without holding the table lock" and releases
 * nothing. */
CSV_API void csv_table_lock(void);
CSV_API void csv_table_unlock(void);

/* ------------------------------------------------------------------------
 * Table record
 *
 * Reading and filling a table's store directly. The parser and the loaders
 * are the usual writers; these serve callers that build or inspect tables
 * themselves.
 * ------------------------------------------------------------------------ */

/* Appends len bytes and a NUL to the table's store and fills *out with their
 * span. Length 0 gives {0, 0} without touching the store. Returns 0, or -1:
 * NULL table or out, or NULL src with a nonzero len (no message), the 4 GiB
 * limits of the store (message set), or no memory (no message; the store is
 * unchanged). */
CSV_API int csv_blob_append(csv_table *table, const char *src, uint64_t len, csv_span *out);

/* The cell of row (0-based) and col (0-based). Out of range, or a NULL
 * table, gives a shared empty span; never NULL. The pointer is valid until
 * the table grows, widens or is freed. */
CSV_API const csv_span *csv_cell_at(const csv_table *table, int64_t row, int32_t col);

/* Frees the table's buffers and zeroes the whole record. NULL and a zeroed
 * record are harmless. */
CSV_API void csv_table_free(csv_table *table);

/* ------------------------------------------------------------------------
 * Parser
 *
 * Turns CSV text into a table in one forward pass, by the rules stated at
 * the loaders above. It never rejects input for its shape: short rows are
 * padded, long rows widen the table, and ragged rows, blank lines and an
 * open quote are counted and sampled. It fails only for exhausted memory,
 * the 4 GiB limit of the store, or a cancel by the progress callback; on
 * failure the table is back in its zero state and the message is set. It
 * takes no lock.
 *
 * Its cost is linear in the input and in the table it makes, whatever the
 * shape of the rows. What no layout can avoid: a table costs 8 bytes for
 * every cell of n_rows x n_cols, so one very wide late row makes every row
 * that wide (a million one-field lines followed by one row of 1000 fields
 * need 8 GB of cells).
 * ------------------------------------------------------------------------ */

/* Parses len bytes of text (no NUL needed) into *table, which must be in
 * its zero state. has_header nonzero makes the first record the column
 * names; otherwise columns are named "1", "2", .... A leading UTF-8
 * byte-order mark is skipped. opts may be NULL (',' and no progress).
 * Returns 0, or -1: a NULL table, or NULL data with a nonzero len (no
 * message); "out of memory", "out of memory while parsing CSV", the store's
 * 4 GiB messages or "cancelled by progress callback", the table zeroed. */
CSV_API int csv_table_parse_ex(csv_table *table, const char *data, uint64_t len, int has_header,
                               const csv_parse_opts *opts);

/* csv_table_parse_ex with NULL options. */
CSV_API int csv_table_parse(csv_table *table, const char *data, uint64_t len, int has_header);

/* ------------------------------------------------------------------------
 * Encoding
 *
 * Turning file bytes into UTF-8 text, choosing the delimiter, and repairing
 * invalid UTF-8 before text enters a JSON document. None of these take a
 * lock or keep state; any thread may call them.
 * ------------------------------------------------------------------------ */

/* Reads the file at path and decodes it by mode (CSV_ENC_*): bytes as they
 * are (handed over without a copy, a UTF-8 byte-order mark kept), or UTF-16
 * transcoded to UTF-8. path, out_text and out_len are required. On success
 * *out_text is a malloc'd NUL-terminated buffer the caller frees and
 * *out_len its length; reserved (may be NULL) is set to 0; truncated (may
 * be NULL) gets 1 when UTF-16 data had an odd last byte. Returns 0, or -1
 * with *out_text NULL: without a message for a NULL required argument,
 * otherwise with csv_load's file messages or "out of memory while
 * transcoding UTF-16". */
CSV_API int csv_read_source(const char *path, int mode, unsigned char **out_text, uint64_t *out_len,
                            uint64_t *reserved, int *truncated);

/* Transcodes UTF-16 (big_endian nonzero: high byte first) to UTF-8,
 * passing over the first skip bytes. Unpaired surrogates become U+FFFD,
 * zero code units are dropped, an odd last byte is passed over and
 * reported through truncated (may be NULL). *out is malloc'd, NUL-terminated
 * and freed by the caller. Returns 0, or -1: a NULL pointer argument (no
 * message) or no memory ("out of memory while transcoding UTF-16"). */
CSV_API int csv_utf16_to_utf8(const unsigned char *src, uint64_t len, int big_endian, uint64_t skip,
                              unsigned char **out, uint64_t *out_len, int *truncated);

/* The delimiter among ',', TAB, ';' and '|' that occurs most often outside
 * quotes in the first record of text, from byte start; ties go to the
 * earlier in that order, and no candidate gives ','. text may be NULL. */
CSV_API int csv_detect_delimiter(const unsigned char *text, uint64_t len, uint64_t start);

/* Returns text as valid UTF-8: text itself when it already is (no copy),
 * else a malloc'd NUL-terminated copy in which every invalid byte b became
 * the two-byte form of U+00b. *allocated (may be NULL) is 1 exactly when
 * the result must be freed; *out_len (may be NULL) gets its length. A NULL
 * text gives a static "". If the copy cannot be allocated, text itself
 * comes back unrepaired with *allocated 0. Never write to a result that was
 * not allocated. */
CSV_API char *csv_utf8_sanitize(const char *text, size_t len, size_t *out_len, int *allocated);

/* ------------------------------------------------------------------------
 * Columns and selection
 *
 * Column references and column lists as described at the documents above.
 * ------------------------------------------------------------------------ */

/* The 0-based index of the column that ref names, or -1. No message. */
CSV_API int csv_resolve_col(const csv_table *table, const char *ref);

/* Resolves a column list into a malloc'd array of 0-based indices, in list
 * order with duplicates kept; the caller frees *out_indices. Returns 0, or
 * -1: a NULL argument (no message, outputs untouched), or with outputs NULL
 * and 0 and the message "no columns selected", "column name too long"
 * (an item over 255 bytes), "unknown column: %s" or "out of memory". */
CSV_API int csv_parse_col_list(const csv_table *table, const char *list, int **out_indices,
                               int *out_count);

/* The same function as csv_parse_col_list under a second name. */
CSV_API int csv_select_indices(const csv_table *table, const char *list, int **out_indices,
                               int *out_count);

/* ------------------------------------------------------------------------
 * Numeric test
 *
 * One rule for whether a cell holds a number, used by sort and statistics.
 * ------------------------------------------------------------------------ */

/* 1 when the len bytes of text, trimmed of spaces and tabs, are one number
 * as strtod reads it in the current locale (at most 127 bytes after
 * trimming); the value goes to *out_value (may be NULL). Else 0, and
 * *out_value is untouched. */
CSV_API int csv_is_numeric_field(const char *text, uint64_t len, double *out_value);

/* 1 when the column has at least one non-empty cell and every non-empty
 * cell is numeric; else 0 (also for a NULL table, a bad index or no rows). */
CSV_API int csv_col_is_numeric(const csv_table *table, int col_index);

/* ------------------------------------------------------------------------
 * Search
 *
 * Substring search in one column, exact or folding the ASCII letters A-Z
 * only (no other letter is folded).
 * ------------------------------------------------------------------------ */

/* 1 when needle occurs in haystack (hay_len bytes), else 0. ignore_case 0
 * compares exactly and sees haystack only up to its first NUL or its
 * hay_len bytes, whichever ends first; otherwise ASCII letters are folded
 * and all hay_len bytes are searched. No byte past hay_len is read. An
 * empty needle occurs everywhere; NULL arguments give 0. */
CSV_API int csv_substr(const char *haystack, uint64_t hay_len, const char *needle, int ignore_case);

/* The rows whose cell in col_index contains query (mode 0 exact, else
 * ASCII case folded), ascending, as a malloc'd array the caller frees
 * (NULL when nothing matched). Returns 0, or -1: a NULL table or out
 * argument (no message), "column index out of range", "query is NULL" or
 * "out of memory", with the outputs NULL and 0. */
CSV_API int csv_search_rows(const csv_table *table, int col_index, const char *query, int mode,
                            int64_t **out_rows, int64_t *out_count);

/* ------------------------------------------------------------------------
 * Sort
 *
 * A numeric column is ordered by value, any other by the bytes of its
 * cells. Empty cells come first ascending and last descending. NaN cells of
 * a numeric column rank above every number: last ascending, first
 * descending (after or before the empty cells respectively). Rows whose
 * keys are equal, NaNs among themselves included, keep their file order in
 * both directions.
 * ------------------------------------------------------------------------ */

/* All row indices of the table ordered by col_index (descending nonzero
 * for descending), as a malloc'd array of table->n_rows entries the caller
 * frees (may be NULL for no rows). Returns 0, or -1: a NULL table or out
 * argument (no message), "column index out of range" or "out of memory",
 * with the outputs NULL and 0. */
CSV_API int csv_sort_rows(const csv_table *table, int col_index, int descending, int64_t **out_rows,
                          int64_t *out_count);

/* ------------------------------------------------------------------------
 * Statistics
 *
 * Per-column figures: filled and empty cells, distinct texts, and the range
 * and mean of numeric columns.
 * ------------------------------------------------------------------------ */

/* qsort-style comparison of two pointers to NUL-terminated texts (a NULL
 * text counts as ""): strcmp's result. */
CSV_API int csv_cmp_cstr(const void *a, const void *b);

/* The number of distinct cell texts of the column, compared up to their
 * first NUL, the empty text counting once when there are empty cells. 0 for
 * a NULL table, a bad index, no rows, or no working memory. */
CSV_API int csv_col_unique(const csv_table *table, int col_index);

/* The figures of one column: non-empty and empty cells, distinct texts
 * (0 when its working memory is lacking), the numeric flag and, for a
 * numeric column, the smallest, largest and mean value (0 otherwise). All
 * seven out pointers are required and are zeroed first; a NULL table or a
 * bad index leaves them 0. No message. */
CSV_API void csv_col_stats(const csv_table *table, int col_index, int64_t *count, int64_t *nulls,
                           int *unique, int *numeric, double *min, double *max, double *mean);

/* ------------------------------------------------------------------------
 * Document builders
 *
 * The documents of the entry points above, built from a table pointer with
 * no lock taken; they put the compact JSON text in the calling thread's
 * result buffer and return it, or NULL with the message ("null table",
 * "out of memory", "failed to serialize JSON" for a non-finite statistic,
 * "out of memory for JSON buffer"). A failed call leaves the result buffer
 * as it was; no document is ever returned with parts missing. Names and
 * cells are repaired to valid UTF-8 and cut at their first NUL byte.
 * ------------------------------------------------------------------------ */

/* The headers document: ["name", ...] in column order. */
CSV_API const char *csv_emit_headers(const csv_table *table);

/* The rows document: an array of one object per position p of the page
 * [offset, offset + limit) of the row_count positions (rows NULL: position
 * p is row p; a row outside the table gives empty values), each object
 * holding column name : cell text members for the col_count columns of cols
 * in order (cols NULL or col_count <= 0: all columns; out-of-range entries
 * skipped; repeated keys kept). A negative offset starts at 0, a negative
 * limit means no limit. */
CSV_API const char *csv_emit_rows(const csv_table *table, const int64_t *rows, int64_t row_count,
                                  const int32_t *cols, int col_count, int offset, int limit);

/* The statistics document (see csv_stats). A non-finite minimum, maximum or
 * mean fails with "failed to serialize JSON". */
CSV_API const char *csv_emit_stats(const csv_table *table);

/* The parse-warnings document (see csv_parse_warnings). */
CSV_API const char *csv_emit_warnings(const csv_table *table);

/* ------------------------------------------------------------------------
 * CSV output
 *
 * A table written back as comma-separated text. For a registered table,
 * hold csv_table_lock() from csv_table_get until the writer returns.
 * ------------------------------------------------------------------------ */

/* Writes the table as comma-separated text on stream: the name line first
 * when table->write_header is set, then every row, each line ended by LF;
 * fields holding a comma, quote, CR or LF are quoted with quotes doubled,
 * and so is a first field that begins with a UTF-8 byte-order mark (which a
 * reader would otherwise drop).
 * Returns 0, or -1 for a NULL argument or a failed write. Sets no message;
 * neither flushes nor closes the stream. */
CSV_API int csv_emit_csv_fp(const csv_table *table, FILE *stream);

#ifdef __cplusplus
}
#endif

#endif /* QUENDLE_CSV_H */
