#include "fsscan/walkervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "cnc/proccontrol.h"
#include "cnc/wire.h"
#include "config/errors.h"
#include "config/fntrail.h"
#include "config/logging.h"
#include "config/plat.h"
#include "config/prefreader.h"
#include "fsscan/scanagent.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/ipc.h"
#include "platform/process.h"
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

// The steady clock keeps the timeouts right when the system time is changed.
double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A file whose agent keeps ending before it takes the file is given up after
// this many new agents (then "AgentError").
constexpr int kMaxRequeues = 3;

// Seconds a file is taken to need until an agent's answers say otherwise.
constexpr double kFirstPerFileGuess = 50e-6;

void Sleep(double sec) { std::this_thread::sleep_for(std::chrono::duration<double>(sec)); }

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
    platform::FolderListing d = platform::FolderListing::Open(folder);
    if (!d) throw TvxError("OSError", OsErrorText(errno, folder), false);
    std::string name;
    std::optional<platform::EntryKind> kind;
    if (!d.Next(name, kind)) throw TvxError("Directory appears to be empty");
}

// "scan_agents": a number, or "auto" for one per core this process may use.
size_t ScanAgentCount(const CfgTree& cfg) {
    if (auto n = prefs::IntOrWord(cfg, "fs_scanner", "scan_agents")) return static_cast<size_t>(*n);
    constexpr unsigned kMaxAgents = 64;  // the setting's own bound
    return std::min(plat::UsableCores(), kMaxAgents);
}

}  // namespace

std::string FsActionName(const std::string& fsaction) {
    if (fsaction == "fsfolders") return "Filesystem List Folders";
    if (fsaction == "fsfiles") return "Filesystem List Files";
    return "Filesystem Scan";
}

WalkerVisor::WalkerVisor(const std::string& jid, IpcEvent stopEvent, IpcQueue upQ, CfgTree allCfg)
    : jid_(jid), stopEvent_(stopEvent), upQ_(upQ), cfg_(std::move(allCfg)) {
    TVX_FN();
    cmdline_ = ParmText(cfg_, "cmdline", "");
    fsaction_ = Lower(ParmText(cfg_, "fsaction", "fsscan"));
    if (fsaction_.empty()) fsaction_ = "fsscan";
    recurseLimit_ = static_cast<int>(prefs::Int(cfg_, "fs_scanner", "recurse_limit"));
    lingerTime_ = prefs::Float(cfg_, "agent", "done_flush_wait", 30.0);
    agents_.resize(ScanAgentCount(cfg_));

    logging::InitLogger(&cfg_, "walkervisor.log");
    LOG_INFO(Log(), "WV init starting for job {}", jid_);
    // An unknown action would scan nothing and still report the scan complete.
    if (fsaction_ != "fsscan" && fsaction_ != "fsfolders" && fsaction_ != "fsfiles")
        throw ConfigError("fsaction '" + fsaction_ +
                          "' unknown in the job's parameters; use fsscan, fsfolders or fsfiles");

    ms_ = std::make_unique<MessageSender>(cfg_);
    CheckRootPaths();
    LOG_DEBUG(Log(), "Roots: {}", SafeText(Join(roots_, ", ")));
    tempMgr_ = std::make_unique<TempMgr>(&cfg_, true);

    Progress("Result Components");
    pathRep_ = std::make_unique<PathReporter>(cfg_);
    { TextScanner probe(cfg_, true); }  // proves the library loads and takes the settings
    // Hits cannot be sealed without the passphrase: fail the start, not every file.
    if (!prefs::Flag(cfg_, "job", "testing")) LoadHitPassphrase(cfg_);

    Progress("VSS Snapshotting");
    rootPairs_ = InitVssFromConfig(cfg_, roots_, vss_);
    // A root that is itself a link is resolved once, here; below it no link
    // is followed. Records keep the root as it was written.
    for (auto& rp : rootPairs_) {
        if (rp.truePath != rp.displayPath || rp.truePath.empty() || rp.truePath.back() == '*')
            continue;
        const auto st = platform::LinkStatus(rp.truePath);
        if (!st || st->kind != platform::FileKind::Link) continue;
        std::error_code ec;
        const std::string real = std::filesystem::canonical(rp.truePath, ec).string();
        if (ec) continue;
        LOG_INFO(Log(), "root {} is a link to {}", SafeText(rp.truePath), SafeText(real));
        rp.truePath = real;
    }
    json dirs = json::array();
    for (const auto& p : rootPairs_) dirs.push_back(json::array({p.truePath, p.displayPath}));
    cfg_["PARMS"]["dirs"] = dirs;
    LOG_INFO(Log(), "WV init complete");
}

