// Scanner built for the x86-64 baseline (SSE2); portable C++ elsewhere.
#include <cstddef>
#include <cstdint>

#include "issuers.h"
#include "scanner.h"
#include "settings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

struct Masks {
    uint64_t digit;
    uint64_t lf;
    uint64_t zero;
};

#if defined(__SSE2__)
inline void Classify64(const uint8_t* p, Masks* m) {
    const __m128i ascii0 = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    uint64_t d = 0, l = 0, z = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i t = _mm_sub_epi8(x, ascii0);
        const __m128i dig = _mm_cmpeq_epi8(_mm_min_epu8(t, nine), t);
        const int shift = 16 * k;
        d |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(dig))) << shift;
        l |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lf))))
             << shift;
        z |=
            static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))))
            << shift;
    }
    m->digit = d;
    m->lf = l;
    m->zero = z;
}
#else
inline void Classify64(const uint8_t* p, Masks* m) {
    uint64_t d = 0, l = 0, z = 0;
    for (int i = 0; i < 64; ++i) {
        const uint8_t c = p[i];
        d |= static_cast<uint64_t>(static_cast<uint8_t>(c - '0') < 10) << i;
        l |= static_cast<uint64_t>(c == '\n') << i;
        z |= static_cast<uint64_t>(c == 0) << i;
    }
    m->digit = d;
    m->lf = l;
    m->zero = z;
}
#endif

}  // namespace

#define CORVA_SCAN_FN ScanBytesSse2
#include "scan_impl.inc"
