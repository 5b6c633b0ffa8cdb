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

/* ------------------------------------------------------------------------
 * Plans and ranges
 *
 * A plan cuts a file into ranges of about part_size source bytes, each
 * beginning at a record start by the parser's own rules (a quote opens a
 * field only at its start, line ends are LF, CR and CRLF outside quotes,
 * a quote left open runs to the end), and decides once what every range is
 * parsed with: the decoding, the delimiter (given, or detected from the
 * first record as csv_load_ex detects it) and the first record. Planning
 * reads the file in blocks and never holds it whole: the cuts are guessed
 * at the line ends nearest each part_size bytes and every one is checked
 * by scanning the range before it (on opts->jobs threads); a wrong guess
 * costs a second scan of one range, never a wrong range. UTF-16 is cut by
 * its code units and transcoded range by range. A file that cannot be cut
 * (a first record that runs to the end, UTF-16 with a delimiter above 127)
 * or is no larger than one range is planned as one range.
 *
 * A range's table holds exactly the rows that the whole file's parse
 * (csv_load_ex with the same options) has for the records of that range:
 * - the same cells, row by row, in the first n_cols columns, where n_cols
 *   is the larger of the first record's cell count and the widest record
 *   of the range; the whole file's table may be wider still, because of a
 *   record in another range, and then its further cells of these rows are
 *   empty;
 * - the same column names for those columns (the header's, then the
 *   columns' 1-based numbers), and the same expected_cols;
 * - the warnings of its records as the whole parse counts them: ragged
 *   rows, blank lines, the open quote (only in the last range), their
 *   samples (the first 20 of the range) numbered as records of the whole
 *   file, and for a UTF-16 file the truncated_utf16 flag and sample as
 *   csv_load_ex records them. The first record's own warning (a blank
 *   first line) belongs to range 0.
 * So the tables of ranges 0 .. n-1 taken in order, widened to the widest,
 * their counters summed and their samples concatenated and cut at 20, are
 * csv_load_ex's table of the file.
 *
 * A plan is read-only once made: any number of threads may load its
 * ranges at once, each into its own table.
 * ------------------------------------------------------------------------ */

typedef struct csvp_plan csvp_plan;

/* What a plan decided for its file. */
typedef struct csvp_plan_info {
    int32_t delimiter;     /* the delimiter byte every range is parsed with */
    int32_t encoding;      /* the decoding chosen: CSV_ENC_UTF8 (bytes as they are),
                              CSV_ENC_UTF16LE or CSV_ENC_UTF16BE */
    int32_t has_header;    /* 1 when the first record names the columns */
    int32_t first_cols;    /* cells of the first record; 0 for a text with no record */
    uint64_t source_bytes; /* the file's size, which the ranges cover */
    int64_t n_ranges;      /* at least 1 */
    int64_t n_rows;        /* the whole file's data rows; -1 when not counted (one range) */
    int32_t n_cols;        /* the whole table's columns (its widest record); -1 when not
                              counted (one range) */
} csvp_plan_info;

/* One range of a plan. */
typedef struct csvp_range {
    uint64_t begin;       /* its first source byte (0 for range 0, which holds the first record) */
    uint64_t end;         /* one past its last source byte; the next range's begin */
    int64_t first_record; /* the whole file's 1-based number of its first record */
    int64_t first_row;    /* the whole table's 0-based index of its first row */
    int64_t rows;         /* data rows of the range; -1 when not counted (one range) */
} csvp_range;

/* Plans the file at path with opts (NULL: the defaults; has_header,
 * delimiter, encoding, jobs and part_size are used, and na_values and
 * na_default empty the matching cells of every range loaded). Starts up to
 * jobs - 1 threads for the scans, all joined before it returns. Returns
 * the plan, to be released with csvp_plan_free, or NULL with the message:
 * "path is NULL", csv_load_ex's file and delimiter messages, "na_values is
 * NULL", "out of memory", "cancelled by progress callback", or "comment,
 * trim, skip_lines, latin1 and cp1252 are read by csvp_dialect_load, not
 * in ranges or batches" (options that change the text before it is
 * parsed).
 * opts->progress (may be NULL) is called on the calling thread alone, with
 * no library lock held, while the threads scan: at most once per 64 MiB
 * or 1,000,000 records scanned by all of them, with the bytes scanned (at
 * most the file's size), the size and 0 rows, and once at the end with
 * (size, size, 0). Nonzero cancels: the scans stop and NULL is returned. */
CSVP_API csvp_plan *csvp_plan_open(const char *path, const csvp_options *opts);

/* Releases a plan; NULL is ignored. Tables loaded from it stay the
 * caller's. */
CSVP_API void csvp_plan_free(csvp_plan *plan);

/* Fills *out with what the plan decided. Returns 0, or -1 for a NULL
 * argument ("plan is NULL" / "out is NULL"). */
CSVP_API int csvp_plan_get_info(const csvp_plan *plan, csvp_plan_info *out);

/* Fills *out with range index of the plan. Returns 0, or -1 with "plan is
 * NULL", "out is NULL" or "range out of bounds: %lld". */
CSVP_API int csvp_plan_range(const csvp_plan *plan, int64_t index, csvp_range *out);

/* The first record's names as a table of no rows (n_cols = first_cols;
 * with has_header 0 the names "1", "2", ...), owned by the plan and valid
 * until csvp_plan_free; NULL for a NULL plan. Read-only. */
