// SPDX-License-Identifier: MIT
// The reference kernel of the walker's masks, one byte at a time, the SSE2
// kernel that every x86-64 CPU runs, and the choice of kernel.
#include "walk.h"

#include <atomic>
#include <cstring>
#include <emmintrin.h>

namespace parts {

namespace {

// Bit i of the result: the XOR of bits 0 .. i of x, by doubling shifts.
uint64_t prefix_xor_by_shifts(uint64_t x) {
    // After the rounds with shifts 1, 2 and 4 each bit holds the XOR of itself and the 7 below it,
    // and after the sixth, shift 32, of every bit below it. Quotes at bits 0 and 3 (x = 9) give 7:
    // bits 0 to 2 are odd, and from bit 3 on the count is even again.
    for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
    return x;
}

} // namespace

// The parity starts from zero in each block, so a quoted field that runs on from the block before
// does not show in it; the reader of the masks has to carry that.
void walk_scalar(const char *p, size_t n, unsigned char delim, walk_masks *out) {
    for (size_t b = 0; b < n; b++, p += WALK_BLOCK) {
        walk_masks m{0, 0, 0, 0, 0};
        for (size_t i = 0; i < WALK_BLOCK; i++) {
            // Where char is signed, a byte of 0x80 or more would be negative and never equal an
            // unsigned delim.
            unsigned char c = static_cast<unsigned char>(p[i]);
            uint64_t bit = uint64_t{1} << i;
            if (c == delim) m.delims |= bit;
            if (c == '\r' || c == '\n') m.line_ends |= bit;
            if (c == '\r') m.crs |= bit;
            if (c == '"') m.quotes |= bit;
        }
        m.quote_parity = prefix_xor_by_shifts(m.quotes);
        out[b] = m;
    }
}

void walk_sse2(const char *p, size_t n, unsigned char delim, walk_masks *out) {
    const __m128i d = _mm_set1_epi8(static_cast<char>(delim)), cr = _mm_set1_epi8('\r'),
                  lf = _mm_set1_epi8('\n'), quote = _mm_set1_epi8('"');
    // Widened to 64 bits before the shift, since the fourth group of 16 bytes (i = 3) lands in
    // bits 48 to 63, beyond an int.
    auto bits = [](__m128i x, int i) {
        return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(x))) << (16 * i);
    };
    for (size_t b = 0; b < n; b++, p += WALK_BLOCK) {
        walk_masks m{0, 0, 0, 0, 0};
        for (int i = 0; i < 4; i++) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
            __m128i is_cr = _mm_cmpeq_epi8(x, cr);
            m.delims |= bits(_mm_cmpeq_epi8(x, d), i);
            m.line_ends |= bits(_mm_or_si128(is_cr, _mm_cmpeq_epi8(x, lf)), i);
            m.crs |= bits(is_cr, i);
            m.quotes |= bits(_mm_cmpeq_epi8(x, quote), i);
        }
        m.quote_parity = m.quotes ? prefix_xor_by_shifts(m.quotes) : 0;
        out[b] = m;
    }
}

namespace {

// POPCNT is asked for too because the AVX2 and AVX512 entries below promise it to the walker.
bool cpu_runs_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("popcnt");
}

bool cpu_runs_avx512() {
    return __builtin_cpu_supports("avx512bw") && cpu_runs_avx2();
}

const walk_kernel SCALAR{walk_scalar, false, false}, AVX2{walk_avx2, true, true},
    AVX512{walk_avx512, true, true};

// SSE2 counts bits with POPCNT where the CPU has it, as most do.
const walk_kernel &sse2() {
    static const walk_kernel kernel{walk_sse2, true, __builtin_cpu_supports("popcnt") != 0};
    return kernel;
}

const walk_kernel &cpu_choice() {
    // Widest first: a CPU that passes the AVX-512 test passes the AVX2 one as well, so the other
    // order would never give AVX512.
    static const walk_kernel &chosen = cpu_runs_avx512() ? AVX512 : cpu_runs_avx2() ? AVX2 : sse2();
    return chosen;
}

std::atomic<const walk_kernel *> g_forced_kernel{nullptr};

} // namespace

const walk_kernel &active_walk_kernel() {
    const walk_kernel *forced = g_forced_kernel.load(std::memory_order_relaxed);
    return forced ? *forced : cpu_choice();
}

bool force_walk_kernel(walk_choice choice) {
    const walk_kernel *kernel = nullptr;
    switch (choice) {
    case walk_choice::automatic:
        break;
    case walk_choice::scalar:
        kernel = &SCALAR;
        break;
    case walk_choice::sse2:
        kernel = &sse2();
        break;
    case walk_choice::avx2:
        // Returns before the store below, so the kernel in force stays as it was.
        if (!cpu_runs_avx2()) return false;
        kernel = &AVX2;
        break;
    case walk_choice::avx512:
        if (!cpu_runs_avx512()) return false;
        kernel = &AVX512;
        break;
    }
    g_forced_kernel.store(kernel, std::memory_order_relaxed);
    return true;
}

bool walk_choice_named(const char *name, walk_choice *out) {
    const struct {
        const char *name;
        walk_choice choice;
    } names[] = {{"", walk_choice::automatic},    {"auto", walk_choice::automatic},
                 {"scalar", walk_choice::scalar}, {"sse2", walk_choice::sse2},
                 {"avx2", walk_choice::avx2},     {"avx512", walk_choice::avx512}};
    for (const auto &n : names) {
        // NULL is matched as the empty name; the match is exact, so "AVX2" is not found and *out
        // stays untouched.
        if (std::strcmp(name ? name : "", n.name) == 0) {
            *out = n.choice;
            return true;
        }
    }
    return false;
}

} // namespace parts
