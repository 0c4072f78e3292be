// Shared pieces of the fuzz targets: the folder of the running target (where
// libcorva lies), a scratch folder of the process, and a failure that the
// fuzzer reports as a crash.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

namespace fs = std::filesystem;

/// Ends the run with a crash the fuzzer keeps: a broken invariant.
[[noreturn]] inline void Fail(std::string_view what) {
    std::fprintf(stderr, "fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void Check(bool ok, std::string_view what) {
    if (!ok) Fail(what);
}

/// The folder of this executable.
inline fs::path ExeDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

/// A private scratch folder for this process, removed when it exits normally.
inline const fs::path& Scratch() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "tvx-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) Fail("cannot make a scratch folder");
        static fs::path keep = tmpl;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(keep, ec);
        });
        return keep;
    }();
    return dir;
}

inline void WriteFile(const fs::path& p, std::string_view bytes) {
    errno = 0;
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) Fail("cannot write " + p.string() + ": " + std::strerror(errno));
}

/// Sends this process's standard output to /dev/null (tools that print).
inline void QuietStdout() {
    std::fflush(stdout);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) Fail("cannot silence stdout");
}

/// `text` cut at every `sep` (an empty text gives one empty piece).
inline std::vector<std::string> Split(std::string_view text, std::string_view sep) {
    std::vector<std::string> out;
    for (;;) {
        const size_t at = text.find(sep);
        out.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + sep.size());
    }
}

/// Messages of a human-writable input: messages apart by "\n==\n", each
/// message's frames apart by "\n--\n".
inline std::vector<std::vector<std::string>> Messages(const uint8_t* data, size_t size) {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : Split(std::string_view(reinterpret_cast<const char*>(data), size), "\n==\n"))
        out.push_back(Split(m, "\n--\n"));
    return out;
}

}  // namespace fuzz
