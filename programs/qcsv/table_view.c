// SPDX-License-Identifier: MIT
/* The --table form: an aligned text table for people, laid out by
 * libsmartcols. Long cells are cut, control characters shown escaped, and a
 * table wider than the screen is folded into blocks of columns that fit. */
#include "qcsv.h"

#include <libsmartcols.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

/* Rows beyond the first TABLE_CHUNK are laid out and printed TABLE_CHUNK
 * at a time, in the columns' widths of the first ones, so that the first
 * screen comes at once and memory stays bounded. */
enum { MAX_CELL_WIDTH = 40, DEFAULT_WIDTH = 80, TABLE_CHUNK = 1000 };

/* A table of texts, all malloc'd. */
struct grid {
    int n_cols;
    int64_t n_rows;
    char **names;     /* n_cols */
    // Row by row: the cell of row r and column c is at r * n_cols + c.
    char **cells;     /* n_rows x n_cols */
    int *right;       /* n_cols flags: align to the right */
    // Borrowed, unlike the texts above: it points into the caller's buffer, which must live until
    // the grid is printed, and grid_free leaves it alone.
    const char *note; /* the line after the table, or NULL */
};

// After a failure the caller still has to call grid_free, since some of the arrays may have been
// allocated. The extra element in each calloc keeps the size above zero, so a NULL means lack of
// memory even for a grid without rows or columns.
static int grid_init(struct grid *g, int n_cols, int64_t n_rows) {
    memset(g, 0, sizeof *g);
    g->n_cols = n_cols;
    g->n_rows = n_rows;
    g->names = calloc((size_t)n_cols + 1, sizeof *g->names);
    g->cells = calloc((size_t)(n_rows * n_cols) + 1, sizeof *g->cells);
    g->right = calloc((size_t)n_cols + 1, sizeof *g->right);
    if (g->names && g->cells && g->right) return 0;
    fail("out of memory");
    return -1;
}

// Works on a partly built grid: grid_init clears the struct and calloc clears the arrays, so
// whatever was not filled is NULL.
static void grid_free(struct grid *g) {
    for (int c = 0; g->names && c < g->n_cols; c++) free(g->names[c]);
    for (int64_t i = 0; g->cells && i < g->n_rows * g->n_cols; i++) free(g->cells[i]);
    free(g->names);
    free(g->cells);
    free(g->right);
}

/* Appends one character of text to out as it is shown, control characters
 * escaped. Returns its display width. */
static int show_char(const char *p, size_t n, wchar_t wc, char *out, size_t *used) {
    // Escapes are plain ASCII, so the bytes written equal the columns taken: a tab becomes \t with
    // width 2, byte 0x1b becomes \x1b with width 4.
    if (wc < 0x20 || wc == 0x7f) {
        const char *esc = wc == '\n' ? "\\n" : wc == '\r' ? "\\r" : wc == '\t' ? "\\t" : NULL;
        int written =
            esc ? sprintf(out + *used, "%s", esc) : sprintf(out + *used, "\\x%02x", (unsigned)wc);
        *used += (size_t)written;
        return written;
    }
    memcpy(out + *used, p, n);
    *used += n;
    // wcwidth gives -1 for a character it holds unprintable; counting it as 1 keeps the running
    // width from shrinking.
    int w = wcwidth(wc);
    return w < 0 ? 1 : w;
}

/* The text as shown in a cell: valid UTF-8 up to its first NUL, control
 * characters escaped, cut with an ellipsis past MAX_CELL_WIDTH columns. */
