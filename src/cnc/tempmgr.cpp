#include "cnc/tempmgr.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <set>

#include "cnc/proccontrol.h"
#include "config/errors.h"
#include "config/fntrail.h"
#include "config/logging.h"
#include "platform/host.h"
#include "platform/safefs.h"
#include "config/prefreader.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

const logging::Logger& Log() { return logging::GetLogger("tempmgr"); }

long CurrentPid() { return platform::ProcessId(); }

std::mutex g_cfgMu;
std::optional<CfgTree> g_processCfg;

// Process folders emptied by Clean with nothing procured since: the next
// Clean has nothing to do (a scan of plain files procures nothing at all).
std::mutex g_cleanMu;
std::set<fs::path> g_cleanFolders;

bool MarkedClean(const fs::path& p) {
    std::lock_guard lk(g_cleanMu);
    return g_cleanFolders.count(p) > 0;
}

void SetClean(const fs::path& p, bool clean) {
    std::lock_guard lk(g_cleanMu);
    if (clean)
        g_cleanFolders.insert(p);
    else
        g_cleanFolders.erase(p);
}

int64_t LimitFrom(const CfgTree& cfg) {
    return prefs::Int(cfg, "tempmanager", "limitmegabytes") * 1024 * 1024;
}

// Requester labels name folders: keep the file-name-safe characters only.
std::string SafeLabel(const std::string& label) {
    std::string out;
    for (char c : label)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.')
            out += c;
    if (out.find_first_not_of('.') == std::string::npos) out = "tempmgr";
    return out;
}

// Opens a folder of the temporary space: the temporary root is checked as
// any configured folder; below it nothing may be a link (the agent made it all).
safefs::UniqueFd OpenTempFolder(const fs::path& jobsroot, const fs::path& path,
                                std::optional<safefs::Mode> createMode = {}) {
    const fs::path top = jobsroot.parent_path();
    const fs::path rel = path.lexically_normal().lexically_relative(top);
    if (rel.empty() || *rel.begin() == "..") return safefs::OpenDir(path, createMode);
    safefs::UniqueFd root = safefs::OpenDir(top);
    return safefs::OpenSubdirAt(root.get(), rel, createMode, path);
}

// What a removal failure says, for CleanError.
std::string ErrText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::string FormatKilobytes(double kb) {
    // Shortest text that reads back the same value, like the usual float repr.
    std::string s = fmt::format("{}", kb);
    if (s.find_first_of("eEn") != std::string::npos) return s;
    auto dot = s.find('.');
    std::string ip = dot == std::string::npos ? s : s.substr(0, dot);
    std::string frac = dot == std::string::npos ? ".0" : s.substr(dot);
    std::string sign;
    if (!ip.empty() && ip[0] == '-') {
        sign = "-";
        ip.erase(0, 1);
    }
    std::string grouped;
    for (size_t i = 0; i < ip.size(); ++i) {
        if (i > 0 && (ip.size() - i) % 3 == 0) grouped += ',';
        grouped += ip[i];
    }
    return sign + grouped + frac;
}

TempMgr::TempMgr(const CfgTree* cfg, bool test, std::string dirName, SteadyClock clock)
    : clock_(clock ? std::move(clock) : SteadyClock(std::chrono::steady_clock::now)) {
    TVX_FN();
    CfgTree use;
    {
        std::lock_guard lk(g_cfgMu);
        if (!g_processCfg) {
            if (!cfg) throw TvxError("No config supplied");
            g_processCfg = *cfg;
        }
        use = *g_processCfg;
    }
    std::string tmp = prefs::Text(use, "dirs", "tmp");
    if (tmp.empty())
        throw ConfigError(
            "tempmgr: the configuration has no \"tmp\" entry in section [dirs]; set up the data "
            "folders before making a temporary space manager");
    templimit_ = LimitFrom(use);
    jobsroot_ = fs::path(tmp) / dirName;
    path_ = jobsroot_ / std::to_string(CurrentPid());
    if (test) {
        CreateFolder(jobsroot_);
        LOG_DEBUG(Log(), "tempmgr path {} limit {}", path_.string(), templimit_);
        // Whatever an earlier process with our id left is dropped; Procure
        // makes the folder again.
        CreateFolder(path_);
        CleanPath(path_);
        SetClean(path_, false);
    }
}

void TempMgr::ForgetProcessConfig() {
    std::lock_guard lk(g_cfgMu);
    g_processCfg.reset();
}

void TempMgr::CreateFolder(const fs::path& path) {
    TVX_FN();
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st) && !fs::is_symlink(st))
        throw TvxError(fmt::format("tempmgr ProcureDir: {} is a file not a dir", path.string()));
    // Made private to the agent's account; a link or another account's
    // folder on the way is refused (FolderError), never followed.
    OpenTempFolder(jobsroot_, path, safefs::kPrivateDir);
}

void TempMgr::TempSizeCheck() {
    TVX_FN();
    if (templimit_ == 0) return;
    CheckUsed(UsedBytes());
}

