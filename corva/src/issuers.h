// Issuer (IIN) table: which prefixes belong to a card brand and which lengths
// that brand issues.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corva {

struct IssuerRange {
    const char* brand;
    uint32_t lo;       // first prefix of the range, `digits` digits long
    uint32_t hi;       // last prefix of the range, inclusive
    uint8_t digits;    // prefix length
    uint32_t lengths;  // bit n set: the brand issues n-digit numbers (13..19)
};

// The table itself; exposed for tests and documentation tools.
const IssuerRange* IssuerTable(size_t* count);

// True when some issuer owns the prefix of `d` (digit values 0-9, n digits)
// and issues numbers of length n.
bool IssuerAccepts(const uint8_t* d, int n);

}  // namespace corva