static char *shown_text(const char *text, size_t len) {
    int allocated = 0;
    size_t clean_len;
    char *clean = csv_utf8_sanitize(text, len, &clean_len, &allocated);
    // Cells are handed on as C strings, so anything after an embedded NUL could not be shown
    // anyway.
    clean_len = strnlen(clean, clean_len);
    // The worst case is one input byte growing into a four-byte escape; the 8 spare bytes hold the
    // ellipsis (3) and the final NUL.
    char *out = malloc(clean_len * 4 + 8);
    if (!out) {
        if (allocated) free(clean);
        return NULL;
    }
    size_t used = 0;
    int width = 0;
    mbstate_t st;
    memset(&st, 0, sizeof st);
    for (size_t i = 0; i < clean_len;) {
        wchar_t wc;
        size_t n = mbrtowc(&wc, clean + i, clean_len - i, &st);
        // mbrtowc decodes by the current locale. A byte it cannot decode is taken alone and the
        // state is reset, as it is undefined after an error; n = 1 also guarantees that the loop
        // moves on.
        if (n == (size_t)-1 || n == (size_t)-2 || n == 0) {
            memset(&st, 0, sizeof st);
            n = 1;
            wc = (unsigned char)clean[i];
        }
        size_t before = used;
        width += show_char(clean + i, n, wc, out, &used);
        // The last column is kept for the ellipsis, but only if more text follows. With
        // single-width characters, 40 fit whole: the 40th brings width to 40, yet nothing is left.
        // With 41, the 40th is taken back and the ellipsis replaces it, giving 39 + 1. Going back
        // to before removes a whole character or escape, never half of one.
        if (width > MAX_CELL_WIDTH - 1 && i + n < clean_len) {
            used = before;
            memcpy(out + used, "\xe2\x80\xa6", 3); /* ellipsis */
            used += 3;
            break;
        }
        i += n;
    }
    out[used] = '\0';
    if (allocated) free(clean);
    return out;
}

static char *span_shown(const csv_table *t, const csv_span *s) {
    return shown_text(s->length && t->blob ? t->blob + s->offset : "", s->length);
}

// Must count as shown_text does, or columns would be folded by wrong widths. An undecodable byte
// counts as one column.
static size_t display_width(const char *text) {
    size_t len = strlen(text), width = 0;
    mbstate_t st;
    memset(&st, 0, sizeof st);
    for (size_t i = 0; i < len;) {
        wchar_t wc;
        size_t n = mbrtowc(&wc, text + i, len - i, &st);
        if (n == (size_t)-1 || n == (size_t)-2 || n == 0) {
            memset(&st, 0, sizeof st);
            n = 1;
            wc = 0;
        }
        int w = wc ? wcwidth(wc) : 1;
        width += w < 0 ? 1 : (size_t)w;
        i += n;
    }
    return width;
}

// A terminal's own size comes first, then COLUMNS, then DEFAULT_WIDTH, so output to a pipe or file
// is folded too. A COLUMNS value that is not a positive number falls through to the default, as
// strtol then gives 0 or less.
static size_t screen_width(void) {
    struct winsize ws;
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    const char *env = getenv("COLUMNS");
    long cols = env ? strtol(env, NULL, 10) : 0;
    return cols > 0 ? (size_t)cols : DEFAULT_WIDTH;
}

static size_t column_width(const struct grid *g, int c) {
    size_t w = display_width(g->names[c]);
    for (int64_t r = 0; r < g->n_rows; r++) {
        size_t cw = display_width(g->cells[r * g->n_cols + c]);
        if (cw > w) w = cw;
    }
    return w;
}

/* The columns of the block that starts at column from: the first column
 * again, so that every block shows which row is which, when it leaves
 * room; then from and the columns after it that fit. Returns how many went
 * into cols; *next gets the first column left for the next block. */
static int fold_block(const size_t *widths, int n_cols, int from, size_t screen, int *cols,
                      int *next) {
    int n = 0;
    size_t used = 0;
    // The 1 is the space between two columns. With widths 10, 30, 30, 30 and a screen of 80, the
    // first block takes columns 0 to 2 (10 + 31 + 31 = 72) and the second shows column 0 again
    // beside column 3 (41).
    if (from > 0 && widths[0] + 1 + widths[from] <= screen) {
        cols[n++] = 0;
        used = widths[0] + 1;
    }
    // Column from is taken even when it is wider than the screen. Without that, *next would not
    // advance and print_grid would loop forever.
    used += widths[from];
    cols[n++] = from;
    int c = from + 1;
    while (c < n_cols && used + 1 + widths[c] <= screen) {
        used += 1 + widths[c];
        cols[n++] = c++;
    }
    *next = c;
    return n;
}

/* The name line of a table without rows, which libsmartcols leaves out. */
static int print_names(const struct grid *g, const int *cols, int n) {
    for (int i = 0; i < n; i++)
        if (printf(i > 0 ? " %s" : "%s", g->names[cols[i]]) < 0) return write_failed();
    return putchar('\n') == EOF ? write_failed() : 0;
}

