// SPDX-License-Identifier: MIT
// Rows documents and CSV text of a partitioned table, made by the core's
// builders a piece at a time: each piece is a run of positions whose rows
// the core's rows builder or CSV writer turns into text, on a table that
// views them. The pieces are made in parallel and joined in order, the
// JSON arrays spliced into one (their brackets dropped, a comma between
// two that are not empty), into memory for the thread's result buffer or
// straight into a stream.
#include "table.h"
#include "workers.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Positions per piece: large enough that a piece's overhead does not
// count, small enough that a few pieces per thread stay in memory and that
// a piece's text (a few MiB) is made in memory that malloc reuses, not in
// fresh pages faulted in for every piece.
constexpr int64_t PIECE_ROWS = 1 << 14;

// The store of a gathered piece stays well below the 4 GiB that its spans
// can address; a larger piece is made in halves.
constexpr uint64_t GATHER_BYTES = uint64_t{1} << 30;

// Where joined text goes: a stream, or a growing buffer.
struct sink {
    FILE *stream = nullptr;
    char *text = nullptr;
    size_t len = 0, cap = 0;

    int put(const char *bytes, size_t n) {
        if (n == 0) return 0;
        if (stream) {
            if (std::fwrite(bytes, 1, n, stream) == n) return 0;
            csv_set_error("cannot write output: %s", std::strerror(errno ? errno : EIO));
            return -1;
        }
        if (len + n + 1 > cap) {
            size_t want = cap ? cap : 4096;
            while (want < len + n + 1) want *= 2;
            auto *grown = static_cast<char *>(std::realloc(text, want));
            if (!grown) {
                csv_set_error("out of memory for JSON buffer");
                return -1;
            }
            text = grown;
            cap = want;
        }
        std::memcpy(text + len, bytes, n);
        len += n;
        return 0;
    }
};

// A row answer: positions [start, end) of a list of row_count rows of the
// table (rows NULL: position p is row p), with the columns of cols (NULL or
// count <= 0: all) as the core's rows builder takes them.
struct answer {
    const csvp_table *t;
    const int64_t *rows;
    int64_t row_count;
    const int32_t *cols;
    int col_count;
    int64_t start, end;
    bool csv;
    int write_header;
    // The columns written, the entries of cols in range (all without cols).
    int32_t *pick = nullptr;
    int n_pick = 0;
    // Piece i holds positions [cuts[i], cuts[i + 1]).
    int64_t *cuts = nullptr;
    int64_t n_pieces = 0;
    sink out;
    bool wrote_row = false;
    // The scratch memory of the pieces' gathered rows and of their texts.
    struct scratch_pool *gathers = nullptr, *texts = nullptr;

    int64_t row_at(int64_t p) const { return rows ? rows[p] : p; }
    int64_t n_rows() const { return t->first_row[t->n_parts]; }
};

int out_of_memory() {
    csv_set_error("out of memory");
    return -1;
}

int pick_columns(answer *a) {
    int32_t width = a->t->parts[0].n_cols;
    bool all = !a->cols || a->col_count <= 0;
    int64_t n = all ? width : a->col_count;
    a->pick = static_cast<int32_t *>(std::malloc((n + 1) * sizeof(int32_t)));
    if (!a->pick) return out_of_memory();
    for (int64_t i = 0; i < n; i++) {
        int32_t c = all ? static_cast<int32_t>(i) : a->cols[i];
        if (c >= 0 && c < width) a->pick[a->n_pick++] = c;
    }
    return 0;
}

