#include "config/foldersconfigs.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "base/text.h"
#include "config/errors.h"
#include "config/plat.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/safefs.h"
#include "config/prefreader.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

// Guards g_dirs and g_tempBase, which are read and replaced as whole values under it.
std::mutex g_dirsMu;
CfgTree g_dirs = CfgTree::object();  // module-level copy of section "dirs"
std::optional<fs::path> g_tempBase;  // replaces the system's temporary folder (tests)

constexpr const char* kNotDict = "incoming/default cfg object must be a dict";

// Absolute, lexically normal, without a trailing separator.
fs::path CleanPath(const fs::path& p) {
    std::error_code ec;
    fs::path a = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) a = p;
    a = a.lexically_normal();
    // "/a/b/" normalizes with an empty last part, so its parent "/a/b" is taken. The root "/" has
    // no relative part and stays as it is.
    if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
    return a;
}

std::string ReadWholeFile(const fs::path& path, const char* what) {
    std::error_code ec;
    // Opening a folder for reading can succeed on POSIX systems and fail only at the first read,
    // so it is caught here with a clearer message.
    if (fs::is_directory(path, ec))
        throw ConfigError(
            fmt::format("The {} {} is a folder, not a file. Put the configuration "
                        "file there or point {} at the file.",
                        what, path.string(), kConfigEnvVar));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, because building the message could overwrite errno.
        int err = errno;
        throw ConfigError(fmt::format(
            "Cannot read {} {}: {}. Check that the file exists and that the agent's user may "
            "read it.",
            what, path.string(), std::strerror(err)));
    }
    std::ostringstream ss;
    // An empty file inserts nothing and sets the fail bit of ss only; the result is then "", which
    // is not an error.
    ss << in.rdbuf();
    if (in.bad())
        throw ConfigError(fmt::format("Reading {} {} failed part-way. Check the file and the disk.",
                                      what, path.string()));
    return ss.str();
}

// Converts a node and, by recursion, its children, so nesting is kept. Integers, floats, booleans
// and strings keep their type: 5 becomes a JSON integer and 5.0 a JSON float.
CfgTree TomlToJson(const toml::node& node) {
    if (auto* t = node.as_table()) {
        CfgTree obj = CfgTree::object();
        for (const auto& [k, v] : *t) obj[std::string(k.str())] = TomlToJson(v);
        return obj;
    }
    if (auto* a = node.as_array()) {
        CfgTree arr = CfgTree::array();
        for (const auto& v : *a) arr.push_back(TomlToJson(v));
        return arr;
    }
    if (auto* s = node.as_string()) return s->get();
    if (auto* i = node.as_integer()) return i->get();
    if (auto* f = node.as_floating_point()) return f->get();
    if (auto* b = node.as_boolean()) return b->get();
    // Dates and times are kept as their TOML text.
    std::ostringstream os;
    if (auto* d = node.as_date())
        os << d->get();
    else if (auto* t = node.as_time())
        os << t->get();
    else if (auto* dt = node.as_date_time())
        os << dt->get();
    return os.str();
}

// The path only names the source in parser errors; the file is not opened here. A parse_error
// becomes a ConfigError, so callers of LoadConfigFile meet the same kind as for a read failure.
CfgTree ParseToml(const std::string& text, const fs::path& path) {
    try {
        toml::table tbl = toml::parse(text, path.string());
        return TomlToJson(tbl);
    } catch (const toml::parse_error& e) {
        const auto& src = e.source();
        throw ConfigError(fmt::format(
            "Configuration file {} is not valid TOML at line {}, column {}: {}. Correct the file "
            "(a redirect must be the very first character '@' followed by the path).",
            path.string(), src.begin.line, src.begin.column, e.description()));
    }
}

// Text value of dirs/key, or "" when missing/empty. Anything else is an error.
std::string DirsValue(const CfgTree& dirs, const std::string& key) {
    auto it = dirs.find(key);
    if (it == dirs.end() || it->is_null()) return "";
    // Throwing here keeps a mistyped setting from silently selecting the default folder.
    if (!it->is_string())
        throw ConfigError(fmt::format(
            "Setting '{}' of section [dirs] must be a folder path in quotes, not {}. Correct the "
            "configuration file.",
            key, it->dump()));
    return it->get<std::string>();
}

