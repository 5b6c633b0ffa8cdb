// SPDX-License-Identifier: MIT
// The reference kernel of the structural scan, one byte at a time, and the
// choice of kernel.
#include "scan.h"

#include <atomic>
#include <cstring>

namespace quendle {

// Builds each 64-byte block's separator and quote masks bit by bit, carrying the quote parity from
// block to block. Kernel selection is separate: a forced kernel, held in one atomic pointer that
// all threads share, wins over the CPU's own pick, and null there means none is forced. Names map
// to choices, which force_scan_kernel turns into that pointer.
uint64_t scan_scalar(const unsigned char *p, size_t n, unsigned char delim, uint64_t parity_before,
                     block_masks *out) {
    for (size_t b = 0; b < n; b++, p += SCAN_BLOCK) {
        uint64_t seps = 0, quotes = 0;
        for (size_t i = 0; i < SCAN_BLOCK; i++) {
            unsigned char c = p[i];
            if (c == delim || c == '\r' || c == '\n') seps |= uint64_t{1} << i;
            if (c == '"') quotes |= uint64_t{1} << i;
        }
        // Quotes at bits 2 and 5 give ones at bits 2 to 4; an all-ones parity_before inverts the
        // whole mask.
        uint64_t parity = prefix_xor_by_shifts(quotes) ^ parity_before;
        out[b] = block_masks{seps, quotes, parity};
        parity_before = parity_after(parity);
    }
    return parity_before;
}

namespace {

bool cpu_runs_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
}

scan_kernel cpu_choice() {
    // A function-local static is initialized once, even when several threads arrive together.
    static const scan_kernel chosen = cpu_runs_avx2() ? scan_avx2 : scan_sse2;
    return chosen;
}

std::atomic<scan_kernel> g_forced_kernel{nullptr};

} // namespace

scan_kernel active_scan_kernel() {
    // Relaxed order is enough, as the pointer publishes no other data.
    scan_kernel forced = g_forced_kernel.load(std::memory_order_relaxed);
    return forced ? forced : cpu_choice();
}

bool force_scan_kernel(scan_choice choice) {
    scan_kernel kernel = nullptr;
    switch (choice) {
    case scan_choice::automatic:
        break;
    case scan_choice::scalar:
        kernel = scan_scalar;
        break;
    case scan_choice::sse2:
        kernel = scan_sse2;
        break;
    case scan_choice::avx2:
        // Returns before the store, so an earlier forced kernel stays in force.
        if (!cpu_runs_avx2()) return false;
        kernel = scan_avx2;
        break;
    }
    g_forced_kernel.store(kernel, std::memory_order_relaxed);
    return true;
}

bool scan_choice_named(const char *name, scan_choice *out) {
    const struct {
        const char *name;
        scan_choice choice;
    } names[] = {{"", scan_choice::automatic},
                 {"auto", scan_choice::automatic},
                 {"scalar", scan_choice::scalar},
                 {"sse2", scan_choice::sse2},
                 {"avx2", scan_choice::avx2}};
    for (const auto &n : names) {
        // strcmp needs a real string, so NULL is compared as "".
        if (std::strcmp(name ? name : "", n.name) == 0) {
            *out = n.choice;
            return true;
        }
    }
    return false;
}

} // namespace quendle
