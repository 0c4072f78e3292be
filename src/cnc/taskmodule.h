// The task-module contract: what every job's code ("dummy", "chd_fs",
// "chd_sql") provides, and the registry through which the job process finds
// it by name. Modules outside this folder register themselves with
// RegisterTaskModule before the child dispatch runs (in main()), so the
// command-and-control code never names them.
//
// ProcMain, written once here, runs in the job process:
//   1. the handshake: initDone, then waitRun <= 30 s;
//   2. PerProcessCpuControlCfg(a.allCfg), SIGINT ignored, then the module's
//      Start (logging, objects, senders); a failure is put as the "STARTFAIL"
//      progress, a stop seen while starting ends the job "ABORTED"; else
//      "RUNNING";
//   3. the module's Run, checking a.stopEvent.IsSet() often enough to end within
//      4 s, with progress "oprog" 100 when complete; an unhandled failure sends
//      the job message "run_exception" and puts the exit flag, so the job ends
//      "EXITED";
//   4. the module's Stop; a stopped job ends "ABORTED".
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cnc/ipc.h"
#include "config/cfgtree.h"

namespace tvx {

/// ProcMain(initDone, waitRun, jid, stopEvent, upQ, allCfg).
struct TaskArgs {
    IpcEvent initDone;
    IpcEvent waitRun;
    std::string jid;
    IpcEvent stopEvent;  ///< job stop event; also reads as set once the agent is gone
    IpcQueue upQ;   ///< progress queue to the agent
    CfgTree allCfg;
    double waitRunTimeout = 30.0;
};

class TaskModule {
public:
    virtual ~TaskModule() = default;
    /// TASKMOD_VER; empty means the agent's release (VRELEASE).
    virtual std::string Version() const { return {}; }
    virtual std::string FriendlyInfo() const = 0;
    /// Extra task information, when the module has any.
    virtual std::optional<nlohmann::json> TaskInfo() const { return std::nullopt; }
    /// The job process's work, the same for every module (contract above).
    void ProcMain(TaskArgs& a);

protected:
    /// Makes the job's objects. Throws to fail the start; false when the job
    /// was stopped meanwhile.
    virtual bool Start(TaskArgs& a) = 0;
    /// The job's work.
    virtual void Run(TaskArgs& a) = 0;
    /// Ends the job's work after Run or a failed start (closes its senders);
    /// true when the job was stopped and ends "ABORTED". Must not throw.
    virtual bool Stop(TaskArgs&) { return false; }
    /// What the log lines and the "run_exception" message call the module
    /// ("walkervisor").
    virtual std::string RunName() const = 0;
    /// The module's logger name.
    virtual std::string LoggerName() const = 0;
};

using TaskModuleFactory = std::function<std::unique_ptr<TaskModule>()>;

/// Registers (or replaces) a module by name.
void RegisterTaskModule(const std::string& name, TaskModuleFactory factory);
/// A new instance of the named module; null when none is registered.
std::unique_ptr<TaskModule> MakeTaskModule(const std::string& name);
std::vector<std::string> TaskModuleNames();

/// Sets "initDone", then waits for "waitRun"; false when it did not come.
bool TaskHandshake(TaskArgs& a);

/// Puts ["progress", fields] on the queue.
void PutProgress(const IpcQueue& upQ, const nlohmann::json& fields);
/// Puts ["message", record] (job message fields without "jid").
void PutMessage(const IpcQueue& upQ, const nlohmann::json& record);
/// Puts ["exit_flag", text].
void PutExitFlag(const IpcQueue& upQ, const std::string& text);

/// Progress fields of a failed start inside the job process: "STARTFAIL",
/// "Start Fail", error text + "\nAT\n" + function trail, and as text
/// {"ret": "STARTFAIL", "stre": error text, "mod": trail, "tb": trace}.
nlohmann::json StartFailProgress(const std::exception& e);

}  // namespace tvx