CSVP_API const csv_table *csvp_plan_header(const csvp_plan *plan);

/* Loads range index of the plan into *out, which must be zeroed (the
 * all-zero record), as described above; the caller releases it with
 * csv_table_free. It reads only that range of the file. Any thread may call it at any
 * time, also for the same range. Returns 0, or -1 with *out zeroed and the
 * message: "plan is NULL", "out is NULL", "range out of bounds: %lld",
 * the file's read messages, or the parser's. */
CSVP_API int csvp_load_range(const csvp_plan *plan, int64_t index, csv_table *out);

/* ------------------------------------------------------------------------
 * Cuts: ranges loaded where the plan was not made
 *
 * A plan's range as plain data (a cut), so that another process, or a
 * later one, loads it without planning the file again: it reads only the
 * file's first record and the range. The cut holds the file as it was
 * planned (size, modification time and a hash of its first record), what
 * the plan decided, the range, and a check over all of these. Rebuilding a
 * plan from cuts compares them with the file as it is: a file that changed
 * since (its size, its time, its first record or what is decided from it),
 * a cut altered or of another plan, or a range that does not begin where a
 * record begins, fails with a message and never loads other rows. The
 * ranges of a rebuilt plan load exactly as the planned plan's do.
 * ------------------------------------------------------------------------ */

typedef struct csvp_cut {
    uint64_t source_bytes; /* the file's size when planned */
    int64_t mtime_ns;      /* its modification time then, in nanoseconds since the epoch */
    uint64_t first_end;    /* text offset where the first record ends */
    uint64_t first_hash;   /* a hash of the first record's text as later ranges are parsed
                              after it */
    int64_t n_ranges;      /* the plan's ranges */
    int64_t index;         /* this range's */
    uint64_t begin, end;   /* as csvp_range has them */
    int64_t first_record;  /* as csvp_range has it */
    int64_t records;       /* records in the range (range 0: the first record too); -1 when
                              not counted (one range) */
    int64_t widest;        /* cells of its widest record; -1 when not counted */
    uint64_t check;        /* a hash of the other fields */
    int32_t delimiter;     /* the plan's decisions, as csvp_plan_info has them */
    int32_t encoding;
    int32_t has_header;
    int32_t first_cols;
    int32_t ends_blank; /* 1 when the range's last record is a blank line */
} csvp_cut;

/* Fills *out with range index of the plan as a cut. Returns 0, or -1 with
 * csvp_plan_range's messages. */
CSVP_API int csvp_plan_cut(const csvp_plan *plan, int64_t index, csvp_cut *out);

/* Rebuilds a plan of the file at path from n_cuts cuts of one plan of it
 * (any of its ranges, in any order), with opts as csvp_plan_open takes
 * them (has_header, delimiter, encoding, na_values and na_default are used;
 * they must decide what the plan decided). It reads the first record
 * again, and a byte or two before each cut's begin. The plan has the
 * original plan's ranges and indices; csvp_load_range and csvp_plan_range
 * answer for the ranges given, and fail for the others with "range %lld is
 * not among the cuts the plan was made from"; csvp_plan_get_info counts
 * rows and columns only when every range was given. Starts no thread.
 * Returns the plan, released with csvp_plan_free, or NULL with the
 * message: "path is NULL", "cuts is NULL", "no cuts given", csvp_plan_open's
 * file and option messages, "%s changed since it was planned" (its size,
 * its modification time, its first record or the decisions made from it
 * differ from a cut's), "the cut of range %lld does not match its check"
 * (a cut altered), "the cuts are of different plans", "range %lld does
 * not begin at a record start in %s". */
CSVP_API csvp_plan *csvp_plan_from_cuts(const char *path, const csvp_options *opts,
                                        const csvp_cut *cuts, int64_t n_cuts);

/* ------------------------------------------------------------------------
 * Batches
 *
 * A file walked from its start as successive tables, each of about a
 * given number of bytes or rows, holding only the batch being made and
 * the text read ahead of it (a read block, or the record that crosses
 * it). A batch's table is what a range's is (see Plans and ranges): the
 * whole file's rows for its records, with their cells, names up to its
 * own width, and warnings numbered as records of the whole file. Batch 0
 * holds the first record. UTF-16 files are transcoded as they are read.
 *
 * One batches object is used by one thread at a time.
 * ------------------------------------------------------------------------ */

typedef struct csvp_batches csvp_batches;

/* Opens the file at path for batches with opts (NULL: the defaults;
 * has_header, delimiter, encoding, na_values and na_default are used, as
 * csvp_plan_open uses them) and reads its first record.
 * A batch ends at the first record end at which it holds max_rows rows or
 * at least max_bytes bytes of text, whichever comes first; 0 leaves that
 * bound out, and with both 0 a batch is about 64 MiB. Returns the object,
 * released with csvp_batches_free, or NULL with csvp_plan_open's
 * messages. */
CSVP_API csvp_batches *csvp_batches_open(const char *path, const csvp_options *opts,
                                         uint64_t max_bytes, int64_t max_rows);

/* The first record's names as a table of no rows (with has_header 0 the
 * names "1", "2", ...), read when the batches were opened, without reading
 * further: the headers document of a file of any size costs what its first
 * record costs. Owned by b, valid until csvp_batches_free; NULL for NULL. */
