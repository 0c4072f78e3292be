// Shared pieces of the file-scan tests: a job configuration over a fresh
// folder, a reporter that records instead of sending, zip files built with
// libarchive, and small test plugins.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cnc/tempmgr.h"
#include "config/cfgtree.h"
#include "config/errors.h"
#include "fsscan/iowrapper.h"
#include "fsscan/pathreporter.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "support/tempdir.h"

namespace fstest {

namespace fs = std::filesystem;
using nlohmann::json;

/// Two test card numbers (never real cards).
inline const std::string kPanVisa = "4111 1111 1111 1111";
inline const std::string kPanMc = "5555555555554444";

inline void WriteFile(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

inline std::string ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

/// A zip archive (stored or deflated by libarchive) of (name, bytes) members.
inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& members) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    // Members in these tests are small: one fixed buffer holds the archive.
    if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& [name, data] : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

/// Members of a zip archive read with libarchive.
inline std::vector<std::pair<std::string, std::string>> ReadZip(const std::string& bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        std::string err = archive_error_string(a) ? archive_error_string(a) : "unknown";
        archive_read_free(a);
        throw tvx::TvxError("not a zip archive: " + err);
    }
    struct archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string data;
        char chunk[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, chunk, sizeof(chunk))) > 0)
            data.append(chunk, static_cast<size_t>(n));
        out.emplace_back(archive_entry_pathname(e), std::move(data));
    }
    archive_read_free(a);
    return out;
}

/// Test stand-in for a zip plugin: every member goes back to the engine as a
/// one-pass stream, so the engine has to upgrade it for its own plugins.
inline tvx::PluginPtr TestZipPlugin() {
    return std::make_shared<const tvx::Plugin>(
        tvx::Plugin{"ZipScan", tvx::IO_RANDOM_ACCESS, true,
                    [](tvx::ScanEngine& e, tvx::ScanContext& ctx, tvx::IOWrapper& w) {
                        for (auto& [name, data] : ReadZip(w.fp().readall())) {
                            tvx::ScanContext child = ctx.extend(name);
                            e.scan(child, std::make_unique<tvx::IOWrapperStream>(
                                              std::make_unique<tvx::MemoryFile>(data)));
                        }
                    }});
}

/// A plugin running `fn`.
inline tvx::PluginPtr FnPlugin(const std::string& name, int iotype, tvx::PluginFn fn) {
    return std::make_shared<const tvx::Plugin>(tvx::Plugin{name, iotype, false, std::move(fn)});
}

/// A reported path as the tests write it: on Windows the engine joins
/// member names with a backslash, compared here as a slash (the walk's own
/// tests check the separator itself).
inline std::string SamePath(std::string p) {
#if defined(_WIN32)
    for (char& c : p)
        if (c == '\\') c = '/';
#endif
    return p;
}

/// One record the engine emitted.
struct Rec {
    std::string path, status, reason;
    json magic, ext, fields;
};

/// Records path records instead of sending them.
class RecordingReporter : public tvx::PathReporter {
public:
    RecordingReporter() : tvx::PathReporter(NoConfig{}) {}
    void Emit(const std::string& path, const std::string& status, const std::string& reason,
              const json& magic, const json& ext, const json& fields) override {
        recs.push_back({path, status, reason, magic, ext, fields});
    }
    /// The only record for `path` (fails the test when there are more or none).
    Rec For(const std::string& path) const {
        std::vector<Rec> found;
        for (const auto& r : recs)
            if (SamePath(r.path) == SamePath(path)) found.push_back(r);
        EXPECT_EQ(found.size(), 1u) << "records for " << path;
        return found.empty() ? Rec{} : found[0];
    }
    std::vector<Rec> recs;
};

/// A job configuration whose folders lie in a fresh temporary folder; the
/// scanning library comes from the build's bin folder.
class EngineEnv {
public:
    EngineEnv() {
        fs::create_directories(dir.path() / "tmp");
        fs::create_directories(dir.path() / "files");
        cfg = json{{"dirs", {{"app", TVX_BIN_DIR}, {"tmp", (dir.path() / "tmp").string()}}},
                   {"job", {{"job_name", "J1"}, {"testing", true}}},
                   {"agent", {{"agent_id", "0123456789abcdef0123456789abcdef"}}},
                   {"fs_scanner", json::object()}};
        // The first configuration a process gives TempMgr stays: start over per test.
        tvx::TempMgr::ForgetProcessConfig();
    }
    ~EngineEnv() { tvx::TempMgr::ForgetProcessConfig(); }

    fs::path File(const std::string& name, const std::string& bytes) {
        fs::path p = dir.path() / "files" / name;
        fs::create_directories(p.parent_path());
        WriteFile(p, bytes);
        return p;
    }

    tvxtest::TempDir dir{"tvx-fsscan"};
    tvx::CfgTree cfg;
};

}  // namespace fstest
