#include "cnc/tempmgr.h"

#include <fmt/format.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <mutex>
#include <optional>
#include <set>

#include "cnc/proccontrol.h"
#include "config/errors.h"
#include "config/logging.h"
#include "config/misc.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

const logging::Logger& Log() { return logging::GetLogger("tempmgr"); }

long CurrentPid() {
#if defined(_WIN32)
    return static_cast<long>(::_getpid());
#else
    return static_cast<long>(::getpid());
#endif
}

std::mutex g_cfgMu;
std::optional<CfgTree> g_processCfg;

int64_t LimitFrom(const CfgTree& cfg) {
    if (!cfg.is_object() || !cfg.contains("tempmanager") || !cfg["tempmanager"].is_object())
        return TempMgr::kDefaultLimit;
    const auto& sec = cfg["tempmanager"];
    auto it = sec.find("limitmegabytes");
    // Whole numbers only: anything else (text, fractions, below zero) is ignored.
    if (it == sec.end() || !it->is_number_integer()) return TempMgr::kDefaultLimit;
    int64_t mb = it->get<int64_t>();
    if (mb < 0 || mb > (INT64_MAX >> 20)) return TempMgr::kDefaultLimit;
    return mb * 1024 * 1024;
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

// Removes a folder tree without following links, going on past entries that
// cannot be removed. Returns the last failure.
std::error_code RemoveTree(const fs::path& dir) {
    std::error_code last, ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) last = ec;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        std::error_code sec;
        auto st = fs::symlink_status(p, sec);
        if (!sec && fs::is_directory(st)) {
            if (auto e = RemoveTree(p)) last = e;
        } else if (!fs::remove(p, sec) && sec) {
            last = sec;
        }
    }
    if (ec) last = ec;
    std::error_code rec;
    if (!fs::remove(dir, rec) && rec) last = rec;
    return last;
}

// The entries of a folder, listed before any of them is removed.
std::vector<fs::path> Entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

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
    std::string tmp = CfgGet<std::string>(use, "dirs", "tmp", "");
    if (tmp.empty())
        throw ConfigError(
            "tempmgr: the configuration has no \"tmp\" entry in section [dirs]; set up the data "
            "folders before making a temporary space manager");
    templimit_ = LimitFrom(use);
    jobsroot_ = fs::path(tmp) / dirName;
    path_ = jobsroot_ / std::to_string(CurrentPid());
    if (test) {
        if (!fs::exists(jobsroot_)) fs::create_directories(jobsroot_);
        LOG_DEBUG(Log(), "tempmgr path {} limit {}", path_.string(), templimit_);
        // Whatever an earlier process with our id left is dropped; Procure
        // makes the folder again.
        CreateFolder(path_);
        CleanPath(path_);
    }
}

void TempMgr::ForgetProcessConfig() {
    std::lock_guard lk(g_cfgMu);
    g_processCfg.reset();
}

void TempMgr::CreateFolder(const fs::path& path) {
    TVX_FN();
    std::error_code ec;
    if (fs::is_directory(path, ec)) return;
    if (!fs::create_directories(path, ec) && ec) {
        std::error_code sec;
        if (fs::exists(fs::symlink_status(path, sec)) && !fs::is_directory(path, sec))
            throw TvxError(
                fmt::format("tempmgr ProcureDir: {} is a file not a dir", path.string()));
        throw fs::filesystem_error("tempmgr cannot create folder", path, ec);
    }
}

void TempMgr::TempSizeCheck() {
    TVX_FN();
    if (templimit_ == 0) return;
    const uintmax_t sum = UsedBytes();
    if (sum > static_cast<uintmax_t>(templimit_)) {
        std::string msg = "temp space '" + path_.string() + "' size " +
                          FormatKilobytes(static_cast<double>(sum) / 1024.0) + "k exceeds limit " +
                          FormatKilobytes(static_cast<double>(templimit_) / 1024.0) + "k";
        LOG_WARNING(Log(), "{}", msg);
        throw PartialScanError(msg, true);
    }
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

fs::path TempMgr::Procure() {
    TVX_FN();
    return ProcureFor(Caller3AsFilename(1));
}

fs::path TempMgr::ProcureFor(const std::string& label) {
    TVX_FN();
    std::error_code ec;
    if (!fs::exists(path_, ec))
        CreateFolder(path_);
    else
        TempSizeCheck();  // what is there already; the caller's new use is not counted
    fs::path req = path_ / SafeLabel(label);
    CreateFolder(req);
    return req;
}

void TempMgr::Clean() {
    TVX_FN();
    std::error_code ec;
    if (!fs::is_directory(path_, ec)) return;
    for (const auto& p : Entries(path_)) {
        LOG_DEBUG(Log(), "Deleting {}", p.string());
        CleanPath(p);
    }
}

void TempMgr::CleanPath(const fs::path& path, int tick) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (!fs::exists(st)) return;  // already gone
    if (fs::is_directory(st)) {
        auto err = RemoveTree(path);
        std::error_code sec;
        if (fs::exists(fs::symlink_status(path, sec)))
            CleanError("delete", path, err ? err.message() : "folder still present", tick);
    } else if (!fs::remove(path, ec) && ec) {
        CleanError("delete", path, ec.message(), tick);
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
    if (!fs::exists(jobsroot_, ec)) return;
    // Processes first, folders second: a process born between the two readings
    // may lose its fresh folder, and its next Procure makes it again.
    std::set<std::string> running;
    for (long pid : GetPids()) running.insert(std::to_string(pid));
    for (const auto& p : Entries(jobsroot_)) {
        if (running.count(p.filename().string())) continue;
        LOG_INFO(Log(), "Deleting tempdir {}", p.string());
        CleanPath(p, 1);
    }
}

}  // namespace tvx