// Cuts the positions into pieces: at most PIECE_ROWS each, and in the
// table's own order each within one part. A CSV text with its name line
// and no rows is one empty piece.
int cut_pieces(answer *a) {
    int64_t n = a->end - a->start;
    int64_t most = n / PIECE_ROWS + a->t->n_parts + 2;
    a->cuts = static_cast<int64_t *>(std::malloc(static_cast<size_t>(most + 1) * sizeof(int64_t)));
    if (!a->cuts) return out_of_memory();
    int64_t p = a->start, k = 0;
    a->cuts[k] = p;
    while (p < a->end) {
        int64_t next = p + PIECE_ROWS < a->end ? p + PIECE_ROWS : a->end;
        if (!a->rows && p < a->n_rows()) {
            int part = parts::part_of_row(a->t, p);
            int64_t part_end = a->t->first_row[part + 1];
            if (next > part_end) next = part_end;
        }
        a->cuts[++k] = p = next;
    }
    if (k == 0 && a->csv && a->write_header && a->n_pick > 0) a->cuts[++k] = a->start;
    a->n_pieces = k;
    return 0;
}

// Bytes of a part's store copied at once into a gathered store: the texts
// of a row's picked cells, or of one cell or name. Each run is followed in
// the gathered store by a NUL.
struct text_run {
    const char *from;
    uint64_t len;
};

// Makes room for n entries in *buffer, of *cap now: a larger buffer when
// needed, without the old one's entries. False when memory runs out.
template <class T> bool room_for(T **buffer, size_t *cap, size_t n) {
    if (n <= *cap) return true;
    std::free(*buffer);
    *buffer = static_cast<T *>(std::malloc(n * sizeof(T)));
    *cap = *buffer ? n : 0;
    return *buffer != nullptr;
}

// Memory that a piece is made in: its text, or the cells, runs and store
// of the rows it gathers.
struct scratch {
    char *text = nullptr;
    size_t text_cap = 0;
    csv_span *cells = nullptr;
    size_t cells_cap = 0;
    text_run *runs = nullptr;
    size_t runs_cap = 0;
    char *store = nullptr;
    size_t store_cap = 0;
    // Taken, and holding a made piece's text.
    bool in_use = false, made = false;

    ~scratch() {
        std::free(text);
        std::free(cells);
        std::free(runs);
        std::free(store);
    }
};

// Scratch memory kept from piece to piece, so that later pieces write into
// pages already in place instead of faulting in fresh ones: a piece takes
// a scratch for its gathered rows while it is made, and one for its text
// until it is put, found again by that text. Any thread may take and give;
// a text scratch's text is set only here, under the lock.
struct scratch_pool {
    std::mutex lock;
    scratch **all = nullptr;
    int n = 0;

    scratch_pool() = default;
    scratch_pool(const scratch_pool &) = delete;
    scratch_pool &operator=(const scratch_pool &) = delete;
    ~scratch_pool() {
        for (int i = 0; i < n; i++) delete all[i];
        std::free(all);
    }

    // A scratch not in use, with room for text_room bytes of text; NULL
    // when memory runs out.
    scratch *take(size_t text_room) {
        std::lock_guard<std::mutex> hold(lock);
        scratch *s = nullptr;
        for (int i = 0; i < n && !s; i++)
            if (!all[i]->in_use) s = all[i];
        if (!s) {
            auto **grown = static_cast<scratch **>(std::realloc(all, (n + 1) * sizeof(scratch *)));
            if (!grown) return nullptr;
            all = grown;
            if (!(s = new (std::nothrow) scratch)) return nullptr;
            all[n++] = s;
        }
        if (!room_for(&s->text, &s->text_cap, text_room)) return nullptr;
        s->in_use = true;
        s->made = false;
        return s;
    }
    // The text that a piece was made in, which may have moved as it grew.
    void made(scratch *s, char *text, size_t cap) {
        std::lock_guard<std::mutex> hold(lock);
        s->text = text;
        s->text_cap = cap;
        s->made = true;
    }
    void give(scratch *s) {
        std::lock_guard<std::mutex> hold(lock);
        s->in_use = false;
    }
    // Gives back the scratch of the made piece whose text is at text.
    void give_text(const char *text) {
        std::lock_guard<std::mutex> hold(lock);
        for (int i = 0; i < n; i++)
            if (all[i]->in_use && all[i]->made && all[i]->text == text) {
                all[i]->in_use = false;
                return;
            }
    }
};