CSVP_API const csv_table *csvp_batches_header(const csvp_batches *b);

/* The same names, read into *out (zeroed first; released with
 * csv_table_free) from the file at path alone: a compressed file (see
 * Dialect) is decompressed only as far as they need, and a pipe or a device
 * is read from its start only that far (its first 4096 bytes, which
 * decide the decoding, and up to the end of the first record), so a stream
 * that is cut or still open after them gives them all the same. opts as for csvp_batches_open.
 * Returns 0, or -1 with *out zeroed and the message: "out is NULL", "path is NULL", the options'
 * messages, the file messages of csv_load, "cannot decompress %s input: %s (%s)" or the parser's.
 */
CSVP_API int csvp_read_header(const char *path, const csvp_options *opts, csv_table *out);

/* Parses the next batch into *out, which must be zeroed; the caller
 * releases it with csv_table_free. *first_row (may be NULL) gets the whole
 * table's index of its first row. Returns 1 with a batch, 0 after the last
 * one (*out left zeroed), or -1 with *out zeroed and the message (the
 * file's read messages, "out of memory", the parser's). The first call
 * always gives a batch, with no rows for a file of no data rows. */
CSVP_API int csvp_batches_next(csvp_batches *b, csv_table *out, int64_t *first_row);

/* Releases b; NULL is ignored. */
CSVP_API void csvp_batches_free(csvp_batches *b);

/* The data rows of the file at path as csv_load_ex with opts would count
 * them (has_header, delimiter and encoding are used), found by reading
 * the file once in blocks without building a table, so any size of file
 * is counted in little memory: ranges of part_size bytes (8 MiB for 0) on
 * up to jobs threads (see csvp_plan_open), or one walk for a file of one
 * range. *n_cols (may be NULL) gets the column count of csv_load_ex's
 * table: the cells of the widest record. Returns the count, or -1 with
 * csvp_plan_open's messages. Progress is reported as csvp_plan_open
 * reports it while the ranges are scanned (in one walk, with the rows
 * counted so far), the last call with (size, size, the count). */
CSVP_API int64_t csvp_count_rows(const char *path, const csvp_options *opts, int32_t *n_cols);

/* ------------------------------------------------------------------------
 * Tables
 * ------------------------------------------------------------------------ */

/* Widens t to n_cols columns as the parser widens a table: the new columns
 * are named by their 1-based number ("3") and their cells are empty. A
 * count not above t->n_cols changes nothing. Returns 0, or -1 with t
 * unchanged: "table is NULL", "out of memory", or the store's 4 GiB
 * message. */
CSVP_API int csvp_table_widen(csv_table *t, int32_t n_cols);

/* ------------------------------------------------------------------------
 * Partitioned table
 *
 * A file loaded as the tables of its consecutive ranges (its parts), on
 * several threads, of any size that memory holds: more than 4 GiB of text,
 * more than 2^31 rows. Its answers are the core's documents for the same
 * file loaded whole, byte for byte, at any number of threads and any part
 * size: the headers, rows, select, search, sort, statistics and warnings
 * documents, and the CSV writer's text. Rows and positions are 64-bit.
 *
 * Every part is as wide as the table: a part narrower than the widest is
 * widened as the whole-file parse widens, its new cells empty and its new
 * columns named by their 1-based number. The warnings are the whole
 * file's: counts summed, the first CSV_MAX_SAMPLES samples in file order.
 *
 * Once opened a table is only read: any number of threads may ask it at
 * once (each answer may use the table's threads), and csvp_table_close
 * must wait for them. Documents go into the calling thread's result buffer
 * as the core's do (see quendle_csv.h); a failed call leaves the message
 * and may have replaced that buffer's text. The csvp_table_write_*
 * functions write the same text to a stream in pieces as they are made,
 * never holding a whole document; they neither flush nor close the stream.
 * Every function clears the message first, except the counts, which set
 * none.
 * ------------------------------------------------------------------------ */

typedef struct csvp_table csvp_table;

/* Opens path as a partitioned table with opts (NULL: the defaults): the
 * ranges of about opts->part_size bytes loaded on opts->jobs threads (1
 * starts none). Without a part size, one or two jobs load a file of up to
 * 4 GiB in one pass as csv_load_ex does (one part), which is faster than
 * ranges on so few threads, and as ranges if its cells do not fit. A dialect option or a compressed
 * file has the file loaded whole by csvp_dialect_load, as one part (the table's warnings are then
 * csvp_dialect_warnings', comment records counted). Returns the table, to be closed with
 * csvp_table_close, or NULL with the loaders' messages.
 * Progress: a load in one pass reports as its loader does. A load of
 * ranges reports its plan and its loads as one run over the file's size,
 * each byte counted once scanned and once loaded: done is half the bytes
 * scanned (rows 0) while planning, then half the size and half the bytes
 * of the ranges loaded (the rows loaded); on the calling thread alone, as
 * csvp_plan_open calls it (at most once per 64 MiB or 1,000,000 rows), and
 * once at the end with (size, size, rows). Nonzero cancels, in either
 * phase: NULL with "cancelled by progress callback". */
CSVP_API csvp_table *csvp_table_open(const char *path, const csvp_options *opts);

/* Makes a partitioned table of n_parts tables, the parses of consecutive
 * ranges of one text in order, as the range loader gives them; it answers
 * with up to jobs threads (0 or less: the CPUs the process may use). Takes
 * the records in every case: each is zeroed, its buffers the table's or
 * freed. NULL with "no parts" or "out of memory". */
