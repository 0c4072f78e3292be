#include "fsscan/walkervisor.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "cnc/proccontrol.h"
#include "cnc/wire.h"
#include "config/errors.h"
#include "config/logging.h"
#include "config/misc.h"
#include "config/plat.h"
#include "fsscan/scanagent.h"
#include "textscan/textscanner.h"

namespace tvx {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using fsscan::DirWalk;
using fsscan::GetFixedDrives;
using fsscan::OsErrorText;
using fsscan::WalkSettings;

namespace {

const logging::Logger& Log() { return logging::GetLogger("walker"); }

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A file whose agent keeps ending before it takes the file is given up after
// this many new agents (then "AgentError").
constexpr int kMaxRequeues = 3;

void Sleep(double sec) { std::this_thread::sleep_for(std::chrono::duration<double>(sec)); }

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string ParmText(const CfgTree& cfg, const std::string& key, const std::string& fallback) {
    return CfgGet<std::string>(cfg, "PARMS", key, fallback);
}

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

std::string DirName(const std::string& p) {
    auto pos = p.find_last_of('/');
    if (pos == std::string::npos) return "";
    if (pos == 0) return "/";
    return p.substr(0, pos);
}

// Lists `folder`; an empty listing is an error.
void CheckListable(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) throw TvxError("OSError", OsErrorText(errno, folder), false);
    bool any = false;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            any = true;
            break;
        }
    }
    ::closedir(d);
    if (!any) throw TvxError("Directory appears to be empty");
}

}  // namespace

std::string FsActionName(const std::string& fsaction) {
    if (fsaction == "fsfolders") return "Filesystem List Folders";
    if (fsaction == "fsfiles") return "Filesystem List Files";
    return "Filesystem Scan";
}

WalkerVisor::WalkerVisor(const std::string& jid, IpcEvent cj2p, IpcQueue upQ, CfgTree allCfg)
    : jid_(jid), cj2p_(cj2p), upQ_(upQ), cfg_(std::move(allCfg)) {
    TVX_FN();
    cmdline_ = ParmText(cfg_, "cmdline", "");
    fsaction_ = Lower(ParmText(cfg_, "fsaction", "fsscan"));
    if (fsaction_.empty()) fsaction_ = "fsscan";
    recurseLimit_ = CfgGet<int>(cfg_, "fs_scanner", "recurse_limit", 30);
    lingerTime_ = CfgNumber(cfg_, "agent", "done_flush_wait", 30.0);

    logging::InitLogger(&cfg_, "walkervisor.log");
    LOG_INFO(Log(), "WV init starting for job {}", jid_);
    // An unknown action would scan nothing and still report the scan complete.
    if (fsaction_ != "fsscan" && fsaction_ != "fsfolders" && fsaction_ != "fsfiles")
        throw ConfigError("fsaction '" + fsaction_ +
                          "' unknown in the job's parameters; use fsscan, fsfolders or fsfiles");

    ms_ = std::make_unique<MessageSender>(cfg_);
    CheckRootPaths();
    LOG_DEBUG(Log(), "Roots: {}", Join(roots_, ", "));
    tempMgr_ = std::make_unique<TempMgr>(&cfg_, true);

    Progress("Result Components");
    pathRep_ = std::make_unique<PathReporter>(cfg_);
    { TextScanner probe(cfg_, true); }  // proves the library loads and takes the settings
    // Hits cannot be sealed without the passphrase: fail the start, not every file.
    if (!CfgGet<bool>(cfg_, "job", "testing", false)) LoadHitPassphrase(cfg_);

    Progress("VSS Snapshotting");
    rootPairs_ = InitVssFromConfig(cfg_, roots_, vss_);
    json dirs = json::array();
    for (const auto& p : rootPairs_) dirs.push_back(json::array({p.truePath, p.displayPath}));
    cfg_["PARMS"]["dirs"] = dirs;
    LOG_INFO(Log(), "WV init complete");
}

WalkerVisor::~WalkerVisor() = default;

void WalkerVisor::Progress(const std::string& ostat, double oprog, const std::string& ustat,
                           double uprog, const json& ext) {
    if (oprog != 0)
        LOG_INFO(Log(), "{} ({}%)", ostat, oprog);
    else
        LOG_INFO(Log(), "{}", ostat);
    PutProgress(
        upQ_,
        json{{"ostat", ostat}, {"oprog", oprog}, {"ustat", ustat}, {"uprog", uprog}, {"ext", ext}});
}

