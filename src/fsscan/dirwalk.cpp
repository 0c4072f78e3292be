#include "fsscan/dirwalk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "config/errors.h"
#include "config/prefreader.h"

namespace tvx::fsscan {

std::vector<std::string> ListSetting(const CfgTree& jobCfg, const char* key) {
    std::vector<std::string> out = prefs::List(jobCfg, "fs_scanner", key);
    for (auto& item : out) item = Lower(item);
    return out;
}

namespace {

std::string Extension(const std::string& lowerName) {
    // Leading dots do not begin an extension (".profile" has none).
    size_t start = lowerName.find_first_not_of('.');
    if (start == std::string::npos) return "";
    size_t dot = lowerName.rfind('.');
    if (dot == std::string::npos || dot < start) return "";
    return lowerName.substr(dot + 1);
}

#if defined(_WIN32)
constexpr const char* kSeps = "/\\";
constexpr char kSep = '\\';
#else
constexpr const char* kSeps = "/";
constexpr char kSep = '/';
#endif

std::string Join(const std::string& dir, const char* name) {
    if (!dir.empty() && std::strchr(kSeps, dir.back())) return dir + name;
    return dir + kSep + name;
}

}  // namespace

std::string OsErrorText(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

const char* NotRegularReason(platform::EntryKind kind) {
    using K = platform::EntryKind;
    switch (kind) {
        case K::Regular:
        case K::Directory: return nullptr;
        case K::Link: return kReasonSymlink;
        case K::Fifo: return kReasonFifo;
        case K::Socket: return kReasonSocket;
        case K::CharDevice: return kReasonCharDev;
        case K::BlockDevice: return kReasonBlockDev;
        case K::Other: break;
    }
    return kReasonOtherKind;
}

bool LimitsDisabledFor(const std::string& mode, const std::string& path,
                       const std::vector<std::string>& roots) {
    if (mode == "ALL") return true;
    if (mode != "TOP LEVEL") return false;
    const std::string p = Lower(path);
    for (const auto& r : roots) {
        std::string root = Lower(r);
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        // Roots are trimmed first, so "/Data/" becomes "/data" and can equal a parent folder that
        // carries no trailing slash.
        if (root.empty() || p.compare(0, root.size(), root) != 0) continue;
        // Only the first root that the path starts with is considered.
        auto slash = p.find_last_of('/');
        // The parent folder of the path; a file directly under "/" must give "/" rather than an
        // empty text. With root "/data", "/data/a.txt" has parent "/data" and matches, while
        // "/data/sub/a.txt" has "/data/sub" and does not.
        std::string dir = slash == std::string::npos ? "" : slash == 0 ? "/" : p.substr(0, slash);
        return dir == root;
    }
    return false;
}

const char* WalkSettings::file_blacklisted(const std::string& name, bool noExtPasses) const {
    const std::string lname = Lower(name);
    const std::string ext = Extension(lname);
    // The only-extension list is tested first, so its reason wins over the other two. With the
    // list {"docx"}, "README" is refused unless noExtPasses is set, since its extension is empty.
    if (!bl_only_ext.empty() && !bl_only_ext.count(ext) && !(noExtPasses && ext.empty()))
        return "!bl_only_ext";
    if (bl_file_names.count(lname)) return "bl_file_names";
    if (bl_file_ext.count(ext)) return "bl_file_ext";
    return nullptr;
}

WalkSettings WalkSettings::FromConfig(const CfgTree& jobCfg) {
    WalkSettings s;
    for (auto& n : ListSetting(jobCfg, "bl_file_names")) s.bl_file_names.insert(n);
    for (auto& e : ListSetting(jobCfg, "bl_file_ext")) s.bl_file_ext.insert(e);
    s.bl_paths = ListSetting(jobCfg, "bl_paths");
    for (auto& e : ListSetting(jobCfg, "bl_only_ext")) s.bl_only_ext.insert(e);
    s.recurse_limit = static_cast<int>(prefs::Int(jobCfg, "fs_scanner", "recurse_limit"));
    return s;
}

bool WalkSettings::path_blacklisted(const std::string& folderPath) const {
    std::string p = Lower(folderPath);
    // This is a plain substring search. Folder paths built by the walk have no trailing slash, so
    // the fragment "/cache/" misses "/x/cache" itself but hits "/x/cache/a".
    return std::any_of(bl_paths.begin(), bl_paths.end(),
                       [&](const std::string& frag) { return p.find(frag) != std::string::npos; });
}

/// One folder being listed (or waiting to be listed) on the current path.
struct DirWalk::Frame {
    std::string path;
    std::string name;  ///< in its parent folder
    int level = 0;  ///< level of this folder's entries
    platform::FolderListing dir;
    bool opened = false;
    bool stopChecked = false;
};

DirWalk::DirWalk(std::string root, bool want_files, const WalkSettings& settings,
                 std::function<bool()> stopRequested)
    : root_(std::move(root)),
      want_files_(want_files),
      settings_(settings),
      stop_(std::move(stopRequested)) {
    if (!root_.empty() && root_.back() == '*') {
        std::string r = root_.substr(0, root_.size() - 1);
        auto slash = r.find_last_of(kSeps);
        if (slash == std::string::npos) {
            prefix_ = Lower(r);
            root_ = ".";
        } else {
            prefix_ = Lower(r.substr(slash + 1));
            // The system's root keeps its separator ("/", "C:\\").
            const bool systemRoot = slash == 0 || (slash == 2 && r[1] == ':');
            root_ = r.substr(0, systemRoot ? slash + 1 : slash);
        }
    }
}

// Defined here because destroying the stack needs the complete Frame type, which the header only
// declares.
DirWalk::~DirWalk() = default;

std::optional<WalkEntry> DirWalk::EnterPending(Frame& f) {
    f.opened = true;
    errno = 0;
    // Opened by its name in its parent's open descriptor, never by its path:
    // a folder swapped for a link since it was listed is not entered, and
    // neither is anything below a parent swapped since the parent was opened.
    const Frame& parent = *stack_[stack_.size() - 2];
    f.dir = parent.dir.OpenChild(f.name);
    if (f.dir) return std::nullopt;
    int err = errno;
    WalkEntry e{f.path, "foldererror", OsErrorText(err, f.path)};
    // O_DIRECTORY on a link says "not a directory": name the link.
    if ((err == ENOTDIR || err == ELOOP) &&
        parent.dir.KindOf(f.name) == platform::EntryKind::Link)
        e.reason = OsErrorText(ELOOP, f.path) +
                   ": the folder was replaced by a symbolic link "
                   "(not followed)";
    stack_.pop_back();
    return e;
}

std::optional<WalkEntry> DirWalk::Next() {
    TVX_FN();
    if (!started_) {
        started_ = true;
        auto f = std::make_unique<Frame>();
        f->path = root_;
        f->opened = true;
        f->dir = platform::FolderListing::Open(root_);
        if (!f->dir) {
            int err = errno;
            throw TvxError("OSError", OsErrorText(err, root_), false);
        }
        stack_.push_back(std::move(f));
        return WalkEntry{root_, "folder", ""};
    }
    while (!stack_.empty()) {
        Frame& top = *stack_.back();
        if (!top.opened) {
            if (auto err = EnterPending(top)) return err;
            continue;
        }
        if (!top.stopChecked) {
            top.stopChecked = true;
            if (stop_ && stop_()) {
                stack_.clear();  // ends the whole walk, no error
                return std::nullopt;
            }
        }
        std::string entryName;
        std::optional<platform::EntryKind> listed;
        if (!top.dir.Next(entryName, listed)) {
            int err = errno;
            std::string path = top.path;
            stack_.pop_back();
            if (err != 0)
                return WalkEntry{path, "foldererror", "(sd_ents) " + OsErrorText(err, path)};
            continue;
        }
        const char* name = entryName.c_str();
        if (stack_.size() == 1 && !prefix_.empty() && Lower(name).rfind(prefix_, 0) != 0) continue;

        std::string path = Join(top.path, name);
        if (!listed) {
            listed = top.dir.KindOf(entryName);
            if (!listed) {
                int err = errno;
                std::string folder = top.path;
                stack_.pop_back();
                return WalkEntry{folder, "foldererror", "(sd_ents) " + OsErrorText(err, path)};
            }
        }
        const platform::EntryKind kind = *listed;
        if (kind == platform::EntryKind::Directory) {
            if (settings_.path_blacklisted(path)) return WalkEntry{path, "blacklisted", "bl_paths"};
            int childLevel = top.level + 1;
            if (childLevel < settings_.recurse_limit) {
                // Listed lazily, when the caller asks for the next entry.
                auto f = std::make_unique<Frame>();
                f->path = path;
                f->name = name;
                f->level = childLevel;
                stack_.push_back(std::move(f));
            }
            return WalkEntry{path, "folder", ""};
        }
        if (!want_files_) continue;
        // Only regular files are ever opened: links are reported, not followed,
        // and pipes, sockets and devices are never read.
        if (const char* why = NotRegularReason(kind)) return WalkEntry{path, "blacklisted", why};
        if (const char* why = settings_.file_blacklisted(name))
            return WalkEntry{path, "blacklisted", why};
        return WalkEntry{path, "file", ""};
    }
    return std::nullopt;
}

std::vector<std::string> GetFixedDrives() { return platform::FixedDrives(); }

}  // namespace tvx::fsscan
