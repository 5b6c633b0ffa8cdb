/* SPDX-License-Identifier: MIT */
/*
 * The Arrow export read by a real consumer: DuckDB's C API (libduckdb.so,
 * loaded from the path given) scans the exported arrays, and what its
 * queries answer must be the table's cells; and it scans the Arrow stream
 * of a file's batches, which must answer as the whole table's export. The
 * few DuckDB functions used
 * are declared here, as its C API defines them.
 *
 * Usage: duckdb_arrow LIBDUCKDB.so
 */
#include <quendle_csv_parts.h>

#include <dlfcn.h>
#include <math.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Binds the DuckDB entry points at run time into one function table, opens an in-memory database
   and runs two tests on one connection: a small hand-written fixture and a generated table of
   20000 rows. Each test parses CSV text, copies exports of the parsed table into DuckDB tables,
   and then queries those copies. The generated test also streams the same text from a temporary
   file and compares the result, in SQL, with the tables copied earlier, so those must exist first.
   A setup error or failed query ends the process, while a wrong answer is counted in a shared
   counter that decides the exit status. */
typedef uint64_t idx_t;
typedef int duckdb_state; /* 0: success */
typedef void *duckdb_database;
typedef void *duckdb_connection;
typedef void *duckdb_arrow_stream;
/* The result record's layout is DuckDB's; it is only ever passed by
 * pointer here, so room enough for it is all that is needed. */
typedef union {
    /* These members are not read here. They give the union the alignment of pointers and 64-bit
       integers, which a bare char array would not have. */
    struct {
        idx_t column_count, row_count, rows_changed;
        void *columns;
        char *error_message;
        void *internal_data;
    } fields;
    char room[512];
} duckdb_result;

/* Filled by bind, which must succeed before anything is called through it. */
static struct {
    const char *(*library_version)(void);
    duckdb_state (*open)(const char *path, duckdb_database *out);
    void (*close)(duckdb_database *db);
    duckdb_state (*connect)(duckdb_database db, duckdb_connection *out);
    void (*disconnect)(duckdb_connection *con);
    duckdb_state (*query)(duckdb_connection con, const char *sql, duckdb_result *out);
    void (*destroy_result)(duckdb_result *r);
    const char *(*result_error)(duckdb_result *r);
    idx_t (*row_count)(duckdb_result *r);
    idx_t (*column_count)(duckdb_result *r);
    /* The value functions take the column before the row, the reverse of csv_cell_at. The returned
       text belongs to the caller and goes back through duck.free. */
    char *(*value_varchar)(duckdb_result *r, idx_t col, idx_t row);
    bool (*value_is_null)(duckdb_result *r, idx_t col, idx_t row);
    double (*value_double)(duckdb_result *r, idx_t col, idx_t row);
    void (*free)(void *p);
    duckdb_state (*arrow_array_scan)(duckdb_connection con, const char *name, void *schema,
                                     void *array, duckdb_arrow_stream *out_stream);
    void (*destroy_arrow_stream)(duckdb_arrow_stream *stream);
    duckdb_state (*arrow_scan)(duckdb_connection con, const char *name, duckdb_arrow_stream stream);
} duck;

static int failures;

/* Reports a mismatch and carries on, so one run can show several. The message arguments are
   evaluated only when the condition is false. */
#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: ", __FILE__, __LINE__);                                        \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

/* Returns -1 at the first missing name, which leaves the later slots NULL, so the table must not
   be used after a failure. */
