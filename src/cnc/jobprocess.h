// Job processes seen from the agent: building a job's configuration tree,
// starting the job process behind the start handshake, taking its progress
// queue, stopping it (stop event, then force), and putting job progress and
// job messages on the command channel.
//
// Use from the agent loop (CNCAgent):
//     JobProcesses jp(cfg, [&](const Frames& f) { return Send(f); },
//                     {.runJobMode = runJob.has_value(), .taskModVer = VRELEASE});
//     JobTable table(store, jp, ...);        // the table calls StartJob/StopJob
//     loop iteration:   jp.CheckJobs(table);          // drains queues, ends jobs
//                       if (jp.RunJobFinished()) leave the loop;
//     after the loop:   jp.ShutdownJobs(table);       // stop all, "Agent Shutdown"
//     agent info "tm":  jp.GetTMInfo("dummy"), ...; GetRunningUserName()
// Everything runs on the loop thread. StopJob blocks up to the kill time-out
// (4 s) plus the joins.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cnc/childproc.h"
#include "cnc/jobtable.h"
#include "cnc/proccontrol.h"
#include "config/cfgtree.h"

namespace tvx {

/// Time a job process gets to end after its stop event is set.
inline constexpr double WS_KILL_TIMEOUT = 4.0;

/// Name of the child entry that runs a task module in a job process.
inline constexpr const char* kJobChildEntry = "job";

/// A job process as the table holds it: the process (with its channel, which
/// carries the stop event "stop" and the progress queue "progress") and the
/// Windows job object, if any.
class ChildJobProcess : public JobProcess {
public:
    explicit ChildJobProcess(std::unique_ptr<ChildProcess> proc) : proc_(std::move(proc)) {}
    ~ChildJobProcess() override;
    bool IsAlive() override { return proc_->IsAlive(); }
    long Pid() const override { return proc_->Pid(); }

    ChildProcess& Proc() { return *proc_; }
    IpcEvent StopEvent() { return {&proc_->Channel(), "stop"}; }
    IpcQueue Queue() { return {&proc_->Channel(), "progress"}; }
    JobObjectHandle jobObject = nullptr;

private:
    std::unique_ptr<ChildProcess> proc_;
};

/// Sends one command-channel message; returns false (and sends nothing)
/// while the channel is closed.
using CommandSend = std::function<bool(const std::vector<std::string>& frames)>;

struct JobProcOptions {
    /// Run-job mode: "testing" true in the job's tree; progress with oprog 100
    /// or "STARTFAIL" finishes the run.
    bool runJobMode = false;
    /// TASKMOD_VER of the modules (the agent's VRELEASE).
    std::string taskModVer;
    double startTimeout = 5.0;             ///< StartWaitRunProcess
    double waitRunTimeout = 30.0;          ///< the child's wait for "waitRun"
    double killTimeout = WS_KILL_TIMEOUT;  ///< StopJob's grace
    /// Child entry that runs the task module ("job"; tests may pick a
    /// test-only entry that knows extra modules).
    std::string childEntry = kJobChildEntry;
    ChildStartOptions child;
    /// host_name of the job tree; the operating system's host name when empty.
    std::string hostName;
};

/// The job configuration tree: schema sections, then the agent's tree, then
/// the job's "prefs", key by key; "test_db_name" filter; section "job"
/// (job_name, testing); host_name in "agent"; section "PARMS". `step`, when
/// given, holds the name of the step being done (for start failure details).
/// An empty `hostName` means the operating system's host name. The job's
/// "prefs" pass through prefs::JobPrefs: a setting a job may not make fails
/// here, and the keys left out are added to `dropped` when given.
CfgTree BuildJobConfig(const CfgTree& agentCfg, const nlohmann::json& jobRec,
                       const std::string& jid, bool testing, const std::string& hostName,
                       std::string* step = nullptr, std::vector<std::string>* dropped = nullptr);

/// Start failure details: {"tb", "ret": "STARTFAIL", "stre", "mod"} as JSON text.
std::string StartFailDetails(const std::exception& e, const std::string& step);

/// Why an ended job process did not end in order: "job process killed by
/// signal 9", "job process exited with status 3"; none for exit status 0 or
/// a process not seen to end.
std::optional<std::string> AbnormalEnd(const ChildProcess& proc);

/// The effective user's account name; "Unknown (" + 30 chars of the failure + ")".
std::string GetRunningUserName();

/// The operating system's host name.
std::string OsHostName();

class JobProcesses : public JobRunner {
public:
    /// `agentCfg` (with "agent.agent_id" set) must outlive this object.
    JobProcesses(const CfgTree& agentCfg, CommandSend send, JobProcOptions opts = {});
    ~JobProcesses() override;

    // JobRunner
    void StartJob(JobTable& table, const std::string& jid) override;
    std::vector<std::string> StopJob(JobTable& table,
                                     const std::vector<std::string>& jids) override;
    void SendProgress(const std::string& jid, const nlohmann::json& fields) override;
    void ExitedReasonMessage(const std::string& jid, const std::string& reason) override;
    void RefusedJobMessage(const std::string& jid, const std::string& txt) override;

    /// StopJob of every job in the table.
    std::vector<std::string> StopAllJobs(JobTable& table);

    /// Drains one job's progress queue without waiting.
    void ReadJobQ(JobTable& table, const std::string& jid);

    /// One loop iteration's job step: for every job, ReadJobQ; a job whose
    /// process has ended becomes "DONE" (was "RUNNING", no exit flag, exit
    /// status 0) or "EXITED" with its exited-reason message: the exit flag
    /// (warning), or at error level a signal, a non-zero exit status, or an
    /// end before "RUNNING". Its progress is sent and it leaves the table. A
    /// failure for one job is logged.
    void CheckJobs(JobTable& table);

    /// Descriptors the loop may wait on beside the command channel, so that
    /// a job's progress or its end is taken at once rather than at the end of
    /// the wait: each open progress channel, and each unreaped job process's
    /// end descriptor. Valid until the next call into this object.
    std::vector<platform::NativeHandle> WakeFds(JobTable& table);

    /// The shutdown sequence's job part: stops all jobs; each stopped one gets
    /// "Agent Shutdown", state "EXITED", its queue drained, progress sent.
    void ShutdownJobs(JobTable& table);

    /// Sends "JOB_MESSAGE" (adds "mkey" "" when missing, sets "jid").
    void SendJobMessage(const std::string& jid, nlohmann::json message);

    /// {"ver", "finfo"} plus TaskInfo(); "FAIL"/"FAILAT" on a failure.
    nlohmann::json GetTMInfo(const std::string& module) const;

    /// Run-job mode: the run job has reported oprog 100 or "STARTFAIL".
    bool RunJobFinished() const { return runJobFinished_; }

    /// Windows job object and CPU cap for the job process (none elsewhere).
    JobObjectHandle AttachJobObjectAndCpuControl(const CfgTree& cfg, long pid);

private:
    void SendExitedReason(const std::string& jid, const std::string& reason, int lvl);

    const CfgTree& cfg_;
    CommandSend send_;
    JobProcOptions opts_;
    bool runJobFinished_ = false;
};

}  // namespace tvx