std::string UserOfProcess() { return platform::UserName(); }

fs::path DefaultRootImpl(const fs::path& app) {
    if constexpr (plat::LINUX) {
        fs::path packaged = "/opt/brinvale";
        auto rel = app.lexically_relative(packaged);
        bool under = !rel.empty() && *rel.begin() != "..";
        return under ? packaged / "var" : app / "var";
    } else if constexpr (plat::MAC) {
        std::string a = app.string();
        if (a.rfind("/Applications/", 0) == 0) return "/Library/Application Support/Brinvale/Agent";
        return app / "var";
    } else if constexpr (plat::WINDOWS) {
        (void)app;
        return platform::CommonAppDataDir() / "Brinvale" / "Agent";
    } else {
        throw FolderError("Root data folder needs to be defined for this OS");
    }
}

fs::path DefaultTemp(const std::string& appName) {
    {
        std::lock_guard lk(g_dirsMu);
        if (g_tempBase) return *g_tempBase / "Brinvale" / appName;
    }
    if constexpr (plat::WINDOWS) return DefaultRootImpl(GetAppDir()) / "temp";
    if constexpr (plat::MAC) return platform::SystemTempDir() / "Brinvale" / appName;
    return fs::path("/tmp") / "Brinvale" / appName;
}

safefs::Mode DataDirMode(const std::string& level) {
    return level == "low" ? safefs::kGroupDir : safefs::kPrivateDir;
}

// Whether `inner` is `outer` or lies below it (both clean absolute paths).
bool IsWithin(const fs::path& inner, const fs::path& outer) {
    // Because parts are compared, /data2 is not within /data: the relative path is "../data2". An
    // empty result means no relation could be formed, for instance between a relative and an
    // absolute path.
    auto rel = inner.lexically_relative(outer);
    if (rel.empty()) return false;
    if (rel == ".") return true;
    return *rel.begin() != "..";
}

}  // namespace

fs::path GetAppDir() { return plat::GetAppDir(); }

// Cleaned first because the test against /opt/brinvale is purely lexical:
// /opt/brinvale/bin/../../x would otherwise count as lying inside it.
fs::path DefaultRootFolder(const fs::path& appDir) { return DefaultRootImpl(CleanPath(appDir)); }

fs::path ConfigFilePath(const std::string& cfg_filename) {
    if (auto env = platform::GetEnv(kConfigEnvVar); env && !env->empty())
        return platform::PathFromUtf8(*env);
    fs::path name = cfg_filename.empty() ? fs::path(kConfigFileName) : fs::path(cfg_filename);
    if (name.is_absolute()) return name;
    if constexpr (plat::MAC) return fs::path("/Library/Application Support/Brinvale") / name;
    if constexpr (plat::WINDOWS) return platform::CommonAppDataDir() / "Brinvale" / name;
    return fs::path("/opt") / "brinvale" / name;
}