static int bind(void *lib) {
    struct {
        const char *name;
        void **slot;
    } names[] = {
        {"duckdb_library_version", (void **)&duck.library_version},
        {"duckdb_open", (void **)&duck.open},
        {"duckdb_close", (void **)&duck.close},
        {"duckdb_connect", (void **)&duck.connect},
        {"duckdb_disconnect", (void **)&duck.disconnect},
        {"duckdb_query", (void **)&duck.query},
        {"duckdb_destroy_result", (void **)&duck.destroy_result},
        {"duckdb_result_error", (void **)&duck.result_error},
        {"duckdb_row_count", (void **)&duck.row_count},
        {"duckdb_column_count", (void **)&duck.column_count},
        {"duckdb_value_varchar", (void **)&duck.value_varchar},
        {"duckdb_value_is_null", (void **)&duck.value_is_null},
        {"duckdb_value_double", (void **)&duck.value_double},
        {"duckdb_free", (void **)&duck.free},
        {"duckdb_arrow_array_scan", (void **)&duck.arrow_array_scan},
        {"duckdb_destroy_arrow_stream", (void **)&duck.destroy_arrow_stream},
        {"duckdb_arrow_scan", (void **)&duck.arrow_scan},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        *names[i].slot = dlsym(lib, names[i].name);
        if (!*names[i].slot) {
            fprintf(stderr, "duckdb_arrow: %s is missing from the library\n", names[i].name);
            return -1;
        }
    }
    return 0;
}

/* Returns only on success, so callers read r without a check of their own. They must destroy it
   before using it for another query. */
static void query_ok(duckdb_connection con, const char *sql, duckdb_result *r) {
    if (duck.query(con, sql, r) != 0) {
        fprintf(stderr, "duckdb_arrow: %s: %s\n", sql, duck.result_error(r));
        exit(1);
    }
}

/* Hands the export of table (with flags) to DuckDB as the table name,
 * copied into DuckDB's own storage; the export is released at once. */
static void hand_over(duckdb_connection con, const csv_table *table, uint32_t flags,
                      const char *name) {
    /* The name is pasted unquoted into a 128-byte statement, so it has to be a short plain
       identifier that is not yet a table in this database. */
    struct ArrowSchema schema;
    struct ArrowArray array;
    if (csvp_arrow_export(table, NULL, 0, flags, 0, &schema, &array) != 0) {
        fprintf(stderr, "duckdb_arrow: export failed: %s\n", csv_last_error());
        exit(1);
    }
    duckdb_arrow_stream stream = NULL;
    /* This makes the arrays readable under the name "exported". The rows are copied by the CREATE
       TABLE below, so array and schema have to stay alive until that has run. */
    if (duck.arrow_array_scan(con, "exported", &schema, &array, &stream) != 0) {
        fprintf(stderr, "duckdb_arrow: duckdb_arrow_array_scan failed\n");
        exit(1);
    }
    char sql[128];
    snprintf(sql, sizeof sql, "CREATE TABLE %s AS SELECT * FROM exported", name);
    duckdb_result r;
    query_ok(con, sql, &r);
    duck.destroy_result(&r);
    /* Dropping the view frees the fixed name for the next call, and does so before the stream and
       the arrays behind it are released. */
    query_ok(con, "DROP VIEW exported", &r);
    duck.destroy_result(&r);
    duck.destroy_arrow_stream(&stream);
    array.release(&array);
    schema.release(&schema);
}

/* Every cell of SELECT * FROM name as DuckDB prints it ("NULL" for a null),
 * against want, row by row. */
static void expect_cells(duckdb_connection con, const char *name, const char *const *want,
                         idx_t rows, idx_t cols) {
    /* The expected cells are one flat array in row order. With 5 columns, row 1, column 1 is
       want[1 * 5 + 1] = want[6], which is the "NULL" of Lagos in the fixture. */
    char sql[128];
    snprintf(sql, sizeof sql, "SELECT * FROM %s", name);
    duckdb_result r;
    query_ok(con, sql, &r);
    CHECK(duck.row_count(&r) == rows, "%s: %llu rows", name,
          (unsigned long long)duck.row_count(&r));
    CHECK(duck.column_count(&r) == cols, "%s: %llu columns", name,
          (unsigned long long)duck.column_count(&r));
    /* Bounded by both row counts, so a result that is too short is reported by the count check
       above and not read past its end. */
    for (idx_t row = 0; row < rows && row < duck.row_count(&r); row++)
        for (idx_t col = 0; col < cols; col++) {
            const char *w = want[row * cols + col];
            /* Nulls are settled here, before any text is requested for the cell. */
            if (duck.value_is_null(&r, col, row)) {
                CHECK(strcmp(w, "NULL") == 0, "%s[%llu][%llu]: NULL, want %s", name,
                      (unsigned long long)row, (unsigned long long)col, w);
                continue;
            }
            char *got = duck.value_varchar(&r, col, row);
            CHECK(got && strcmp(got, w) == 0, "%s[%llu][%llu]: '%s', want '%s'", name,
                  (unsigned long long)row, (unsigned long long)col, got ? got : "(null)", w);
            duck.free(got);
        }
    duck.destroy_result(&r);
}

