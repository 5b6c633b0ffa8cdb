// SPDX-License-Identifier: MIT
// The walker's masks with AVX2: two 32-byte compares per mask, and the
// quote parity as a carry-less multiplication by all ones. Compiled for
// those instructions function by function, so that the library still loads
// on any x86-64; it runs only where the CPU has them.
#include "walk.h"

#include <immintrin.h>

namespace parts {

namespace {

__attribute__((target("avx2"))) inline uint64_t bits_of(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
           (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32);
}

} // namespace

__attribute__((target("avx2,pclmul"))) void walk_avx2(const char *p, size_t n, unsigned char delim,
                                                      walk_masks *out) {
    const __m256i d = _mm256_set1_epi8(static_cast<char>(delim)), cr = _mm256_set1_epi8('\r'),
                  lf = _mm256_set1_epi8('\n'), quote = _mm256_set1_epi8('"');
    const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
    for (size_t b = 0; b < n; b++, p += WALK_BLOCK) {
        __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        __m256i cr_lo = _mm256_cmpeq_epi8(lo, cr), cr_hi = _mm256_cmpeq_epi8(hi, cr);
        walk_masks m;
        m.delims = bits_of(_mm256_cmpeq_epi8(lo, d), _mm256_cmpeq_epi8(hi, d));
        m.line_ends = bits_of(_mm256_or_si256(cr_lo, _mm256_cmpeq_epi8(lo, lf)),
                              _mm256_or_si256(cr_hi, _mm256_cmpeq_epi8(hi, lf)));
        m.crs = bits_of(cr_lo, cr_hi);
        m.quotes = bits_of(_mm256_cmpeq_epi8(lo, quote), _mm256_cmpeq_epi8(hi, quote));
        m.quote_parity = static_cast<uint64_t>(_mm_cvtsi128_si64(
            _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(m.quotes)), ones, 0)));
        out[b] = m;
    }
}

} // namespace parts
