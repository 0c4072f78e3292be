// Scanner built for AVX2 (this file is compiled with -mavx2 -mbmi -mpopcnt on
// x86-64); chosen at run time only when the processor has AVX2.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "issuers.h"
#include "scan_filter.h"
#include "scanner.h"
#include "settings.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace {

// Bit i of the result belongs to byte i of the 64-byte block. The cast to uint32_t before widening
// matters: movemask returns a signed int, and a set top bit would otherwise spread over the upper
// half.
inline uint64_t Bits(__m256i lo, __m256i hi) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lo))) |
           (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32);
}

// AVX2 has no unsigned byte comparison, so t <= 9 is written as min(t, 9) == t. Bytes below '0'
// wrap to large values and fail: '/' becomes 255.
inline __m256i DigitBytes(__m256i x) {
    const __m256i t = _mm256_sub_epi8(x, _mm256_set1_epi8('0'));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(9)), t);
}

// Setting bit 0x20 folds upper case onto lower, then the same range test is used. Neighbours stay
// out: '[' folds to '{', which gives 26, and '@' wraps to 255.
inline __m256i AlphaBytes(__m256i x) {
    const __m256i t =
        _mm256_sub_epi8(_mm256_or_si256(x, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(25)), t);
}

// Reads 64 bytes from p, which may be unaligned, so all of them must be readable.
inline void FullMasks(const uint8_t* p, Masks* m) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i zero = _mm256_setzero_si256();
    m->digit = Bits(DigitBytes(a), DigitBytes(b));
    m->zero = Bits(_mm256_cmpeq_epi8(a, zero), _mm256_cmpeq_epi8(b, zero));
    const __m256i sp = _mm256_set1_epi8(' '), hy = _mm256_set1_epi8('-');
    m->space = Bits(_mm256_cmpeq_epi8(a, sp), _mm256_cmpeq_epi8(b, sp));
    m->hyphen = Bits(_mm256_cmpeq_epi8(a, hy), _mm256_cmpeq_epi8(b, hy));
    m->alpha = Bits(AlphaBytes(a), AlphaBytes(b));
}

// LFs counted per byte lane (a lane takes at most 2 per block), folded into
// the total before a lane can overflow.
struct LfCounter {
    __m256i lanes = _mm256_setzero_si256();
    int blocks = 0;
    uint64_t total = 0;

    // The sum of absolute differences against zero adds up each group of eight lanes, giving four
    // 64-bit sums.
    void Fold() {
        const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
        total += static_cast<uint64_t>(_mm256_extract_epi64(sums, 0)) +
                 static_cast<uint64_t>(_mm256_extract_epi64(sums, 1)) +
                 static_cast<uint64_t>(_mm256_extract_epi64(sums, 2)) +
                 static_cast<uint64_t>(_mm256_extract_epi64(sums, 3));
        lanes = _mm256_setzero_si256();
        blocks = 0;
    }
    // Folds first, so blocks still held in the lanes are included.
    uint64_t Total() {
        Fold();
        return total;
    }
};

struct Quick {
    uint64_t digit;
    uint64_t zero;
};

// Counts the block's line feeds as a side effect, so it must run just once for each block or lines
// are counted twice.
inline Quick QuickMasks(const uint8_t* p, LfCounter* lf) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i nl = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    // A match compares to 0xff, which is -1, so subtracting it adds one to that lane.
    lf->lanes = _mm256_sub_epi8(lf->lanes, _mm256_cmpeq_epi8(a, nl));
    lf->lanes = _mm256_sub_epi8(lf->lanes, _mm256_cmpeq_epi8(b, nl));
    // 127 blocks of at most 2 per lane make 254, the last even count that fits in a byte.
    if (++lf->blocks == 127) lf->Fold();
    return Quick{Bits(DigitBytes(a), DigitBytes(b)),
                 Bits(_mm256_cmpeq_epi8(a, zero), _mm256_cmpeq_epi8(b, zero))};
}

// k and end are numbers of 64-byte blocks. Returns the first block that needs a closer look, or
// end. Line feeds are counted only for the blocks passed over, so the caller still has to count
// those of the returned block.
inline size_t SkipQuiet(const uint8_t* b, size_t k, size_t end, uint64_t* prevDigit,
                        uint64_t* topBefore, LfCounter* lf) {
    const __m256i nl = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    uint64_t prev = *prevDigit, before = *topBefore;
    // Worked on as local copies; they go back into lf before each Fold and on return.
    __m256i lanes = lf->lanes;
    int folded = lf->blocks;
    for (; k < end; ++k) {
        const uint8_t* p = b + 64 * k;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i z = _mm256_or_si256(_mm256_cmpeq_epi8(a, zero), _mm256_cmpeq_epi8(c, zero));
        // A block containing a zero byte stops the loop before its line feeds are counted.
        if (!_mm256_testz_si256(z, z)) break;
        // The candidate test runs one block behind: it judges the digits of the previous block
        // together with those that follow here.
        const uint64_t d = Bits(DigitBytes(a), DigitBytes(c));
        // Most blocks of text have no digit at all: skip the full test then.
        if (prev && DigitCandidates(prev, d, before)) break;
        lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(a, nl));
        lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(c, nl));
        if (++folded == 127) {
            lf->lanes = lanes;
            lf->Fold();
            lanes = lf->lanes;
            // Fold reset lf->blocks, and the local count has to follow.
            folded = 0;
        }
        // Keeps whether the last byte of the older block was a digit, then moves the window on by
        // one block. The order matters, as the next line overwrites prev.
        before = prev >> 63;
        prev = d;
    }
    // Without this write-back the counts gathered since the last fold would be lost.
    lf->lanes = lanes;
    lf->blocks = folded;
    *prevDigit = prev;
    *topBefore = before;
    return k;
}

// Counts 32 bytes at a time, then finishes byte by byte, so it never reads past p + n.
inline uint64_t CountLf(const uint8_t* p, size_t n) {
    const __m256i nl = _mm256_set1_epi8('\n');
    uint64_t count = 0;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        count += static_cast<uint64_t>(__builtin_popcount(
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, nl)))));
    }
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

}  // namespace

// Has to be defined before the include below; the other branch defines a function of the same
// name.
#define CORVA_SCAN_FN ScanBytesAvx2
#include "scan_impl.inc"

#else

namespace corva {
// Not an x86-64 AVX2 build: the dispatcher never picks this.
void ScanBytesAvx2(const uint8_t* data, size_t len, const Settings& settings, uint64_t* lines,
                   ScanOutput* out) {
    // Forwards everything unchanged, so the name exists in every build and callers need no
    // conditional code.
    ScanBytesSse2(data, len, settings, lines, out);
}
}  // namespace corva

#endif