// A table that views rows of the answer, for the core's builders: its own
// cells and names, a part's or a scratch's, and a part's store or a
// scratch's.
struct view {
    csv_table table;
    csv_span *cells = nullptr, *names = nullptr;
    int64_t *local_rows = nullptr;

    view() { std::memset(&table, 0, sizeof table); }
    ~view() {
        std::free(cells);
        std::free(names);
        std::free(local_rows);
    }
};

// The part that all rows of positions [from, to) lie in (rows outside the
// table lie in none), or -1 when they lie in several; 0 when in none.
int single_part(const answer *a, int64_t from, int64_t to) {
    int found = -1;
    int64_t lo = 0, hi = 0;
    for (int64_t p = from; p < to; p++) {
        int64_t r = a->row_at(p);
        if (r < 0 || r >= a->n_rows()) continue;
        if (found >= 0 && r >= lo && r < hi) continue;
        if (found >= 0) return -1;
        found = parts::part_of_row(a->t, r);
        lo = a->t->first_row[found];
        hi = a->t->first_row[found + 1];
    }
    return found < 0 ? 0 : found;
}

// Rows [from, from + n) of part, all its columns, without a copy.
void view_run(view *v, const csv_table *part, int64_t from, int64_t n) {
    v->table = *part;
    v->table.write_header = 0;
    if (part->cells) v->table.cells = part->cells + from * part->n_cols;
    v->table.n_rows = n;
    v->table.row_cap = n;
}

// The picked columns of the rows of positions [from, to), all in part,
// with the part's store.
int view_spans(view *v, const answer *a, int part, int64_t from, int64_t to) {
    const csv_table *src = &a->t->parts[part];
    int64_t n = to - from, base = a->t->first_row[part];
    v->names = static_cast<csv_span *>(std::malloc((a->n_pick + 1) * sizeof(csv_span)));
    v->cells = static_cast<csv_span *>(
        std::malloc((static_cast<size_t>(n) * a->n_pick + 1) * sizeof(csv_span)));
    if (!v->names || !v->cells) return out_of_memory();
    for (int c = 0; c < a->n_pick; c++) v->names[c] = src->col_names[a->pick[c]];
    for (int64_t i = 0; i < n; i++) {
        int64_t r = a->row_at(from + i) - base;
        for (int c = 0; c < a->n_pick; c++)
            v->cells[i * a->n_pick + c] = *csv_cell_at(src, r, a->pick[c]);
    }
    v->table = *src;
    v->table.write_header = 0;
    v->table.n_cols = a->n_pick;
    v->table.col_names = v->names;
    v->table.cells = v->cells;
    v->table.n_rows = n;
    v->table.row_cap = n;
    return 0;
}

// A row's picked texts are copied as one run, from the first of them to
// the end of the last, when that run is at most this many bytes longer
// than they are with their ends (the usual store holds a row's texts one
// after another); else they are copied one by one.
constexpr uint64_t RUN_SLACK = 256;

// Rows whose cells are asked for ahead of their use, and runs whose bytes
// are: the positions visit the parts' rows at random.
constexpr int64_t CELLS_AHEAD = 32, RUNS_AHEAD = 16;

// The first bytes of a run asked for ahead; the copy itself streams the
// rest of a longer one.
constexpr uint64_t RUN_PREFETCH = 512;

// Asks for the cache lines of the bytes [from, from + len).
[[gnu::always_inline]] inline void prefetch_bytes(const void *from, uint64_t len) {
    auto at = reinterpret_cast<uintptr_t>(from) & ~uintptr_t{63};
    auto end = reinterpret_cast<uintptr_t>(from) + len;
    for (; at < end; at += 64) __builtin_prefetch(reinterpret_cast<const void *>(at));
}

// The cells of the answer's row at position p, with *part the part that
// holds them; NULL for a row outside the table.
const csv_span *position_cells(const answer *a, int64_t p, const csv_table **part) {
    int64_t r = a->row_at(p);
    if (r < 0 || r >= a->n_rows()) return nullptr;
    int i = parts::part_of_row(a->t, r);
    *part = &a->t->parts[i];
    return (*part)->cells + (r - a->t->first_row[i]) * (*part)->n_cols;
}

