/*
 * Decides whether a digit string has a prefix and length that some card brand issues. The prefix
 * table is the only source of truth; from it a small index by the first two digits is built on
 * first use. IssuerAccepts asks the index first, which settles many numbers at once, and walks the
 * table only when longer prefixes begin with those two digits.
 */
#include "issuers.h"

namespace corva {
namespace {

// A mask with only bit n set, so a set of lengths fits in one word; n must stay below 32.
constexpr uint32_t L(int n) { return 1u << n; }
// Both ends are included: Span(16, 19) sets bits 16, 17, 18 and 19.
constexpr uint32_t Span(int a, int b) {
    uint32_t m = 0;
    for (int n = a; n <= b; ++n) m |= L(n);
    return m;
}

// Kept as data: one row per prefix range. Overlapping rows are fine; a number
// is accepted when any row matching its prefix allows its length. Lengths
// below 13 (old Maestro 12) are outside what the scanner looks at.
constexpr IssuerRange kIssuers[] = {
    {"Visa", 4, 4, 1, L(13) | L(16) | L(19)},
    {"Mastercard", 51, 55, 2, L(16)},
    {"Mastercard", 2221, 2720, 4, L(16)},
    {"American Express", 34, 34, 2, L(15)},
    {"American Express", 37, 37, 2, L(15)},
    {"Discover", 6011, 6011, 4, Span(16, 19)},
    {"Discover", 644, 649, 3, Span(16, 19)},
    {"Discover", 65, 65, 2, Span(16, 19)},
    {"JCB", 3528, 3589, 4, Span(16, 19)},
    {"Diners Club", 300, 305, 3, Span(14, 19)},
    {"Diners Club", 3095, 3095, 4, Span(14, 19)},
    {"Diners Club", 36, 36, 2, Span(14, 19)},
    {"Diners Club", 38, 39, 2, Span(14, 19)},
    {"UnionPay", 62, 62, 2, Span(16, 19)},
    {"UnionPay", 8100, 8171, 4, Span(16, 19)},
    {"Maestro", 5018, 5018, 4, Span(13, 19)},
    {"Maestro", 5020, 5020, 4, Span(13, 19)},
    {"Maestro", 5038, 5038, 4, Span(13, 19)},
    {"Maestro", 5893, 5893, 4, Span(13, 19)},
    {"Maestro", 6304, 6304, 4, Span(13, 19)},
    {"Maestro", 6759, 6759, 4, Span(13, 19)},
    {"Maestro", 6761, 6763, 4, Span(13, 19)},
    {"Maestro UK", 676770, 676770, 6, Span(13, 19)},
    {"Maestro UK", 676774, 676774, 6, Span(13, 19)},
    {"Dankort", 5019, 5019, 4, L(16)},
    {"Mir", 2200, 2204, 4, Span(16, 19)},
    {"BORICA", 2205, 2205, 4, L(16)},
    {"RuPay", 60, 60, 2, L(16)},
    {"RuPay", 81, 82, 2, L(16)},
    {"RuPay", 508, 508, 3, L(16)},
    {"RuPay", 353, 353, 3, L(16)},
    {"RuPay", 356, 356, 3, L(16)},
    {"Troy", 9792, 9792, 4, L(16)},
    {"Verve", 506099, 506198, 6, L(16) | L(18) | L(19)},
    {"Verve", 507865, 507964, 6, L(16) | L(18) | L(19)},
    {"Verve", 650002, 650027, 6, L(16) | L(18) | L(19)},
    {"Elo", 504175, 504175, 6, L(16)},
    {"Elo", 506699, 506778, 6, L(16)},
    {"Elo", 509000, 509999, 6, L(16)},
    {"Elo", 636297, 636297, 6, L(16)},
    {"Elo", 636368, 636368, 6, L(16)},
    {"Hipercard", 606282, 606282, 6, L(16) | L(19)},
    {"InterPayment", 636, 636, 3, Span(16, 19)},
    {"InstaPayment", 637, 639, 3, L(16)},
    {"UkrCard", 60400100, 60420099, 8, Span(16, 19)},
    {"Uzcard", 8600, 8600, 4, L(16)},
    {"Humo", 9860, 9860, 4, L(16)},
    {"Napas", 9704, 9704, 4, L(16) | L(19)},
    {"UATP", 1, 1, 1, L(15)},
};

// Must be at least the longest `digits` in the table, since that value indexes the prefix array,
// and at most 13, since IssuerAccepts reads this many digits from the shortest number it takes.
constexpr int kMaxPrefixDigits = 8;

}  // namespace

const IssuerRange* IssuerTable(size_t* count) {
    *count = sizeof(kIssuers) / sizeof(kIssuers[0]);
    return kIssuers;
}

namespace {

// Per first two digits: lengths that rows of at most two prefix digits accept
// for the whole two-digit range, and whether longer rows start there.
struct TwoDigitIndex {
    // Bit n set means every number of length n starting with these two digits is accepted.
    uint32_t whole[100] = {};
    bool finer[100] = {};

    TwoDigitIndex() {
        for (const IssuerRange& r : kIssuers) {
            if (r.digits <= 2) {
                // A one-digit prefix covers ten entries: 4 fills 40 to 49.
                const uint32_t scale = r.digits == 1 ? 10 : 1;
                for (uint32_t p = r.lo * scale; p < (r.hi + 1) * scale; ++p) whole[p] |= r.lengths;
            } else {
                uint32_t lo = r.lo, hi = r.hi;
                // Drops digits until two remain, so 2221 to 2720 becomes 22 to 27.
                for (int k = r.digits; k > 2; --k) {
                    lo /= 10;
                    hi /= 10;
                }
                // Says only that a longer row may apply; the full comparison happens in
                // IssuerAccepts.
                for (uint32_t p = lo; p <= hi; ++p) finer[p] = true;
            }
        }
    }
};

const TwoDigitIndex& Index() {
    // Built once, on the first call; C++ makes this initialisation thread-safe.
    static const TwoDigitIndex index;
    return index;
}

}  // namespace

bool IssuerAccepts(const uint8_t* d, int n) {
    // Besides limiting the lengths, this guarantees that the eight digits read below exist.
    if (n < 13 || n > 19) return false;
    const TwoDigitIndex& index = Index();
    // Stays within 0 to 99 only because d holds digit values, not characters.
    const int first2 = d[0] * 10 + d[1];
    if (index.whole[first2] & L(n)) return true;
    if (!index.finer[first2]) return false;
    uint32_t prefix[kMaxPrefixDigits + 1];
    uint32_t v = 0;
    for (int i = 1; i <= kMaxPrefixDigits; ++i) {
        // prefix[i] becomes the number formed by the first i digits; eight digits fit easily in 32
        // bits.
        v = v * 10 + d[i - 1];
        prefix[i] = v;
    }
    const uint32_t bit = L(n);
    // A 16-digit number starting 2720 finds nothing in whole[27], but finer[27] is set and
    // prefix[4] = 2720 lies in the 2221 to 2720 row, so it is accepted. One starting 2721 matches
    // no row.
    for (const IssuerRange& r : kIssuers) {
        if (!(r.lengths & bit)) continue;
        const uint32_t p = prefix[r.digits];
        if (p >= r.lo && p <= r.hi) return true;
    }
    return false;
}

}  // namespace corva
