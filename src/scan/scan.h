// SPDX-License-Identifier: MIT
// Structural scan: the bytes that shape CSV text, found 64 at a time as bit
// masks. Several kernels compute the same masks; the parser asks for the
// active one and never knows which it is.
#ifndef QUENDLE_SCAN_H
#define QUENDLE_SCAN_H

#include <cstddef>
#include <cstdint>

namespace quendle {

// The masks of one 64-byte block: bit i stands for byte i of the block.
struct block_masks {
    uint64_t seps;   // the delimiter, CR or LF
    uint64_t quotes; // '"'
    // Bit i: an odd number of quotes from the start of the scan up to and
    // including byte i. Within a quoted field the content lies where this
    // parity differs from that of the opening quote, as each doubled quote
    // flips it twice.
    uint64_t parity;
};

constexpr size_t SCAN_BLOCK = 64;

// Scans n whole blocks from p into out[0 .. n). parity_before is all ones
// when an odd number of quotes came before p, else 0; the result is the same
// for the end of the last block.
using scan_kernel = uint64_t (*)(const unsigned char *p, size_t n, unsigned char delim,
                                 uint64_t parity_before, block_masks *out);

uint64_t scan_scalar(const unsigned char *p, size_t n, unsigned char delim, uint64_t parity_before,
                     block_masks *out);
uint64_t scan_sse2(const unsigned char *p, size_t n, unsigned char delim, uint64_t parity_before,
                   block_masks *out);
// Runs only where the CPU has AVX2 and PCLMUL.
uint64_t scan_avx2(const unsigned char *p, size_t n, unsigned char delim, uint64_t parity_before,
                   block_masks *out);

enum class scan_choice { automatic, scalar, sse2, avx2 };

// The kernel the parser uses: the fastest this CPU runs, chosen once, unless
// a test forced another.
scan_kernel active_scan_kernel();

// For tests: makes active_scan_kernel give the kernel of choice
// (automatic: the CPU's own choice again). False, changing nothing, when the
// CPU cannot run it. Not for use while another thread parses.
bool force_scan_kernel(scan_choice choice);

// The choice that name gives: "scalar", "sse2" or "avx2", or the CPU's own
// (automatic) for NULL, "" and "auto". False for any other name. For the
// test and benchmark programs, which take the name from the environment
// variable QUENDLE_SCAN_KERNEL; the library reads no environment variable.
bool scan_choice_named(const char *name, scan_choice *out);

// The parity word after the last byte of a block whose parity mask is p.
inline uint64_t parity_after(uint64_t p) {
    return static_cast<uint64_t>(static_cast<int64_t>(p) >> 63);
}

// Bit i of the result: the XOR of bits 0 .. i of x, by doubling shifts.
inline uint64_t prefix_xor_by_shifts(uint64_t x) {
    for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
    return x;
}

} // namespace quendle

#endif
