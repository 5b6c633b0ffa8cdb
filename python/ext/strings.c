// SPDX-License-Identifier: MIT
// The package's extension module, quendle_csv._strings: the object (str)
// column of a data frame made in C from a table's cells.
//
// The rows are taken in runs. For each run, with the GIL released, every
// row's text is looked up in a map keyed by its bytes, so that repeated
// texts share one str object as pandas' parser shares them; then, holding
// the GIL, a str is made for each text new to the map and every object's
// reference count grows by its uses in the run; then, released again, the
// objects are written into the array. The map is emptied when it is full,
// which bounds its memory for a column of distinct texts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Rows per run: the GIL is let go and taken back a few times per million rows.
#define RUN_ROWS (1 << 16)
// Texts the map holds before it is emptied (entry 0 is the missing value),
// and its slots: twice as many, a power of two, small enough to stay in the
// cache.
#define MAP_ENTRIES (1 << 14)
#define MAP_SLOTS (1 << 15)
// Texts are fetched this many rows before they are read, so that reading
// does not wait: a column's texts lie a record apart in the store, and its
// cells a row apart, fetched further ahead still.
#define AHEAD 16
#define CELLS_AHEAD 64
// After a run whose texts were nearly all new, the runs that follow take
// every text as new without looking it up, this many before the map is
// tried again: a column of distinct texts would only pay for the map.
#define DISTINCT_RUNS 15
#define HIGH_HALF 0xffffffff00000000u

// A table's cell: its text's offset in the store and its length.
typedef struct {
    uint32_t offset;
    uint32_t length;
} span;

// The repair of a text to valid UTF-8: the library's csv_utf8_sanitize.
typedef char *(*repair_fn)(const char *text, size_t len, size_t *out_len, int *allocated);

typedef struct {
    const span *cells; // row-major, n_cols a row
    int64_t n_cols, col;
    const char *store;
    const uint8_t *valid; // NULL: no missing cell
    repair_fn repair;
} text_column;

static int is_missing(const text_column *c, int64_t row) {
    return c->valid && !((c->valid[row >> 3] >> (row & 7)) & 1);
}

static const char *text_of(const text_column *c, int64_t row, Py_ssize_t *len) {
    const span *s = &c->cells[row * c->n_cols + c->col];
    *len = (Py_ssize_t)s->length;
    return c->store + s->offset;
}

static uint64_t mix(uint64_t h) {
    h ^= h >> 32;
    h *= 0x9e3779b97f4a7c15u;
    return h ^ (h >> 29);
}

// A hash of a text's bytes, eight at a time.
static uint64_t text_hash(const char *t, Py_ssize_t len) {
    uint64_t h = 0x243f6a8885a308d3u ^ (uint64_t)len;
    for (; len >= 8; t += 8, len -= 8) {
        uint64_t w;
        memcpy(&w, t, 8);
        h = mix(h ^ w);
    }
    uint64_t w = 0;
    memcpy(&w, t, (size_t)len);
    return mix(h ^ w);
}

typedef struct {
    const char *text; // the latest row's copy of the text, likely still in the cache
    Py_ssize_t len;
    PyObject *str; // NULL until made; the map holds one reference
    Py_ssize_t uses;
} entry;

typedef struct {
    uint64_t slots[MAP_SLOTS]; // 0: empty; else the hash's top 32 bits, then entry + 1
    entry entries[MAP_ENTRIES];
    int32_t n;    // entries in use
    int32_t made; // entries whose str is made
} text_map;

static void map_start(text_map *m, PyObject *missing) {
    memset(m->slots, 0, sizeof m->slots);
    Py_INCREF(missing);
    m->entries[0] = (entry){NULL, 0, missing, 0};
    m->n = m->made = 1;
}

static void map_empty(text_map *m) {
    for (int32_t i = 0; i < m->made; ++i) Py_DECREF(m->entries[i].str);
    m->n = m->made = 0;
}

// Whether the len bytes at a and b are the same, eight at a time: most
// texts are short, shorter than a call to memcmp takes.
static int same_bytes(const char *a, const char *b, Py_ssize_t len) {
    for (; len >= 8; a += 8, b += 8, len -= 8) {
        uint64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        if (x != y) return 0;
    }
    for (; len > 0; ++a, ++b, --len)
        if (*a != *b) return 0;
    return 1;
}