void WalkerVisor::Message(const std::string& text, int level, const std::string& key,
                          const json& ext) {
    ms_->SendMessage(text, level, key, ext);
}

void WalkerVisor::CheckRootPaths() {
    TVX_FN();
    std::string cmd = Lower(cmdline_);
    cmd.erase(std::remove(cmd.begin(), cmd.end(), '+'), cmd.end());
    std::vector<std::string> kept;
    if (cmd == "scanfixeddrives") {
        kept = GetFixedDrives();
    } else if (cmd == "scandirs") {
        std::vector<std::string> configured;
        if (CfgHas(cfg_, "PARMS", "dirs") && cfg_["PARMS"]["dirs"].is_array())
            for (const auto& d : cfg_["PARMS"]["dirs"])
                if (d.is_string()) configured.push_back(d.get<std::string>());
        std::string lastError;
        for (std::string root : configured) {
            if (root.size() > 2 && root.front() == '%' && root.back() == '%') {
                const std::string name = root.substr(1, root.size() - 2);
                if (const char* v = std::getenv(name.c_str())) {
                    LOG_INFO(Log(), "rootPath {} mapped to {}", root, v);
                    root = v;
                }
            }
            if (root.size() == 2 && root[1] == ':') root += "\\";
            try {
                std::string folder = root;
                if (!root.empty() && root.back() == '*') {
                    folder = DirName(root);
                    if (folder.empty()) folder = ".";
                }
                CheckListable(folder);
                kept.push_back(root);
            } catch (const std::exception& e) {
                lastError = "Root path " + root + " Error " + ErrorMessageText(e);
                Message(lastError, msglvl::ERROR, "rperr", ErrorTrace(e));
                LOG_ERROR(Log(), "{}", lastError);
            }
        }
        if (kept.empty()) {
            if (configured.size() > 1)
                throw TvxError("Wanted paths all invalid or inaccesible (check Messages)");
            if (!lastError.empty()) throw TvxError(lastError);
            throw TvxError("Error accessing directory");
        }
    } else {
        throw TvxError("cmdline invalid (must be \"scanfixeddrives\" or \"scandirs\")");
    }
    roots_ = kept;
    cfg_["PARMS"]["dirs"] = kept;
    Message("Root paths OK to scan: " + Join(kept, ", "), msglvl::DEBUG, "rpok", json(kept));
}

void WalkerVisor::Report(const std::string& path, const std::string& status,
                         const std::string& reason) {
    pathRep_->Emit(path, status, reason);
}

bool WalkerVisor::AgentAlive() { return agent_ && agent_->IsAlive(); }

void WalkerVisor::StartAgent() {
    TVX_FN();
    agent_.reset();
    agent_ = StartChild(kScanAgentEntry, json{{"cfg", cfg_}});
    agentStarted_ = true;
    Sleep(0.3);
}

void WalkerVisor::RestartAgentIfEnded() {
    if (!agent_ || AgentAlive()) return;
    agent_->Join(5.0);
    LOG_DEBUG(Log(), "wv restarting scanagent");
    StartAgent();
}

void WalkerVisor::WaitTerminateAgent() {
    if (!agent_) return;
    auto t0 = Clock::now();
    if (agent_->IsAlive()) agent_->Terminate();
    while (agent_->IsAlive()) Sleep(0.05);
    LOG_DEBUG(Log(), "agentproc terminated (took {:2.2f})", Since(t0));
}

bool WalkerVisor::LimitsAreDisabled(const PathPair& pp) const {
    const std::string mode = CfgGet<std::string>(cfg_, "fs_scanner", "disable_limits", "NONE");
    if (mode == "ALL") return true;
    if (mode != "TOP LEVEL") return false;
    const std::string p = Lower(pp.truePath);
    for (const auto& r : rootPairs_) {
        const std::string root = Lower(r.truePath);
        if (p.compare(0, root.size(), root) == 0) {
            std::string rootNoSep = root;
            while (rootNoSep.size() > 1 && rootNoSep.back() == '/') rootNoSep.pop_back();
            return DirName(p) == rootNoSep;
        }
    }
    return false;
}

