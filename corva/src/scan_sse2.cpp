// Scanner built for the x86-64 baseline (SSE2); portable C++ elsewhere.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "issuers.h"
#include "scan_filter.h"
#include "scanner.h"
#include "settings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)

// The mask has bit i set for byte i and is moved to the place of 16-byte part k in the block: byte
// 5 of part 2 becomes bit 37.
inline uint64_t Bits(__m128i v, int k) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v))) << (16 * k);
}

// SSE2 has no unsigned byte compare, so t <= 9 is tested as min(t, 9) == t. Bytes below '0' wrap
// to large values and fail: '/' gives 255, while '7' gives 7 and passes.
inline __m128i DigitBytes(__m128i x) {
    const __m128i t = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);
}

inline void FullMasks(const uint8_t* p, Masks* m) {
    uint64_t d = 0, z = 0, sp = 0, hy = 0, a = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        d |= Bits(DigitBytes(x), k);
        z |= Bits(_mm_cmpeq_epi8(x, _mm_setzero_si128()), k);
        sp |= Bits(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), k);
        hy |= Bits(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')), k);
        // Setting bit 0x20 folds upper case onto lower, so one range test covers both: 'Z' becomes
        // 'z' and gives 25, which passes; '@' becomes 0x60 and wraps to 255, which fails.
        const __m128i t = _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        a |= Bits(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(25)), t), k);
    }
    m->digit = d;
    m->zero = z;
    m->space = sp;
    m->hyphen = hy;
    m->alpha = a;
}

// LFs counted per byte lane (a lane takes at most 4 per block), folded into
// the total before a lane can overflow.
struct LfCounter {
    __m128i lanes = _mm_setzero_si128();
    // Blocks added since the last fold. Folding at 63 keeps a lane at 63 * 4 = 252 or less; a 64th
    // block could bring it to 256, which wraps to 0.
    int blocks = 0;
    uint64_t total = 0;

    void Fold() {
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        total += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
        lanes = _mm_setzero_si128();
        blocks = 0;
    }
    uint64_t Total() {
        Fold();
        return total;
    }
    // Adds the counts of a counter that saw one block.
    void Absorb(const LfCounter& one) {
        // Takes the lanes of `one` but not its total, so `one` must not have been folded yet.
        lanes = _mm_add_epi8(lanes, one.lanes);
        if (++blocks == 63) Fold();
    }
};

struct Quick {
    uint64_t digit;
    uint64_t zero;
};

inline Quick QuickMasks(const uint8_t* p, LfCounter* lf) {
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    __m128i lfs = zero;
    uint64_t d = 0, z = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        // A match is 0xFF, that is -1, so subtracting it adds one to the lane.
        lfs = _mm_sub_epi8(lfs, _mm_cmpeq_epi8(x, nl));
        d |= Bits(DigitBytes(x), k);
        z |= Bits(_mm_cmpeq_epi8(x, zero), k);
    }
    lf->lanes = _mm_add_epi8(lf->lanes, lfs);
    if (++lf->blocks == 63) lf->Fold();
    return Quick{d, z};
}

#else

inline void FullMasks(const uint8_t* p, Masks* m) {
    uint64_t d = 0, z = 0, sp = 0, hy = 0, a = 0;
    for (int i = 0; i < 64; ++i) {
        const uint8_t c = p[i];
        const uint8_t l = static_cast<uint8_t>(c | 0x20);
        d |= static_cast<uint64_t>(static_cast<uint8_t>(c - '0') < 10) << i;
        z |= static_cast<uint64_t>(c == 0) << i;
        sp |= static_cast<uint64_t>(c == ' ') << i;
        hy |= static_cast<uint64_t>(c == '-') << i;
        a |= static_cast<uint64_t>(l >= 'a' && l <= 'z') << i;
    }
    m->digit = d;
    m->zero = z;
    m->space = sp;
    m->hyphen = hy;
    m->alpha = a;
}

// Counts straight into 64 bits, so nothing needs folding. Total and Absorb match the SSE2 counter,
// which lets SkipQuiet and CountLf compile against either.
struct LfCounter {
    uint64_t total = 0;
    uint64_t Total() { return total; }
    void Absorb(const LfCounter& one) { total += one.total; }
};

struct Quick {
    uint64_t digit;
    uint64_t zero;
};

inline Quick QuickMasks(const uint8_t* p, LfCounter* lf) {
    uint64_t d = 0, z = 0;
    for (int i = 0; i < 64; ++i) {
        lf->total += p[i] == '\n';
        d |= static_cast<uint64_t>(static_cast<uint8_t>(p[i] - '0') < 10) << i;
        z |= static_cast<uint64_t>(p[i] == 0) << i;
    }
    return Quick{d, z};
}

#endif

// Advances from block k to the first block that holds a zero byte or shows a candidate in the
// block before it, and returns its index, or `end`. A digit run can cross a block border, so a
// block is judged only when the digits of the next one are known; at `end` the last block is still
// unjudged. The LFs of the block returned are not in `lf`.
inline size_t SkipQuiet(const uint8_t* b, size_t k, size_t end, uint64_t* prevDigit,
                        uint64_t* topBefore, LfCounter* lf) {
    uint64_t prev = *prevDigit, before = *topBefore;
    for (; k < end; ++k) {
        LfCounter probe;
        const Quick q = QuickMasks(b + 64 * k, &probe);
        if (q.zero) break;
        const uint64_t d = q.digit;
        // Most blocks of text have no digit at all: skip the full test then.
        if (prev && DigitCandidates(prev, d, before)) break;
        lf->Absorb(probe);
        // Has to come before prev is overwritten: this bit keeps a run that began in an earlier
        // block from looking like a new start.
        before = prev >> 63;
        prev = d;
    }
    *prevDigit = prev;
    *topBefore = before;
    return k;
}

inline uint64_t CountLf(const uint8_t* p, size_t n) {
    uint64_t count = 0;
    size_t i = 0;
    LfCounter lf;
    // Called for the LF count alone; the masks are dropped. Up to 63 remaining bytes are counted
    // singly below.
    for (; i + 64 <= n; i += 64) QuickMasks(p + i, &lf);
    count = lf.Total();
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

}  // namespace

#define CORVA_SCAN_FN ScanBytesSse2
#include "scan_impl.inc"