/* One answer of a query, as text. */
static void expect_answer(duckdb_connection con, const char *sql, const char *want) {
    /* Looks at the first column of the first row only, so a query that checks several things has
       to join them into one string. */
    duckdb_result r;
    query_ok(con, sql, &r);
    char *got = duck.value_varchar(&r, 0, 0);
    CHECK(got && strcmp(got, want) == 0, "%s: '%s', want '%s'", sql, got ? got : "(null)", want);
    duck.free(got);
    duck.destroy_result(&r);
}

/* Covers a quoted comma, an unquoted and a quoted empty cell, a quoted line break, a NUL inside a
   cell, mixed-case booleans and \xE9 bytes that are not valid UTF-8. */
static const char FIXTURE[] = "city,population,note,flag,count\n"
                              "Tokyo,13960000,\"a, b\",True,1\n"
                              "Lagos,,\xE9t\xE9,false,2\n"
                              "\"\",2.5,\"x\0y\",TRUE,3\n"
                              "Delhi,-1e3,\"line\nbreak\",,4\n";

static void fixture_as_duckdb_sees_it(duckdb_connection con) {
    csv_table t = {0};
    /* The size comes from sizeof, less the literal's own terminator. A strlen would stop at the
       NUL inside the third record. */
    if (csv_table_parse(&t, FIXTURE, sizeof FIXTURE - 1, 1) != 0) {
        fprintf(stderr, "duckdb_arrow: parse failed\n");
        exit(1);
    }
    hand_over(con, &t, 0, "plain");
    hand_over(con, &t, CSVP_ARROW_TYPED, "typed");
    csv_table_free(&t);

    /* Without flags the numeric columns arrive as doubles, so count 1 prints as "1.0", while flag
       keeps its spelling "True". Both kinds of empty cell are null. The cell with the NUL is
       compared only up to it, as strcmp stops there. */
    static const char *const plain[] = {
        "Tokyo", "13960000.0", "a, b",
        "True",  "1.0", /* */
        "Lagos", "NULL",       "\xC3\xA9t\xC3\xA9",
        "false", "2.0", /* */
        "NULL",  "2.5",        "x",
        "TRUE",  "3.0", /* */
        "Delhi", "-1000.0",    "line\nbreak",
        "NULL",  "4.0",
    };
    expect_cells(con, "plain", plain, 4, 5);
    /* With CSVP_ARROW_TYPED, count prints as the integer "1" and flag as a lower-case boolean. The
       population column stays a double because it holds 2.5. */
    static const char *const typed[] = {
        "Tokyo", "13960000.0", "a, b",
        "true",  "1", /* */
        "Lagos", "NULL",       "\xC3\xA9t\xC3\xA9",
        "false", "2", /* */
        "NULL",  "2.5",        "x",
        "true",  "3", /* */
        "Delhi", "-1000.0",    "line\nbreak",
        "NULL",  "4",
    };
    expect_cells(con, "typed", typed, 4, 5);
    expect_answer(con,
                  "SELECT typeof(city) || ' ' || typeof(population) || ' ' || typeof(flag) || "
                  "' ' || typeof(count) FROM typed LIMIT 1",
                  "VARCHAR DOUBLE BOOLEAN BIGINT");
    /* Checks that population compares as a number. The filter drops the null and -1000, leaving
       13960000 and 2.5; ordered as text, "2.5" would come first and the answer would not be Tokyo. */
    expect_answer(con,
                  "SELECT city FROM plain WHERE population > 0 ORDER BY population DESC LIMIT 1",
                  "Tokyo");
}

/* DuckDB's C scan of a stream asks for its schema several times and
 * releases none of them; the schemas it was handed are kept here (moved
 * copies, as the interface allows) and released once it is done, so that
 * the leak check sees what the stream's own releases free. */
