// SPDX-License-Identifier: MIT
// Every allocation of the Arrow export fails in turn: each time it must
// fail with "out of memory", both records unreleasable and nothing leaked,
// or give the same export as with memory enough.
#include "failing_alloc.h"
#include "test_support.h"

#include <quendle_csv_parts.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace std::string_literals;

// Every kind of column (float64, int64, bool, text with nulls), valid UTF-8
// only: a repair that lacks memory hands the text over unrepaired, which
// the library's documents do too.
const std::string FIXTURE = "id,price,flag,name\n"
                            "1,2.5,True,caf\xC3\xA9\n"
                            "2,,false,\n"
                            "3,4,TRUE,x\0y\n"s;

// The export as text: formats, names, null counts and buffers' bytes.
std::string summary(const ArrowSchema &schema, const ArrowArray &array) {
    std::string out;
    for (int64_t i = 0; i < array.n_children; ++i) {
        const ArrowArray &c = *array.children[i];
        out += std::string(schema.children[i]->format) + " " + schema.children[i]->name + " " +
               std::to_string(c.null_count) + ";";
        std::string f = schema.children[i]->format;
        if (f == "u") {
            auto *offsets = static_cast<const int32_t *>(c.buffers[1]);
            out.append(static_cast<const char *>(c.buffers[2]),
                       static_cast<size_t>(offsets[c.length]));
        } else if (f != "b") {
            out.append(static_cast<const char *>(c.buffers[1]), static_cast<size_t>(c.length) * 8);
        }
        out += "|";
    }
    return out;
}

TEST(ArrowExportOutOfMemory, EveryAllocationFailingInTurn) {
    test::parsed p(FIXTURE);
    ASSERT_EQ(p.rc, 0);
    for (uint32_t flags : {0u, unsigned(CSVP_ARROW_TYPED | CSVP_ARROW_NA_DEFAULT)}) {
        SCOPED_TRACE(flags);
        ArrowSchema schema;
        ArrowArray array;
        ASSERT_EQ(csvp_arrow_export(&p.t, nullptr, 0, flags, 1, &schema, &array), 0);
        std::string want = summary(schema, array);
        array.release(&array);
        schema.release(&schema);
        int failures = 0;
        for (int64_t n = 0; n < 10000; ++n) {
            SCOPED_TRACE("failing allocation " + std::to_string(n));
            int64_t live = test::live_blocks();
            test::fail_allocation(n);
            int rc = csvp_arrow_export(&p.t, nullptr, 0, flags, 1, &schema, &array);
            bool failed_one = test::stop_failing();
            if (rc != 0) {
                ++failures;
                EXPECT_TRUE(failed_one);
                EXPECT_STREQ(csv_last_error(), "out of memory");
                EXPECT_EQ(schema.release, nullptr);
                EXPECT_EQ(array.release, nullptr);
                EXPECT_EQ(test::live_blocks(), live);
                continue;
            }
            EXPECT_EQ(summary(schema, array), want);
            array.release(&array);
            schema.release(&schema);
            EXPECT_EQ(test::live_blocks(), live);
            if (!failed_one) break;
        }
        // Each column's buffers, its name and the records: many allocations.
        EXPECT_GT(failures, 12);
    }
}

