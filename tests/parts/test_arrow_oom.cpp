// SPDX-License-Identifier: MIT
// Every allocation of the Arrow export fails in turn: each time it must
// fail with "out of memory", both records unreleasable and nothing leaked,
// or give the same export as with memory enough.
#include "failing_alloc.h"
#include "test_support.h"

#include <quendle_csv_parts.h>

#include <gtest/gtest.h>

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

} // namespace
