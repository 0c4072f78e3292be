// The directory walk: a lazy, depth-first sequence of (path, class, reason)
// entries under one scan root, with the folder-path, file-name and extension
// blacklists applied and the recursion limit honoured.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/cfgtree.h"
#include "platform/dirwalk.h"

namespace tvx::fsscan {

/// One step of the walk. `cls` is "folder", "blacklisted", "foldererror" or
/// "file"; `reason` explains blacklist and error entries. Only regular files
/// are "file": symbolic links (never followed), FIFOs, sockets and device
/// nodes are "blacklisted" with a reason naming their kind (kNotRegular...).
struct WalkEntry {
    std::string path;
    std::string cls;
    std::string reason;
    bool operator==(const WalkEntry&) const = default;
};

/// Reasons of "blacklisted" entries that are not regular files.
inline constexpr const char* kReasonSymlink = "symbolic link (not followed)";
inline constexpr const char* kReasonFifo = "not a regular file: fifo";
inline constexpr const char* kReasonSocket = "not a regular file: socket";
inline constexpr const char* kReasonCharDev = "not a regular file: character device";
inline constexpr const char* kReasonBlockDev = "not a regular file: block device";
inline constexpr const char* kReasonOtherKind = "not a regular file";

/// The reason for a non-regular kind (nullptr for a regular file or a folder).
const char* NotRegularReason(platform::EntryKind kind);

/// A list setting of the fs_scanner section: a JSON array, or the JSON text of
/// one; entries lower-cased; absent: empty. Throws ConfigError otherwise.
std::vector<std::string> ListSetting(const CfgTree& jobCfg, const char* key);

/// The per-file limit rule of `disable_limits` ("NONE", "TOP LEVEL", "ALL";
/// anything else as "NONE"): "ALL" always; "TOP LEVEL" when `path`, compared
/// in lower case, lies directly in the first root it starts with (trailing
/// separators of a root do not count).
bool LimitsDisabledFor(const std::string& mode, const std::string& path,
                       const std::vector<std::string>& roots);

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

    /// Which file list skips `name`: "!bl_only_ext", "bl_file_names",
    /// "bl_file_ext", or nullptr. Names compare in lower case. With
    /// `noExtPasses` a name without extension passes the only-extension list
    /// (nested objects often have no extension).
    const char* file_blacklisted(const std::string& name, bool noExtPasses = false) const;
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