// The entry of the text, added when new; -1 when new and the map is full.
static int32_t map_find(text_map *m, const char *t, Py_ssize_t len) {
    uint64_t h = text_hash(t, len), tag = h & HIGH_HALF;
    for (uint64_t i = h & (MAP_SLOTS - 1);; i = (i + 1) & (MAP_SLOTS - 1)) {
        uint64_t slot = m->slots[i];
        if (!slot) {
            if (m->n == MAP_ENTRIES) return -1;
            int32_t e = m->n++;
            m->entries[e] = (entry){t, len, NULL, 0};
            m->slots[i] = tag | (uint64_t)(e + 1);
            return e;
        }
        if ((slot & HIGH_HALF) != tag) continue;
        entry *e = &m->entries[(slot & ~HIGH_HALF) - 1];
        if (e->len == len && same_bytes(e->text, t, len)) {
            e->text = t;
            return (int32_t)(e - m->entries);
        }
    }
}

// A new entry for the text, not looked up; -1 when the map is full.
static int32_t map_add(text_map *m, const char *t, Py_ssize_t len) {
    if (m->n == MAP_ENTRIES) return -1;
    m->entries[m->n] = (entry){t, len, NULL, 0};
    return m->n++;
}

// Without the GIL: the entry of each row from begin on, as an index in
// out's slots, until the run's end or a new text that the map has no room
// for; returns the row it stopped at. distinct: every text a new entry.
static int64_t look_up_run(text_map *m, const text_column *c, int64_t begin, int64_t end,
                           PyObject **out, int distinct) {
    for (int64_t row = begin; row < end; ++row) {
        Py_ssize_t len;
        if (row + CELLS_AHEAD < end)
            __builtin_prefetch(&c->cells[(row + CELLS_AHEAD) * c->n_cols + c->col]);
        if (!distinct && row + AHEAD < end) __builtin_prefetch(text_of(c, row + AHEAD, &len));
        int32_t e = 0;
        if (!is_missing(c, row)) {
            const char *t = text_of(c, row, &len);
            e = distinct ? map_add(m, t, len) : map_find(m, t, len);
        }
        if (e < 0) return row;
        m->entries[e].uses++;
        out[row] = (PyObject *)(intptr_t)e;
    }
    return end;
}

// Without the GIL: each slot's entry index replaced by the entry's str.
static void place_run(const text_map *m, int64_t begin, int64_t end, PyObject **out) {
    for (int64_t row = begin; row < end; ++row) out[row] = m->entries[(intptr_t)out[row]].str;
}

// True when the len bytes are ASCII without a NUL, eight at a time.
static int plain_ascii(const char *t, Py_ssize_t len) {
    const uint64_t low = 0x0101010101010101u, high = 0x8080808080808080u;
    for (; len >= 8; t += 8, len -= 8) {
        uint64_t w;
        memcpy(&w, t, 8);
        if ((w | ((w - low) & ~w)) & high) return 0;
    }
    for (; len > 0; ++t, --len)
        if (*t == '\0' || (*t & 0x80)) return 0;
    return 1;
}

// The str of a cell's text as the library shows it: cut at its first NUL
// and repaired to valid UTF-8. Plain ASCII, most texts, is copied into a
// new str (the decoder's own path for it is slower).
static PyObject *new_str(const text_column *c, const char *t, Py_ssize_t len) {
    if (plain_ascii(t, len)) {
        PyObject *s = PyUnicode_New(len, 127);
        if (s) memcpy(PyUnicode_DATA(s), t, (size_t)len);
        return s;
    }
    const char *nul = memchr(t, '\0', (size_t)len);
    size_t fixed_len = 0;
    int allocated = 0;
    char *fixed = c->repair(t, nul ? (size_t)(nul - t) : (size_t)len, &fixed_len, &allocated);
    PyObject *s = PyUnicode_DecodeUTF8(fixed, (Py_ssize_t)fixed_len, NULL);
    if (allocated) free(fixed);
    return s;
}

// With the GIL: a str for each new entry, then each entry's uses added to
// its reference count. 0, or -1 with the exception set and no count changed.
static int make_strings(text_map *m, const text_column *c) {
    for (; m->made < m->n; ++m->made) {
        entry *e = &m->entries[m->made];
        if (m->made + AHEAD < m->n) __builtin_prefetch(m->entries[m->made + AHEAD].text);
        e->str = new_str(c, e->text, e->len);
        if (!e->str) return -1;
    }
    for (int32_t i = 0; i < m->n; ++i) {
        entry *e = &m->entries[i];
        Py_SET_REFCNT(e->str, Py_REFCNT(e->str) + e->uses);
        e->uses = 0;
    }
    return 0;
}

