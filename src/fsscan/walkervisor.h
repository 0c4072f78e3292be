// The file-system job "chd_fs": the walker supervisor checks and prepares the
// scan roots, counts the folders, walks the roots again and hands every file
// to a scan agent process, which it watches (time limit per file, dead or
// idle process restarted, internal shutdown requests). Folder and skipped
// path records go out through its own path reporter; progress goes to the
// agent on the progress queue.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cnc/childproc.h"
#include "cnc/messagesender.h"
#include "cnc/taskmodule.h"
#include "cnc/tempmgr.h"
#include "config/cfgtree.h"
#include "fsscan/dirwalk.h"
#include "fsscan/pathreporter.h"
#include "fsscan/scanengine.h"
#include "fsscan/vss.h"

namespace tvx {

/// "fsscan" -> "Filesystem Scan", "fsfolders" -> "Filesystem List Folders",
/// "fsfiles" -> "Filesystem List Files".
std::string FsActionName(const std::string& fsaction);

class WalkerVisor {
public:
    using Clock = std::chrono::steady_clock;

    /// Prepares the job (roots, reporter, library check, shadow copies); any
    /// failure is a start failure.
    WalkerVisor(const std::string& jid, IpcEvent cj2p, IpcQueue upQ, CfgTree allCfg);
    ~WalkerVisor();
    WalkerVisor(const WalkerVisor&) = delete;
    WalkerVisor& operator=(const WalkerVisor&) = delete;

    /// The whole scan.
    void Run();
    void CloseDown(bool aborting, const std::string& exiting);

    void Progress(const std::string& ostat, double oprog = 0, const std::string& ustat = "",
                  double uprog = 0, const nlohmann::json& ext = "");
    void Message(const std::string& text, int level, const std::string& key = "",
                 const nlohmann::json& ext = "");

    void StartAgent();
    void WaitTerminateAgent();
    bool LimitsAreDisabled(const PathPair& pathPair) const;
    void CheckRootPaths();

    const std::vector<PathPair>& RootPairs() const { return rootPairs_; }
    const std::string& FsAction() const { return fsaction_; }

private:
    /// A file handed to the scan agent and not yet answered.
    struct InFlight {
        PathPair pp;
        Clock::time_point queuedAt;
        int requeued = 0;
    };
    enum class Step { Answered, Waiting, Abort };
    /// Hands one file to the agent (started when needed).
    void Enqueue(InFlight f);
    /// One wait of at most `wait` seconds for the oldest file in flight: its
    /// answer, its time limit, a dead or idle agent, or the stop event.
    Step Service(double wait);
    /// A new agent, and every file still in flight queued to it again.
    void Requeue();
    bool AgentAlive();
    /// AgentAlive without asking the process while its channel is open and
    /// it was not seen to end (an agent that ends closes its channel).
    bool AgentMayLive();
    /// The job's stop event, looked at no more than every few milliseconds
    /// (each look is a read on the channel); once seen it stays seen.
    bool StopRequested();
    void Report(const std::string& path, const std::string& status, const std::string& reason);
    /// One root of one pass; a root that cannot be walked is reported and skipped.
    bool WalkRoot(const PathPair& rp, bool files, const fsscan::WalkSettings& settings,
                  long& folders, long folderCount, Clock::time_point& lastProgress);
    /// Shutdown token, agent end, reporter and messages closed; runs once.
    void Release(double linger);

    std::string jid_;
    IpcEvent cj2p_;
    IpcQueue upQ_;
    CfgTree cfg_;
    std::string cmdline_;
    std::string fsaction_;
    int recurseLimit_ = 30;
    double lingerTime_ = 30.0;
    double progressEvery_ = 10.0;
    double largeFileTimeout_ = 120.0;
    /// Tests only: a pause after each file, standing for a slow folder listing.
    double testPause_ = 0.0;

    std::unique_ptr<MessageSender> ms_;
    std::unique_ptr<TempMgr> tempMgr_;
    std::unique_ptr<PathReporter> pathRep_;
    std::unique_ptr<VssTool> vss_;
    std::vector<std::string> roots_;
    std::vector<PathPair> rootPairs_;

    std::unique_ptr<ChildProcess> agent_;
    std::deque<InFlight> inflight_;
    /// When the agent began on the oldest file in flight (its time limit's start).
    Clock::time_point headStart_;
    size_t maxInFlight_ = 16;
    bool agentStarted_ = false;
    bool released_ = false;
    bool aborting_ = false;
    std::string exitReason_;
    bool stopSeen_ = false;
    Clock::time_point stopLookedAt_{};
};

/// The task module "chd_fs".
class WalkerModule : public TaskModule {
public:
    std::string FriendlyInfo() const override;
    std::optional<nlohmann::json> TaskInfo() const override;
    void ProcMain(TaskArgs& a) override;
};

/// Registers the task module "chd_fs" and the scan agent's child entry; call
/// before the child dispatch in main().
void RegisterFsScanModules();

}  // namespace tvx
