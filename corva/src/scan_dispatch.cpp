// Picks the scanner for the processor the library runs on.
#include <cstdlib>
#include <cstring>

#include "scanner.h"

namespace corva {
namespace {

using ScanFn = void (*)(const uint8_t*, size_t, const Settings&, uint64_t*, ScanOutput*);

struct Choice {
    ScanFn fn;
    const char* name;
};

Choice Pick() {
    // Lets tests and benchmarks run the baseline build on any processor.
    const char* forced = std::getenv("CORVA_SCAN_IMPL");
    if (forced && std::strcmp(forced, "sse2") == 0) return {ScanBytesSse2, "sse2"};
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("popcnt")) {
        return {ScanBytesAvx2, "avx2"};
    }
    return {ScanBytesSse2, "sse2"};
#else
    return {ScanBytesSse2, "portable"};
#endif
}

const Choice& Chosen() {
    static const Choice choice = Pick();
    return choice;
}

}  // namespace

void ScanBytes(const uint8_t* data, size_t len, const Settings& settings, uint64_t* lines,
               ScanOutput* out) {
    Chosen().fn(data, len, settings, lines, out);
}

const char* ScanImplName() { return Chosen().name; }

}  // namespace corva