WalkerVisor::~WalkerVisor() = default;

void WalkerVisor::Progress(const std::string& ostat, double oprog, const std::string& ustat,
                           double uprog, const json& ext) {
    if (oprog != 0)
        LOG_INFO(Log(), "{} ({}%)", SafeText(ostat), oprog);
    else
        LOG_INFO(Log(), "{}", SafeText(ostat));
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
                    LOG_INFO(Log(), "rootPath {} mapped to {}", SafeText(root), SafeText(v));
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
                LOG_ERROR(Log(), "{}", SafeText(lastError));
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

namespace {

// The reason of a file whose scan agent process died on it.
std::string AgentEndText(std::optional<int> code) {
    if (!code) return "scan process ended";
    if (*code < 0) {
        const std::string name = platform::SignalText(-*code);
        return fmt::format("scan process killed by signal {}{}", -*code,
                           name.empty() ? "" : fmt::format(" ({})", name));
    }
    return fmt::format("scan process exited with status {}", *code);
}

}  // namespace

bool WalkerVisor::AgentAlive(Agent& a) { return a.proc && a.proc->IsAlive(); }

bool WalkerVisor::AgentMayLive(Agent& a) {
    // Reaped, or its channel closed: ask the process; else it is taken as
    // alive without a system call.
    if (!a.proc) return false;
    if (!a.proc->ExitCode() && !a.proc->Channel().Closed()) return true;
    return a.proc->IsAlive();
}

bool WalkerVisor::StopRequested() {
    constexpr auto kLookEvery = std::chrono::milliseconds(20);
    if (stopSeen_) return true;
    const auto now = Clock::now();
    if (now - stopLookedAt_ < kLookEvery) return false;
    stopLookedAt_ = now;
    stopSeen_ = stopEvent_.IsSet();
    return stopSeen_;
}

namespace {

// Handles of agents that could not be ended (a read that not even SIGKILL
// interrupts): kept, never destroyed, so that nothing waits on them.
std::vector<std::unique_ptr<ChildProcess>>& Abandoned() {
    // Made with new and not deleted, so no destructor of these handles runs when the process
    // exits.
    static auto* v = new std::vector<std::unique_ptr<ChildProcess>>();
    return *v;
}

// Seconds between SIGKILL and giving an agent up.
constexpr double kKillWait = 5.0;

}  // namespace

void WalkerVisor::StartAgent(Agent& a) {
    TVX_FN();
    if (a.proc && a.proc->IsAlive()) WaitTerminateAgent(a);
    a.proc.reset();
    // No pause for the start: files queued now wait in the channel until the
    // agent reads them, and their time limit counts from the queueing.
    a.proc = StartChild(kScanAgentEntry, json{{"cfg", cfg_}});
    agentStarted_ = true;
}

void WalkerVisor::WaitTerminateAgent(Agent& a) {
    if (!a.proc) return;
    auto t0 = Clock::now();
    // SIGTERM lets the agent close its senders with their linger time; only
    // an agent that has not ended after that grace is killed, and one that
    // does not even end then is given up.
    if (a.proc->IsAlive()) a.proc->Terminate();
    if (!a.proc->Join(lingerTime_ + 2.0)) {
        LOG_WARNING(Log(), "scanagent {} did not end on SIGTERM, killing it", a.proc->Pid());
        a.proc->Kill();
        if (!a.proc->Join(kKillWait)) {
            LOG_ERROR(Log(), "scanagent {} does not end (stuck in the kernel?), leaving it",
                      a.proc->Pid());
            Abandoned().push_back(std::move(a.proc));
            return;
        }
    }
    LOG_DEBUG(Log(), "agentproc terminated (took {:2.2f})", Since(t0));
}

bool WalkerVisor::LimitsAreDisabled(const PathPair& pp) const {
    std::vector<std::string> roots;
    for (const auto& r : rootPairs_) roots.push_back(r.truePath);
    return fsscan::LimitsDisabledFor(
        prefs::Text(cfg_, "fs_scanner", "disable_limits"), pp.truePath, roots);
}

WalkerVisor::Agent& WalkerVisor::LeastBusy() {
    // An unstarted or ended agent counts as idle.
    Agent* best = &agents_.front();
    for (auto& a : agents_)
        if (a.inflight.size() < best->inflight.size()) best = &a;
    return *best;
}

bool WalkerVisor::Dispatch(bool flush) {
    // Walked files go out in batches, one message for several files, while
    // the walk goes on; an idle agent gets what there is at once, and no
    // file waits here for more than a moment.
    constexpr auto kHoldAtMost = std::chrono::milliseconds(2);
    auto idle = [this] {
        return std::any_of(agents_.begin(), agents_.end(),
                           [](const Agent& a) { return a.inflight.empty(); });
    };
    while (!pending_.empty()) {
        const bool due = flush || pending_.size() >= batch_ ||
                         Clock::now() - pending_.front().queuedAt > kHoldAtMost;
        if (!due && !idle()) return true;
        if (ServiceAll() == Step::Abort) return false;
        Agent& a = LeastBusy();
        const size_t room = maxInFlight_ - std::min(maxInFlight_, a.inflight.size());
        if (!due && !a.inflight.empty()) return true;
        if (room > 0 && room >= std::min(pending_.size(), batch_)) {
            const size_t n = std::min(pending_.size(), room);
            std::vector<InFlight> out(std::make_move_iterator(pending_.begin()),
                                      std::make_move_iterator(pending_.begin() + n));
            pending_.erase(pending_.begin(), pending_.begin() + n);
            EnqueueTo(a, std::move(out));
            continue;
        }
        WaitForRoom(std::min(pending_.size(), batch_));
    }
    return true;
}

void WalkerVisor::WaitForRoom(size_t wanted) {
    // The first answer ends the wait on the channels; then, rather than
    // waking for every answer after it, sleep about as long as the agent
    // takes for the rest, and take the answers many at a time. Half the
    // window stays queued at the agent meanwhile, so it is never left idle
    // by a rough guess.
    WaitAny(0.21);
    for (;;) {
        if (ServiceAll() == Step::Abort) return;
        Agent& a = LeastBusy();
        const size_t room = maxInFlight_ - std::min(maxInFlight_, a.inflight.size());
        if (room >= wanted || a.perFile <= 0) return;
        const double nap =
            std::clamp(static_cast<double>(wanted - room) * a.perFile, kFirstPerFileGuess, 0.02);
        const size_t before = a.inflight.size();
        const auto t0 = Clock::now();
        Sleep(nap);
        if (ServiceAll() == Step::Abort) return;
        const size_t got = before - std::min(before, a.inflight.size());
        if (got == 0) return;  // a slow file: wait on the channel again
        if (a.inflight.empty())
            a.perFile /= 2;  // it ran dry: the guess was long
        else
            a.perFile = 0.5 * a.perFile + 0.5 * Since(t0) / static_cast<double>(got);
    }
}

void WalkerVisor::EnqueueTo(Agent& a, std::vector<InFlight> batch) {
    // An agent that ended since the last look: its last answers and the
    // files it never took are settled first. An agent that ends closes its
    // channel, so the process itself is asked only after that.
    auto gone = [this, &a] { return !a.proc || !AgentMayLive(a); };
    while (!a.inflight.empty() && a.proc && gone())
        if (Service(a) == Step::Abort) break;
    if (gone()) {
        if (a.proc) {
            a.proc->Join(5.0);
            LOG_DEBUG(Log(), "wv restarting scanagent");
        }
        StartAgent(a);
    }
    std::vector<PathPair> pairs;
    pairs.reserve(batch.size());
    const auto now = Clock::now();
    for (auto& f : batch) {
        pairs.push_back(f.pp);
        f.queuedAt = now;  // a file's time limit counts from its hand-over
    }
    PutPathPairs(IpcQueue{&a.proc->Channel(), kToAgentQueue}, pairs);
    if (a.inflight.empty()) a.headStart = now;
    for (auto& f : batch) a.inflight.push_back(std::move(f));
}

void WalkerVisor::Requeue(Agent& a) {
    std::vector<InFlight> rest(std::make_move_iterator(a.inflight.begin()),
                               std::make_move_iterator(a.inflight.end()));
    a.inflight.clear();
    StartAgent(a);
    if (!rest.empty()) EnqueueTo(a, std::move(rest));
}

bool WalkerVisor::AnyInFlight() const {
    return std::any_of(agents_.begin(), agents_.end(),
                       [](const Agent& a) { return !a.inflight.empty(); });
}

WalkerVisor::Step WalkerVisor::ServiceAll() {
    for (auto& a : agents_)
        while (!a.inflight.empty()) {
            const Step st = Service(a);
            if (st == Step::Abort) return st;
            if (st == Step::Waiting) break;
        }
    return StopRequested() ? Step::Abort : Step::Answered;
}

void WalkerVisor::WaitAny(double wait) {
    // Each busy agent's channel (its answers) and end descriptor (its death);
    // what a channel already holds was taken by ServiceAll before this wait.
    std::vector<platform::NativeHandle> fds;
    const auto none = platform::InvalidNative();
    for (auto& a : agents_) {
        if (a.inflight.empty() || !a.proc) continue;
        if (!a.proc->Channel().Closed() && a.proc->Channel().Native() != none)
            fds.push_back(a.proc->Channel().Native());
        if (a.proc->EndHandle() != none) fds.push_back(a.proc->EndHandle());
    }
    // Nothing to wait on (channels closed, ends not yet reaped): a short nap
    // keeps the look-again loop from spinning.
    if (fds.empty()) wait = std::min(wait, 0.01);
    const int ms = static_cast<int>(wait * 1000);
    if (fds.empty())
        Sleep(ms / 1000.0);
    else
        platform::WaitReadable(fds, ms);
}

WalkerVisor::Step WalkerVisor::Service(Agent& a) {
    if (StopRequested()) {
        LOG_INFO(Log(), "wv we are ABORTING");
        return Step::Abort;
    }
    if (a.inflight.empty()) return Step::Answered;
    IpcQueue reply{&a.proc->Channel(), kReplyQueue};
    auto ans = reply.TryGet();
    // With no answer in hand the agent may have ended; an open channel after
    // a quick look says it has not.
    const bool alive = ans || AgentMayLive(a);
    if (!ans && !alive) ans = reply.TryGet();  // its last words
    InFlight& head = a.inflight.front();
    if (ans) {
        if (ans->is_string() && ans->get<std::string>() == "ok") {
            a.inflight.pop_front();
            const auto now = Clock::now();
            // A first guess of what a file takes this agent, for WaitForRoom:
            // low, as a short nap costs a wake-up and a long one idle time.
            if (a.perFile <= 0) a.perFile = kFirstPerFileGuess;
            a.headStart = now;  // the agent goes on with the next file
            return Step::Answered;
        }
        const std::string text = ans->is_string() ? ans->get<std::string>() : ans->dump();
        LOG_ERROR(Log(), "Internal shutdown requested while scanning file {}, shutting down",
                  SafeText(head.pp.displayPath));
        LOG_ERROR(Log(), "Error reported: {}", text);
        Report(head.pp.displayPath, "Partial", "Scan Shutdown Because: " + text);
        for (auto& other : agents_) other.inflight.clear();
        Sleep(2.0);
        exitReason_ = text;
        return Step::Abort;
    }
    if (!alive) {
        // An agent that ended for want of work never saw these files: give
        // them to a new one instead of losing them.
        // So did one that ended after running out of memory on the file it
        // answered last.
        const auto code = a.proc->ExitCode();
        if ((code == kAgentIdleExit || code == kAgentRecycleExit) && head.requeued < kMaxRequeues) {
            for (auto& f : a.inflight) ++f.requeued;
            LOG_DEBUG(Log(), "wv scanagent ended ({}), handing {} files to a new one",
                      code == kAgentIdleExit ? "idle" : "out of memory", a.inflight.size());
            Requeue(a);
            return Step::Waiting;
        }
        Report(head.pp.displayPath, "AgentError", AgentEndText(code));
        LOG_WARNING(Log(), "Scan failed for file {}, agent error, cycling agent",
                    SafeText(head.pp.displayPath));
        a.inflight.pop_front();
        if (!a.inflight.empty()) Requeue(a);
        return Step::Answered;
    }
    const auto started = std::max(head.queuedAt, a.headStart);
    if (Since(started) > largeFileTimeout_ && !LimitsAreDisabled(head.pp)) {
        LOG_WARNING(Log(), "Scan hit timeout for file {}, stopping the scan agent",
                    SafeText(head.pp.displayPath));
        WaitTerminateAgent(a);
        Report(head.pp.displayPath, "Partial", "Large file timeout exceeded");
        LOG_WARNING(Log(), "Scan hit timeout for file {}, file marked as partial.",
                    SafeText(head.pp.displayPath));
        a.inflight.pop_front();
        if (!a.inflight.empty()) Requeue(a);
        return Step::Answered;
    }
    return Step::Waiting;
}

bool WalkerVisor::WalkRoot(const PathPair& rp, bool files, const WalkSettings& settings,
                           long& folders, long folderCount, Clock::time_point& lastProgress) {
    TVX_FN();
    auto stop = [this] { return StopRequested(); };
    try {
        DirWalk walk(rp.truePath, files, settings, stop);
        while (auto ent = walk.Next()) {
            if (!files) {
                if (ent->cls == "folder") ++folders;
                if (fsaction_ == "fsfolders") Report(ent->path, ent->cls, ent->reason);
                continue;
            }
            std::string display = ent->path;
            if (rp.truePath != rp.displayPath &&
                display.compare(0, rp.truePath.size(), rp.truePath) == 0)
                display = rp.displayPath + display.substr(rp.truePath.size());
            if (fsaction_ == "fsfiles" || ent->cls != "file")
                Report(display, ent->cls, ent->reason);
            if (ent->cls == "folder") {
                ++folders;
                if (Since(lastProgress) > progressEvery_) {
                    Progress("Scanning", folderCount > 0 ? folders * 100.0 / folderCount : 0);
                    lastProgress = Clock::now();
                }
            }
            if (fsaction_ != "fsscan" || ent->cls != "file") continue;

            if (testPause_ > 0) Sleep(testPause_);
            pending_.push_back(InFlight{{ent->path, display}, Clock::now(), 0});
            if (!Dispatch(testPause_ > 0)) return false;
        }
    } catch (const std::exception& e) {
        // A root that vanished or cannot be listed costs that root only.
        const std::string text = "Root path " + rp.displayPath + " Error " + ErrorMessageText(e);
        LOG_ERROR(Log(), "{}", SafeText(text));
        Report(rp.displayPath, "foldererror", ErrorMessageText(e));
        Message(text, msglvl::ERROR, "rperr", ErrorTrace(e));
    }
    return !StopRequested();
}

void WalkerVisor::Run() {
    TVX_FN();
    progressEvery_ = prefs::Float(cfg_, "fs_scanner", "progress_every");
    largeFileTimeout_ = prefs::Float(cfg_, "fs_scanner", "large_file_timeout");
    testPause_ = prefs::Float(cfg_, "fs_scanner", "test_pause_between_files");
    maxInFlight_ = static_cast<size_t>(prefs::Int(cfg_, "fs_scanner", "files_in_flight"));
    batch_ = std::max<size_t>(1, maxInFlight_ / 2);
    try {
        const WalkSettings settings = WalkSettings::FromConfig(cfg_);

        // The scan agents start before the counting pass: their start-up
        // (a new process each, loading the scanning library) overlaps it.
        if (fsaction_ != "fsfolders")
            for (auto& a : agents_) StartAgent(a);

        // Counting pass.
        long folderCount = 0;
        auto lastProgress = Clock::now();
        for (const auto& rp : rootPairs_) {
            Progress("Counting folders in " + rp.displayPath, -1);
            if (!WalkRoot(rp, false, settings, folderCount, 0, lastProgress)) {
                Progress("Scan aborted while counting folders");
                Release(1.0);
                return;
            }
        }
        if (fsaction_ == "fsfolders") {
            CloseDown(false, "");
            return;
        }

        Progress("Starting scan agent", 0);
        // An agent that ended during a long count (idle) is started again
        // when its first files go out.
        Progress("Scanning", 0);

        long foldersDone = 0;
        lastProgress = Clock::now();
        for (const auto& rp : rootPairs_) {
            if (!WalkRoot(rp, true, settings, foldersDone, folderCount, lastProgress)) {
                aborting_ = true;
                break;
            }
        }
        // The files walked last go out, and every file in flight is
        // answered before the close-down.
        if (!aborting_ && !Dispatch(true)) aborting_ = true;
        while (!aborting_ && AnyInFlight()) {
            if (ServiceAll() == Step::Abort)
                aborting_ = true;
            else if (AnyInFlight())
                WaitAny(0.21);
        }
        // A stop that ended the walk itself is an abort too, not a complete scan.
        if (stopEvent_.IsSet()) aborting_ = true;
        CloseDown(aborting_, exitReason_);
    } catch (...) {
        // Whatever ends the job, the agent and the senders are closed in order.
        try {
            Release(1.0);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "close-down after a failure failed: {}", e.what());
        }
        throw;
    }
}

