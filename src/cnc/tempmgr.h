// Temporary space: one folder per process under the temporary root, a size
// limit per process folder, and removal of the folders of dead processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "config/cfgtree.h"

namespace tvx {

/// A size in kilobytes written with comma thousands separators and its
/// decimal fraction, e.g. 1,048,576.0 or 0.5.
std::string FormatKilobytes(double kb);

/// Temporary space manager of one process. Every process that needs
/// temporary files makes its own; the agent process also removes the folders
/// of processes that have died (Tick).
class TempMgr {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    /// Limit when `limitmegabytes` is absent: the preference's default, 1024 MB.
    static constexpr int64_t kDefaultLimit = int64_t{1024} * 1024 * 1024;
    /// A removal failure is warned about at most once in this time.
    static constexpr std::chrono::seconds kWarnEvery{21600};

    /// `cfg`: the configuration; the first one given in this process stays in
    /// force, later ones are ignored, and managers made without one use it
    /// ("No config supplied" when there is none yet). `test` true runs the
    /// start-up clean-up of this process's folder.
    explicit TempMgr(const CfgTree* cfg = nullptr, bool test = false, std::string dirName = "jobs",
                     SteadyClock clock = nullptr);

    /// Path of a requester folder named after the three registered functions
    /// above the caller's call to Procure, created if needed. Throws
    /// PartialScanError (requestShutdown) when the process folder is over the limit.
    /// `room`, when given, receives Room() from the same look at the folder.
    std::filesystem::path Procure(std::optional<uint64_t>* room = nullptr);
    /// Same, with the requester label handed by the caller.
    std::filesystem::path ProcureFor(const std::string& label,
                                     std::optional<uint64_t>* room = nullptr);

    /// Empties the process folder (the folder itself stays).
    void Clean();
    /// Removes the folders of processes that no longer run (agent process only).
    void Tick();

    void CleanPath(const std::filesystem::path& path, int tick = 0);
    /// Warns about a removal failure unless `tick` is 0 or the same warning was
    /// given less than 6 hours ago. Returns whether it warned.
    bool CleanError(const std::string& fn, const std::filesystem::path& path,
                    const std::string& errText, int tick = 0);
    void CreateFolder(const std::filesystem::path& path);
    void TempSizeCheck();
    /// Throws PartialScanError when `used` bytes are over the limit.
    void CheckUsed(uint64_t used) const;
    /// Bytes of the files below the process folder (unreadable sizes count 0).
    uint64_t UsedBytes() const;
    /// Bytes a new copy may still take before the process folder passes the
    /// limit (0 when it already has); none when there is no limit.
    std::optional<uint64_t> Room() const;

    int64_t Limit() const { return templimit_; }
    const std::filesystem::path& JobsRoot() const { return jobsroot_; }
    const std::filesystem::path& Path() const { return path_; }

    /// Forgets the process's configuration so that the next manager takes a
    /// new one (tests only).
    static void ForgetProcessConfig();

private:
    SteadyClock clock_;
    int64_t templimit_ = kDefaultLimit;
    std::filesystem::path jobsroot_;
    std::filesystem::path path_;
    std::map<std::tuple<std::string, std::string, std::string>,
             std::chrono::steady_clock::time_point>
        warned_;
};

}  // namespace tvx
