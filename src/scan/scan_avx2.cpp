// SPDX-License-Identifier: MIT
// The structural scan with AVX2: two 32-byte compares per mask, and the
// quote parity as a carry-less multiplication by all ones. Compiled for
// those instructions function by function, so that the library still loads
// on any x86-64; it runs only where the CPU has them.
#include "scan.h"

#include <immintrin.h>

namespace quendle {

namespace {

__attribute__((target("avx2"))) inline uint64_t bits_of(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
           (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32);
}

// The bytes of v equal to any of the three wanted bytes, as 0xFF.
__attribute__((target("avx2"))) inline __m256i seps_of(__m256i v, __m256i a, __m256i b, __m256i c) {
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, a),
                           _mm256_or_si256(_mm256_cmpeq_epi8(v, b), _mm256_cmpeq_epi8(v, c)));
}

// Bit i of the result: the XOR of bits 0 .. i of x.
__attribute__((target("pclmul"))) inline uint64_t prefix_xor(uint64_t x) {
    __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(x)),
                                           _mm_set1_epi8(static_cast<char>(0xFF)), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

} // namespace

__attribute__((target("avx2,pclmul"))) uint64_t scan_avx2(const unsigned char *p, size_t n,
                                                          unsigned char delim,
                                                          uint64_t parity_before,
                                                          block_masks *out) {
    const __m256i want_delim = _mm256_set1_epi8(static_cast<char>(delim));
    const __m256i want_cr = _mm256_set1_epi8('\r');
    const __m256i want_lf = _mm256_set1_epi8('\n');
    const __m256i want_quote = _mm256_set1_epi8('"');
    for (size_t b = 0; b < n; b++, p += SCAN_BLOCK) {
        __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        uint64_t seps = bits_of(seps_of(lo, want_delim, want_cr, want_lf),
                                seps_of(hi, want_delim, want_cr, want_lf));
        uint64_t quotes =
            bits_of(_mm256_cmpeq_epi8(lo, want_quote), _mm256_cmpeq_epi8(hi, want_quote));
        uint64_t parity = prefix_xor(quotes) ^ parity_before;
        out[b] = block_masks{seps, quotes, parity};
        parity_before = parity_after(parity);
    }
    return parity_before;
}

} // namespace quendle
