// SPDX-License-Identifier: MIT
// Loads while the file calls misbehave: each call of the read path fails in
// turn, reads come back short or interrupted, and the file shrinks or grows
// between opening and reading. Every load must give either a complete table
// of bytes the file held (all of them when every byte could be read) or one
// of the file messages, and must leave no descriptor open. The stdio calls
// are covered as well as the system calls, since a reader may use either.
#include "io_faults.h"
#include "test_support.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Quoted fields, a ragged row and a blank line, so that a cut anywhere
// gives a table of its own.
const std::string FIXTURE = "id,name,note\n"
                            "1,alpha,\"has, comma\"\n"
                            "2,beta,\"two\nlines\"\n"
                            "\n"
                            "3,gamma,plain,extra\n"
                            "4,delta,\"\"\"quoted\"\"\"\n"
                            "5,epsilon,last\n";

// Descriptors the process has open.
int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own descriptor
}

// What a loaded table shows, for comparison with a parse of the same bytes.
struct table_view {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
    int64_t ragged = 0, blank = 0;
    int32_t unterminated = 0;
    bool operator==(const table_view &) const = default;
};

table_view view_of(const csv_table &t) {
    return {test::names(t), test::rows(t), t.ragged_rows, t.blank_rows, t.unterminated_quote};
}

table_view loaded_view(int handle) {
    csv_table_lock();
    table_view v = view_of(*csv_table_get(handle));
    csv_table_unlock();
    return v;
}

// The number of leading bytes of text whose parse gives the view, or -1.
int64_t prefix_parsed_as(const std::string &text, const table_view &v) {
    for (int64_t len = static_cast<int64_t>(text.size()); len >= 0; len--) {
        test::parsed p(text.substr(0, static_cast<size_t>(len)), 1);
        if (p.rc == 0 && view_of(p.t) == v) return len;
    }
    return -1;
}

bool is_file_message(const std::string &message, const std::string &path) {
    for (const char *prefix :
         {"cannot open file: ", "cannot stat file: ", "cannot rewind file: ", "cannot read file: "})
        if (message.rfind(prefix + path, 0) == 0) return true;
    return false;
}

const char *const CALL_NAMES[IO_CALL_KINDS] = {"open",   "fstat",  "lseek",  "read",  "close",
                                               "fdopen", "fseeko", "ftello", "fread", "fclose"};

class IoFaults : public ::testing::Test {
  protected:
    void SetUp() override { path_ = dir_.write("fixture.csv", FIXTURE); }

    // Loads the fixture under the plan. Returns the number of leading bytes
    // of the file whose table was loaded (of the file as it was before the
    // load or after it, whichever is longer, since a change only shortens
    // or lengthens it), or -1 for a failed load; the calls made go to counts.
    int64_t load(const io_plan &plan, int64_t *counts, bool utf8_mode) {
        std::string before = contents();
        int fds = open_descriptors();
        io_faults_arm(&plan);
        int h = utf8_mode ? csv_load_ex(path_.c_str(), 1, ',', CSV_ENC_UTF8)
                          : csv_load(path_.c_str(), 1);
        std::string message = csv_last_error();
        io_faults_disarm(counts);
        EXPECT_EQ(open_descriptors(), fds) << "descriptor left open";
        if (h < 0) {
            EXPECT_TRUE(is_file_message(message, path_)) << "unexpected message: " << message;
            return -1;
        }
        EXPECT_EQ(message, "");
        table_view v = loaded_view(h);
        csv_close(h);
        std::string after = contents();
        int64_t len = prefix_parsed_as(after.size() > before.size() ? after : before, v);
        EXPECT_GE(len, 0) << "the table is not that of any part of the file";
        return len;
    }

    std::string contents() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    test::temp_dir dir_;
    std::string path_;
};

TEST_F(IoFaults, EachCallFailingInTurnGivesTheTableOrAFileMessage) {
    test::registry_guard guard;
    int64_t clean[IO_CALL_KINDS];
    ASSERT_EQ(load(io_plan{-1, 0, 0, 0, -1, nullptr}, clean, false),
              static_cast<int64_t>(FIXTURE.size()));
    // The calls are seen: a failing open fails the load.
    ASSERT_GT(clean[IO_OPEN], 0);
    EXPECT_EQ(load({IO_OPEN, 0, EACCES, 0, -1, nullptr}, clean, false), -1);
    int injected = 0;
    for (int kind = 0; kind < IO_CALL_KINDS; kind++) {
        for (int error : {EIO, EINTR, ENOMEM}) {
            for (int64_t n = 0; n < clean[kind]; n++) {
                SCOPED_TRACE(std::string(CALL_NAMES[kind]) + " call " + std::to_string(n) +
                             " fails with " + std::to_string(error));
                int64_t counts[IO_CALL_KINDS];
                for (bool utf8_mode : {false, true}) {
                    int64_t len = load({kind, n, error, 0, -1, nullptr}, counts, utf8_mode);
                    // An interrupted read is tried again.
                    if (kind == IO_READ && error == EINTR) {
                        EXPECT_EQ(len, static_cast<int64_t>(FIXTURE.size()));
                    }
                }
                injected++;
            }
        }
    }
    EXPECT_GT(injected, 0);
}

