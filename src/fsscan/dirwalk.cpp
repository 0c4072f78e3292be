#include "fsscan/dirwalk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/errors.h"

namespace tvx::fsscan {
namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::vector<std::string> ListSetting(const CfgTree& jobCfg, const char* key) {
    std::vector<std::string> out;
    if (!jobCfg.is_object() || !jobCfg.contains("fs_scanner")) return out;
    const auto& sec = jobCfg["fs_scanner"];
    if (!sec.is_object() || !sec.contains(key)) return out;
    CfgTree v = sec[key];
    if (v.is_string()) {
        // A list preference may arrive as the JSON text of a list.
        v = CfgTree::parse(v.get<std::string>(), nullptr, false);
        if (v.is_discarded()) throw ConfigError(std::string("fs_scanner setting '") + key +
                                                "' is neither a list nor the JSON text of a list");
    }
    if (!v.is_array())
        throw ConfigError(std::string("fs_scanner setting '") + key + "' must be a list of texts");
    for (const auto& item : v)
        if (item.is_string()) out.push_back(Lower(item.get<std::string>()));
    return out;
}

std::string Extension(const std::string& lowerName) {
    // Leading dots do not begin an extension (".profile" has none).
    size_t start = lowerName.find_first_not_of('.');
    if (start == std::string::npos) return "";
    size_t dot = lowerName.rfind('.');
    if (dot == std::string::npos || dot < start) return "";
    return lowerName.substr(dot + 1);
}

std::string Join(const std::string& dir, const char* name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

std::string OsErrorText(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

WalkSettings WalkSettings::FromConfig(const CfgTree& jobCfg) {
    WalkSettings s;
    for (auto& n : ListSetting(jobCfg, "bl_file_names")) s.bl_file_names.insert(n);
    for (auto& e : ListSetting(jobCfg, "bl_file_ext")) s.bl_file_ext.insert(e);
    s.bl_paths = ListSetting(jobCfg, "bl_paths");
    for (auto& e : ListSetting(jobCfg, "bl_only_ext")) s.bl_only_ext.insert(e);
    s.recurse_limit = CfgGet<int>(jobCfg, "fs_scanner", "recurse_limit", 30);
    return s;
}

bool WalkSettings::path_blacklisted(const std::string& folderPath) const {
    std::string p = Lower(folderPath);
    return std::any_of(bl_paths.begin(), bl_paths.end(),
                       [&](const std::string& frag) { return p.find(frag) != std::string::npos; });
}

/// One folder being listed (or waiting to be listed) on the current path.
struct DirWalk::Frame {
    std::string path;
    int level = 0;  ///< level of this folder's entries
    DIR* dir = nullptr;
    bool opened = false;
    bool stopChecked = false;
    ~Frame() {
        if (dir) closedir(dir);
    }
};

DirWalk::DirWalk(std::string root, bool want_files, const WalkSettings& settings,
                 std::function<bool()> stopRequested)
    : root_(std::move(root)), want_files_(want_files), settings_(settings),
      stop_(std::move(stopRequested)) {
    if (!root_.empty() && root_.back() == '*') {
        std::string r = root_.substr(0, root_.size() - 1);
        auto slash = r.find_last_of('/');
        if (slash == std::string::npos) {
            prefix_ = Lower(r);
            root_ = ".";
        } else {
            prefix_ = Lower(r.substr(slash + 1));
            root_ = slash == 0 ? "/" : r.substr(0, slash);
        }
    }
}

DirWalk::~DirWalk() = default;

std::optional<WalkEntry> DirWalk::EnterPending(Frame& f) {
    f.opened = true;
    errno = 0;
    f.dir = opendir(f.path.c_str());
    if (f.dir) return std::nullopt;
    WalkEntry e{f.path, "foldererror", OsErrorText(errno, f.path)};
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
        errno = 0;
        f->dir = opendir(root_.c_str());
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
        errno = 0;
        dirent* d = readdir(top.dir);
        if (!d) {
            int err = errno;
            std::string path = top.path;
            stack_.pop_back();
            if (err != 0) return WalkEntry{path, "foldererror", "(sd_ents) " + OsErrorText(err, path)};
            continue;
        }
        const char* name = d->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (stack_.size() == 1 && !prefix_.empty() && Lower(name).rfind(prefix_, 0) != 0) continue;

        std::string path = Join(top.path, name);
        bool isDir = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) {
                int err = errno;
                std::string folder = top.path;
                stack_.pop_back();
                return WalkEntry{folder, "foldererror", "(sd_ents) " + OsErrorText(err, path)};
            }
            isDir = S_ISDIR(st.st_mode);
        }
        if (isDir) {
            if (settings_.path_blacklisted(path)) return WalkEntry{path, "blacklisted", "bl_paths"};
            int childLevel = top.level + 1;
            if (childLevel < settings_.recurse_limit) {
                // Listed lazily, when the caller asks for the next entry.
                auto f = std::make_unique<Frame>();
                f->path = path;
                f->level = childLevel;
                stack_.push_back(std::move(f));
            }
            return WalkEntry{path, "folder", ""};
        }
        if (!want_files_) continue;
        std::string lname = Lower(name);
        std::string ext = Extension(lname);
        if (!settings_.bl_only_ext.empty() && !settings_.bl_only_ext.count(ext))
            return WalkEntry{path, "blacklisted", "!bl_only_ext"};
        if (settings_.bl_file_names.count(lname)) return WalkEntry{path, "blacklisted", "bl_file_names"};
        if (settings_.bl_file_ext.count(ext)) return WalkEntry{path, "blacklisted", "bl_file_ext"};
        return WalkEntry{path, "file", ""};
    }
    return std::nullopt;
}

std::vector<std::string> GetFixedDrives() { return {"/"}; }

}  // namespace tvx::fsscan
