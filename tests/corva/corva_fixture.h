// libcorva loaded through the dynamic loader from the build's bin folder, as
// the agent loads it, with helpers to scan text and read the hit records.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/corvafunctions.h"
#include "support/luhn.h"

namespace corvatest {

// One decoded record. The range is half open: a 16-digit number at the start of the text has start
// 0 and end 16.
struct Hit {
    int type;
    int subtype;
    uint32_t start;
    uint32_t end;
    uint32_t line;
    // Lets tests compare whole records with EXPECT_EQ; the stream operator below prints them when
    // they differ.
    bool operator==(const Hit&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Hit& h) {
    return os << "{type " << h.type << ", sub " << h.subtype << ", [" << h.start << ", " << h.end
              << "), line " << h.line << "}";
}

struct ScanResult {
    int status = 0;
    int used = 0;
    std::vector<Hit> hits;
};

class Corva {
public:
    Corva() {
#if defined(_WIN32)
        // Beside the test program, as the agent finds it beside itself.
        const std::string path = "libcorva.dll";
        handle_ = ::LoadLibraryA(path.c_str());
        const std::string why = handle_ ? "" : "error " + std::to_string(::GetLastError());
#else
        const std::string path = std::string(TVX_BIN_DIR) + "/libcorva.so";
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        const std::string why = handle_ ? "" : dlerror();
#endif
        if (!handle_) {
            ADD_FAILURE() << "cannot load " << path << ": " << why
                          << " (build the corva target first)";
            return;
        }
        if (const char* missing = tvx::ResolveCorvaFunctions(fns_, [&](const char* name) {
#if defined(_WIN32)
                // Through void*: FARPROC has no parameters, so a direct cast warns.
                return reinterpret_cast<void*>(
                    ::GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
                return dlsym(handle_, name);
#endif
            }))
            ADD_FAILURE() << "libcorva lacks " << missing;
    }
    // The library stays loaded for the process, as in the agent.

    bool ok() const { return fns_.ScanBuffer != nullptr; }

    std::string Version() const { return Take(fns_.LibraryVersionStr()); }
    std::string LastError() const { return Take(fns_.GetLastErrorStr()); }
    std::string TypeNames() const { return Take(fns_.FileTypeNames()); }
    void CFree(void* p) const { fns_.CFree(p); }

    int Settings(const char* custom, const char* prop, const char* ignore, int overscan = 0,
                 int overscanCustom = 0) const {
        return fns_.ScanSettings(custom, prop, ignore, overscan, overscanCustom);
    }
    void Defaults() const { Settings("", "", "", 0, 0); }
    void NewFile() const { fns_.NewFile(); }

    int RawScan(const void* data, int len, void* result, int* size) const {
        return fns_.ScanBuffer(data, len, result, size);
    }

    ScanResult Scan(const std::string& data, int capacity = 5 * 1024 * 1024) const {
        ScanResult r;
        std::vector<uint8_t> out(static_cast<size_t>(capacity) + 1);
        r.used = capacity;
        r.status = fns_.ScanBuffer(data.data(), static_cast<int>(data.size()), out.data(), &r.used);
        for (int i = 0; i + 14 <= r.used; i += 14) {
            const uint8_t* p = out.data() + i;
            auto u32 = [](const uint8_t* q) {
                return static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) |
                       (static_cast<uint32_t>(q[2]) << 16) | (static_cast<uint32_t>(q[3]) << 24);
            };
            r.hits.push_back(Hit{p[0], p[1], u32(p + 2), u32(p + 6), u32(p + 10)});
        }
        return r;
    }
    // Hits of one buffer scanned as a new object.
    std::vector<Hit> Hits(const std::string& data) const {
        NewFile();
        return Scan(data).hits;
    }

    int TypeOf(const std::string& data) const {
        return fns_.FileTypeFromBuffer(data.data(), static_cast<int>(data.size()));
    }

private:
    std::string Take(char* p) const {
        if (!p) return "";
        std::string s(p);
        fns_.CFree(p);
        return s;
    }

    void* handle_ = nullptr;
    tvx::CorvaFunctions fns_;
};

// prefix + random-ish body + Luhn check digit, `len` digits in all.
inline std::string MakePan(const std::string& prefix, size_t len, unsigned seed = 7) {
    std::string body = prefix;
    while (body.size() < len - 1) {
        seed = seed * 1103515245u + 12345u;
        body += static_cast<char>('0' + (seed >> 16) % 10);
    }
    return tvxtest::WithLuhnDigit(body);
}

// The same number with its check digit broken.
inline std::string BreakLuhn(std::string pan) {
    // Just one check digit fits a given body, so adding one always breaks it; 9 wraps to 0. The
    // number must not be empty.
    pan.back() = static_cast<char>('0' + (pan.back() - '0' + 1) % 10);
    return pan;
}

// Sizes {4, 4, 4, 4} with '-' cut 16 digits into four groups joined by dashes. Digits beyond the
// sum of the sizes are dropped.
inline std::string Group(const std::string& pan, std::initializer_list<int> sizes, char sep) {
    std::string out;
    size_t at = 0;
    for (int g : sizes) {
        if (!out.empty()) out += sep;
        out += pan.substr(at, static_cast<size_t>(g));
        at += static_cast<size_t>(g);
    }
    return out;
}

// Pairs each character with a zero byte, which is right for ASCII only, and writes no byte order
// mark. 'A' becomes 41 00 in little-endian order, 00 41 otherwise.
inline std::string Utf16(const std::string& ascii, bool littleEndian) {
    std::string out;
    for (char c : ascii) {
        if (littleEndian) {
            out += c;
            out += '\0';
        } else {
            out += '\0';
            out += c;
        }
    }
    return out;
}

}  // namespace corvatest