static struct {
    /* The stream's own callback, saved by scan_stream because get_held_schema takes its place.
       There is one such slot, so only one stream can be scanned at a time. */
    int (*get_schema)(struct ArrowArrayStream *, struct ArrowSchema *);
    /* Each entry keeps the producer's release callback. Once all 64 are taken, further schemas go
       to the consumer unchanged, with their own release. */
    struct ArrowSchema held[64];
    int n;
} schemas;

/* The consumer may have moved its struct, so the address says nothing. The entry is found by
   private_data, which the held copy and the consumer's copy share. */
static void release_held_schema(struct ArrowSchema *s) {
    for (int i = 0; i < schemas.n; i++)
        if (schemas.held[i].private_data == s->private_data && schemas.held[i].release) {
            /* By the Arrow convention this sets the entry's release to NULL, so neither a later
               call nor the final sweep in scan_stream releases it again. */
            schemas.held[i].release(&schemas.held[i]);
            break;
        }
    s->release = NULL;
}

static int get_held_schema(struct ArrowArrayStream *stream, struct ArrowSchema *out) {
    int rc = schemas.get_schema(stream, out);
    if (rc == 0 && schemas.n < 64) {
        /* The copy must be taken before the callback is swapped. Otherwise the entry would hold
           release_held_schema itself, and releasing it would find the same entry and recurse
           without end. */
        schemas.held[schemas.n++] = *out;
        out->release = release_held_schema;
    }
    return rc;
}

/* Scans the Arrow stream of the file at path into DuckDB's table name,
 * then releases the stream. */
static void scan_stream(duckdb_connection con, const char *path, uint64_t max_bytes,
                        int64_t max_rows, uint32_t flags, const char *name) {
    struct ArrowArrayStream stream;
    if (csvp_arrow_stream_open(path, NULL, max_bytes, max_rows, flags, &stream) != 0) {
        fprintf(stderr, "duckdb_arrow: stream failed: %s\n", csv_last_error());
        exit(1);
    }
    /* The original callback has to be saved before it is replaced, and both steps come before the
       scan, which may already ask for the schema. Resetting n starts each stream with an empty
       list. */
    schemas.get_schema = stream.get_schema;
    schemas.n = 0;
    stream.get_schema = get_held_schema;
    if (duck.arrow_scan(con, "streamed", &stream) != 0) {
        fprintf(stderr, "duckdb_arrow: duckdb_arrow_scan failed\n");
        exit(1);
    }
    char sql[128];
    snprintf(sql, sizeof sql, "CREATE TABLE %s AS SELECT * FROM streamed", name);
    duckdb_result r;
    query_ok(con, sql, &r);
    duck.destroy_result(&r);
    query_ok(con, "DROP VIEW streamed", &r);
    duck.destroy_result(&r);
    /* A NULL release means the stream was already released or moved away, so it must not be
       called. */
    if (stream.release) stream.release(&stream);
    /* Releases whatever the consumer left behind; entries it did release have a NULL callback and
       are skipped. */
    for (int i = 0; i < schemas.n; i++)
        if (schemas.held[i].release) schemas.held[i].release(&schemas.held[i]);
}

/* The generated file streamed in batches (by rows, and by bytes that end
 * inside records) against the whole table's export: the same rows in the
 * same order, of the same types. */
