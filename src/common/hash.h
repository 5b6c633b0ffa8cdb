// SPDX-License-Identifier: MIT
// The hash of texts that column lists and distinct counts share.
#ifndef QUENDLE_COMMON_HASH_H
#define QUENDLE_COMMON_HASH_H

#include "common/words.h"

#include <cstdint>
#include <cstring>

namespace quendle {

// One round of the text hash: a multiply that carries each bit upward, and
// the high half folded back down.
inline uint64_t mix(uint64_t h) {
    h *= 0x9e3779b97f4a7c15u;
    return h ^ (h >> 32);
}

// A hash of the n bytes at text, eight at a time, finished with a mix so
// that the low bits, which pick the slot, depend on every byte.
inline uint32_t hash_bytes(const char *text, uint64_t n) {
    uint64_t h = mix(n + 0x27d4eb2f165667c5u), w;
    for (; n >= 8; n -= 8, text += 8) {
        std::memcpy(&w, text, 8);
        h = mix(h ^ w);
    }
    if (n >= 4)
        h = mix(h ^ four_and_four_word(text, n));
    else if (n > 0)
        h = mix(h ^ three_bytes_word(text, n));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

} // namespace quendle

#endif
