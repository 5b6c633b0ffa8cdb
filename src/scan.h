// The byte scan that finds where an unquoted field ends. Not installed, not
// part of the API.
#ifndef QUENDLE_CSV_SCAN_H
#define QUENDLE_CSV_SCAN_H

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quendle {

// The scanning step of the parser: the first byte in [p, end) that is the
// delimiter, CR or LF, or end when there is none.
inline const char *find_field_end(const char *p, const char *end, char delim) {
#if defined(__SSE2__)
    const __m128i want_delim = _mm_set1_epi8(delim);
    const __m128i want_cr = _mm_set1_epi8('\r');
    const __m128i want_lf = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i hits = _mm_or_si128(
            _mm_cmpeq_epi8(bytes, want_delim),
            _mm_or_si128(_mm_cmpeq_epi8(bytes, want_cr), _mm_cmpeq_epi8(bytes, want_lf)));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end && *p != delim && *p != '\r' && *p != '\n') p++;
    return p;
}

} // namespace quendle

#endif