CSVP_API csvp_table *csvp_table_from_parts(csv_table *parts, int n_parts, int jobs);

/* A partitioned table of one part, table itself, which it only borrows:
 * the table must stay alive and unchanged until csvp_table_close, which
 * leaves it as it was. NULL with "null table" or "out of memory". */
CSVP_API csvp_table *csvp_table_wrap(const csv_table *table, int jobs);

/* Frees the table; NULL is harmless. */
CSVP_API void csvp_table_close(csvp_table *table);

/* Data rows; columns; warnings (ragged and blank rows, an open quote, a
 * truncated UTF-16 source, in 64 bits); parts. -1 for a NULL table. */
CSVP_API int64_t csvp_table_row_count(const csvp_table *table);
CSVP_API int csvp_table_col_count(const csvp_table *table);
CSVP_API int64_t csvp_table_warning_count(const csvp_table *table);
CSVP_API int csvp_table_part_count(const csvp_table *table);

/* Part number part (0-based), the table of rows [*first_row, *first_row +
 * its n_rows) of the whole (first_row may be NULL); NULL when there is no
 * such part. The pointer lives as long as the table. */
CSVP_API const csv_table *csvp_table_part(const csvp_table *table, int part, int64_t *first_row);

/* The text of the cell at row (0-based, of the whole) and col, "" outside
 * the table; its length (NUL bytes included) in *len (may be NULL). Valid
 * as long as the table. */
CSVP_API const char *csvp_table_cell(const csvp_table *table, int64_t row, int32_t col,
                                     uint32_t *len);

/* csv_col_is_numeric of the whole table: 1 when the column has a non-empty
 * cell and every non-empty cell of every part is numeric; else 0. */
CSVP_API int csvp_table_col_is_numeric(const csvp_table *table, int col_index);

/* A record that holds the whole file's warning fields (counts, flags,
 * expected_cols and samples; no rows or columns), for callers that show
 * them; NULL for a NULL table. It lives as long as the table. */
CSVP_API const csv_table *csvp_table_warning_record(const csvp_table *table);

/* A column reference and a column list, as csv_resolve_col and
 * csv_parse_col_list take them on a table of these columns (with their
 * results and messages). */
CSVP_API int csvp_table_resolve_col(const csvp_table *table, const char *ref);
CSVP_API int csvp_table_col_list(const csvp_table *table, const char *list, int **out_indices,
                                 int *out_count);

/* The rows of a search and of a sort, as the table's rows (0-based): the
 * results and messages of csv_search_rows and csv_sort_rows, found in the
 * parts in parallel and merged. The caller frees *out_rows. */
CSVP_API int csvp_table_search_rows(const csvp_table *table, int col_index, const char *query,
                                    int mode, int64_t **out_rows, int64_t *out_count);
CSVP_API int csvp_table_sort_rows(const csvp_table *table, int col_index, int descending,
                                  int64_t **out_rows, int64_t *out_count);

/* The documents of csv_headers, csv_rows (a 64-bit page), csv_select,
 * csv_search, csv_sort, csv_stats and csv_parse_warnings, with their
 * messages ("null table" for a NULL table). */
CSVP_API const char *csvp_table_headers(const csvp_table *table);
CSVP_API const char *csvp_table_rows(const csvp_table *table, int64_t offset, int64_t limit);
CSVP_API const char *csvp_table_select(const csvp_table *table, const char *cols);
CSVP_API const char *csvp_table_search(const csvp_table *table, const char *col, const char *query,
                                       int mode);
CSVP_API const char *csvp_table_sort(const csvp_table *table, const char *col, int descending);
CSVP_API const char *csvp_table_stats(const csvp_table *table);
CSVP_API const char *csvp_table_warnings(const csvp_table *table);

/* The rows document that csv_emit_rows makes of the same arguments on the
 * whole table, with a 64-bit page: positions [offset, offset + limit) of a
 * list of row_count rows (rows NULL: position p is row p), the columns of
 * cols (NULL or col_count <= 0: all). */
CSVP_API const char *csvp_table_emit_rows(const csvp_table *table, const int64_t *rows,
                                          int64_t row_count, const int32_t *cols, int col_count,
                                          int64_t offset, int64_t limit);

/* csvp_table_emit_rows' document written to stream. Returns 0, or -1 with
 * "null table", "stream is NULL", "cannot write output: %s" or the
 * builders' messages; what was written before a failure stays written. */
CSVP_API int csvp_table_write_rows(const csvp_table *table, const int64_t *rows, int64_t row_count,
                                   const int32_t *cols, int col_count, int64_t offset,
                                   int64_t limit, FILE *stream);

/* The same rows as CSV text, the core's writer's: the names of the columns
 * first when write_header is nonzero, then one line per position. All rows
 * and columns (rows NULL with row_count the table's row count, cols NULL,
 * offset 0, limit -1) give the text that csv_emit_csv_fp writes of the
 * whole table; a row_count of 0 gives the name line alone. Results as
 * csvp_table_write_rows. */
CSVP_API int csvp_table_write_csv(const csvp_table *table, const int64_t *rows, int64_t row_count,
                                  const int32_t *cols, int col_count, int64_t offset, int64_t limit,
                                  int write_header, FILE *stream);

