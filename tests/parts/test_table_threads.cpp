// SPDX-License-Identifier: MIT
// A partitioned table asked by many threads at once, each answer itself
// made on several threads: every answer is the one a single thread gets.
#include <quendle_csv_parts.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string outcome(const char *doc) {
    return doc ? std::string(doc) : "error: " + std::string(csv_last_error());
}

// A table of parts of rows_per_part rows each, with a ragged row and a
// blank line in every part.
csvp_table *make_table(int n_parts, int rows_per_part, int jobs) {
    std::vector<csv_table> parts(n_parts);
    for (int i = 0; i < n_parts; i++) {
        std::string text = i == 0 ? "id,name,value\n" : "";
        for (int r = 0; r < rows_per_part; r++) {
            int id = i * rows_per_part + r;
            text += std::to_string(id) + ",n" + std::to_string(id % 17) + "," +
                    std::to_string(id * 7 % 101) + "\n";
        }
        text += "x\n\n";
        parts[i] = csv_table{};
        if (csv_table_parse(&parts[i], text.data(), text.size(), i == 0) != 0) return nullptr;
    }
    return csvp_table_from_parts(parts.data(), n_parts, jobs);
}

TEST(PartsTableThreads, ManyThreadsAskOneTable) {
    csvp_table *t = make_table(6, 3000, 4);
    ASSERT_NE(t, nullptr);
    // The answers of one thread first, then the same questions at once.
    auto ask = [t](int q) -> std::string {
        switch (q % 5) {
        case 0:
            return outcome(csvp_table_rows(t, q * 101, 2000));
        case 1:
            return outcome(csvp_table_search(t, "name", "n1", q & 1));
        case 2:
            return outcome(csvp_table_select(t, "value,id"));
        case 3:
            return outcome(csvp_table_warnings(t));
        default: {
            char *text = nullptr;
            size_t len = 0;
            FILE *mem = open_memstream(&text, &len);
            int rc = csvp_table_write_csv(t, nullptr, csvp_table_row_count(t), nullptr, 0, q, 5000,
                                          1, mem);
            std::fclose(mem);
            std::string s(text, len);
            std::free(text);
            return rc == 0 ? s : "error";
        }
        }
    };
    const int questions = 20;
    std::vector<std::string> expected;
    for (int q = 0; q < questions; q++) expected.push_back(ask(q));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] {
            for (int k = 0; k < questions; k++) {
                int q = (i * 7 + k) % questions;
                if (ask(q) != expected[q]) wrong++;
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    csvp_table_close(t);
}

} // namespace
