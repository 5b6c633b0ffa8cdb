// SPDX-License-Identifier: MIT
// The structural scan with SSE2, which every x86-64 CPU has: four 16-byte
// compares per mask; the quote parity by doubling shifts.
#include "scan.h"

#include <emmintrin.h>

namespace quendle {

namespace {

// The 16 bits of the bytes of v equal to one of the wanted bytes.
inline uint64_t sixteen_bits(__m128i v, __m128i want) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)));
}

} // namespace

uint64_t scan_sse2(const unsigned char *p, size_t n, unsigned char delim, uint64_t parity_before,
                   block_masks *out) {
    const __m128i want_delim = _mm_set1_epi8(static_cast<char>(delim));
    const __m128i want_cr = _mm_set1_epi8('\r');
    const __m128i want_lf = _mm_set1_epi8('\n');
    const __m128i want_quote = _mm_set1_epi8('"');
    for (size_t b = 0; b < n; b++, p += SCAN_BLOCK) {
        uint64_t seps = 0, quotes = 0;
        for (size_t part = 0; part < 4; part++) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * part));
            __m128i sep =
                _mm_or_si128(_mm_cmpeq_epi8(v, want_delim),
                             _mm_or_si128(_mm_cmpeq_epi8(v, want_cr), _mm_cmpeq_epi8(v, want_lf)));
            seps |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(sep))} << (16 * part);
            quotes |= sixteen_bits(v, want_quote) << (16 * part);
        }
        uint64_t parity = prefix_xor_by_shifts(quotes) ^ parity_before;
        out[b] = block_masks{seps, quotes, parity};
        parity_before = parity_after(parity);
    }
    return parity_before;
}

} // namespace quendle
