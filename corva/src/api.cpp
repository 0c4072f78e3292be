// The library's C entry points and its process-wide state.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "corva.h"
#include "filetype.h"
#include "scanner.h"
#include "settings.h"

#ifndef CORVA_VERSION
// Used when the build passes no version of its own; LibraryVersionStr embeds it in its text.
#define CORVA_VERSION "0.0.0"
#endif

namespace corva {
namespace {

// What the call contract makes process-wide: the settings, the current
// object's line count and the last error text. One lock for all of it.
struct State {
    // Held by each entry point that touches the fields below. ScanBuffer keeps it for the whole
    // scan, so scans in one process run one after another.
    std::mutex lock;
    Settings settings;
    // Handed to ScanBytes by address and carried from one ScanBuffer call to the next until
    // NewFile zeroes it.
    uint64_t lines = 0;
    std::string lastError;
};

State& Global() {
    static State* state = new State();  // never destroyed: safe in atexit / unload order
    return *state;
}

// Copies the text and its terminator into malloc memory, which the caller hands back through
// CFree. Returns NULL when the allocation fails.
char* HeapString(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The caller must already hold st.lock. Zeroing the size tells the C caller that no records were
// written, and the NULL test is needed because a NULL size pointer is itself one of the reported
// errors.
int Fail(State& st, int* resultSize, const char* why) {
    if (resultSize) *resultSize = 0;
    st.lastError = std::string("ScanBuffer: ") + why;
    return -1;
}

}  // namespace
}  // namespace corva

using corva::Global;
using corva::HeapString;
using corva::State;

extern "C" {

CORVA_API char* LibraryVersionStr(void) {
    return HeapString(std::string("libcorva ") + CORVA_VERSION + " (scanner " +
                      corva::ScanImplName() + ")");
}

CORVA_API void CFree(void* p) { std::free(p); }

// Returns a copy, so the text stays valid after the lock is released and later calls replace
// lastError. With no error pending it is an empty string.
CORVA_API char* GetLastErrorStr(void) {
    State& st = Global();
    std::lock_guard<std::mutex> g(st.lock);
    return HeapString(st.lastError);
}

CORVA_API int ScanSettings(const char* custom_bins, const char* prop_card_bins,
                           const char* ignore_bins, int overscan, int overscan_custom) {
    // Built in a local before the lock is taken, so parsing long lists does not hold up a running
    // scan and the new settings replace the old in one step.
    corva::Settings s;
    std::string problems;
    int skipped = s.AddList(custom_bins, corva::BinClass::Custom, "custom BIN", &problems);
    skipped +=
        s.AddList(prop_card_bins, corva::BinClass::Proprietary, "proprietary-card BIN", &problems);
    skipped += s.AddList(ignore_bins, corva::BinClass::Ignored, "ignored BIN", &problems);
    s.overscan = overscan != 0;
    s.overscanCustom = overscan_custom != 0;
    State& st = Global();
    std::lock_guard<std::mutex> g(st.lock);
    st.settings = std::move(s);
    // A call without problems also clears an older error text.
    st.lastError = problems.empty() ? std::string()
                                    : "ScanSettings: " + problems +
                                          ". Fix the BIN lists in the text_scanner settings.";
    return skipped;
}

// Call before the first buffer of each object, otherwise line counting continues from the previous
// object.
CORVA_API int NewFile(void) {
    State& st = Global();
    std::lock_guard<std::mutex> g(st.lock);
    st.lines = 0;
    return 0;
}

CORVA_API int ScanBuffer(const void* data, int length, void* result, int* result_size) {
    State& st = Global();
    std::lock_guard<std::mutex> g(st.lock);
    st.lastError.clear();
    // Must come first, since the later checks and the capacity computation read *result_size.
    if (!result_size) {
        return corva::Fail(st, result_size,
                           "result size pointer is NULL; pass the address of an int holding the "
                           "result buffer's capacity in bytes");
    }
    if (length < 0) {
        return corva::Fail(st, result_size,
                           "negative data length; pass the buffer's size in bytes");
    }
    if (!data && length > 0) {
        return corva::Fail(st, result_size, "data pointer is NULL with a positive length");
    }
    if (*result_size < 0) {
        return corva::Fail(st, result_size, "negative result buffer capacity");
    }
    // A NULL result with capacity 0 is accepted and gives room for zero records.
    if (!result && *result_size > 0) {
        return corva::Fail(st, result_size, "result buffer is NULL with a positive capacity");
    }
    corva::ScanOutput out;
    out.out = static_cast<uint8_t*>(result);
    // On entry *result_size is a capacity in bytes, on return the bytes used. The division rounds
    // down, so a tail too short for a whole record stays unused.
    out.capacity = static_cast<size_t>(*result_size) / corva::kRecordSize;
    corva::ScanBytes(static_cast<const uint8_t*>(data), static_cast<size_t>(length), st.settings,
                     &st.lines, &out);
    *result_size = static_cast<int>(out.written * corva::kRecordSize);
    // Return values: 0 when everything fitted, 1 when hits were dropped but the written records
    // are still usable, -1 for bad arguments.
    if (out.dropped == 0) return 0;
    st.lastError = "result buffer full: " + std::to_string(out.written) +
                   " hit records fit in its " + std::to_string(out.capacity * corva::kRecordSize) +
                   " bytes, " + std::to_string(out.dropped) +
                   " further hits of this buffer were not reported; scan smaller buffers or "
                   "pass a larger result buffer";
    return 1;
}

CORVA_API char* FileTypeNames(void) { return HeapString(corva::FileTypeNamesJson()); }

// Takes no lock because it touches no shared state. A negative length counts as empty, and NULL
// data with a positive length comes back as kTypeBinary.
CORVA_API int FileTypeFromBuffer(const void* data, int length) {
    if (length <= 0) return corva::kTypeEmpty;
    return corva::ClassifyBuffer(static_cast<const uint8_t*>(data), static_cast<size_t>(length));
}

}  // extern "C"