// A missing file is not an error: cfg keeps its values and dirs still gets its two keys. A read or
// parse failure throws before cfg is changed, because merging starts only after the whole file is
// parsed.
void LoadConfigFile(CfgTree& cfg, const std::string& cfg_filename, std::vector<std::string>& log,
                    std::optional<std::string> custom_app_dir) {
    TVX_FN();
    if (!cfg.is_object()) throw ConfigError(kNotDict);

    fs::path app = custom_app_dir ? fs::path(*custom_app_dir) : GetAppDir();
    {
        std::error_code ec;
        // Links are resolved so that the default root, which is chosen by comparing path text, is
        // based on the real location. If that fails, the cleaned path is used.
        fs::path resolved = fs::weakly_canonical(CleanPath(app), ec);
        app = ec ? CleanPath(app) : CleanPath(resolved);
    }

    fs::path cfgPath = ConfigFilePath(cfg_filename);
    std::error_code ec;
    if (fs::exists(cfgPath, ec)) {
        log.push_back(fmt::format("INFO - Config file {} found, loading", cfgPath.string()));
        std::string text = ReadWholeFile(cfgPath, "configuration file");
        if (!text.empty() && text[0] == '@') {
            // Only the first line matters: "@ real.toml\r\nrest" gives "real.toml". Without a
            // newline, find returns npos and substr takes the whole text.
            std::string first = Trim(text.substr(0, text.find('\n')));
            std::string target = Trim(first.substr(1));
            if (target.empty())
                throw ConfigError(fmt::format(
                    "Configuration file {} starts with '@' but names no file after it. Put the "
                    "path of the real configuration file right after the '@'.",
                    cfgPath.string()));
            fs::path tp(target);
            // A relative target is taken from the redirecting file's folder,
            // not from the (unpredictable) working folder of a service.
            if (tp.is_relative()) tp = cfgPath.parent_path() / tp;
            // Replaced so that parser errors and the cfgfile key name the file really read.
            cfgPath = tp;
            log.push_back(
                fmt::format("INFO - Config file redirected to {}, loading", cfgPath.string()));
            // This text is not tested for '@' again, so a redirect is followed once and cannot
            // loop; a second '@' fails as invalid TOML.
            text = ReadWholeFile(cfgPath, "redirected configuration file");
        }
        CfgTree parsed = ParseToml(text, cfgPath);
        // Merges by whole section: with agent {a: 1, b: 2} in cfg and agent {b: 3} in the file,
        // the result is agent {b: 3}. Sections the file does not name stay.
        for (auto& [section, value] : parsed.items()) cfg[section] = value;
    } else {
        log.push_back(
            fmt::format("INFO - Config file {} not found, using defaults", cfgPath.string()));
    }

    // The section must exist even without a file, because InitDirs refuses a tree that lacks it.
    if (!cfg.contains("dirs")) cfg["dirs"] = CfgTree::object();
    if (!cfg["dirs"].is_object())
        throw ConfigError(fmt::format(
            "Section dirs of configuration file {} must be a table ([dirs]); correct the file.",
            cfgPath.string()));
    CfgTree& dirs = cfg["dirs"];
    // Both keys are overwritten whatever the file says. Without a regular file cfgfile becomes "",
    // which CheckSafeToEmpty reads as no file to protect.
    dirs["app"] = app.string();
    dirs["cfgfile"] = fs::is_regular_file(cfgPath, ec) ? cfgPath.string() : std::string();

    log.push_back(fmt::format("INFO - app path {},  cfgfile {}", app.string(), cfgPath.string()));
}

namespace {

std::mutex gFullMu;
std::vector<fs::path> gFull;

// A folder that is only full is usable (what it holds can still be read and
// sent): noted, and the agent starts in its degraded mode.
bool NoteIfFull(safefs::DirHandle dirfd, const fs::path& dir, int err,
                std::vector<std::string>* log, const std::string& usage) {
    const auto space = platform::SpaceOf(dirfd);
    // Pseudo file systems have no blocks at all: not full, unwritable.
    const bool full = platform::IsNoSpace(err) ||
                      (space && space->hasBlocks && (!space->blocksLeft || !space->filesLeft));
    if (!full) return false;
    if (log)
        log->push_back(fmt::format("WARN - {:>16} folder is FULL         {}", usage, dir.string()));
    std::lock_guard<std::mutex> lk(gFullMu);
    if (std::find(gFull.begin(), gFull.end(), dir) == gFull.end()) gFull.push_back(dir);
    return true;
}

}  // namespace

std::vector<fs::path> FullFoldersAtStart() {
    std::lock_guard<std::mutex> lk(gFullMu);
    return gFull;
}