/* ------------------------------------------------------------------------
 * Dialect
 *
 * The options of csvp_options beyond the core's, applied while a file is
 * read, and compressed input. A file that begins with the magic bytes of
 * gzip, zstd, xz or bzip2 is decompressed as a stream (it cannot be cut, so
 * it loads as one range); latin1 and cp1252 are transcoded to UTF-8 block by
 * block; skip_lines, comment and trim rewrite the text, before the core's
 * parser reads it by its own rules:
 * - skip_lines: that many lines (ended by LF, CR or CRLF, quotes not
 *   looked at) at the start of the file are passed over.
 * - comment: a record whose first byte is that byte, outside quotes, is
 *   passed over up to its line end (quotes in it are not looked at); it
 *   never becomes the header and is counted as a warning of its own kind.
 * - trim: spaces and tabs (not the delimiter) before and after every field
 *   are dropped, before an opening quote too: 'id, name, "x,y"' gives id,
 *   name and x,y. Spaces inside quotes stay.
 * - na_values, na_default: after parsing, a cell equal to one of the texts
 *   becomes an empty cell for every answer (numeric test, sort,
 *   statistics, search, rows).
 * Warnings count the records of the file as written: each skipped line and
 * each comment record is one record. With every option off and an
 * uncompressed file, the table is the one csv_load_ex_progress makes.
 *
 * latin1 maps every byte b to U+00b. cp1252 maps 0x80 .. 0x9F to the
 * characters Windows assigns them (0x80 the euro sign U+20AC, 0x93 U+201C,
 * ...); its five unassigned bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D become
 * the control characters of the same value (U+0081, ...), as web browsers
 * read them. A compressed file in UTF-16 is recognised by the core's rules
 * (byte-order mark, else the pattern of zero bytes).
 * ------------------------------------------------------------------------ */

/* Compressions recognised by their magic bytes. */
enum {
    CSVP_COMPRESSION_NONE = 0,
    CSVP_COMPRESSION_GZIP = 1, /* 1F 8B (zlib) */
    CSVP_COMPRESSION_ZSTD = 2, /* 28 B5 2F FD (libzstd) */
    CSVP_COMPRESSION_XZ = 3,   /* FD 37 7A 58 5A 00 (liblzma) */
    CSVP_COMPRESSION_BZIP2 = 4 /* "BZh1" .. "BZh9" (libbz2) */
};

/* The kind (csv_warning.kind) of a comment record among a table's samples;
 * the core's documents name it "", csvp_dialect_warnings "comment". */
enum { CSVP_WARN_COMMENT = 16 };

/* What a dialect load found besides the table. */
typedef struct csvp_dialect_info {
    int64_t comment_records; /* records passed over as comments */
    int64_t skipped_lines;   /* lines passed over before the header */
    int32_t comment;         /* the comment byte of the options, 0 for none */
    int32_t compression;     /* CSVP_COMPRESSION_* of the file */
} csvp_dialect_info;

/* pandas' default missing-value texts as pandas 1.5 (Debian 12's) reads
 * them: "", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN",
 * "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "n/a",
 * "nan", "null" (pandas 2 adds "None"). Their number goes to *count (may be
 * NULL). Static and never freed; any thread may call it. */
CSVP_API const char *const *csvp_na_default_values(int *count);

/* 1 when the len bytes of text are exactly one of those texts (the empty
 * text included), else 0. text may be NULL when len is 0. */
CSVP_API int csvp_is_na_default(const char *text, uint64_t len);

/* The compression of the file at path by its first bytes
 * (CSVP_COMPRESSION_*), or -1 with "path is NULL", "cannot open file: %s
 * (%s)" or "cannot read file: %s (%s)". */
CSVP_API int csvp_file_compression(const char *path);

/* Loads the file at path as opts say (NULL: the defaults) into *out, which
 * it zeroes first; the table is the caller's, released with
 * csv_table_free(). The file is read in one pass on the calling thread
 * (jobs and part_size are not used). When nothing in the text is rewritten
 * (only missing-value texts, an uncompressed file in a CSV_ENC_* encoding)
 * the load is csv_load_ex_progress's, its cells then emptied, and progress
 * is called as it calls it; otherwise the file is read whole, progress
 * called while it is read (bytes of the file) and while it is parsed
 * (bytes of text). Comment
 * records are samples of kind CSVP_WARN_COMMENT among the table's first
 * CSV_MAX_SAMPLES warnings, in input order. info (may be NULL) gets what
 * the load found. Returns 0, or -1 with *out zeroed and the message:
 * "out is NULL", "path is NULL", "invalid delimiter: %d", "invalid comment
 * character: %d" (a quote, CR, LF, the delimiter or above 255), "invalid
 * skip_lines: %lld" (negative), "na_values is NULL" (for a count above 0 or
 * one NULL text), the file messages of csv_load, "cannot decompress %s
 * input: %s (%s)" (the format, the path and the decompressor's reason: a
 * corrupt or cut stream gives no table), the parser's messages, or
 * "cancelled by progress callback". */
CSVP_API int csvp_dialect_load(const char *path, const csvp_options *opts, csv_table *out,
                               csvp_dialect_info *info);