static int print_block(const struct grid *g, const int *cols, int n, int headings) {
    struct libscols_table *tb = scols_new_table();
    int rc = tb ? 0 : -1;
    if (tb) {
        scols_table_set_termforce(tb, SCOLS_TERMFORCE_NEVER);
        scols_table_enable_noencoding(tb, 1);
        scols_table_enable_noheadings(tb, !headings);
        scols_table_set_stream(tb, stdout);
    }
    for (int i = 0; rc == 0 && i < n; i++)
        if (!scols_table_new_column(tb, g->names[cols[i]], 0,
                                    g->right[cols[i]] ? SCOLS_FL_RIGHT : 0))
            rc = -1;
    for (int64_t r = 0; rc == 0 && r < g->n_rows; r++) {
        struct libscols_line *ln = scols_table_new_line(tb, NULL);
        for (int i = 0; ln && rc == 0 && i < n; i++)
            rc = scols_line_set_data(ln, (size_t)i, g->cells[r * g->n_cols + cols[i]]);
        if (!ln) rc = -1;
    }
    if (rc != 0) fail("out of memory");
    if (rc == 0 && g->n_rows == 0 && headings) rc = print_names(g, cols, n);
    if (rc == 0 && g->n_rows > 0 && scols_print_table(tb) != 0) rc = write_failed();
    scols_unref_table(tb);
    return rc;
}

/* Prints the grid folded to the screen's width, then its note. When
 * widths is not NULL it gets the columns' widths; *folded (may be NULL)
 * whether the grid needed more than one block. */
static int print_grid_widths(const struct grid *g, size_t *widths, int *folded) {
    size_t *own = widths ? NULL : calloc((size_t)g->n_cols + 1, sizeof *own);
    if (!widths) widths = own;
    int *cols = calloc((size_t)g->n_cols + 1, sizeof *cols);
    int rc = widths && cols ? 0 : -1;
    if (rc != 0) fail("out of memory");
    for (int c = 0; rc == 0 && c < g->n_cols; c++) widths[c] = column_width(g, c);
    size_t screen = screen_width();
    for (int from = 0; rc == 0 && from < g->n_cols;) {
        if (from > 0 && putchar('\n') == EOF) rc = write_failed();
        int n = fold_block(widths, g->n_cols, from, screen, cols, &from);
        if (folded) *folded = from < g->n_cols || n < g->n_cols;
        if (rc == 0) rc = print_block(g, cols, n, 1);
    }
    free(own);
    free(cols);
    if (rc == 0 && g->note && printf("%s\n", g->note) < 0) rc = write_failed();
    return rc;
}

static int print_grid(const struct grid *g) {
    return print_grid_widths(g, NULL, NULL);
}

// Reports its own failure; the NULL may go straight into a grid, where fill_failed finds it.
static char *copy_text(const char *text) {
    char *copy = strdup(text);
    if (!copy) fail("out of memory");
    return copy;
}

static char *format_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static char *format_text(const char *fmt, ...) {
    // Meant for single numbers: the longest %lld takes 20 characters and the longest %.15g takes
    // 22. Longer text would be cut.
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return copy_text(buf);
}

// One scan for NULL entries after filling, so the code that fills a grid can store each text
// without checking it.
static int fill_failed(const struct grid *g) {
    for (int c = 0; c < g->n_cols; c++)
        if (!g->names[c]) return 1;
    for (int64_t i = 0; i < g->n_rows * g->n_cols; i++)
        if (!g->cells[i]) return 1;
    return 0;
}

static int print_and_free(struct grid *g) {
    int rc = fill_failed(g) ? -1 : print_grid(g);
    grid_free(g);
    return rc;
}

/* The text shown, padded to width display columns on the side away from
 * its alignment; the last column of a line is not padded on the right. A
 * wider text is left whole: its column grows from this chunk on. */
static char *fit_text(char *shown, size_t width, int right, int last) {
    if (!shown) return NULL;
    size_t len = strlen(shown), used = display_width(shown);
    size_t pad = width > used && (right || !last) ? width - used : 0;
    if (pad == 0) return shown;
    char *out = malloc(len + pad + 1);
    if (out) {
        memset(out + (right ? 0 : len), ' ', pad);
        memcpy(out + (right ? pad : 0), shown, len);
        out[len + pad] = '\0';
    }
    free(shown);
    return out;
}

/* Fills the grid with the names and the positions [from, from + g->n_rows)
 * of the answer, aligned as right says (NULL: numeric columns to the
 * right); widths, when not NULL, fit every cell to them. */
