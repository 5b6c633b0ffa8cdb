// SPDX-License-Identifier: MIT
// A file's batches as an Arrow C stream: the widest record found by a
// streaming count first, then each batch widened to it and exported as
// one struct array, in the types of the first batch.
#include "frame.h"

#include <quendle_csv_parts.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace parts;

namespace {

// Whether a column of the export's format may hold nulls: an integer
// column with a null is float64 instead.
bool nullable(const char *format) {
    return std::strcmp(format, "l") != 0 && std::strcmp(format, "L") != 0;
}

void release_null_column(ArrowArray *a) {
    std::free(a->private_data);
    a->release = nullptr;
}

// A column of n nulls in format (float64, bool or text): its buffers
// pointers, a zeroed validity bitmap and zeroed values (or offsets) in one
// allocation. False when memory ran out.
bool null_column(const char *format, int64_t n, ArrowArray *out) {
    size_t bits = static_cast<size_t>((n + 7) / 8);
    size_t values = *format == 'b' ? bits : static_cast<size_t>(n + 1) * 8;
    size_t head = 3 * sizeof(void *);
    auto *block = static_cast<char *>(std::calloc(1, head + bits + values + 1));
    if (!block) return false;
    auto **buffers = reinterpret_cast<const void **>(block);
    buffers[0] = block + head;
    buffers[1] = block + head + bits;
    buffers[2] = block + head + bits; // a text column's texts: none
    *out = ArrowArray{};
    out->length = n;
    out->null_count = n;
    out->n_buffers = *format == 'u' || *format == 'U' ? 3 : 2;
    out->buffers = buffers;
    out->release = release_null_column;
    out->private_data = block;
    return true;
}

struct stream_state {
    csvp_batches *batches = nullptr;
    uint32_t flags = 0;
    int32_t jobs = 0, n_cols = 0;
    std::vector<std::string> names;
    std::vector<const char *> formats; // the export's static format texts
    ArrowArray first{};                // the first batch, until the first get_next
    // A batch that failed ends the stream: every later get_next repeats its
    // code and message. A failed get_schema leaves the stream as it was.
    bool failed = false;
    int code = 0;
    // Messages copied without allocating: a failure may be for want of
    // memory.
    char error[512] = "", schema_error[512] = "";
    const char *last_error = nullptr; // the last call's message; NULL after a success

    ~stream_state() {
        if (first.release) first.release(&first);
        csvp_batches_free(batches);
    }

    int fail(int errno_code) {
        failed = true;
        code = errno_code;
        std::snprintf(error, sizeof error, "%s", csv_last_error());
        return code;
    }
    int fail_from_message() {
        return fail(std::strncmp(csv_last_error(), "out of memory", 13) == 0 ? ENOMEM : EIO);
    }

