// libFuzzer target for libcorva, built with clang by scripts/fuzz-corva (not by
// the normal build). Links the library's sources directly so the sanitizers
// see inside, and checks on every input:
//   - ScanBuffer with several result-buffer sizes: whole records only, never
//     more than the capacity, offsets inside the buffer, records ordered, a
//     smaller buffer gives a prefix of a larger one's records;
//   - the AVX2 and SSE2 scanners agree byte for byte (when the CPU has AVX2);
//   - FileTypeFromBuffer returns a key of FileTypeNames;
//   - ScanSettings with the input as BIN lists does not fail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/scanner.h"
#include "../src/settings.h"
#include "corva.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "corva fuzz: %s\n", what);
        std::abort();
    }
}

std::vector<uint8_t> Scan(const uint8_t* data, size_t size, int capacity, int* status) {
    static std::vector<uint8_t> out;
    out.assign(static_cast<size_t>(capacity) + 16, 0xA5);
    int used = capacity;
    NewFile();
    *status = ScanBuffer(data, static_cast<int>(size), out.data(), &used);
    Check(used >= 0 && used <= capacity && used % 14 == 0, "used size");
    for (int i = capacity; i < capacity + 16; ++i) Check(out[i] == 0xA5, "wrote past capacity");
    uint32_t lastStart = 0;
    for (int r = 0; r < used; r += 14) {
        const uint8_t* p = out.data() + r;
        uint32_t start, end, line;
        std::memcpy(&start, p + 2, 4);
        std::memcpy(&end, p + 6, 4);
        std::memcpy(&line, p + 10, 4);
        Check(p[0] == 1 || p[0] == 2, "type");
        Check(p[1] <= 2, "subtype");
        Check(start < end && end <= size, "offsets");
        Check(start >= lastStart, "order");
        Check(line >= 1, "line");
        lastStart = start;
    }
    return std::vector<uint8_t>(out.begin(), out.begin() + used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    // room for every possible hit: one per 13 input bytes at most
    const int room = static_cast<int>((size / 13 + 1) * 14);
    // The first byte picks the settings, so BIN classes and overscan get
    // fuzzed together with the text.
    const uint8_t mode = size ? data[0] : 0;
    if (mode & 1) {
        ScanSettings("411111 60-69", "5105", "4111111111111111 37", mode & 2, mode & 4);
    } else {
        ScanSettings("", "", "", mode & 2, mode & 4);
    }
    int full = 0;
    const std::vector<uint8_t> all = Scan(data, size, room, &full);
    Check(full == 0, "a result buffer with room for a hit per 13 bytes holds every hit");
    for (int capacity : {0, 13, 14, 28, 70}) {
        int status = 0;
        const std::vector<uint8_t> part = Scan(data, size, capacity, &status);
        Check(part.size() <= all.size() &&
                  (part.empty() || std::memcmp(part.data(), all.data(), part.size()) == 0),
              "a smaller result buffer gives the first records");
        Check((status > 0) == (part.size() < all.size()), "partial status");
        if (status > 0) {
            char* why = GetLastErrorStr();
            Check(why && std::strstr(why, "further hits"), "partial reason");
            CFree(why);
        }
    }
    {
        // Both instruction-set paths, straight through the internal entry.
        corva::Settings s;
        std::string problems;
        s.AddList("411111 60-69", corva::BinClass::Custom, "custom BIN", &problems);
        s.overscan = mode & 2;
        std::vector<uint8_t> a(static_cast<size_t>(room)), b(static_cast<size_t>(room));
        corva::ScanOutput oa, ob;
        oa.out = a.data();
        ob.out = b.data();
        oa.capacity = ob.capacity = a.size() / 14;
        uint64_t la = 0, lb = 0;
        corva::ScanBytesSse2(data, size, s, &la, &oa);
        if (__builtin_cpu_supports("avx2")) {
            corva::ScanBytesAvx2(data, size, s, &lb, &ob);
            Check(la == lb && oa.written == ob.written &&
                      (oa.written == 0 || std::memcmp(a.data(), b.data(), oa.written * 14) == 0),
                  "SSE2 and AVX2 scanners differ");
        }
    }
    char* names = FileTypeNames();
    const int type = FileTypeFromBuffer(data, static_cast<int>(size < 1024 ? size : 1024));
    const std::string key = "\"" + std::to_string(type) + "\":";
    Check(names && std::strstr(names, key.c_str()), "type number is a key of FileTypeNames");
    CFree(names);
    // The input as BIN lists: malformed items are skipped, never fatal.
    const std::string text(reinterpret_cast<const char*>(data), size < 256 ? size : 256);
    ScanSettings(text.c_str(), text.c_str(), "", 0, 0);
    return 0;
}