// The object array of the column's rows; NULL with the exception set.
static PyObject *column_strings(const text_column *c, int64_t rows, PyObject *missing) {
    npy_intp shape[1] = {(npy_intp)rows};
    // Object arrays start with every slot NULL, which is what a failure
    // leaves in the slots not yet filled.
    PyArrayObject *array = (PyArrayObject *)PyArray_SimpleNew(1, shape, NPY_OBJECT);
    if (!array) return NULL;
    text_map *m = PyMem_RawMalloc(sizeof *m);
    if (!m) {
        Py_DECREF(array);
        return PyErr_NoMemory();
    }
    PyObject **out = PyArray_DATA(array);
    map_start(m, missing);
    int64_t row = 0;
    int distinct_runs = 0;
    while (row < rows) {
        int64_t end = row + RUN_ROWS < rows ? row + RUN_ROWS : rows, stop;
        int32_t known = m->n;
        int distinct = distinct_runs > 0;
        Py_BEGIN_ALLOW_THREADS;
        stop = look_up_run(m, c, row, end, out, distinct);
        Py_END_ALLOW_THREADS;
        if (make_strings(m, c) != 0) {
            memset(out + row, 0, (size_t)(stop - row) * sizeof *out);
            break;
        }
        Py_BEGIN_ALLOW_THREADS;
        place_run(m, row, stop, out);
        Py_END_ALLOW_THREADS;
        if (distinct)
            --distinct_runs;
        else if ((int64_t)(m->n - known) * 8 > (stop - row) * 7)
            distinct_runs = DISTINCT_RUNS;
        row = stop;
        // The entries of texts not looked up are in no slot: the map starts
        // again after each such run, and before the first.
        if (stop < end || distinct || distinct_runs) {
            map_empty(m);
            map_start(m, missing);
        }
    }
    map_empty(m);
    PyMem_RawFree(m);
    if (row < rows) {
        Py_DECREF(array);
        return NULL;
    }
    return (PyObject *)array;
}

PyDoc_STRVAR(cells_doc, "cells(cells, n_cols, col, rows, store, valid, repair, missing)\n"
                        "--\n\n"
                        "An object array of the str of column col in each of the first rows\n"
                        "rows of a table: cells and store the addresses of its cell array (n_cols\n"
                        "cells a row) and its string store, valid a bitmap of the rows that are\n"
                        "not missing (None: all), repair the address of csv_utf8_sanitize;\n"
                        "missing for a missing row. Equal texts share one str.");

static PyObject *cells(PyObject *self, PyObject *args) {
    (void)self;
    PyObject *cells_at, *store_at, *repair_at, *valid, *missing;
    long long n_cols, col, rows;
    if (!PyArg_ParseTuple(args, "OLLLOOOO:cells", &cells_at, &n_cols, &col, &rows, &store_at,
                          &valid, &repair_at, &missing))
        return NULL;
    text_column c = {PyLong_AsVoidPtr(cells_at), n_cols, col,
                     PyLong_AsVoidPtr(store_at), NULL,   (repair_fn)PyLong_AsVoidPtr(repair_at)};
    if (PyErr_Occurred()) return NULL;
    if (rows < 0 || col < 0 || col >= n_cols || !c.repair || (rows && (!c.cells || !c.store))) {
        PyErr_SetString(PyExc_ValueError, "not a table's column");
        return NULL;
    }
    Py_buffer bits = {0};
    if (valid != Py_None) {
        if (PyObject_GetBuffer(valid, &bits, PyBUF_SIMPLE) != 0) return NULL;
        if (bits.len < (rows + 7) / 8) {
            PyBuffer_Release(&bits);
            PyErr_SetString(PyExc_ValueError, "the bitmap is shorter than the rows");
            return NULL;
        }
        c.valid = bits.buf;
    }
    PyObject *array = column_strings(&c, rows, missing);
    if (valid != Py_None) PyBuffer_Release(&bits);
    return array;
}

static PyMethodDef methods[] = {
    {"cells", cells, METH_VARARGS, cells_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "_strings",
    "The object columns of the package's data frames, made in C.",
    -1,
    methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit__strings(void) {
    // NumPy's failure (missing, or of another ABI) raised, not printed: the
    // package then makes its object columns in Python.
    if (_import_array() < 0) return NULL;
    return PyModule_Create(&module);
}
