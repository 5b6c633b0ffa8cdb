// Parse throughput: generates a CSV text in memory and times the parser on it.
// Usage: parse_bench [megabytes] [repeats]
#include <quendle_csv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Rows of a typical mixed table: numbers, short words, a quoted field with a
// comma, and an occasional doubled quote.
std::string generate(size_t bytes) {
    std::string text = "id,name,city,amount,note\n";
    text.reserve(bytes + 256);
    unsigned seed = 12345;
    for (long i = 0; text.size() < bytes; i++) {
        seed = seed * 1103515245 + 12345;
        text += std::to_string(i);
        text += ",name";
        text += std::to_string(seed % 1000);
        text += (seed & 1) ? ",\"Paris, France\"," : ",Berlin,";
        text += std::to_string(seed % 100000) + "." + std::to_string(seed % 100);
        text += (seed % 16 == 0) ? ",\"said \"\"hi\"\"\"\n" : ",plain note text\n";
    }
    return text;
}

} // namespace

int main(int argc, char **argv) {
    size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string text = generate(mb << 20);
    double best = 1e30;
    int64_t rows = 0;
    for (int r = 0; r < repeats; r++) {
        csv_table t{};
        auto start = std::chrono::steady_clock::now();
        if (csv_table_parse(&t, text.data(), text.size(), 1) != 0) {
            std::fprintf(stderr, "parse failed: %s\n", csv_last_error());
            return 1;
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rows = t.n_rows;
        csv_table_free(&t);
        if (s < best) best = s;
    }
    std::printf("%.1f MiB, %lld rows: best %.3f s, %.0f MiB/s\n", text.size() / 1048576.0,
                static_cast<long long>(rows), best, text.size() / 1048576.0 / best);
    return 0;
}