static void streamed_as_duckdb_scans_it(duckdb_connection con, const char *csv, size_t len) {
    const char *dir = getenv("TMPDIR");
    char path[4096];
    snprintf(path, sizeof path, "%s/duckdb_arrow_XXXXXX", dir && *dir ? dir : "/tmp");
    /* mkstemp rewrites the XXXXXX in place, so path names the real file from here on. */
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, csv, len) != (ssize_t)len || close(fd) != 0) {
        fprintf(stderr, "duckdb_arrow: cannot write %s\n", path);
        exit(1);
    }
    /* The three scans cover a row limit, a byte limit and typed columns. As 4096 does not divide
       20000, the batches of the typed scan cannot all be full. */
    scan_stream(con, path, 0, 1000, 0, "streamed_rows");
    scan_stream(con, path, 3000, 0, 0, "streamed_bytes");
    scan_stream(con, path, 0, 4096, CSVP_ARROW_TYPED, "streamed_typed");
    /* The file can go now because the rows already live in DuckDB's tables. */
    unlink(path);
    /* The typed pair must stay last, since the expected types below are chosen by i < 2. */
    static const struct {
        const char *table, *whole;
    } pairs[] = {{"streamed_rows", "generated"},
                 {"streamed_bytes", "generated"},
                 {"streamed_typed", "generated_typed"}};
    for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; i++) {
        char sql[512];
        /* POSITIONAL JOIN pairs rows by position and fills the shorter side with nulls. IS
           DISTINCT FROM treats two nulls as equal, so matching empty values pass while a missing
           row, whose id is null, is counted. With <> the comparison would be null and the row
           would be dropped by WHERE. */
        snprintf(sql, sizeof sql,
                 "SELECT count(*) FROM %s w POSITIONAL JOIN %s s WHERE w.id IS DISTINCT FROM s.id "
                 "OR w.value IS DISTINCT FROM s.value OR w.word IS DISTINCT FROM s.word",
                 pairs[i].whole, pairs[i].table);
        expect_answer(con, sql, "0");
        snprintf(sql, sizeof sql,
                 "SELECT (SELECT count(*) FROM %s) || ' ' || (SELECT count(*) FROM %s) || ' ' || "
                 "(SELECT typeof(id) || typeof(value) || typeof(word) FROM %s LIMIT 1)",
                 pairs[i].table, pairs[i].whole, pairs[i].table);
        char want[128];
        /* The first pair wants "20000 20000 DOUBLEDOUBLEVARCHAR". The literal 20000 has to follow
           ROWS in generated_table_aggregates. */
        snprintf(want, sizeof want, "20000 20000 %s",
                 i < 2 ? "DOUBLEDOUBLEVARCHAR" : "BIGINTDOUBLEVARCHAR");
        expect_answer(con, sql, want);
    }
}