// A gathered store in the making: the runs to copy, in the order of the
// spans given to their texts.
struct gather_plan {
    text_run *runs = nullptr;
    int64_t n_runs = 0;
    uint64_t used = 0;

    // The span that a text of len bytes at offset `at` of a run gets,
    // placed `into` bytes into the gathered store.
    static csv_span placed(uint64_t into, uint64_t at, uint32_t len) {
        return len ? csv_span{static_cast<uint32_t>(into + at), len} : csv_span{0, 0};
    }
    void add_text(const char *store, csv_span s, csv_span *out) {
        *out = placed(used, 0, s.length);
        if (!s.length) return;
        runs[n_runs++] = text_run{store + s.offset, s.length};
        used += uint64_t{s.length} + 1;
    }
    // The row's picked cells into out: as one run of its store, or text
    // by text.
    void add_row(const csv_table *part, const csv_span *cells, const int32_t *pick, int n_pick,
                 csv_span *out) {
        uint64_t lo = UINT64_MAX, hi = 0, texts = 0;
        for (int c = 0; c < n_pick; c++) {
            csv_span s = cells[pick[c]];
            if (!s.length) continue;
            lo = s.offset < lo ? s.offset : lo;
            hi = s.offset + uint64_t{s.length} > hi ? s.offset + uint64_t{s.length} : hi;
            texts += uint64_t{s.length} + 1;
        }
        if (texts > 0 && hi - lo <= texts + RUN_SLACK) {
            for (int c = 0; c < n_pick; c++) {
                csv_span s = cells[pick[c]];
                out[c] = placed(used, s.offset - lo, s.length);
            }
            runs[n_runs++] = text_run{part->blob + lo, hi - lo};
            used += hi - lo + 1;
            return;
        }
        for (int c = 0; c < n_pick; c++) add_text(part->blob, cells[pick[c]], &out[c]);
    }
};

// Plans the store of positions [from, to) gathered from any parts: the
// names into the view, the spans of the picked cells in the store into the
// scratch's cells, the runs that fill it into the plan, in the scratch's
// runs.
int plan_gather(view *v, gather_plan *plan, scratch *s, const answer *a, int64_t from, int64_t to) {
    int64_t n = to - from;
    const csv_table *first = &a->t->parts[0];
    v->names = static_cast<csv_span *>(std::malloc((a->n_pick + 1) * sizeof(csv_span)));
    if (!v->names || !room_for(&s->cells, &s->cells_cap, static_cast<size_t>(n) * a->n_pick + 1) ||
        !room_for(&s->runs, &s->runs_cap, static_cast<size_t>(n + 1) * a->n_pick + 1))
        return out_of_memory();
    plan->runs = s->runs;
    for (int c = 0; c < a->n_pick; c++)
        plan->add_text(first->blob, first->col_names[a->pick[c]], &v->names[c]);
    // A ring of the rows ahead, their cells asked for as they enter it.
    const csv_span *ahead[CELLS_AHEAD];
    const csv_table *ahead_part[CELLS_AHEAD];
    auto enter = [&](int64_t i) {
        const csv_span *cells = position_cells(a, from + i, &ahead_part[i % CELLS_AHEAD]);
        ahead[i % CELLS_AHEAD] = cells;
        if (cells) prefetch_bytes(cells, ahead_part[i % CELLS_AHEAD]->n_cols * sizeof(csv_span));
    };
    for (int64_t i = 0; i < n && i < CELLS_AHEAD; i++) enter(i);
    for (int64_t i = 0; i < n; i++) {
        const csv_span *cells = ahead[i % CELLS_AHEAD];
        const csv_table *part = ahead_part[i % CELLS_AHEAD];
        if (i + CELLS_AHEAD < n) enter(i + CELLS_AHEAD);
        csv_span *out = s->cells + i * a->n_pick;
        if (cells)
            plan->add_row(part, cells, a->pick, a->n_pick, out);
        else
            for (int c = 0; c < a->n_pick; c++) out[c] = csv_span{0, 0};
    }
    return 0;
}

