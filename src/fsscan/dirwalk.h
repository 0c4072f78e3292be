// The directory walk: a lazy, depth-first sequence of (path, class, reason)
// entries under one scan root, with the folder-path, file-name and extension
// blacklists applied and the recursion limit honoured.
#pragma once

#include <dirent.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/cfgtree.h"

namespace tvx::fsscan {

/// One step of the walk. `cls` is "folder", "blacklisted", "foldererror" or
/// "file"; `reason` explains blacklist and error entries.
struct WalkEntry {
    std::string path;
    std::string cls;
    std::string reason;
    bool operator==(const WalkEntry&) const = default;
};

/// Walk settings of the fs_scanner section, read once per job run.
struct WalkSettings {
    std::set<std::string> bl_file_names;  ///< lower-cased file names
    std::set<std::string> bl_file_ext;    ///< lower-cased extensions without dot
    std::vector<std::string> bl_paths;    ///< lower-cased path fragments
    std::set<std::string> bl_only_ext;    ///< when not empty: the only extensions scanned
    int recurse_limit = 30;

    /// init_blacklists: reads the lists (JSON arrays, or JSON texts of arrays)
    /// from the job configuration's fs_scanner section; absent lists are empty.
    static WalkSettings FromConfig(const CfgTree& jobCfg);

    /// True when the lower-cased folder path holds any fragment of bl_paths.
    bool path_blacklisted(const std::string& folderPath) const;
};

/// sd_tl: the walk of one root. Folders are listed only as entries are
/// consumed; symbolic links are never entered. A root ending in "*" walks its
/// parent, keeping only top-level names that start with the prefix.
class DirWalk {
public:
    DirWalk(std::string root, bool want_files, const WalkSettings& settings,
            std::function<bool()> stopRequested = {});
    ~DirWalk();
    DirWalk(const DirWalk&) = delete;
    DirWalk& operator=(const DirWalk&) = delete;

    /// Next entry, or none when the walk has ended (also when stopped).
    /// Throws OSError-kind TvxError when the root itself cannot be listed.
    std::optional<WalkEntry> Next();

private:
    struct Frame;
    std::optional<WalkEntry> EnterPending(Frame& f);

    std::string root_;
    std::string prefix_;
    bool want_files_;
    const WalkSettings& settings_;
    std::function<bool()> stop_;
    bool started_ = false;
    std::vector<std::unique_ptr<Frame>> stack_;
};

/// Scan roots of an "all fixed drives" job: ["/"] on Linux and macOS.
std::vector<std::string> GetFixedDrives();

/// "[Errno N] message: 'path'", the system's wording of a failed operation.
std::string OsErrorText(int err, const std::string& path);

}  // namespace tvx::fsscan