/* A generated table of many rows: DuckDB's aggregates against the cells. */
static void generated_table_aggregates(duckdb_connection con) {
    enum { ROWS = 20000 };
    /* 64 bytes a row is ample: the longest, such as "19999,-250.00,yz" with its newline, takes 17. */
    size_t cap = (size_t)ROWS * 64 + 64, len = 0;
    char *csv = malloc(cap);
    len += (size_t)snprintf(csv + len, cap - len, "id,value,word\n");
    double sum = 0;
    long long with_value = 0, words_x = 0;
    /* The fixed seed gives the same file on every run, and the unsigned arithmetic wraps by
       definition. */
    unsigned state = 12345;
    for (int i = 0; i < ROWS; i++) {
        state = state * 1103515245u + 12345u;
        /* v lies in -1000..999 and is written as v / 4.0, so values run from -250.00 to 249.75.
           Quarters are exact both in two decimals and in binary: v = -3 gives -0.75, with no
           rounding between the text and the double. */
        int v = (int)(state >> 16) % 2000 - 1000;
        bool empty = (state >> 8) % 7 == 0;
        const char *word = (state >> 4) % 3 == 0 ? "x" : "yz";
        /* Empty values stay out of both figures because SQL's sum and count(value) skip nulls. The
           count of "x" words below includes those rows. */
        if (!empty) {
            sum += v / 4.0;
            with_value++;
        }
        words_x += word[0] == 'x';
        if (empty)
            len += (size_t)snprintf(csv + len, cap - len, "%d,,%s\n", i, word);
        else
            len += (size_t)snprintf(csv + len, cap - len, "%d,%.2f,%s\n", i, v / 4.0, word);
    }
    csv_table t = {0};
    if (csv_table_parse(&t, csv, len, 1) != 0) {
        fprintf(stderr, "duckdb_arrow: parse failed\n");
        exit(1);
    }
    /* These two tables are the reference for the streamed comparison, so they are created before
       it. */
    hand_over(con, &t, 0, "generated");
    hand_over(con, &t, CSVP_ARROW_TYPED, "generated_typed");
    streamed_as_duckdb_scans_it(con, csv, len);
    /* The raw text is last needed for the temporary file. The checks below take their cells from
       t, which therefore stays alive until the end. */
    free(csv);
    char want[64];
    snprintf(want, sizeof want, "%d", ROWS);
    expect_answer(con, "SELECT count(*) FROM generated", want);
    snprintf(want, sizeof want, "%lld", with_value);
    expect_answer(con, "SELECT count(value) FROM generated", want);
    snprintf(want, sizeof want, "%lld", words_x);
    expect_answer(con, "SELECT count(*) FROM generated WHERE word = 'x'", want);
    duckdb_result r;
    query_ok(con, "SELECT sum(value), sum(id) FROM generated", &r);
    double got = duck.value_double(&r, 0, 0), ids = duck.value_double(&r, 1, 0);
    /* The tolerance leaves room for additions made in another order. The ids need none: 20000 *
       19999 / 2 = 199990000 is exact in a double. */
    CHECK(fabs(got - sum) < 1e-6, "sum(value): %.17g, want %.17g", got, sum);
    CHECK(ids == (double)ROWS * (ROWS - 1) / 2, "sum(id): %.17g", ids);
    duck.destroy_result(&r);
    /* Row by row: the cells in file order. */
    query_ok(con, "SELECT id, value, word FROM generated", &r);
    for (idx_t row = 0; row < (idx_t)t.n_rows && row < duck.row_count(&r); row++)
        for (idx_t col = 0; col < 3; col++) {
            const csv_span *s = csv_cell_at(&t, (int64_t)row, (int32_t)col);
            const char *cell = s->length ? t.blob + s->offset : "";
            /* An empty cell has to be null in each of the three columns, so this comes before the
               split into numbers and text. */
            if (!s->length) {
                CHECK(duck.value_is_null(&r, col, row), "generated[%llu][%llu] is not NULL",
                      (unsigned long long)row, (unsigned long long)col);
            } else if (col < 2) {
                double v = duck.value_double(&r, col, row);
                /* Exact equality holds because the ids are integers and the values are quarters.
                   strtod relies on the NUL that follows the cell in the blob. */
                CHECK(v == strtod(cell, NULL), "generated[%llu][%llu]: %.17g, want %s",
                      (unsigned long long)row, (unsigned long long)col, v, cell);
            } else {
                char *got_text = duck.value_varchar(&r, col, row);
                CHECK(got_text && strcmp(got_text, cell) == 0, "generated[%llu][2]: %s, want %s",
                      (unsigned long long)row, got_text ? got_text : "(null)", cell);
                duck.free(got_text);
            }
        }
    duck.destroy_result(&r);
    csv_table_free(&t);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: duckdb_arrow LIBDUCKDB.so\n");
        return 2;
    }
    /* RTLD_NOW makes unresolved symbols fail here and not in the middle of a query. RTLD_LOCAL
       keeps the library's names out of the global scope, so bind looks them up through the handle. */
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "duckdb_arrow: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    if (bind(lib) != 0) return 1;
    printf("duckdb %s\n", duck.library_version());
    duckdb_database db = NULL;
    duckdb_connection con = NULL;
    /* A NULL path asks for an in-memory database, and the connection is tried only once that is
       open. */
    if (duck.open(NULL, &db) != 0 || duck.connect(db, &con) != 0) {
        fprintf(stderr, "duckdb_arrow: cannot open an in-memory database\n");
        return 1;
    }
    duckdb_result r;
    /* One thread keeps the insertion order and the run short. */
    query_ok(con, "SET threads TO 1", &r);
    duck.destroy_result(&r);
    fixture_as_duckdb_sees_it(con);
    generated_table_aggregates(con);
    /* The connection is closed before the database it belongs to. */
    duck.disconnect(&con);
    duck.close(&db);
    /* DuckDB is not unloaded: its threads' exit handlers live in it. */
    if (failures)
        fprintf(stderr, "duckdb_arrow: %d failures\n", failures);
    else
        printf("duckdb_arrow: all answers equal the table's cells\n");
    /* Wrong answers give 1, as do setup errors; 2 is kept for wrong usage. */
    return failures ? 1 : 0;
}