// Fills the scratch's store by the plan and makes the view a table of it.
int view_gathered(view *v, const gather_plan &plan, scratch *s, const answer *a, int64_t n) {
    // Room past the texts, so that a short one may be read as one load.
    constexpr uint64_t PAD = 16;
    if (!room_for(&s->store, &s->store_cap, plan.used + PAD)) return out_of_memory();
    char *at = s->store;
    for (int64_t k = 0; k < plan.n_runs; k++) {
        if (k + RUNS_AHEAD < plan.n_runs) {
            const text_run &next = plan.runs[k + RUNS_AHEAD];
            prefetch_bytes(next.from, next.len < RUN_PREFETCH ? next.len : RUN_PREFETCH);
        }
        std::memcpy(at, plan.runs[k].from, plan.runs[k].len);
        at += plan.runs[k].len;
        *at++ = '\0';
    }
    std::memset(at, 0, PAD);
    v->table.in_use = 1;
    v->table.n_cols = a->n_pick;
    v->table.col_names = v->names;
    v->table.cells = s->cells;
    v->table.n_rows = n;
    v->table.row_cap = n;
    v->table.blob = s->store;
    v->table.blob_len = plan.used;
    v->table.blob_cap = plan.used + PAD;
    return 0;
}

// Appends a rows document's objects to a piece, without the brackets and
// with a comma after any objects already there.
int add_members(const char *json, sink *piece) {
    if (!json) return -1;
    size_t len = std::strlen(json);
    if (len <= 2) return 0;
    if (piece->len > 0 && piece->put(",", 1) != 0) return -1;
    return piece->put(json + 1, len - 2);
}

// Appends the text that the core's builder makes of a view to a piece: the
// rows document's objects, or the CSV text.
int add_text(const answer *a, const csv_table *table, const int64_t *rows, const int32_t *cols,
             int col_count, int header, sink *piece) {
    if (a->csv) {
        char *text = nullptr;
        size_t len = 0;
        FILE *mem = open_memstream(&text, &len);
        if (!mem) return out_of_memory();
        csv_table shown = *table;
        shown.write_header = header;
        int rc = csv_emit_csv_fp(&shown, mem);
        if (std::fclose(mem) != 0 || rc != 0) {
            std::free(text);
            return out_of_memory();
        }
        rc = piece->put(text, len);
        std::free(text);
        return rc;
    }
    return add_members(csv_emit_rows(table, rows, table->n_rows, cols, col_count, 0, -1), piece);
}

int add_positions(const answer *a, scratch *s, int64_t from, int64_t to, int header, sink *piece);

// The text of positions [from, to) from any parts, gathered into one store
// of their own, or the halves in turn when that store would pass
// GATHER_BYTES.
int add_gathered(const answer *a, scratch *s, int64_t from, int64_t to, int header, sink *piece) {
    {
        view v;
        gather_plan plan;
        if (plan_gather(&v, &plan, s, a, from, to) != 0) return -1;
        if (plan.used <= GATHER_BYTES || to - from == 1) {
            if (view_gathered(&v, plan, s, a, to - from) != 0) return -1;
            return add_text(a, &v.table, nullptr, nullptr, 0, header, piece);
        }
    }
    int64_t mid = from + (to - from) / 2;
    if (add_positions(a, s, from, mid, header, piece) != 0) return -1;
    return add_positions(a, s, mid, to, 0, piece);
}