fs::path EnsureDir(const fs::path& path, std::vector<std::string>* log, const std::string& usage,
                   unsigned mode) {
    TVX_FN();
    fs::path dir = CleanPath(path);
    try {
        if (path.empty())
            throw FolderError(
                "Folder path is empty. Set the folder in section [dirs] of the configuration "
                "file or leave the key out for the default.");
        // Every part is checked and missing ones made with `mode`; a folder
        // that another account could replace or fill is refused, never changed.
        safefs::UniqueFd fd = safefs::OpenDir(dir, static_cast<safefs::Mode>(mode));
        const std::string probeName = "AccessTest-" + RandChars(20);
        const fs::path probe = dir / probeName;
        {
            safefs::UniqueFd out;
            try {
                out = safefs::OpenWriteAt(fd.get(), probeName, safefs::kPrivateFile,
                                          safefs::WriteMode::Exclusive, probe);
            } catch (const FolderError& e) {
                if (NoteIfFull(fd.get(), dir, errno, log, usage)) return dir;
                throw FolderError(fmt::format(
                    "Cannot write in folder {}: {} Give user '{}' write access to it, or choose "
                    "another folder in section [dirs] of the configuration file.",
                    dir.string(), e.what(), UserOfProcess()));
            }
            if (!safefs::WriteAll(out.get(), "test\n")) {
                int err = errno;
                safefs::UnlinkAt(fd.get(), probeName);
                if (NoteIfFull(fd.get(), dir, err, log, usage)) return dir;
                throw FolderError(fmt::format(
                    "Cannot write in folder {}: {}. Give user '{}' write access to it, or choose "
                    "another folder in section [dirs] of the configuration file.",
                    dir.string(), std::strerror(err), UserOfProcess()));
            }
        }
        if (!safefs::UnlinkAt(fd.get(), probeName))
            throw FolderError(fmt::format(
                "Cannot delete the test file {}: {}. Give user '{}' delete rights in that folder.",
                probe.string(), std::strerror(errno), UserOfProcess()));
    } catch (const FolderError& e) {
        if (log) {
            log->push_back(
                fmt::format("ERR  - {:>16} folder access failed  {}", usage, dir.string()));
            log->push_back(fmt::format("ERR  - {}", e.what()));
        }
        throw;
    }
    if (log)
        log->push_back(fmt::format("INFO - {:>16} folder access OK      {}", usage, dir.string()));
    return dir;
}

void SetLowSecurity(const fs::path& path, std::vector<std::string>& log) {
    log.push_back(fmt::format("INFO - set low  security folder {}", path.string()));
    // The folders stay closed to other accounts on every system: the agent's
    // processes all run as one account, and a folder that others may write
    // is one they can plant links (reparse points) in.
}

void SetHighSecurity(const fs::path& path, std::vector<std::string>& log) {
    log.push_back(fmt::format("INFO - set high security folder {}", path.string()));
    try {
        // The folder is opened without following links and must be ours
        // already; only its mode is tightened.
        safefs::UniqueFd fd = safefs::OpenDir(path);
        if (std::string why = platform::CloseFolderToOthers(fd.get()); !why.empty())
            log.push_back(fmt::format("WARN - security set-high failed: {}", why));
    } catch (const FolderError& e) {
        log.push_back(fmt::format("WARN - security set-high failed: {}", e.what()));
    }
}