void TempMgr::CheckUsed(uint64_t used) const {
    if (templimit_ == 0 || used <= static_cast<uint64_t>(templimit_)) return;
    std::string msg = "temp space '" + path_.string() + "' size " +
                      FormatKilobytes(static_cast<double>(used) / 1024.0) + "k exceeds limit " +
                      FormatKilobytes(static_cast<double>(templimit_) / 1024.0) + "k";
    LOG_WARNING(Log(), "{}", msg);
    throw PartialScanError(msg, true);
}

uint64_t TempMgr::UsedBytes() const {
    uint64_t sum = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec),
        end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_symlink(sec) && it->is_regular_file(sec)) {
            auto sz = it->file_size(sec);
            if (!sec) sum += sz;  // unreadable sizes count 0
        }
    }
    return sum;
}

std::optional<uint64_t> TempMgr::Room() const {
    if (templimit_ == 0) return std::nullopt;
    const uint64_t used = UsedBytes(), limit = static_cast<uint64_t>(templimit_);
    return used >= limit ? 0 : limit - used;
}

fs::path TempMgr::Procure(std::optional<uint64_t>* room) {
    TVX_FN();
    return ProcureFor(Caller3AsFilename(1), room);
}

fs::path TempMgr::ProcureFor(const std::string& label, std::optional<uint64_t>* room) {
    TVX_FN();
    SetClean(path_, false);
    // One walk of the folder serves both the limit check and the room.
    uint64_t used = 0;
    std::error_code ec;
    if (!fs::exists(path_, ec)) {
        CreateFolder(path_);
    } else if (templimit_ != 0) {
        used = UsedBytes();
        CheckUsed(used);  // what is there already; the caller's new use is not counted
    }
    fs::path req = path_ / SafeLabel(label);
    CreateFolder(req);
    if (room) {
        const uint64_t limit = static_cast<uint64_t>(templimit_);
        *room = templimit_ == 0 ? std::nullopt
                                : std::optional<uint64_t>(used >= limit ? 0 : limit - used);
    }
    return req;
}

void TempMgr::Clean() {
    TVX_FN();
    if (MarkedClean(path_)) return;
    std::error_code ec;
    const auto st = fs::symlink_status(path_, ec);
    if (st.type() == fs::file_type::not_found) {
        SetClean(path_, true);  // Procure makes it again
        return;
    }
    if (!fs::is_directory(st)) return;
    try {
        safefs::UniqueFd fd = OpenTempFolder(jobsroot_, path_);
        const int fails = safefs::EmptyDirAt(fd.get(), path_, [this](const fs::path& p, int err) {
            CleanError("delete", p, ErrText(err), 0);
        });
        if (fails == 0) SetClean(path_, true);
    } catch (const FolderError& e) {
        LOG_WARNING(Log(), "Not emptying temporary folder {}: {}", path_.string(), e.what());
    }
}

void TempMgr::CleanPath(const fs::path& path, int tick) {
    // The folder holding the entry is opened safely; the entry itself is
    // removed without following a link (a link goes, its target stays).
    const fs::path parent = path.parent_path();
    try {
        safefs::UniqueFd dir = OpenTempFolder(jobsroot_, parent);
        int fails = safefs::RemoveAt(
            dir.get(), path.filename().string(), path,
            [&](const fs::path&, int err) { CleanError("delete", path, ErrText(err), tick); });
        (void)fails;
    } catch (const FolderError& e) {
        CleanError("delete", path, e.what(), tick);
    }
}

bool TempMgr::CleanError(const std::string& fn, const fs::path& path, const std::string& errText,
                         int tick) {
    if (tick == 0) return false;
    auto now = clock_();
    auto key = std::make_tuple(fn, path.string(), errText);
    auto it = warned_.find(key);
    if (it != warned_.end() && now - it->second < kWarnEvery) return false;
    warned_[key] = now;
    LOG_WARNING(Log(), "Error '{}' in '{}' removing path '{}'", errText, fn, path.string());
    return true;
}

void TempMgr::Tick() {
    TVX_FN();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(jobsroot_, ec))) return;
    // Processes first, folders second: a process born between the two readings
    // may lose its fresh folder, and its next Procure makes it again.
    std::set<std::string> running;
    for (long pid : GetPids()) running.insert(std::to_string(pid));
    safefs::UniqueFd root;
    std::vector<std::string> names;
    try {
        // A "jobs" that is a link or not the agent's own is left alone.
        root = OpenTempFolder(jobsroot_, jobsroot_);
        names = safefs::ListDirAt(root.get(), jobsroot_);
    } catch (const FolderError& e) {
        CleanError("tick", jobsroot_, e.what(), 1);
        return;
    }
    for (const auto& name : names) {
        if (running.count(name)) continue;
        const fs::path p = jobsroot_ / name;
        LOG_INFO(Log(), "Deleting tempdir {}", p.string());
        safefs::RemoveAt(root.get(), name, p, [&](const fs::path&, int err) {
            CleanError("delete", p, ErrText(err), 1);
        });
    }
}

}  // namespace tvx