WalkerVisor::Wait WalkerVisor::WaitForAnswer(const PathPair& pp, Clock::time_point& queuedAt,
                                             int& requeued) {
    IpcQueue reply{&agent_->Channel(), kReplyQueue};
    for (;;) {
        if (cj2p_.IsSet()) {
            LOG_INFO(Log(), "wv we are ABORTING");
            return Wait::Abort;
        }
        auto ans = reply.Get(0.21);
        if (!ans && !AgentAlive()) ans = reply.TryGet();  // its last words
        if (ans) {
            if (ans->is_string() && ans->get<std::string>() == "ok") return Wait::Done;
            const std::string text = ans->is_string() ? ans->get<std::string>() : ans->dump();
            LOG_ERROR(Log(), "Internal shutdown requested while scanning file {}, shutting down",
                      pp.displayPath);
            LOG_ERROR(Log(), "Error reported: {}", text);
            Report(pp.displayPath, "Partial", "Scan Shutdown Because: " + text);
            Sleep(2.0);
            exitReason_ = text;
            return Wait::Abort;
        }
        if (!AgentAlive()) {
            // An agent that ended for want of work never saw this file: give
            // it to a new one instead of losing it.
            if (agent_->ExitCode() == kAgentIdleExit && requeued < kMaxRequeues) {
                ++requeued;
                LOG_DEBUG(Log(), "wv scanagent ended idle, handing {} to a new one",
                          pp.displayPath);
                StartAgent();
                IpcQueue{&agent_->Channel(), kToAgentQueue}.Put(
                    json::array({pp.truePath, pp.displayPath}));
                queuedAt = Clock::now();
                return Wait::Requeue;
            }
            Report(pp.displayPath, "AgentError", "");
            LOG_WARNING(Log(), "Scan failed for file {}, agent error, cycling agent",
                        pp.displayPath);
            return Wait::Done;
        }
        if (Since(queuedAt) > largeFileTimeout_ && !LimitsAreDisabled(pp)) {
            WaitTerminateAgent();
            Report(pp.displayPath, "Partial", "Large file timeout exceeded");
            LOG_WARNING(Log(), "Scan hit timeout for file {}, file marked as partial.",
                        pp.displayPath);
            return Wait::Done;
        }
    }
}

void WalkerVisor::Run() {
    TVX_FN();
    progressEvery_ = CfgNumber(cfg_, "fs_scanner", "progress_every", 10.0);
    largeFileTimeout_ = CfgNumber(cfg_, "fs_scanner", "large_file_timeout", 120.0);
    testPause_ = CfgNumber(cfg_, "fs_scanner", "test_pause_between_files", 0.0);
    const WalkSettings settings = WalkSettings::FromConfig(cfg_);
    auto stop = [this] { return cj2p_.IsSet(); };

    // Counting pass.
    long folderCount = 0;
    bool abortedCounting = false;
    for (const auto& rp : rootPairs_) {
        Progress("Counting folders in " + rp.displayPath, -1);
        DirWalk walk(rp.truePath, false, settings, stop);
        while (auto ent = walk.Next()) {
            if (ent->cls == "folder") ++folderCount;
            if (fsaction_ == "fsfolders") Report(ent->path, ent->cls, ent->reason);
        }
        if (cj2p_.IsSet()) {
            abortedCounting = true;
            break;
        }
    }
    if (abortedCounting) {
        Progress("Scan aborted while counting folders");
        return;
    }
    if (fsaction_ == "fsfolders") {
        CloseDown(false, "");
        return;
    }

    Progress("Starting scan agent", 0);
    StartAgent();
    Progress("Scanning", 0);

    long foldersDone = 0;
    auto lastProgress = Clock::now();
    for (const auto& rp : rootPairs_) {
        DirWalk walk(rp.truePath, true, settings, stop);
        while (auto ent = walk.Next()) {
            std::string display = ent->path;
            if (rp.truePath != rp.displayPath &&
                display.compare(0, rp.truePath.size(), rp.truePath) == 0)
                display = rp.displayPath + display.substr(rp.truePath.size());
            if (fsaction_ == "fsfiles" || ent->cls != "file")
                Report(display, ent->cls, ent->reason);
            if (ent->cls == "folder") {
                ++foldersDone;
                if (Since(lastProgress) > progressEvery_) {
                    Progress("Scanning", folderCount > 0 ? foldersDone * 100.0 / folderCount : 0);
                    lastProgress = Clock::now();
                }
            }
            if (fsaction_ != "fsscan" || ent->cls != "file") continue;

            if (testPause_ > 0) Sleep(testPause_);
            // An agent that ended while the walk was busy gets a successor first.
            RestartAgentIfEnded();
            PathPair pp{ent->path, display};
            IpcQueue{&agent_->Channel(), kToAgentQueue}.Put(
                json::array({pp.truePath, pp.displayPath}));
            auto queuedAt = Clock::now();
            int requeued = 0;
            Wait w;
            while ((w = WaitForAnswer(pp, queuedAt, requeued)) == Wait::Requeue) {
            }
            if (w == Wait::Abort) {
                aborting_ = true;
                break;
            }
            RestartAgentIfEnded();
        }
        if (aborting_) break;
    }
    // A stop that ended the walk itself is an abort too, not a complete scan.
    if (cj2p_.IsSet()) aborting_ = true;
    if (agent_) IpcQueue{&agent_->Channel(), kToAgentQueue}.Put(kShutdownToken);
    CloseDown(aborting_, exitReason_);
}

