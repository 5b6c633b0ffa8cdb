// SPDX-License-Identifier: MIT
// Inputs shaped to make a quadratic algorithm show: each shape is timed at
// a size and at twice that size, and the ratio of the two times printed. A
// cost linear in the input gives about 2; the target is at most about 2.5.
//   adversarial [BYTES]   (default 1 MiB: the smaller input of each pair)
// Times are the best of three runs. Nothing is asserted: the figures are
// for reading.
#include <quendle_csv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string g_dir;

std::string write_file(const std::string &name, const std::string &bytes) {
    std::string path = g_dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f)) {
        std::fprintf(stderr, "adversarial: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

int load_or_die(const std::string &path) {
    int h = csv_load(path.c_str(), 1);
    if (h < 0) {
        std::fprintf(stderr, "adversarial: %s\n", csv_last_error());
        std::exit(1);
    }
    return h;
}

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "adversarial: %s failed: %s\n", what, csv_last_error());
        std::exit(1);
    }
}

// A prepared input: the file, and what is done with it.
struct prepared {
    std::string path;
    std::string query; // needle or column list, when the work needs one
};

struct shape {
    const char *name;
    prepared (*make)(uint64_t bytes);
    void (*work)(const prepared &); // the part that is timed
};

// Row i holds i empty fields: every row widens the table.
prepared widening_rows(uint64_t bytes) {
    std::string s;
    for (uint64_t i = 0; s.size() < bytes; i++) s.append(i, ',').push_back('\n');
    return {write_file("widening.csv", s), ""};
}

void load_and_close(const prepared &p) {
    csv_close(load_or_die(p.path));
}

// One very wide row after many one-field rows: every row is as wide as the
// last. The table needs rows x 1000 cells whatever the layout.
prepared wide_late_row(uint64_t bytes) {
    std::string s;
    while (s.size() < bytes / 64) s += "a\n";
    s.append(999, ',').push_back('\n');
    return {write_file("late.csv", s), ""};
}

// One cell of half the input and a needle of a 64th of it, matching
// everywhere but at its last byte, searched with letters folded: a search
// that compares the needle at every offset costs cell x needle.
prepared long_needle(uint64_t bytes) {
    std::string s = "text\n" + std::string(bytes / 2, 'a') + "\n";
    std::string needle = std::string(bytes / 64, 'A') + "b";
    return {write_file("needle.csv", s), needle};
}

void search_folded(const prepared &p) {
    int h = load_or_die(p.path);
    require(csv_search(h, "text", p.query.c_str(), 1) != nullptr, "search");
    csv_close(h);
}

// One quoted cell of the whole input with doubled quotes in it, loaded,
// searched exactly and put in a document.
prepared long_cell(uint64_t bytes) {
    std::string cell;
    while (cell.size() < bytes) cell += "ab\"\"cd";
    return {write_file("cell.csv", "text\n\"" + cell + "\"\n"), "cd\"ab" + std::string(40, 'x')};
}

void load_search_rows(const prepared &p) {
    int h = load_or_die(p.path);
    require(csv_search(h, "text", p.query.c_str(), 0) != nullptr, "search");
    require(csv_rows(h, 0, -1) != nullptr, "rows");
    csv_close(h);
}

// A table of n columns and a column list that names each by number, last
// first: half of the input each.
prepared many_references(uint64_t bytes) {
    std::string header, row, list;
    for (int c = 0; header.size() + list.size() < bytes; c++) {
        header += (c ? ",c" : "c") + std::to_string(c);
        row += c ? ",1" : "1";
    }
    int n = static_cast<int>(std::count(header.begin(), header.end(), ',')) + 1;
    for (int c = n; c >= 1; c--) list += std::to_string(c) + (c > 1 ? "," : "");
    return {write_file("refs.csv", header + "\n" + row + "\n"), list};
}

void select_all(const prepared &p) {
    int h = load_or_die(p.path);
    require(csv_select(h, p.query.c_str()) != nullptr, "select");
    csv_close(h);
}

const shape SHAPES[] = {
    {"widening rows (load)", widening_rows, load_and_close},
    {"one wide late row (load)", wide_late_row, load_and_close},
    {"long needle (folded search)", long_needle, search_folded},
    {"long cell (load, search, rows)", long_cell, load_search_rows},
    {"many column references (select)", many_references, select_all},
};

double best_seconds(const shape &s, const prepared &p) {
    double best = INFINITY;
    for (int run = 0; run < 3; run++) {
        auto start = std::chrono::steady_clock::now();
        s.work(p);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : uint64_t{1} << 20;
    char pattern[] = "/tmp/adversarial_XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    g_dir = pattern;
    std::printf("%-34s %12s %10s %12s %10s %7s\n", "shape", "bytes", "seconds", "bytes", "seconds",
                "ratio");
    for (const shape &s : SHAPES) {
        prepared small = s.make(bytes);
        double t1 = best_seconds(s, small);
        prepared large = s.make(2 * bytes);
        double t2 = best_seconds(s, large);
        std::printf("%-34s %12llu %10.4f %12llu %10.4f %7.2f\n", s.name,
                    static_cast<unsigned long long>(bytes), t1,
                    static_cast<unsigned long long>(2 * bytes), t2, t2 / t1);
        std::fflush(stdout);
        std::remove(small.path.c_str());
        std::remove(large.path.c_str());
    }
    rmdir(pattern);
    return 0;
}