void InitDirs(const std::string& appName, CfgTree& cfg, std::vector<std::string>& log,
              bool with_high_sec) {
    TVX_FN();
    if (!cfg.is_object()) throw ConfigError(kNotDict);
    auto dit = cfg.find("dirs");
    if (dit == cfg.end() || !dit->is_object())
        throw ConfigError(
            "Configuration has no section dirs: load the configuration file (LoadConfigFile) "
            "before setting up the folders.");
    CfgTree& dirs = *dit;

    if constexpr (plat::WINDOWS) {
        const auto u = platform::RunningAccount();
        log.push_back(fmt::format("INFO - Running user ('{}', '{}', {})", u.name, u.domain, u.type));
    }

    std::string appText = DirsValue(dirs, "app");
    fs::path app = appText.empty() ? GetAppDir() : fs::path(appText);

    fs::path root;
    if (std::string r = DirsValue(dirs, "root"); !r.empty()) {
        log.push_back(fmt::format("WARN - root folder explicit override to {}", r));
        root = r;
    } else {
        root = DefaultRootFolder(app);
    }
    root = EnsureDir(root, &log, "root", safefs::kGroupDir);
    dirs["root"] = root.string();

    struct Top {
        const char* key;
        const char* label;
        fs::path fallback;
        safefs::Mode mode;
    };
    const Top tops[] = {{"temp", "temp", DefaultTemp(appName), safefs::kPrivateDir},
                        {"data", "data", root / "data", safefs::kGroupDir},
                        {"log", "log ", root / "logs", safefs::kGroupDir},
                        {"certs", "certs", root / "certs", safefs::kPrivateDir}};
    for (const auto& t : tops) {
        std::string v = DirsValue(dirs, t.key);
        fs::path p = v.empty() ? t.fallback : fs::path(v);
        dirs[t.key] = EnsureDir(p, &log, t.label, t.mode).string();
    }
    dirs["tmp"] = dirs["temp"];

    std::vector<std::string> levels = {"low", "default"};
    if (with_high_sec) levels.push_back("high");
    fs::path data = dirs["data"].get<std::string>();
    for (const auto& level : levels) {
        std::string key = level + "data";
        std::string v = DirsValue(dirs, key);
        fs::path p = v.empty() ? data / level : fs::path(v);
        dirs[key] =
            EnsureDir(p, &log, fmt::format("{:<16}", level + " security"), DataDirMode(level))
                .string();
    }

    SetLowSecurity(dirs["temp"].get<std::string>(), log);
    SetLowSecurity(dirs["log"].get<std::string>(), log);
    SetLowSecurity(dirs["lowdata"].get<std::string>(), log);
    if (with_high_sec) SetHighSecurity(dirs["highdata"].get<std::string>(), log);

    SetDirsFromConfig(cfg);
}

// Affects later InitDirs calls only; folders already resolved stay as they are. nullopt brings
// back the platform's default.
void SetDefaultTempBase(std::optional<fs::path> base) {
    std::lock_guard lk(g_dirsMu);
    g_tempBase = std::move(base);
}

void SetDirsFromConfig(const CfgTree& cfg) {
    // Copied before the lock is taken, so readers wait only for a move. A cfg without a dirs table
    // empties the shared copy.
    CfgTree copy = CfgTree::object();
    if (cfg.is_object()) {
        auto it = cfg.find("dirs");
        if (it != cfg.end() && it->is_object()) copy = *it;
    }
    std::lock_guard lk(g_dirsMu);
    g_dirs = std::move(copy);
}

// Returns a copy, so the caller reads it without the lock and later changes do not reach it.
CfgTree Dirs() {
    std::lock_guard lk(g_dirsMu);
    return g_dirs;
}

void ClearDirs() {
    std::lock_guard lk(g_dirsMu);
    g_dirs = CfgTree::object();
}

fs::path GetDataSubdir(const std::string& subDirName, const CfgTree* cfg,
                       const std::string& security) {
    TVX_FN();
    if (security != "low" && security != "default" && security != "high")
        throw ConfigError(fmt::format(
            "Unknown security level '{}' for a data folder; use \"low\", \"default\" or \"high\".",
            security));
    CfgTree dirs = CfgTree::object();
    if (cfg) {
        if (cfg->is_object() && cfg->contains("dirs") && (*cfg)["dirs"].is_object())
            dirs = (*cfg)["dirs"];
    } else {
        dirs = Dirs();
    }
    if (dirs.empty())
        throw FolderError("Dirs are not set up - please call InitDirs()/SetDirsFromConfig()");
    std::string base = prefs::Text(prefs::Under("dirs", dirs), "dirs", security + "data");
    if (base.empty())
        throw FolderError(fmt::format(
            "The {} security data folder is not set up ({}data missing in section dirs); the "
            "folder set-up must create it (InitDirs with the high-security folder for \"high\").",
            security, security));
    fs::path sub(subDirName);
    if (sub.is_absolute())
        throw FolderError(fmt::format(
            "Data sub-folder name '{}' must be relative to the data folder {}.", subDirName, base));
    fs::path out = CleanPath(fs::path(base) / sub);
    if (!IsWithin(out, CleanPath(base)))
        throw FolderError(fmt::format(
            "Data sub-folder name '{}' must stay inside the data folder {}.", subDirName, base));
    safefs::OpenDir(out, DataDirMode(security));
    return out;
}