/* Writes the content of the file at path to the file descriptor fd: its
 * bytes as they are, or decompressed as a stream when it is compressed,
 * so that a compressed file can be walked as a plain one. progress (may
 * be NULL) is called with the file's bytes read and its size every 64 MiB
 * of content; nonzero cancels. Returns 0, or -1 with "path is NULL", the
 * file messages of csv_load, "cannot decompress %s input: %s (%s)",
 * "cannot write the decompressed text: %s" or "cancelled by progress
 * callback" (what was written stays written). */
CSVP_API int csvp_decompress_to(const char *path, int fd, csv_progress_fn progress,
                                void *user_data);

/* csvp_dialect_load, the table then registered under a handle of the
 * core's, for every csv_ entry point that takes one, released with
 * csv_close(). The core first registers an empty table under the handle and
 * this call then puts the loaded one in its place, under the registry lock:
 * a query of the new handle in between (by a thread guessing it) sees an
 * empty table. Returns the handle, or -1 with csvp_dialect_load's messages,
 * "too many open handles (max 64)" or "cannot make an empty table: %s". */
CSVP_API int csvp_dialect_open(const char *path, const csvp_options *opts, csvp_dialect_info *info);

/* csvp_dialect_warnings of the table under handle, with the info its
 * csvp_dialect_open gave; NULL with "invalid handle: %d" or its messages. */
CSVP_API const char *csvp_dialect_parse_warnings(int handle, const csvp_dialect_info *info);

/* The warnings document of a table from csvp_dialect_load: the core's
 * (csv_emit_warnings) and, when info->comment is set, "comment": the
 * comment records after "truncated_utf16", counted in "count", with the
 * samples of kind CSVP_WARN_COMMENT named "comment". info NULL gives the
 * core's document. In the calling thread's result buffer; NULL with "null
 * table", "out of memory" or the result buffer's message. */
CSVP_API const char *csvp_dialect_warnings(const csv_table *table, const csvp_dialect_info *info);

/* ------------------------------------------------------------------------
 * Arrow export
 *
 * A table handed over in columns through the Arrow C Data Interface: the
 * two structs below are Arrow's stable C ABI, so that any consumer reads
 * them (DuckDB's C API, pyarrow, Polars) with no library in common. A
 * table becomes a struct array ("+s") of one child per column, named by
 * the column's name and always nullable:
 * - a column that passes the numeric test (csv_col_is_numeric, the same
 *   rule as sort and statistics) is float64 ("g"), each value as
 *   csv_is_numeric_field reads it;
 * - any other column is UTF-8 text ("u", 32-bit offsets; "U", 64-bit,
 *   when the column holds 2 GiB of text or more). Names and texts are
 *   exactly what the JSON documents show: cut at their first NUL byte and
 *   repaired to valid UTF-8 as csv_utf8_sanitize repairs them;
 * - an empty cell is a null in the column's validity bitmap (no bitmap is
 *   given when a column has no nulls). A column without a non-empty cell
 *   is text, all null.
 *
 * CSVP_ARROW_TYPED types the columns as pandas.read_csv does by default
 * instead: "b" (bool) when every non-null cell is true or false in any
 * letter case; else, when every non-null cell is an integer (spaces and
 * tabs around it, an optional sign, digits), "l" (int64) if all fit and
 * there is no null, "L" (uint64) if all are non-negative and fit in it and
 * there is no null, float64 if there are nulls, text if they do not fit;
 * else float64 when every non-null cell is numeric as above and none is a
 * hexadecimal number; else text. A column of nulls only is float64, a
 * column of no rows text.
 * CSVP_ARROW_NA_DEFAULT also reads pandas' default missing-value texts
 * (csvp_na_default_values) as nulls, before any type is chosen.
 * CSVP_ARROW_TEXT makes every column text (for a column that is text
 * elsewhere: in another range of a file, say), overriding the typing.
 * CSVP_ARROW_NO_TEXTS hands a text column over without its texts: only
 * its nulls, the offsets and texts buffers NULL. It is for a consumer that
 * reads the texts from the table's cells itself (each cut at its first NUL
 * and repaired by csv_utf8_sanitize is the text exported), and spares the
 * copy; such a column is not a valid Arrow array.
 *
 * The export copies what it hands over: the arrays stay valid after the
 * table is freed or changed, until their release callback runs. Each
 * child has its own release callback and owns its own buffers, so a
 * consumer may move children out and release them one by one, as the
 * interface allows; the parent's release releases the children still
 * held. Each release frees exactly what the export allocated, and may run
 * on any thread.
 *
 * A batch or a range of a file (a csv_table of the ranges' loader) is
 * exported by the same function on its table.
 * ------------------------------------------------------------------------ */

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    /* Array type description */
    const char *format;
    const char *name;
    const char *metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema **children;
    struct ArrowSchema *dictionary;

    /* Release callback */
    void (*release)(struct ArrowSchema *);
    /* Opaque producer-specific data */
    void *private_data;
};

struct ArrowArray {
    /* Array data description */
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void **buffers;
    struct ArrowArray **children;
    struct ArrowArray *dictionary;

    /* Release callback */
    void (*release)(struct ArrowArray *);
    /* Opaque producer-specific data */
    void *private_data;
};

#endif /* ARROW_C_DATA_INTERFACE */

/* Flags of csvp_arrow_export. */
enum {
    CSVP_ARROW_TYPED = 1,      /* bool, int64, uint64, float64 or text, as pandas.read_csv types */
    CSVP_ARROW_NA_DEFAULT = 2, /* the default missing-value texts are nulls too */
    CSVP_ARROW_TEXT = 4,       /* every column as text */
    CSVP_ARROW_NO_TEXTS = 8    /* text columns with their nulls but no texts */
};

