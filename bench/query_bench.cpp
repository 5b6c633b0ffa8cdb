// Query and document timings on a generated table: rows document, statistics
// document, sort of a text and a numeric column, search, and UTF-16
// transcoding of the same text.
// Usage: query_bench [rows]
#include <quendle_csv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Row i holds i, i % 1000 and i * 7 % 100000, so row 3 reads 3,name3,Berlin,21.5,plain note. Names
// repeat every 1000 rows, which gives the text sort many equal keys.
std::string generate(long rows) {
    std::string text = "id,name,city,amount,note\n";
    for (long i = 0; i < rows; i++)
        text += std::to_string(i) + ",name" + std::to_string(i % 1000) + ",Berlin," +
                std::to_string(i * 7 % 100000) + ".5,plain note\n";
    return text;
}

// The interval covers all of f, so the strlen in doc_size and the free calls inside the lambdas
// count towards the printed time.
template <class F> void time(const char *label, F &&f) {
    auto start = std::chrono::steady_clock::now();
    size_t size = f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-22s %7.3f s  (result size %zu)\n", label, s, size);
}

// A NULL document, the library's failure result, shows as size 0.
size_t doc_size(const char *doc) {
    return doc ? std::strlen(doc) : 0;
}

} // namespace

int main(int argc, char **argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::string text = generate(n);
    // The parser requires a zeroed record.
    csv_table t{};
    if (csv_table_parse(&t, text.data(), text.size(), 1) != 0) return 1;
    std::printf("%ld rows, %d columns, %.1f MiB of CSV\n", n, t.n_cols, text.size() / 1048576.0);
    int64_t *rows, count;
    time("rows document",
         [&] { return doc_size(csv_emit_rows(&t, nullptr, t.n_rows, nullptr, 0, 0, -1)); });
    time("statistics document", [&] { return doc_size(csv_emit_stats(&t)); });
    time("sort text column", [&] {
        csv_sort_rows(&t, 1, 0, &rows, &count);
        std::free(rows);
        // A sort yields row indices and no document, so its line reports size 0.
        return size_t{0};
    });
    time("sort numeric column", [&] {
        csv_sort_rows(&t, 3, 1, &rows, &count);
        std::free(rows);
        return size_t{0};
    });
    // Folding lets AME99 match name99 and name990 to name999: 11 rows in every 1000, or 11000 of
    // the default million.
    time("search, folding case", [&] {
        csv_search_rows(&t, 1, "AME99", 1, &rows, &count);
        std::free(rows);
        return static_cast<size_t>(count);
    });
    std::string utf16;
    // The generated text is pure ASCII, so a zero after each byte makes valid low-byte-first
    // UTF-16; this runs before the timer starts.
    for (char c : text) utf16 += {c, '\0'};
    time("UTF-16 to UTF-8", [&] {
        unsigned char *out;
        uint64_t len;
        csv_utf16_to_utf8(reinterpret_cast<const unsigned char *>(utf16.data()), utf16.size(), 0, 0,
                          &out, &len, nullptr);
        std::free(out);
        return static_cast<size_t>(len);
    });
    csv_table_free(&t);
    return 0;
}