void WalkerVisor::Release(double linger) {
    if (released_) return;
    released_ = true;
    for (auto& a : agents_)
        if (a.proc && a.proc->IsAlive()) IpcQueue{&a.proc->Channel(), kToAgentQueue}.Put(kShutdownToken);
    pathRep_->Close(linger);
    if (vss_) {
        LOG_INFO(Log(), "VSS extant, Releasing...");
        vss_->Release();
    }
    // The agents close down side by side: one bound for all of them.
    const auto until = Clock::now() + std::chrono::duration<double>(linger * 2 + 0.1);
    for (auto& a : agents_)
        if (a.proc)
            a.proc->Join(std::max(0.0, std::chrono::duration<double>(until - Clock::now()).count()));
}

void WalkerVisor::CloseDown(bool aborting, const std::string& exiting) {
    TVX_FN();
    if (aborting) lingerTime_ = 1.0;
    Release(lingerTime_);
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
    for (auto& a : agents_) {
        if (!a.proc) continue;
        if (a.proc->IsAlive()) {
            LOG_WARNING(Log(), "Scanagent is still running, terminating it...");
            WaitTerminateAgent(a);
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

bool WalkerModule::Start(TaskArgs& a) {
    platform::ChildSignalDefaults();
    wv_ = std::make_unique<WalkerVisor>(a.jid, a.stopEvent, a.upQ, a.allCfg);
    return true;
}

void WalkerModule::Run(TaskArgs&) { wv_->Run(); }

namespace {

// The file job and the scan agent process, declared at start-up (this
// library is linked whole).
[[maybe_unused]] const bool kRegistered = [] {
    RegisterTaskModule("chd_fs", [] { return std::make_unique<WalkerModule>(); });
    RegisterScanAgentEntry();
    return true;
}();

}  // namespace

}  // namespace tvx