/* Exports the columns cols (n_cols 0-based indices, repeats allowed; cols
 * NULL: every column in order) of table into *out_schema and *out_array,
 * which the caller releases through their release callbacks. flags are
 * CSVP_ARROW_*; jobs is the number of threads that build columns (0 or
 * less: the CPUs the process may use; 1 starts none; all are joined before
 * it returns). For a registered table hold csv_table_lock() around the
 * call, or use csvp_arrow_export_handle. Returns 0, or -1 with both
 * records' release NULL and the message: "null table" (also for a NULL out
 * pointer), "column index out of range", "unknown flags: %u" or "out of
 * memory". */
CSVP_API int csvp_arrow_export(const csv_table *table, const int32_t *cols, int32_t n_cols,
                               uint32_t flags, int32_t jobs, struct ArrowSchema *out_schema,
                               struct ArrowArray *out_array);

/* csvp_arrow_export of the table registered under handle, holding the
 * registry lock for the whole export; -1 also with "invalid handle: %d". */
CSVP_API int csvp_arrow_export_handle(int handle, const int32_t *cols, int32_t n_cols,
                                      uint32_t flags, int32_t jobs, struct ArrowSchema *out_schema,
                                      struct ArrowArray *out_array);

/* Copies the texts of an exported text column (format "u", or "U" when
 * large is nonzero) to out with one separator byte between two texts (a
 * null gives an empty text), for bindings that make all the column's
 * strings in one call (a split). The exported texts hold no NUL, so NUL is
 * a separator that never occurs in them. Writes the column's text bytes
 * plus length - 1 separators, and returns that count, or -1 (nothing
 * written) for a NULL argument, a column exported without its texts, or
 * when more than cap bytes are needed. */
CSVP_API int64_t csvp_arrow_join_texts(const struct ArrowArray *column, int large, char separator,
                                       char *out, uint64_t cap);

/* What csvp_arrow_export makes of one column of a table, without the
 * column. */
typedef struct csvp_column_kind {
    char format[4];   /* the Arrow format: "b", "l", "L", "g" or "u" (texts are not
                         measured, so never "U") */
    int32_t negative; /* 1 when an "l" column holds a value below zero */
    int64_t nulls;    /* its null_count */
    int64_t rows;     /* its length */
} csvp_column_kind;

/* The kinds of the columns of range index of the plan: what
 * csvp_arrow_export with flags makes of the columns of the range's table
 * (csvp_load_range), found without holding that table. The range is read
 * and parsed piece by piece, each piece about piece_bytes of text (0: 256
 * KiB) cut at a record start; only the piece being looked at and the text
 * read ahead of it are held.
 * Writes the kinds of the first cap columns at out (NULL with cap 0) and,
 * when names is not NULL (a zeroed record), the range's column names as a
 * table of no rows, freed with csv_table_free. Starts no thread. Returns
 * the range's number of columns, more than cap when out had no room for
 * every column, or -1 with *names zeroed and csvp_load_range's messages,
 * "unknown flags: %u" or "out is NULL". */
CSVP_API int64_t csvp_range_kinds(const csvp_plan *plan, int64_t index, uint32_t flags,
                                  uint64_t piece_bytes, csvp_column_kind *out, int64_t cap,
                                  csv_table *names);

/* ------------------------------------------------------------------------
 * Arrow stream
 *
 * A file walked in batches (see Batches) handed over through the Arrow C
 * Stream Interface: each get_next gives the next batch as one struct
 * array, exported as csvp_arrow_export exports its table, holding only
 * that batch. The batches' arrays taken in order hold the whole file's
 * rows.
 *
 * One schema for every batch:
 * - Columns: the widest record of the file, found by a streaming count
 *   (csvp_count_rows) before the first batch, so that the stream has the
 *   whole table's columns and names; every batch is widened to them
 *   (missing cells are nulls). A batch wider than that (the file grew
 *   while read) ends the stream with an error.
 * - Types: those csvp_arrow_export gives the first batch with the flags
 *   given. A later batch whose column the export alone would type
 *   otherwise is exported as text in that column when the stream's column
 *   is text ("u"), as nulls of the stream's type when the batch's cells
 *   there are all nulls (and the type takes nulls: not int64 or uint64),
 *   and ends the stream with EINVAL and a message naming the column and
 *   row otherwise (a number column meeting a text, say).
 *   With CSVP_ARROW_TEXT every column is text and no batch can fail so;
 *   untyped or typed, the types follow what the first batch shows, which
 *   may differ from csvp_arrow_export of the whole table (a column empty
 *   in the first batch is text untyped, float64 typed).
 *
 * Errors: get_next and get_schema return 0 or an errno code (EIO for the
 * file's read or parse failures, ENOMEM, EINVAL for a type change), and
 * get_last_error then gives the library's message until the stream is
 * released (NULL before any error); after an error get_next returns the
 * same code. The end of the stream is a released array (release NULL).
 * The stream is used by one thread at a time; arrays and schemas it handed
 * out stay valid after it is released, until their own release.
 * ------------------------------------------------------------------------ */

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    /* Callbacks providing stream functionality */
    int (*get_schema)(struct ArrowArrayStream *, struct ArrowSchema *out);
    int (*get_next)(struct ArrowArrayStream *, struct ArrowArray *out);
    const char *(*get_last_error)(struct ArrowArrayStream *);

    /* Release callback */
    void (*release)(struct ArrowArrayStream *);

    /* Opaque producer-specific data */
    void *private_data;
};

