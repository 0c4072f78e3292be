#include "startup/agentservice.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/prefreader.h"
#include "config/errors.h"
#include "config/foldersconfigs.h"
#include "config/logging.h"
#include "platform/env.h"
#include "platform/safefs.h"
#include "platform/service.h"
#include "config/plat.h"
#include "startup/buildinfo.h"
#include "startup/instancelock.h"
#include "startup/startup.h"

namespace tvx::startup {
namespace fs = std::filesystem;

namespace {
// One loop for the whole process, shared by every service object.
TarvexAgentService::LoopFn g_loop;

std::string ReprPath(const fs::path& p) { return "'" + p.string() + "'"; }
}  // namespace

void TarvexAgentService::SetLoop(LoopFn loop) { g_loop = std::move(loop); }

TarvexAgentService::TarvexAgentService(std::vector<std::string> args) : args_(std::move(args)) {
    LogInfoMsg("\n" + buildinfo::VBANNER);
    cfg_ = CfgTree::object();
    cfg_["agent"] = CfgTree::object();
    try {
        LoadConfigFile(cfg_, kConfigFileName, setupLog_);
        prefs::CheckSettings(cfg_);
    } catch (const std::exception& e) {
        LogErrorMsg(ErrorDetail(e, "config load", &setupLog_));
        cfg_ = CfgTree::object();
        return;
    }
    try {
        InitDirs("Agent", cfg_, setupLog_);
        CheckRunTestArgs();
    } catch (const std::exception& e) {
        LogErrorMsg(ErrorDetail(e, "folder setup", &setupLog_));
        cfg_ = CfgTree::object();
        return;
    }
    try {
        // Before anything is emptied or opened: a second agent on the same
        // data folder would empty the first one's temporary folder and share
        // its job-state store.
        lock_ = std::make_unique<InstanceLock>(prefs::Text(cfg_, "dirs", "data"));
    } catch (const AgentRunningError& e) {
        LogErrorMsg(e.what());
        cfg_ = CfgTree::object();
        exitCode_ = kExitAlreadyRunning;
        return;
    } catch (const std::exception& e) {
        LogErrorMsg(ErrorDetail(e, "folder setup", &setupLog_));
        cfg_ = CfgTree::object();
        return;
    }
    try {
        logging::InitLogger(&cfg_, std::string("tarvexagent.log"));
        std::string logDir = prefs::Text(cfg_, "dirs", "log");
        SetPrintLogFolder(logDir);
        stop_.Clear();
        std::string temp = EnsureDir(prefs::Text(cfg_, "dirs", "temp"), &setupLog_, "temp")
                               .string();
        // The folder is configurable; never empty one that holds anything else.
        CheckSafeToEmpty(temp, cfg_);
        CleanInsideDir(temp);
        platform::SetEnv("TEMP", temp);
        platform::SetEnv("TMP", temp);
    } catch (const std::exception& e) {
        LogErrorMsg(ErrorDetail(e, "folder setup", &setupLog_));
        cfg_ = CfgTree::object();
        return;
    }
    LogInfoMsg(FolderPathsMessage(setupLog_));
    LOG_DEBUG(logging::GetLogger("ServiceInit"), "svc initing");
}

// "runtest:A7:30" splits into "runtest", "A7" and "30": A7 becomes both agent id and name, and the
// text "30" the hibernation time. Further parts are ignored, other arguments are skipped, and with
// several runtest arguments the last one wins.
void TarvexAgentService::CheckRunTestArgs() {
    for (const auto& a : args_) {
        if (a.rfind("runtest:", 0) != 0) continue;
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t p; (p = a.find(':', start)) != std::string::npos; start = p + 1)
            parts.push_back(a.substr(start, p - start));
        parts.push_back(a.substr(start));
        if (parts.size() < 3)
            throw ConfigError("runtest argument '" + a +
                              "' needs the form runtest:<agent id>:<hibernation seconds>");
        if (!cfg_.contains("agent") || !cfg_["agent"].is_object()) cfg_["agent"] = CfgTree::object();
        cfg_["agent"]["tAID"] = parts[1];
        cfg_["agent"]["tName"] = parts[1];
        cfg_["agent"]["tHiberTime"] = parts[2];
    }
}

void TarvexAgentService::CleanInsideDir(const std::string& path) {
    const auto& log = logging::GetLogger("ServiceInit");
    safefs::UniqueFd dir = safefs::OpenDir(path);
    for (const auto& name : safefs::ListDirAt(dir.get(), path)) {
        const fs::path entry = fs::path(path) / name;
        const bool isDir = safefs::KindAt(dir.get(), name) == platform::FileKind::Directory;
        LOG_DEBUG(log, "cleaning server tempdir, rming {} {}", isDir ? "dir " : "file",
                  ReprPath(entry));
        int err = 0;
        safefs::RemoveAt(dir.get(), name, entry, [&](const fs::path&, int e) { err = e; });
        // Errors inside a folder are ignored; a top-level file that stays fails.
        if (err && !isDir)
            throw FolderError("cannot delete " + entry.string() +
                              " while emptying the temporary folder: " + std::strerror(err) +
                              "; remove it by hand or fix its permissions");
    }
}

TarvexAgentService::~TarvexAgentService() = default;

// The outer barrier of a run: exceptions from the loop or from a missing loop end up in the log
// and do not reach the caller.
void TarvexAgentService::SvcDoRun() {
    try {
        SvcDoRunActual();
    } catch (const std::exception& e) {
        LogErrorMsg(ErrorDetail(e, "agent start/run"));
    }
}

void TarvexAgentService::SvcDoRunActual() {
    if (exitCode_ != 0) return;  // already reported
    if (cfg_.empty()) {
        LogErrorMsg("TarvexAgent: Problem with config file or service startup");
        return;
    }
    if (plat::WINDOWS) {
        const auto mode = prefs::Int(cfg_, "agent", "set_error_mode", 3);
        platform::SetProcessErrorMode(static_cast<unsigned>(mode));
        if (mode != 3)
            LOG_WARNING(logging::GetLogger("ServiceRun"), "Note: windows error mode nondefault {}", mode);
    }
    if (!g_loop) throw NotImplementedError("the command-and-control loop is not built into this program");
    g_loop(cfg_, stop_);
    LogInfoMsg("Tarvex agent shutting down");
}

void TarvexAgentService::SvcStop() noexcept {
    // Only the flag (and the service manager's word): this may run inside a
    // signal handler, where there is no service manager.
    if (InServiceMode()) platform::ReportServiceStopping(2000);
    stop_.Set();
}

}  // namespace tvx::startup