// The text of positions [from, to): one view when their rows lie in one
// part, else gathered in the scratch.
int add_positions(const answer *a, scratch *s, int64_t from, int64_t to, int header, sink *piece) {
    view v;
    int part = single_part(a, from, to);
    bool all_cols = !a->cols || a->col_count <= 0;
    if (!a->rows && part >= 0 && to <= a->n_rows() && (!a->csv || all_cols)) {
        int64_t base = a->t->first_row[part];
        view_run(&v, &a->t->parts[part], from - base, to - from);
        return add_text(a, &v.table, nullptr, a->cols, a->col_count, header, piece);
    }
    if (part >= 0 && !a->csv) {
        // The core's builder on the part itself, with the part's rows.
        int64_t n = to - from, base = a->t->first_row[part];
        const csv_table *src = &a->t->parts[part];
        v.local_rows = static_cast<int64_t *>(std::malloc((n + 1) * sizeof(int64_t)));
        if (!v.local_rows) return out_of_memory();
        for (int64_t i = 0; i < n; i++) {
            int64_t r = a->row_at(from + i);
            v.local_rows[i] = r >= base && r < base + src->n_rows ? r - base : -1;
        }
        return add_members(csv_emit_rows(src, v.local_rows, n, a->cols, a->col_count, 0, -1),
                           piece);
    }
    if (part >= 0) {
        if (view_spans(&v, a, part, from, to) != 0) return -1;
        return add_text(a, &v.table, nullptr, nullptr, 0, header, piece);
    }
    return add_gathered(a, s, from, to, header, piece);
}

// Makes piece i, its text in a scratch's until the piece is put.
int make_piece(void *ctx, int64_t i, int, parts::piece *out) {
    auto *a = static_cast<answer *>(ctx);
    scratch *text = a->texts->take(4096);
    if (!text) return out_of_memory();
    scratch *gather = a->gathers->take(0);
    if (!gather) {
        a->texts->give(text);
        return out_of_memory();
    }
    sink piece;
    piece.text = text->text;
    piece.cap = text->text_cap;
    int header = i == 0 ? a->write_header : 0;
    int rc = add_positions(a, gather, a->cuts[i], a->cuts[i + 1], header, &piece);
    a->gathers->give(gather);
    a->texts->made(text, piece.text, piece.cap);
    if (rc != 0) {
        a->texts->give(text);
        return -1;
    }
    out->text = piece.text;
    out->len = piece.len;
    return 0;
}

// Puts a piece into the answer's sink, and gives its scratch back.
int put_piece(void *ctx, const parts::piece *p) {
    auto *a = static_cast<answer *>(ctx);
    int rc = 0;
    if (p->len > 0) {
        if (!a->csv && a->wrote_row) rc = a->out.put(",", 1);
        a->wrote_row = true;
        if (rc == 0) rc = a->out.put(p->text, p->len);
    }
    a->texts->give_text(p->text);
    return rc;
}

// Writes the answer's text into its sink: 0, or -1 with the message.
int write_answer(answer *a) {
    if (pick_columns(a) != 0 || cut_pieces(a) != 0) return -1;
    if (!a->csv && a->out.put("[", 1) != 0) return -1;
    scratch_pool gathers, texts;
    a->gathers = &gathers;
    a->texts = &texts;
    int rc = parts::ordered_pieces(a->t->jobs, a->n_pieces, make_piece, put_piece, a);
    a->gathers = a->texts = nullptr;
    if (rc != 0) return -1;
    return a->csv ? 0 : a->out.put("]", 1);
}

// The page [offset, offset + limit) of row_count positions, as the core's
// rows builder bounds it (negative offset: 0; negative limit: no limit).
void page(answer *a, int64_t offset, int64_t limit) {
    int64_t count = a->row_count > 0 ? a->row_count : 0;
    a->start = offset > 0 ? (offset < count ? offset : count) : 0;
    a->end = limit < 0 || limit > count - a->start ? count : a->start + limit;
}

void release(answer *a) {
    std::free(a->pick);
    std::free(a->cuts);
    std::free(a->out.text);
}

answer make_answer(const csvp_table *t, const int64_t *rows, int64_t row_count, const int32_t *cols,
                   int col_count, int64_t offset, int64_t limit) {
    answer a{};
    a.t = t;
    a.rows = rows;
    a.row_count = row_count;
    a.cols = cols;
    a.col_count = col_count;
    page(&a, offset, limit);
    return a;
}

// The rows document in the calling thread's result buffer.
const char *rows_document(answer *a) {
    const char *doc = nullptr;
    if (write_answer(a) == 0) doc = csv_tls_put_json(a->out.text, a->out.len);
    release(a);
    return doc;
}