#endif /* ARROW_C_STREAM_INTERFACE */

/* Opens the file at path as a stream of batches into *out, which the caller
 * releases through its release callback: opts, max_bytes and max_rows as
 * csvp_batches_open takes them (opts->jobs also the threads of the count
 * and of each batch's export), flags as csvp_arrow_export takes them. The
 * file is counted once and its first batch read and exported, which fixes
 * the schema. Returns 0, or -1 with out->release NULL and the message of
 * csvp_count_rows, csvp_batches_open, csvp_batches_next or
 * csvp_arrow_export ("out is NULL" too). A get_next that fails ends the
 * stream: each later one returns the same code. A get_schema that fails
 * (ENOMEM, "out of memory") leaves it as it was, and may be called again.
 * get_last_error gives the message of the last call if it failed, else
 * NULL. */
CSVP_API int csvp_arrow_stream_open(const char *path, const csvp_options *opts, uint64_t max_bytes,
                                    int64_t max_rows, uint32_t flags, struct ArrowArrayStream *out);

/* ------------------------------------------------------------------------
 * Merges over parts
 *
 * Answers over an ordered array of part tables: parts[0 .. n_parts) hold
 * consecutive rows of one whole table (part 0 its first rows), all of the
 * same n_cols and names; global row r is row r - (rows of the parts before)
 * of its part. Each answer is the core's answer on one table holding all
 * those rows, byte for byte, at any n_parts and any jobs (threads: 0 or
 * less, the CPUs the process may use; 1 starts none; the others started
 * are joined before the call returns). The parts are only read, and the
 * caller holds them unchanged during the call; several calls may read the
 * same parts at once. Each call clears the
 * message on entry; failures: "no parts" (NULL parts or n_parts < 1),
 * "part %d is NULL", "part %d has %d columns, part 0 has %d", "column index
 * out of range", "out of memory".
 * ------------------------------------------------------------------------ */

/* The global rows ordered by column col as csv_sort_rows orders the whole
 * table: a numeric column (every non-empty cell of every part numeric, at
 * least one) by value, NaN above every number, any other by the bytes of
 * its cells; empty cells first ascending and last descending; equal keys
 * in row order in both directions. *out_rows is a malloc'd array of all
 * rows (NULL for none) the caller frees. Returns 0, or -1 with the outputs
 * NULL and 0 ("out_rows or out_count is NULL" too). */
CSVP_API int csvp_merge_sort(const csv_table *const *parts, int n_parts, int col, int descending,
                             int jobs, int64_t **out_rows, int64_t *out_count);

/* The figures of one column, as csv_col_stats gives them for the whole
 * table. */
typedef struct csvp_col_stats {
    int64_t count;   /* non-empty cells */
    int64_t nulls;   /* empty cells */
    int32_t unique;  /* distinct texts up to their first NUL, the empty text
                        once when there are empty cells; at most INT32_MAX */
    int32_t numeric; /* 1: every non-empty cell numeric, at least one */
    double min;      /* for a numeric column, else 0 */
    double max;
    double mean; /* the values' sum in row order over their number */
} csvp_col_stats;

/* The figures of every column into out[0 .. n_cols). Returns 0, or -1
 * ("out is NULL" too). */
CSVP_API int csvp_merge_stats(const csv_table *const *parts, int n_parts, int jobs,
                              csvp_col_stats *out);

/* The statistics document of the whole table, as csv_emit_stats writes it
 * ("row_count" the rows of all parts, the names those of part 0), in the
 * calling thread's result buffer; NULL with the message, also "failed to
 * serialize JSON" for a non-finite figure. */
CSVP_API const char *csvp_merge_stats_document(const csv_table *const *parts, int n_parts,
                                               int jobs);

/* One distinct text of a column and how often it occurs. */
typedef struct csvp_freq_entry {
    int64_t count; /* cells holding the text */
    int64_t row;   /* the first global row holding it: its cell, up to its first NUL, is the text */
} csvp_freq_entry;

/* The distinct texts of column col, compared up to their first NUL (empty
 * cells and texts starting with NUL are the empty text), most frequent
 * first, equal counts in the order of their first rows; at most limit
 * entries (all when negative). *out_entries is a malloc'd array (NULL for
 * none) the caller frees. Returns 0, or -1 with the outputs NULL and 0
 * ("out_entries or out_count is NULL" too). */
CSVP_API int csvp_freq(const csv_table *const *parts, int n_parts, int col, int64_t limit, int jobs,
                       csvp_freq_entry **out_entries, int64_t *out_count);

/* The frequency document of csvp_freq's entries, in the calling thread's
 * result buffer: [{"value":"x","count":3}, ...], each value repaired to
 * valid UTF-8 as the documents repair cells, up to its first NUL. NULL
 * with the message. */
CSVP_API const char *csvp_freq_document(const csv_table *const *parts, int n_parts, int col,
                                        int64_t limit, int jobs);

#ifdef __cplusplus
}
#endif

#endif /* QUENDLE_CSV_PARTS_H */
