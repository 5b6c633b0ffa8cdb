// SPDX-License-Identifier: MIT
// The walker's masks with AVX-512BW: one 64-byte compare per mask, straight
// into a mask register, and the quote parity as a carry-less
// multiplication by all ones. Compiled for those instructions alone; it runs
// only where the CPU has them.
#include "walk.h"

#include <immintrin.h>

namespace parts {

__attribute__((target("avx512bw,pclmul"))) void walk_avx512(const char *p, size_t n,
                                                            unsigned char delim, walk_masks *out) {
    const __m512i d = _mm512_set1_epi8(static_cast<char>(delim)), cr = _mm512_set1_epi8('\r'),
                  lf = _mm512_set1_epi8('\n'), quote = _mm512_set1_epi8('"');
    const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
    for (size_t b = 0; b < n; b++, p += WALK_BLOCK) {
        __m512i x = _mm512_loadu_si512(p);
        walk_masks m;
        m.delims = _mm512_cmpeq_epi8_mask(x, d);
        m.crs = _mm512_cmpeq_epi8_mask(x, cr);
        m.line_ends = m.crs | _mm512_cmpeq_epi8_mask(x, lf);
        m.quotes = _mm512_cmpeq_epi8_mask(x, quote);
        m.quote_parity = static_cast<uint64_t>(_mm_cvtsi128_si64(
            _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<int64_t>(m.quotes)), ones, 0)));
        out[b] = m;
    }
}

} // namespace parts
