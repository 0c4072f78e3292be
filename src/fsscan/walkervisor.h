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
    WalkerVisor(const std::string& jid, IpcEvent stopEvent, IpcQueue upQ, CfgTree allCfg);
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

    bool LimitsAreDisabled(const PathPair& pathPair) const;
    void CheckRootPaths();

    const std::vector<PathPair>& RootPairs() const { return rootPairs_; }
    const std::string& FsAction() const { return fsaction_; }

private:
    /// A file handed to the scan agent and not yet answered.
    struct InFlight {
        PathPair pp;
        /// When walked; from its hand-over to an agent, when handed over.
        Clock::time_point queuedAt;
        int requeued = 0;
    };
    /// One scan agent process and the files handed to it, in order.
    struct Agent {
        std::unique_ptr<ChildProcess> proc;
        std::deque<InFlight> inflight;
        /// When the process began on its oldest file in flight (its time limit's start).
        Clock::time_point headStart;
        /// Seconds a file takes it lately (0: not known yet).
        double perFile = 0;
    };
    enum class Step { Answered, Waiting, Abort };
    void StartAgent(Agent& a);
    void WaitTerminateAgent(Agent& a);
    Agent& LeastBusy();
    /// Hands the walked files to the agents in batches, waiting while every
    /// agent has its fill; with `flush`, until none is left. False: abort.
    bool Dispatch(bool flush);
    /// Waits until some agent has room for `wanted` more files (or for
    /// whatever the services find first).
    void WaitForRoom(size_t wanted);
    /// Hands files to `a` (started when needed) in one message.
    void EnqueueTo(Agent& a, std::vector<InFlight> batch);
    /// One look at `a`'s oldest file in flight: its answer, its time limit,
    /// a dead or idle process, or the stop event.
    Step Service(Agent& a);
    /// Every answer already there, from every agent.
    Step ServiceAll();
    /// Up to `wait` seconds for an answer or the end of any busy agent.
    void WaitAny(double wait);
    bool AnyInFlight() const;
    /// A new process for `a`, and every file still in flight queued to it again.
    void Requeue(Agent& a);
    bool AgentAlive(Agent& a);
    /// AgentAlive without asking the process while its channel is open and
    /// it was not seen to end (an agent that ends closes its channel).
    bool AgentMayLive(Agent& a);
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
    IpcEvent stopEvent_;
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

    /// The job's scan agents ("scan_agents"); each scans one file at a time.
    std::vector<Agent> agents_;
    /// Walked files not yet handed to an agent.
    std::deque<InFlight> pending_;
    size_t maxInFlight_ = 64;
    /// Files per message to an agent.
    size_t batch_ = 32;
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

protected:
    bool Start(TaskArgs& a) override;
    void Run(TaskArgs& a) override;
    std::string RunName() const override { return "walkervisor"; }
    std::string LoggerName() const override { return "walker"; }

private:
    std::unique_ptr<WalkerVisor> wv_;
};

}  // namespace tvx
