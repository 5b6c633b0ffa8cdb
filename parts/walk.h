// SPDX-License-Identifier: MIT
// The masks the record walker reads, 64 bytes at a time: one interface, a
// byte-at-a-time reference kernel and one kernel per instruction set,
// chosen once from the CPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace parts {

constexpr size_t WALK_BLOCK = 64;

// The masks of one block: bit i stands for byte i.
struct walk_masks {
    uint64_t delims;       // the delimiter
    uint64_t line_ends;    // CR or LF
    uint64_t crs;          // CR
    uint64_t quotes;       // '"'
    uint64_t quote_parity; // bit i: an odd number of quotes in bytes 0 .. i
};

// Fills out[0 .. n) with the masks of the n whole blocks from p.
using walk_masks_fn = void (*)(const char *p, size_t n, unsigned char delim, walk_masks *out);

void walk_scalar(const char *p, size_t n, unsigned char delim, walk_masks *out);
void walk_sse2(const char *p, size_t n, unsigned char delim, walk_masks *out);
// Run only where the CPU has AVX2 (AVX-512BW), PCLMUL and POPCNT.
void walk_avx2(const char *p, size_t n, unsigned char delim, walk_masks *out);
void walk_avx512(const char *p, size_t n, unsigned char delim, walk_masks *out);

// A kernel: its masks, and how the walker reads them. With the scalar
// kernel the walker takes every block byte by byte through its states, the
// reference the others are checked against; with any other it takes a block
// in one step where its masks show how.
struct walk_kernel {
    walk_masks_fn masks;
    bool whole_blocks;
    bool popcnt; // bits counted by the POPCNT instruction (every CPU with AVX2 has it)
};

enum class walk_choice { automatic, scalar, sse2, avx2, avx512 };

// The kernel the walker uses: the fastest this CPU runs, chosen once,
// unless a test forced another.
const walk_kernel &active_walk_kernel();

// For tests and benchmarks: makes active_walk_kernel give the kernel of
// choice (automatic: the CPU's own again). False, changing nothing, when
// the CPU cannot run it. Not for use while another thread walks.
bool force_walk_kernel(walk_choice choice);

// The choice that name gives: "scalar", "sse2", "avx2" or "avx512", or the
// CPU's own (automatic) for NULL, "" and "auto"; false for any other name.
// The test programs take the name from the environment variable
// QUENDLE_SCAN_KERNEL, as the core's do; the library reads none.
bool walk_choice_named(const char *name, walk_choice *out);

} // namespace parts
