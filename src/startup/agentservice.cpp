#include "startup/agentservice.h"

#include <cstdlib>
#include <filesystem>

#include "config/errors.h"
#include "config/foldersconfigs.h"
#include "config/logging.h"
#include "startup/buildinfo.h"
#include "startup/startup.h"

namespace tvx::startup {
namespace fs = std::filesystem;

namespace {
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
    } catch (const std::exception& e) {
        LogErrorMsg(ErrorDetail(e, "config load", &setupLog_));
        cfg_ = CfgTree::object();
        return;
    }
    try {
        InitDirs("Agent", cfg_, setupLog_);
        CheckRunTestArgs();
        logging::InitLogger(&cfg_, std::string("tarvexagent.log"));
        std::string logDir = CfgGet<std::string>(cfg_, "dirs", "log", "");
        SetPrintLogFolder(logDir);
        stop_.Clear();
        std::string temp = EnsureDir(CfgGet<std::string>(cfg_, "dirs", "temp", ""), &setupLog_, "temp")
                               .string();
        // The folder is configurable; never empty one that holds anything else.
        CheckSafeToEmpty(temp, cfg_);
        CleanInsideDir(temp);
        setenv("TEMP", temp.c_str(), 1);
        setenv("TMP", temp.c_str(), 1);
    } catch (const std::exception& e) {
        LogErrorMsg(ErrorDetail(e, "folder setup", &setupLog_));
        cfg_ = CfgTree::object();
        return;
    }
    LogInfoMsg(FolderPathsMessage(setupLog_));
    LOG_DEBUG(logging::GetLogger("ServiceInit"), "svc initing");
}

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
    for (const auto& entry : fs::directory_iterator(path)) {
        std::error_code ec;
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            LOG_DEBUG(log, "cleaning server tempdir, rming dir  {}", ReprPath(entry.path()));
            fs::remove_all(entry.path(), ec);  // errors inside are ignored
        } else {
            LOG_DEBUG(log, "cleaning server tempdir, rming file {}", ReprPath(entry.path()));
            if (!fs::remove(entry.path(), ec) || ec)
                throw FolderError("cannot delete " + entry.path().string() +
                                  " while emptying the temporary folder: " + ec.message() +
                                  "; remove it by hand or fix its permissions");
        }
    }
}

void TarvexAgentService::SvcDoRun() {
    try {
        SvcDoRunActual();
    } catch (const std::exception& e) {
        LogErrorMsg(ErrorDetail(e, "agent start/run"));
    }
}

void TarvexAgentService::SvcDoRunActual() {
    if (cfg_.empty()) {
        LogErrorMsg("TarvexAgent: Problem with config file or service startup");
        return;
    }
    if (!g_loop) throw NotImplementedError("the command-and-control loop is not built into this program");
    g_loop(cfg_, stop_);
    LogInfoMsg("Tarvex agent shutting down");
}

void TarvexAgentService::SvcStop() noexcept {
    // Only the flag: this may run inside a signal handler.
    stop_.Set();
}

}  // namespace tvx::startup
