// SPDX-License-Identifier: MIT
// The decisions made once for a file, and a piece's parse put in the terms
// of the whole text.
#include "layout.h"

#include "dialect.h"
#include "scan.h"

#include <cstring>

namespace parts {

bool checked_options(const csvp_options *given, csvp_options *out) {
    if (given)
        *out = *given;
    else
        csvp_options_init(out);
    // Comment records, skipped lines, trimmed fields and single-byte
    // encodings change the text before the parser reads it, which the
    // dialect's load does for the whole file; missing-value texts empty
    // the cells of each piece (parse_piece).
    if (dialect_changes_text(out)) {
        csv_set_error("comment, trim, skip_lines, latin1 and cp1252 are read by "
                      "csvp_dialect_load, not in ranges or batches");
        return false;
    }
    return dialect_check(out) == 0;
}

bool read_decoding(const byte_reader &src, const csvp_options &opts, decoding *out) {
    unsigned char head[4096];
    int64_t got = src.read_at(0, reinterpret_cast<char *>(head), sizeof head);
    if (got < 0) return false;
    *out = choose_decoding(head, static_cast<uint64_t>(got), opts.encoding);
    return true;
}

namespace {

// Holds text in stream until pred(held text, bytes already looked at) is
// true or the source is exhausted. False with the message set.
template <typename Pred> bool hold_until(text_stream &stream, Pred pred) {
    uint64_t checked = 0;
    while (!pred(checked) && !stream.done()) {
        checked = stream.len();
        if (!stream.more()) return false;
    }
    return true;
}

// Whether the text from checked to len may end a record that did not end
// before checked: a line end came, or the byte after a CR or a quote, which
// it may pair with. Else the record is not scanned again, so that a first
// record of many blocks is scanned once, not once per block.
bool may_end_record(const char *text, uint64_t checked, uint64_t len) {
    if (text[checked - 1] == '\r' || text[checked - 1] == '"') return true;
    return std::memchr(text + checked, '\n', len - checked) ||
           std::memchr(text + checked, '\r', len - checked);
}

// "1", "2", ... n as a record of the delimiter: quoted, so that a digit as
// the delimiter stays one, unless the quote is the delimiter.
std::string position_names(int32_t n, unsigned char delim) {
    std::string line;
    for (int32_t i = 1; i <= n; i++) {
        if (i > 1) line += static_cast<char>(delim);
        std::string name = std::to_string(i);
        line += delim == '"' ? name : '"' + name + '"';
    }
    return line;
}

} // namespace

bool read_layout(text_stream &stream, const csvp_options &opts, layout *out) {
    out->has_header = opts.has_header != 0;
    if (!stream.more()) return false;
    auto bom = [&] {
        return stream.len() >= 3 && std::memcmp(stream.text(), "\xEF\xBB\xBF", 3) == 0 ? 3u : 0u;
    };
    if (opts.delimiter == 0) {
        bool in_quotes = false;
        if (!hold_until(stream, [&](uint64_t checked) {
                uint64_t from = checked > bom() ? checked : bom();
                return detection_record_ends(stream.text(), from, stream.len(), &in_quotes);
            }))
            return false;
        out->delim = static_cast<unsigned char>(csv_detect_delimiter(
            reinterpret_cast<const unsigned char *>(stream.text()), stream.len(), bom()));
    } else {
        out->delim = static_cast<unsigned char>(opts.delimiter);
    }
    record_scan first{};
    if (!hold_until(stream, [&](uint64_t checked) {
            if (checked > 0 && !stream.done() &&
                !may_end_record(stream.text(), checked, stream.len()))
                return false;
            first = scan_record(stream.text(), stream.len(), bom(), out->delim, stream.done());
            return first.state == record_scan::COMPLETE;
        }))
        return false;
    uint64_t start = bom();
    out->text_start = start;
    if (stream.len() <= start) return true; // no record at all
    out->first_end = first.next;
    out->whole = !first.line_end || (first.next == stream.len() && stream.done());
    out->first_blank = first.blank;
    out->first_cols = static_cast<int32_t>(first.cells);
    // A byte-order mark first, which the parser skips, so that a record
    // beginning with the mark's bytes keeps them.
    out->prefix = "\xEF\xBB\xBF";
    if (out->has_header) {
        out->prefix.append(stream.text() + start, first.next - start);
        // After a lone CR, an LF that begins the next piece would join it.
        if (first.line_end && out->prefix.back() == '\r') out->prefix += '\n';
    } else {
        out->prefix += position_names(out->first_cols, out->delim);
        out->prefix += out->delim == '\r' ? "\n" : "\r\n";
    }
    csv_parse_opts popts{out->delim, nullptr, nullptr, 0};
    return csv_table_parse_ex(&out->names, out->prefix.data(), out->prefix.size(), 1, &popts) == 0;
}

namespace {

void add_sample(csv_table *t, int32_t kind, int64_t row, int32_t expected, int32_t actual) {
    if (t->n_samples < CSV_MAX_SAMPLES) t->samples[t->n_samples++] = {kind, row, expected, actual};
}

// A blank line that ends a piece is, in the piece alone, a last record of
// one empty cell: ragged after the first record unless one cell is
// expected. In the whole text more follows it, and it is a blank line.
void count_last_as_blank(bool parsed_with_header, csv_table *t) {
    int64_t last = t->n_rows + (parsed_with_header ? 1 : 0);
    bool was_ragged = last > 1 && t->expected_cols != 1;
    t->blank_rows++;
    if (!was_ragged) {
        add_sample(t, CSV_WARN_BLANK, last, last == 1 ? 0 : t->expected_cols, 1);
        return;
    }
    t->ragged_rows--;
    csv_warning *s = t->n_samples ? &t->samples[t->n_samples - 1] : nullptr;
    if (s && s->kind == CSV_WARN_RAGGED && s->row == last) s->kind = CSV_WARN_BLANK;
}

} // namespace

void piece_in_whole(const layout &lay, bool piece_first, int64_t first_record, bool ends_blank,
                    bool more_follows, csv_table *t) {
    if (ends_blank && more_follows) count_last_as_blank(piece_first ? lay.has_header : true, t);
    if (piece_first) return;
    if (lay.has_header && lay.first_blank) { // the prefix's own warning
        t->blank_rows--;
        std::memmove(t->samples, t->samples + 1, (t->n_samples - 1) * sizeof t->samples[0]);
        t->samples[--t->n_samples] = csv_warning{};
    }
    // The prefix is record 1 of the piece's parse, its first record 2.
    int64_t shift = first_record - 2;
    for (int32_t i = 0; i < t->n_samples; i++) t->samples[i].row += shift;
    if (t->unterminated_quote) t->unterminated_row += shift;
}

int parse_piece(const layout &lay, const csvp_options &opts, char *buf, uint64_t len,
                bool piece_first, int64_t first_record, bool ends_blank, bool more_follows,
                csv_table *out) {
    if (!piece_first) std::memcpy(buf, lay.prefix.data(), lay.prefix.size());
    csv_parse_opts popts{lay.delim, nullptr, nullptr, 0};
    int has_header = piece_first ? lay.has_header : 1;
    if (csv_table_parse_ex(out, buf, len, has_header, &popts) != 0) return -1;
    piece_in_whole(lay, piece_first, first_record, ends_blank, more_follows, out);
    if (dialect_apply_na(out, &opts) == 0) return 0;
    csv_table_free(out);
    return -1;
}

} // namespace parts
