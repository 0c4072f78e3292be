// The card-number scanner: one pass over a buffer, records into the caller's
// result buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings.h"

namespace corva {

constexpr size_t kRecordSize = 14;

struct ScanOutput {
    uint8_t* out = nullptr;  // result buffer
    size_t capacity = 0;     // records that fit
    size_t written = 0;      // records written
    size_t dropped = 0;      // hits that did not fit
};

// Scans len bytes. `lines` is the number of LF bytes seen before this buffer
// in the current object; it is advanced by the LFs of this buffer.
void ScanBytes(const uint8_t* data, size_t len, const Settings& settings, uint64_t* lines,
               ScanOutput* out);

// Implementations by instruction set; ScanBytes picks one at first use.
void ScanBytesSse2(const uint8_t* data, size_t len, const Settings& settings, uint64_t* lines,
                   ScanOutput* out);
void ScanBytesAvx2(const uint8_t* data, size_t len, const Settings& settings, uint64_t* lines,
                   ScanOutput* out);

// Name of the implementation ScanBytes uses ("avx2", "sse2" or "portable").
const char* ScanImplName();

}  // namespace corva
