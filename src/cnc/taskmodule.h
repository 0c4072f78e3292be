// The task-module contract: what every job's code ("dummy", "chd_fs",
// "chd_sql") provides, and the registry through which the job process finds
// it by name. Modules outside this folder register themselves with
// RegisterTaskModule before the child dispatch runs (in main()), so the
// command-and-control code never names them.
//
// ProcMain runs in the job process:
//   1. if (!TaskHandshake(a)) return;          // initDone, then waitRun <= 30 s
//   2. guarded start-up: PerProcessCpuControlCfg(a.allCfg), ignore SIGINT,
//      logging, objects and senders; then
//      PutProgress(a.upQ, {{"pstate","RUNNING"},...});
//      on a failure PutProgress(a.upQ, StartFailProgress(e)) and return;
//   3. the work, checking a.stopEvent.IsSet() often enough to end within 4 s,
//      progress with "oprog" 100 when complete;
//   4. an unhandled failure: job message "run_exception", then
//      PutExitFlag(a.upQ, ErrorMessageText(e)) so the job ends "EXITED".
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
    /// The job process's work (contract above).
    virtual void ProcMain(TaskArgs& a) = 0;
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
/// "Start Fail", message + "\nAT\n" + function trail, {"tb": trace} as text.
nlohmann::json StartFailProgress(const std::exception& e);

}  // namespace tvx
