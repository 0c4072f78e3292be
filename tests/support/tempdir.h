// A fresh folder under the system temporary folder, removed with the object.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#include <stdlib.h>
#endif

namespace tvxtest {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tvxtest") {
        namespace fs = std::filesystem;
#if defined(_WIN32)
        // create_directory fails on an existing name: a fresh one is ours.
        std::random_device rd;
        for (int i = 0; i < 100 && path_.empty(); ++i) {
            fs::path p = fs::temp_directory_path() / (prefix + "_" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(p, ec)) path_ = p;
        }
        if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
#else
        std::string tmpl = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
        path_ = tmpl;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tvxtest