// The stream over a file of three batches, whose second batch has a column
// exported again as text and whose third has a column of nulls only.
TEST(ArrowStreamOutOfMemory, EveryAllocationFailingInTurn) {
    test::temp_dir dir;
    std::string path = dir.write("s.csv", "a,b,c\nx,1,2\n1,2,\n,3,\n,,\n");
    csvp_options o;
    csvp_options_init(&o);
    o.jobs = 1;
    // Everything read and held, without an allocation of its own while
    // allocations fail: the schema and the batches, or the message.
    struct held {
        ArrowSchema schema{};
        ArrowArray batches[8]{};
        int n = 0;
        char message[512] = "";
        bool ok = false;
    };
    auto run = [&](held *h) {
        ArrowArrayStream s;
        if (csvp_arrow_stream_open(path.c_str(), &o, 0, 1, 0, &s) != 0) {
            EXPECT_EQ(s.release, nullptr);
            std::snprintf(h->message, sizeof h->message, "%s", csv_last_error());
            return;
        }
        h->ok = s.get_schema(&s, &h->schema) == 0;
        while (h->ok && h->n < 8) {
            ArrowArray &a = h->batches[h->n];
            int rc = s.get_next(&s, &a);
            if (rc != 0) {
                EXPECT_EQ(rc, ENOMEM);
                EXPECT_EQ(a.release, nullptr);
                h->ok = false;
            } else if (!a.release) {
                break;
            } else {
                ++h->n;
            }
        }
        if (!h->ok) std::snprintf(h->message, sizeof h->message, "%s", s.get_last_error(&s));
        s.release(&s);
    };
    // The batches as text, each released.
    auto summaries = [](held *h) {
        std::string out;
        for (int i = 0; i < h->n; ++i) {
            if (h->ok) out += summary(h->schema, h->batches[i]) + "\n";
            h->batches[i].release(&h->batches[i]);
        }
        if (h->schema.release) h->schema.release(&h->schema);
        return out;
    };
    held first;
    run(&first);
    ASSERT_TRUE(first.ok) << first.message;
    ASSERT_EQ(first.n, 4);
    std::string want = summaries(&first);
    int failures = 0;
    for (int64_t n = 0; n < 100000; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        int64_t live = test::live_blocks();
        held h;
        test::fail_allocation(n);
        run(&h);
        bool failed_one = test::stop_failing();
        if (!h.ok) {
            ++failures;
            EXPECT_TRUE(failed_one);
            EXPECT_EQ(std::strncmp(h.message, "out of memory", 13), 0) << h.message;
            summaries(&h);
        } else {
            EXPECT_EQ(summaries(&h), want);
        }
        EXPECT_EQ(test::live_blocks(), live);
        if (h.ok && !failed_one) break;
    }
    EXPECT_GT(failures, 20);
}

// A get_schema that lacks memory fails alone: asked again it gives the
// schema, and the stream still gives every batch.
TEST(ArrowStreamOutOfMemory, AFailedSchemaLeavesTheStreamSound) {
    test::temp_dir dir;
    std::string path = dir.write("s.csv", "a,b\nx,1\ny,2\nz,3\n");
    csvp_options o;
    csvp_options_init(&o);
    o.jobs = 1;
    auto schema_text = [](const ArrowSchema &schema) {
        std::string out;
        for (int64_t i = 0; i < schema.n_children; ++i)
            out += std::string(schema.children[i]->format) + " " + schema.children[i]->name + ";";
        return out;
    };
    // The schema, then each batch's summary.
    auto drain = [&](ArrowArrayStream *s) {
        ArrowSchema schema;
        EXPECT_EQ(s->get_schema(s, &schema), 0);
        EXPECT_EQ(s->get_last_error(s), nullptr);
        std::string out = schema_text(schema) + "\n";
        for (;;) {
            ArrowArray a;
            int rc = s->get_next(s, &a);
            EXPECT_EQ(rc, 0) << s->get_last_error(s);
            if (rc != 0 || !a.release) break;
            out += summary(schema, a) + "\n";
            a.release(&a);
        }
        schema.release(&schema);
        return out;
    };
    ArrowArrayStream s;
    ASSERT_EQ(csvp_arrow_stream_open(path.c_str(), &o, 0, 2, 0, &s), 0) << csv_last_error();
    const std::string want = drain(&s);
    s.release(&s);
    // The schema and two batches.
    EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 3) << want;
    int failures = 0;
    for (int64_t n = 0; n < 100; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        ASSERT_EQ(csvp_arrow_stream_open(path.c_str(), &o, 0, 2, 0, &s), 0) << csv_last_error();
        int64_t live = test::live_blocks();
        ArrowSchema schema;
        test::fail_allocation(n);
        int rc = s.get_schema(&s, &schema);
        bool failed_one = test::stop_failing();
        if (rc == 0) {
            schema.release(&schema);
            s.release(&s);
            EXPECT_FALSE(failed_one);
            break;
        }
        ++failures;
        EXPECT_EQ(rc, ENOMEM);
        EXPECT_EQ(schema.release, nullptr);
        EXPECT_STREQ(s.get_last_error(&s), "out of memory");
        EXPECT_EQ(test::live_blocks(), live);
        EXPECT_EQ(drain(&s), want);
        s.release(&s);
    }
    // The record of children, each child's name.
    EXPECT_GE(failures, 3);
}

} // namespace
