// Shared by the per-instruction-set scanners; internal linkage on purpose, so
// each translation unit keeps its own copy built for its own instruction set.
#pragma once

#include <cstdint>

namespace {

using U128 = unsigned __int128;

// Per-64-byte-block bit masks of the byte classes the matcher looks at.
struct Masks {
    uint64_t digit;
    uint64_t zero;
    uint64_t space;
    uint64_t hyphen;
    uint64_t alpha;
};

inline U128 Join(uint64_t lo, uint64_t hi) { return (static_cast<U128>(hi) << 64) | lo; }

// Starts of digit runs in block `prev` that could begin a card number, judged
// by digits alone: a run of at least 13 digits, or exactly 4 digits, one other
// character and at least 4 more digits (the first two groups of any layout).
// `next` is the digit mask of the block after, `topBefore` the top digit bit
// of the block before.
inline uint64_t DigitCandidates(uint64_t prev, uint64_t next, uint64_t topBefore) {
    const U128 X = Join(prev, next);
    const uint64_t starts = prev & ~((prev << 1) | topBefore);
    const U128 r2 = X & (X >> 1);
    const U128 r4 = r2 & (r2 >> 2);
    const U128 r8 = r4 & (r4 >> 4);
    const U128 r13 = r8 & (r8 >> 5);
    const U128 group4 = r4 & ~(X >> 4) & (r4 >> 5);
    return starts & static_cast<uint64_t>(r13 | group4);
}

}  // namespace