int check_table(const csvp_table *t) {
    if (t) return 0;
    csv_set_error("null table");
    return -1;
}

// The writers' entry: the answer's text written to stream.
int write_to_stream(answer *a, FILE *stream) {
    csv_clear_error();
    if (check_table(a->t) != 0) return -1;
    if (!stream) {
        csv_set_error("stream is NULL");
        return -1;
    }
    a->out.stream = stream;
    int rc = write_answer(a);
    release(a);
    return rc;
}

} // namespace

extern "C" {

const char *csvp_table_emit_rows(const csvp_table *table, const int64_t *rows, int64_t row_count,
                                 const int32_t *cols, int col_count, int64_t offset,
                                 int64_t limit) {
    csv_clear_error();
    if (check_table(table) != 0) return nullptr;
    answer a = make_answer(table, rows, row_count, cols, col_count, offset, limit);
    return rows_document(&a);
}

int csvp_table_write_rows(const csvp_table *table, const int64_t *rows, int64_t row_count,
                          const int32_t *cols, int col_count, int64_t offset, int64_t limit,
                          FILE *stream) {
    answer a = make_answer(table, rows, row_count, cols, col_count, offset, limit);
    return write_to_stream(&a, stream);
}

int csvp_table_write_csv(const csvp_table *table, const int64_t *rows, int64_t row_count,
                         const int32_t *cols, int col_count, int64_t offset, int64_t limit,
                         int write_header, FILE *stream) {
    answer a = make_answer(table, rows, row_count, cols, col_count, offset, limit);
    a.csv = true;
    a.write_header = write_header;
    return write_to_stream(&a, stream);
}

const char *csvp_table_rows(const csvp_table *table, int64_t offset, int64_t limit) {
    csv_clear_error();
    if (check_table(table) != 0) return nullptr;
    answer a = make_answer(table, nullptr, csvp_table_row_count(table), nullptr, 0, offset, limit);
    return rows_document(&a);
}

const char *csvp_table_select(const csvp_table *table, const char *cols) {
    csv_clear_error();
    if (!cols) {
        csv_set_error("cols is NULL");
        return nullptr;
    }
    if (check_table(table) != 0) return nullptr;
    int *indices = nullptr, count = 0;
    if (csvp_table_col_list(table, cols, &indices, &count) != 0) return nullptr;
    answer a = make_answer(table, nullptr, csvp_table_row_count(table),
                           reinterpret_cast<const int32_t *>(indices), count, 0, -1);
    const char *doc = rows_document(&a);
    std::free(indices);
    return doc;
}

// The rows document of a search or a sort of the column that ref names.
static const char *query_document(const csvp_table *table, const char *ref, const char *query,
                                  int mode, int descending) {
    int col = csvp_table_resolve_col(table, ref);
    if (col < 0) {
        csv_set_error("unknown column: %s", ref);
        return nullptr;
    }
    int64_t *rows = nullptr, count = 0;
    int rc = query ? csvp_table_search_rows(table, col, query, mode, &rows, &count)
                   : csvp_table_sort_rows(table, col, descending, &rows, &count);
    if (rc != 0) return nullptr;
    answer a = make_answer(table, rows, count, nullptr, 0, 0, -1);
    const char *doc = rows_document(&a);
    std::free(rows);
    return doc;
}

const char *csvp_table_search(const csvp_table *table, const char *col, const char *query,
                              int mode) {
    csv_clear_error();
    if (!col) {
        csv_set_error("col is NULL");
        return nullptr;
    }
    if (!query) {
        csv_set_error("query is NULL");
        return nullptr;
    }
    if (check_table(table) != 0) return nullptr;
    return query_document(table, col, query, mode, 0);
}

const char *csvp_table_sort(const csvp_table *table, const char *col, int descending) {
    csv_clear_error();
    if (!col) {
        csv_set_error("col is NULL");
        return nullptr;
    }
    if (check_table(table) != 0) return nullptr;
    return query_document(table, col, nullptr, 0, descending);
}

} // extern "C"