// Delimiter detection whose first record runs past the first read (1 MiB):
// a quote inside a field keeps it open to the end of the file, so the file
// is counted and then read again from its start. Each file call of both
// passes failing in turn gives a file message or, for an interrupted read,
// the whole table; no descriptor is left open.
TEST_F(IoFaults, DetectionThatReadsTheFileAgainFailsCleanlyAtEachCall) {
    test::registry_guard guard;
    std::string text = "name,5\" screen,price\n";
    int rows = 0;
    for (; text.size() < (uint64_t{3} << 19); rows++)
        text += "item " + std::to_string(rows) + ",wide," + std::to_string(rows) + "\n";
    std::string path = dir_.write("quote_inside_first_record.csv", text);
    auto load = [&](const io_plan &plan, int64_t *counts) {
        int fds = open_descriptors();
        io_faults_arm(&plan);
        int h = csv_load_ex(path.c_str(), 1, 0, CSV_ENC_AUTO);
        std::string message = csv_last_error();
        io_faults_disarm(counts);
        EXPECT_EQ(open_descriptors(), fds) << "descriptor left open";
        if (h < 0) {
            EXPECT_TRUE(is_file_message(message, path)) << "unexpected message: " << message;
            return -1;
        }
        EXPECT_EQ(message, "");
        int n = csv_row_count(h);
        EXPECT_EQ(csv_col_count(h), 3);
        csv_close(h);
        return n;
    };
    int64_t clean[IO_CALL_KINDS];
    ASSERT_EQ(load(io_plan{-1, 0, 0, 0, -1, nullptr}, clean), rows);
    EXPECT_GE(clean[IO_LSEEK], 2) << "the file was not read again";
    for (int kind : {IO_OPEN, IO_FSTAT, IO_LSEEK, IO_READ}) {
        for (int error : {EIO, EINTR}) {
            for (int64_t n = 0; n < clean[kind]; n++) {
                SCOPED_TRACE(std::string(CALL_NAMES[kind]) + " call " + std::to_string(n) +
                             " fails with " + std::to_string(error));
                int64_t counts[IO_CALL_KINDS];
                int got = load({kind, n, error, 0, -1, nullptr}, counts);
                if (kind == IO_READ && error == EINTR) {
                    EXPECT_EQ(got, rows);
                } else {
                    EXPECT_EQ(got, -1);
                }
            }
        }
    }
}

// Reads that return fewer bytes than asked, down to one byte at a time,
// are not the end of the file: every byte is loaded.
TEST_F(IoFaults, ShortReadsLoadTheWholeFile) {
    test::registry_guard guard;
    for (uint64_t cap : {1u, 2u, 7u, 64u}) {
        SCOPED_TRACE("reads of at most " + std::to_string(cap) + " bytes");
        int64_t counts[IO_CALL_KINDS];
        EXPECT_EQ(load({-1, 0, 0, cap, -1, nullptr}, counts, true),
                  static_cast<int64_t>(FIXTURE.size()));
    }
}

// The file changes after it was opened and sized, before it is read.
std::string g_changing_path;

void shrink_to_half() {
    ASSERT_EQ(truncate(g_changing_path.c_str(), static_cast<off_t>(FIXTURE.size() / 2)), 0);
}

void shrink_to_nothing() {
    ASSERT_EQ(truncate(g_changing_path.c_str(), 0), 0);
}

void grow_by_rows() {
    std::ofstream out(g_changing_path, std::ios::binary | std::ios::app);
    out << "6,zeta,more\n7,eta,more\n";
}

// The change comes before the first call of each kind in turn: before the
// size is taken, between sizing and reading, and between reads.
TEST_F(IoFaults, FileThatShrinksOrGrowsWhileLoadingGivesAPartOfIt) {
    test::registry_guard guard;
    g_changing_path = path_;
    struct change {
        const char *name;
        void (*hook)();
    };
    int changed = 0;
    for (const change &c :
         {change{"shrinks to half", shrink_to_half},
          change{"shrinks to nothing", shrink_to_nothing}, change{"grows", grow_by_rows}}) {
        for (int at = IO_FSTAT; at < IO_CALL_KINDS; at++) {
            for (uint64_t cap : {0u, 5u}) {
                SCOPED_TRACE(std::string(c.name) + " before the first " + CALL_NAMES[at] +
                             ", reads capped at " + std::to_string(cap));
                dir_.write("fixture.csv", FIXTURE);
                int64_t counts[IO_CALL_KINDS];
                int64_t len = load({-1, 0, 0, cap, at, c.hook}, counts, true);
                EXPECT_NE(len, -1) << "a changing file is not a failure";
                changed += counts[at] > 0;
            }
        }
    }
    EXPECT_GT(changed, 0);
}

} // namespace
