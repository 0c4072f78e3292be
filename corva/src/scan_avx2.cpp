// Scanner built for AVX2 (this file is compiled with -mavx2 -mbmi -mpopcnt on
// x86-64); chosen at run time only when the processor has AVX2.
#include <cstddef>
#include <cstdint>

#include "issuers.h"
#include "scanner.h"
#include "settings.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace {

struct Masks {
    uint64_t digit;
    uint64_t lf;
    uint64_t zero;
};

inline void Classify64(const uint8_t* p, Masks* m) {
    const __m256i ascii0 = _mm256_set1_epi8('0');
    const __m256i nine = _mm256_set1_epi8(9);
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i ta = _mm256_sub_epi8(a, ascii0);
    const __m256i tb = _mm256_sub_epi8(b, ascii0);
    const __m256i da = _mm256_cmpeq_epi8(_mm256_min_epu8(ta, nine), ta);
    const __m256i db = _mm256_cmpeq_epi8(_mm256_min_epu8(tb, nine), tb);
    auto bits = [](__m256i lo, __m256i hi) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lo))) |
               (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32);
    };
    m->digit = bits(da, db);
    m->lf = bits(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(b, lf));
    m->zero = bits(_mm256_cmpeq_epi8(a, zero), _mm256_cmpeq_epi8(b, zero));
}

}  // namespace

#define CORVA_SCAN_FN ScanBytesAvx2
#include "scan_impl.inc"

#else

namespace corva {
// Not an x86-64 AVX2 build: the dispatcher never picks this.
void ScanBytesAvx2(const uint8_t* data, size_t len, const Settings& settings, uint64_t* lines,
                   ScanOutput* out) {
    ScanBytesSse2(data, len, settings, lines, out);
}
}  // namespace corva

#endif