static void fill_rows(struct grid *g, const struct row_answer *a, int64_t from, const int *right,
                      const size_t *widths) {
    const csv_table *names = names_of(a->table);
    for (int c = 0; c < g->n_cols; c++) {
        g->names[c] = span_shown(names, &names->col_names[answer_col(a, c)]);
        g->right[c] = right ? right[c] : csvp_table_col_is_numeric(a->table, answer_col(a, c));
    }
    for (int64_t r = 0; r < g->n_rows; r++)
        for (int c = 0; c < g->n_cols; c++) {
            uint32_t len;
            const char *cell =
                csvp_table_cell(a->table, answer_row(a, from + r), answer_col(a, c), &len);
            char *text = shown_text(cell, len);
            g->cells[r * g->n_cols + c] =
                widths ? fit_text(text, widths[c], g->right[c], c == g->n_cols - 1) : text;
        }
}

/* The positions after the first chunk, a chunk at a time: in the first
 * chunk's widths (grown by any wider cell) without names when it fitted
 * the screen in one block, else each chunk folded on its own. */
static int print_later_chunks(const struct row_answer *a, const int *right, size_t *widths,
                              int folded) {
    int n_cols = answer_cols(a);
    int *all = calloc((size_t)n_cols + 1, sizeof *all);
    int rc = all ? 0 : -1;
    if (rc != 0) fail("out of memory");
    for (int c = 0; c < n_cols && all; c++) all[c] = c;
    for (int64_t from = TABLE_CHUNK; rc == 0 && from < a->shown; from += TABLE_CHUNK) {
        int64_t count = a->shown - from < TABLE_CHUNK ? a->shown - from : TABLE_CHUNK;
        struct grid g;
        rc = grid_init(&g, n_cols, count);
        if (rc == 0) fill_rows(&g, a, from, right, folded ? NULL : widths);
        if (rc == 0) rc = fill_failed(&g) ? -1 : 0;
        if (rc == 0 && folded) rc = putchar('\n') == EOF ? write_failed() : print_grid(&g);
        if (rc == 0 && !folded) rc = print_block(&g, all, n_cols, 0);
        for (int c = 0; rc == 0 && !folded && c < n_cols; c++) {
            size_t w = column_width(&g, c);
            if (w > widths[c]) widths[c] = w;
        }
        if (rc == 0 && fflush(stdout) != 0) rc = write_failed();
        grid_free(&g);
    }
    free(all);
    return rc;
}

int write_rows_table(const struct row_answer *a) {
    struct grid g;
    int n_cols = answer_cols(a);
    int64_t first = a->shown < TABLE_CHUNK ? a->shown : TABLE_CHUNK;
    size_t *widths = calloc((size_t)n_cols + 1, sizeof *widths);
    if (!widths || grid_init(&g, n_cols, first) != 0) {
        if (!widths) fail("out of memory");
        if (widths) grid_free(&g);
        free(widths);
        return -1;
    }
    fill_rows(&g, a, 0, NULL, NULL);
    char note[160];
    if (a->shown == a->row_count)
        snprintf(note, sizeof note, "%lld row%s", (long long)a->shown, a->shown == 1 ? "" : "s");
    else
        snprintf(note, sizeof note, "%lld of %lld rows%s", (long long)a->shown,
                 (long long)a->row_count, a->screen_cut ? " (-l N or --all for more)" : "");
    int folded = 0;
    int rc = fill_failed(&g) ? -1 : 0;
    if (rc == 0 && a->shown == first) {
        g.note = note;
        rc = print_grid(&g);
    } else if (rc == 0) {
        rc = print_grid_widths(&g, widths, &folded);
        if (rc == 0 && fflush(stdout) != 0) rc = write_failed();
        if (rc == 0) rc = print_later_chunks(a, g.right, widths, folded);
        if (rc == 0 && printf("%s\n", note) < 0) rc = write_failed();
    }
    grid_free(&g);
    free(widths);
    return rc;
}

int write_headers_table(const csv_table *t) {
    struct grid g;
    if (grid_init(&g, 2, t->n_cols) != 0) {
        grid_free(&g);
        return -1;
    }
    g.names[0] = copy_text("#");
    g.names[1] = copy_text("name");
    g.right[0] = 1;
    // The table's columns become the grid's rows, numbered from 1.
    for (int c = 0; c < t->n_cols; c++) {
        g.cells[c * 2] = format_text("%d", c + 1);
        g.cells[c * 2 + 1] = span_shown(t, &t->col_names[c]);
    }
    return print_and_free(&g);
}