    int export_batch(csv_table *t, int64_t first_row, ArrowArray *out);
    int next(ArrowArray *out);
};

// Exports batch t (first row first_row of the file) into *out in the
// stream's types: a column that the batch alone types otherwise is
// exported again as text when the stream's column is text, and is an
// error otherwise.
int stream_state::export_batch(csv_table *t, int64_t first_row, ArrowArray *out) {
    if (t->n_cols > n_cols) {
        csv_set_error("the batch from row %lld has %d columns, the stream %d (the file changed?)",
                      static_cast<long long>(first_row), t->n_cols, n_cols);
        return fail(EIO);
    }
    if (csvp_table_widen(t, n_cols) != 0) return fail_from_message();
    ArrowSchema schema;
    if (csvp_arrow_export(t, nullptr, 0, flags, jobs, &schema, out) != 0)
        return fail_from_message();
    int bad = 0;
    for (int32_t i = 0; i < n_cols && !bad; ++i) {
        const char *got = schema.children[i]->format;
        if (std::strcmp(got, formats[i]) == 0) continue;
        bad = EINVAL;
        ArrowArray *slot = out->children[i];
        if (slot->null_count == slot->length && nullable(formats[i])) {
            // Nulls only: of any type, as the stream's column is.
            ArrowArray nulls;
            if (!null_column(formats[i], slot->length, &nulls)) {
                bad = ENOMEM;
                csv_set_error("out of memory");
                break;
            }
            slot->release(slot);
            *slot = nulls;
            bad = 0;
            continue;
        }
        if (std::strcmp(formats[i], "u") != 0) {
            csv_set_error("column %d (%s) is \"%s\" in the batch from row %lld, \"%s\" in the "
                          "stream's schema; stream it with CSVP_ARROW_TEXT",
                          i, names[i].c_str(), got, static_cast<long long>(first_row), formats[i]);
            break;
        }
        ArrowSchema text_schema;
        ArrowArray text;
        if (csvp_arrow_export(t, &i, 1, flags | CSVP_ARROW_TEXT, 1, &text_schema, &text) != 0) {
            bad = ENOMEM;
            break;
        }
        bool large = std::strcmp(text_schema.children[0]->format, "u") != 0;
        text_schema.release(&text_schema);
        if (large) {
            text.release(&text);
            csv_set_error("column %d (%s) holds 2 GiB of text or more in the batch from row %lld; "
                          "stream it in smaller batches",
                          i, names[i].c_str(), static_cast<long long>(first_row));
            break;
        }
        // The text child moves into the batch's array; the column it
        // replaces is released now.
        slot->release(slot);
        *slot = *text.children[0];
        text.children[0]->release = nullptr;
        text.release(&text);
        bad = 0;
    }
    schema.release(&schema);
    if (bad) {
        out->release(out);
        *out = ArrowArray{};
        return fail(bad);
    }
    return 0;
}

int stream_state::next(ArrowArray *out) {
    *out = ArrowArray{};
    if (failed) return code;
    if (first.release) {
        *out = first;
        first.release = nullptr;
        return 0;
    }
    csv_table t{};
    int64_t first_row = 0;
    int rc = csvp_batches_next(batches, &t, &first_row);
    if (rc < 0) return fail_from_message();
    if (rc == 0) return 0; // the end: a released array
    rc = export_batch(&t, first_row, out);
    csv_table_free(&t);
    return rc;
}

stream_state *state_of(ArrowArrayStream *s) {
    return static_cast<stream_state *>(s->private_data);
}

// ---- The schema handed out by get_schema: each child owns its name ------

struct schema_parent {
    std::vector<ArrowSchema> records;
    std::vector<ArrowSchema *> children;
};

void release_child_schema(ArrowSchema *s) {
    std::free(const_cast<char *>(s->name));
    s->release = nullptr;
}

void release_schema(ArrowSchema *s) {
    auto *p = static_cast<schema_parent *>(s->private_data);
    for (ArrowSchema &c : p->records)
        if (c.release) c.release(&c);
    delete p;
    s->release = nullptr;
}

int get_schema(ArrowArrayStream *s, ArrowSchema *out) {
    stream_state &st = *state_of(s);
    *out = ArrowSchema{};
    auto *p = new (std::nothrow) schema_parent;
    try {
        if (!p) throw std::bad_alloc();
        p->records.resize(static_cast<size_t>(st.n_cols));
        p->children.resize(static_cast<size_t>(st.n_cols));
        for (int32_t i = 0; i < st.n_cols; ++i) {
            ArrowSchema &c = p->records[static_cast<size_t>(i)];
            char *name = strdup(st.names[static_cast<size_t>(i)].c_str());
            if (!name) throw std::bad_alloc();
            c.format = st.formats[static_cast<size_t>(i)];
            c.name = name;
            c.flags = ARROW_FLAG_NULLABLE;
            c.release = release_child_schema;
            p->children[static_cast<size_t>(i)] = &c;
        }
    } catch (const std::bad_alloc &) {
        if (p) {
            ArrowSchema holder{};
            holder.private_data = p;
            release_schema(&holder);
        }
        std::snprintf(st.schema_error, sizeof st.schema_error, "out of memory");
        st.last_error = st.schema_error;
        return ENOMEM;
    }
    st.last_error = nullptr;
    out->format = "+s";
    out->name = "";
    out->n_children = st.n_cols;
    out->children = p->children.data();
    out->release = release_schema;
    out->private_data = p;
    return 0;
}

int get_next(ArrowArrayStream *s, ArrowArray *out) {
    stream_state &st = *state_of(s);
    int rc;
    try {
        rc = st.next(out);
    } catch (const std::bad_alloc &) {
        csv_set_error("out of memory");
        rc = st.fail(ENOMEM);
    }
    st.last_error = rc ? st.error : nullptr;
    return rc;
}

const char *get_last_error(ArrowArrayStream *s) {
    return state_of(s)->last_error;
}

void release_stream(ArrowArrayStream *s) {
    delete state_of(s);
    s->release = nullptr;
}

} // namespace

extern "C" CSVP_API int csvp_arrow_stream_open(const char *path, const csvp_options *opts,
                                               uint64_t max_bytes, int64_t max_rows, uint32_t flags,
                                               ArrowArrayStream *out) {
    return entry(-1, [&] {
        if (!out) {
            csv_set_error("out is NULL");
            return -1;
        }
        *out = ArrowArrayStream{};
        csvp_options o;
        csvp_options_init(&o);
        if (opts) o = *opts;
        int32_t widest = 0;
        if (csvp_count_rows(path, &o, &widest) < 0) return -1;
        auto st = std::make_unique<stream_state>();
        st->flags = flags;
        st->jobs = o.jobs;
        st->batches = csvp_batches_open(path, &o, max_bytes, max_rows);
        if (!st->batches) return -1;
        csv_table t{};
        int64_t first_row = 0;
        if (csvp_batches_next(st->batches, &t, &first_row) < 0) return -1;
        st->n_cols = widest > t.n_cols ? widest : t.n_cols;
        if (csvp_table_widen(&t, st->n_cols) != 0) {
            csv_table_free(&t);
            return -1;
        }
        ArrowSchema schema;
        int rc = csvp_arrow_export(&t, nullptr, 0, flags, st->jobs, &schema, &st->first);
        csv_table_free(&t);
        if (rc != 0) return -1;
        try {
            for (int32_t i = 0; i < st->n_cols; ++i) {
                st->names.emplace_back(schema.children[i]->name);
                st->formats.push_back(schema.children[i]->format);
            }
        } catch (const std::bad_alloc &) {
            schema.release(&schema);
            throw;
        }
        schema.release(&schema);
        out->get_schema = get_schema;
        out->get_next = get_next;
        out->get_last_error = get_last_error;
        out->release = release_stream;
        out->private_data = st.release();
        return 0;
    });
}
