// SPDX-License-Identifier: MIT
// Writes a generated CSV file to standard output or to a file.
// Usage: csvgen KIND SIZE [SEED] [FILE]
//   KIND is mixed, numeric or narrow; SIZE is bytes with an optional K, M or
//   G suffix (powers of 1024); SEED defaults to 1.
#include "generator.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool parse_size(const char *text, uint64_t *out) {
    char *end;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || end == text) return false;
    int shift = 0;
    if (*end == 'K' || *end == 'k') shift = 10;
    if (*end == 'M' || *end == 'm') shift = 20;
    if (*end == 'G' || *end == 'g') shift = 30;
    if (shift) end++;
    if (*end) return false;
    *out = static_cast<uint64_t>(v) << shift;
    return true;
}

bool write_to(const char *data, size_t len, void *user_data) {
    return std::fwrite(data, 1, len, static_cast<FILE *>(user_data)) == len;
}

int usage() {
    std::fprintf(stderr, "usage: csvgen mixed|numeric|narrow SIZE[K|M|G] [SEED] [FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    quendle_bench::kind k;
    uint64_t size, seed = 1;
    if (argc < 3 || argc > 5 || !quendle_bench::kind_from_name(argv[1], &k) ||
        !parse_size(argv[2], &size) || (argc > 3 && !parse_size(argv[3], &seed)))
        return usage();
    FILE *out = argc > 4 ? std::fopen(argv[4], "wb") : stdout;
    if (!out) {
        std::fprintf(stderr, "csvgen: cannot open %s: %s\n", argv[4], std::strerror(errno));
        return 1;
    }
    bool ok = quendle_bench::generate(k, size, seed, write_to, out);
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "csvgen: write failed: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