void WalkerVisor::CloseDown(bool aborting, const std::string& exiting) {
    TVX_FN();
    if (aborting) lingerTime_ = 1.0;
    pathRep_->Close(lingerTime_);
    if (vss_) {
        LOG_INFO(Log(), "VSS extant, Releasing...");
        vss_->Release();
    }
    if (agentStarted_ && agent_) {
        auto t0 = Clock::now();
        while (agent_->IsAlive() && Since(t0) < lingerTime_ * 2 + 0.1) Sleep(0.05);
    }
    const std::string action = FsActionName(fsaction_);
    if (aborting && !exiting.empty()) {
        LOG_INFO(Log(), "{} Exited", action);
        PutExitFlag(upQ_, exiting);
        PutProgress(upQ_, json{{"ostat", action + " Exited - " + exiting}});
    } else if (aborting) {
        LOG_INFO(Log(), "Filesystem Scan Aborted");
        PutProgress(upQ_, json{{"ostat", action + " Aborted"}});
    } else {
        LOG_INFO(Log(), "{} Done!", action);
        Progress(action + " Complete", 100, "", 100);
    }
    if (agentStarted_ && agent_) {
        if (agent_->IsAlive()) {
            LOG_WARNING(Log(), "Scanagent is still running, terminating it...");
            WaitTerminateAgent();
        } else {
            LOG_INFO(Log(), "Walkervisor: scanagent has been shutdown ok");
        }
    }
    ms_->Close(lingerTime_);
}

// ---- Task module ------------------------------------------------------------------------

std::string WalkerModule::FriendlyInfo() const {
    std::vector<std::string> d = GetFixedDrives();
    std::string out;
    for (size_t i = 0; i < d.size(); ++i) out += (i ? "," : "") + d[i];
    return out;
}

std::optional<json> WalkerModule::TaskInfo() const {
    return json{{"fixed_drives", GetFixedDrives()}};
}

void WalkerModule::ProcMain(TaskArgs& a) {
    if (!TaskHandshake(a)) return;
    std::unique_ptr<WalkerVisor> wv;
    try {
        TVX_FN();
        PerProcessCpuControlCfg(a.allCfg);
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGTERM, SIG_DFL);
        wv = std::make_unique<WalkerVisor>(a.jid, a.cj2p, a.upQ, a.allCfg);
        PutProgress(a.upQ, json{{"pstate", "RUNNING"}, {"ostat", "Start OK"}});
    } catch (const std::exception& e) {
        json p = StartFailProgress(e);
        p["ext"] = json{{"ret", "STARTFAIL"},
                        {"stre", ErrorText(e)},
                        {"mod", ExcFnTrail(e)},
                        {"tb", ErrorTrace(e)}}
                       .dump();
        p["ustat"] = ErrorText(e) + "\nAT\n" + ExcFnTrail(e);
        PutProgress(a.upQ, p);
        LOG_ERROR(Log(), "Startup FAILED\n{}", ErrorTrace(e));
        return;
    }
    try {
        wv->Run();
    } catch (const std::exception& e) {
        try {
            MessageSender ms(a.allCfg);
            ms.SendMessage("Unhandled toplevel exception in walkervisor Run", msglvl::ERROR,
                           "run_exception", ErrorTrace(e));
            ms.Close(4.0);
        } catch (const std::exception&) {
        }
        LOG_ERROR(Log(), "Unhandled toplevel exception in walkervisor Run\n{}", ErrorTrace(e));
        PutExitFlag(a.upQ, ErrorMessageText(e));
    }
}

void RegisterFsScanModules() {
    RegisterTaskModule("chd_fs", [] { return std::make_unique<WalkerModule>(); });
    RegisterScanAgentEntry();
}

}  // namespace tvx