std::string RandChars(int n) {
    static constexpr std::string_view consonants = "bdfgjklmnprstvwxz";
    static constexpr std::string_view vowels = "aiueo";
    // One generator per thread, so no lock is needed. Its output is predictable in principle: fit
    // for unique names, not for secrets.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::string out;
    // Letters come in pairs, so an odd n is rounded down: 5 gives 4 letters, and 1 or less gives
    // none.
    for (int i = 0; i < n / 2; ++i) {
        out += consonants[std::uniform_int_distribution<size_t>(0, consonants.size() - 1)(rng)];
        out += vowels[std::uniform_int_distribution<size_t>(0, vowels.size() - 1)(rng)];
    }
    return out;
}

void CheckSafeToEmpty(const std::string& tempDir, const CfgTree& cfg) {
    TVX_FN();
    const CfgTree dirs = (cfg.is_object() && cfg.contains("dirs") && cfg["dirs"].is_object())
                             ? cfg["dirs"]
                             : CfgTree::object();
    std::string cfgfile = prefs::Text(cfg, "dirs", "cfgfile");
    auto refuse = [&](const std::string& why) {
        throw FolderError(fmt::format(
            "Refusing to empty the temporary folder '{}': {}. Its whole content would be deleted "
            "at start. Set \"temp\" in section [dirs] of {} to a folder used only for the agent's "
            "temporary files, or remove the key for the default.",
            tempDir, why, cfgfile.empty() ? "the configuration file" : cfgfile));
    };
    if (Trim(tempDir).empty()) refuse("the path is empty");

    // Compare both the written path and the one with symbolic links resolved,
    // so a link to a protected folder is caught as well.
    auto forms = [](const fs::path& p) {
        std::vector<fs::path> out{CleanPath(p)};
        std::error_code ec;
        fs::path c = fs::weakly_canonical(out[0], ec);
        if (!ec && CleanPath(c) != out[0]) out.push_back(CleanPath(c));
        return out;
    };
    const auto temps = forms(tempDir);

    // Is any form of temp equal to / containing any form of `other`?
    auto contains = [&](const fs::path& other) {
        for (const auto& o : forms(other))
            for (const auto& t : temps)
                if (IsWithin(o, t)) return true;
        return false;
    };
    auto equals = [&](const fs::path& other) {
        for (const auto& o : forms(other))
            for (const auto& t : temps)
                if (o == t) return true;
        return false;
    };

    for (const auto& t : temps) {
        if (t == t.root_path()) refuse("it is the root of the file system");
        auto rel = t.relative_path();
        if (std::distance(rel.begin(), rel.end()) == 1) refuse("it is a top-level system folder");
    }
    for (const auto& s : platform::SystemFolders())
        if (equals(s)) refuse("it is a system folder");
    for (const auto& s : platform::SystemTrees())
        for (const auto& t : temps)
            if (IsWithin(t, s)) refuse(fmt::format("it lies in the system folder {}", s.string()));

    for (const auto& [user, home] : platform::HomeFolders()) {
        if (!contains(home)) continue;
        if (user.empty()) refuse(fmt::format("it is or holds the home folder {}", home.string()));
        refuse(fmt::format("it is or holds the home folder {} of user {}", home.string(), user));
    }

    std::string app = DirsValue(dirs, "app");
    if (contains(app.empty() ? GetAppDir() : fs::path(app)))
        refuse("it is or holds the application folder");
    for (const char* key : {"root", "data", "log", "certs", "lowdata", "defaultdata", "highdata"}) {
        std::string v = DirsValue(dirs, key);
        if (!v.empty() && contains(v))
            refuse(fmt::format("it is or holds the {} folder {}", key, v));
    }
    if (!cfgfile.empty() && contains(cfgfile)) refuse("it holds the configuration file");
}

}  // namespace tvx