static char *figure_text(double v) {
    // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3.
    return isfinite(v) ? format_text("%.15g", v) : copy_text("not finite");
}

// f must hold one entry for each column of t, in the same order.
int write_stats_table(const csv_table *t, const struct col_figures *f) {
    static const char *names[] = {"name",    "count", "nulls", "unique",
                                  "numeric", "min",   "max",   "mean"};
    struct grid g;
    if (grid_init(&g, 8, t->n_cols) != 0) {
        grid_free(&g);
        return -1;
    }
    for (int c = 0; c < 8; c++) {
        g.names[c] = copy_text(names[c]);
        // Index 4 is the yes/no column, which stays left-aligned like the name.
        g.right[c] = c > 0 && c != 4;
    }
    for (int c = 0; c < t->n_cols; c++) {
        char **row = &g.cells[c * 8];
        row[0] = span_shown(t, &t->col_names[c]);
        row[1] = format_text("%lld", (long long)f[c].count);
        row[2] = format_text("%lld", (long long)f[c].nulls);
        row[3] = format_text("%d", f[c].unique);
        row[4] = copy_text(f[c].numeric ? "yes" : "no");
        row[5] = f[c].numeric ? figure_text(f[c].min) : copy_text("");
        row[6] = f[c].numeric ? figure_text(f[c].max) : copy_text("");
        row[7] = f[c].numeric ? figure_text(f[c].mean) : copy_text("");
    }
    return print_and_free(&g);
}

static const char *kind_name(int32_t kind) {
    static const char *names[] = {"", "ragged", "blank", "unterminated_quote", "truncated_utf16"};
    if (kind == CSVP_WARN_COMMENT) return "comment";
    return kind >= 0 && kind <= CSV_WARN_TRUNCATED_UTF16 ? names[kind] : "";
}

int write_warnings_table(const csv_table *t) {
    struct grid g;
    if (grid_init(&g, 4, t->n_samples) != 0) {
        grid_free(&g);
        return -1;
    }
    static const char *names[] = {"kind", "row", "expected", "actual"};
    for (int c = 0; c < 4; c++) {
        g.names[c] = copy_text(names[c]);
        g.right[c] = c > 0;
    }
    for (int i = 0; i < t->n_samples; i++) {
        const csv_warning *w = &t->samples[i];
        g.cells[i * 4] = copy_text(kind_name(w->kind));
        g.cells[i * 4 + 1] = format_text("%lld", (long long)w->row);
        g.cells[i * 4 + 2] = format_text("%d", w->expected);
        g.cells[i * 4 + 3] = format_text("%d", w->actual);
    }
    char note[200], comments[40] = "";
    const csvp_dialect_info *info = dialect_info();
    if (info && info->comment)
        snprintf(comments, sizeof comments, ", comments: %lld", (long long)info->comment_records);
    snprintf(note, sizeof note,
             "ragged rows: %lld, blank lines: %lld, unterminated quote: %s, truncated UTF-16: %s%s",
             (long long)t->ragged_rows, (long long)t->blank_rows,
             t->unterminated_quote ? "yes" : "no", t->truncated_utf16 ? "yes" : "no", comments);
    g.note = note;
    return print_and_free(&g);
}

int write_freq_table(yyjson_val *entries) {
    struct grid g;
    int64_t n = (int64_t)yyjson_arr_size(entries);
    if (grid_init(&g, 2, n) != 0) {
        grid_free(&g);
        return -1;
    }
    g.names[0] = copy_text("value");
    g.names[1] = copy_text("count");
    g.right[1] = 1;
    size_t i, max;
    yyjson_val *entry;
    yyjson_arr_foreach(entries, i, max, entry) {
        yyjson_val *value = yyjson_obj_get(entry, "value");
        g.cells[i * 2] = shown_text(yyjson_get_str(value), yyjson_get_len(value));
        g.cells[i * 2 + 1] = format_text(
            "%llu", (unsigned long long)yyjson_get_uint(yyjson_obj_get(entry, "count")));
    }
    char note[64];
    snprintf(note, sizeof note, "%lld value%s", (long long)n, n == 1 ? "" : "s");
    g.note = note;
    return print_and_free(&g);
}
