#include "cnc/taskmodule.h"

#include <map>
#include <mutex>

#include "cnc/messagesender.h"
#include "cnc/proccontrol.h"
#include "config/errors.h"
#include "config/fntrail.h"
#include "config/logging.h"
#include "platform/console.h"

namespace tvx {

using json = nlohmann::json;

namespace {

std::map<std::string, TaskModuleFactory>& Registry() {
    static std::map<std::string, TaskModuleFactory> m;
    return m;
}

std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

void RegisterTaskModule(const std::string& name, TaskModuleFactory factory) {
    std::lock_guard<std::mutex> lk(RegistryMutex());
    Registry()[name] = std::move(factory);
}

std::unique_ptr<TaskModule> MakeTaskModule(const std::string& name) {
    // The factory is copied under the lock and called after the lock is released, so a factory
    // that itself registers or looks up a module does not deadlock on the non-recursive mutex.
    TaskModuleFactory f;
    {
        std::lock_guard<std::mutex> lk(RegistryMutex());
        auto it = Registry().find(name);
        if (it == Registry().end()) return nullptr;
        f = it->second;
    }
    return f();
}

std::vector<std::string> TaskModuleNames() {
    std::lock_guard<std::mutex> lk(RegistryMutex());
    std::vector<std::string> names;
    for (const auto& [n, f] : Registry()) names.push_back(n);
    return names;
}

bool TaskHandshake(TaskArgs& a) {
    a.initDone.Set();
    return a.waitRun.Wait(a.waitRunTimeout);
}

void PutProgress(const IpcQueue& upQ, const json& fields) {
    upQ.Put(json::array({"progress", fields}));
}

void PutMessage(const IpcQueue& upQ, const json& record) {
    upQ.Put(json::array({"message", record}));
}

void PutExitFlag(const IpcQueue& upQ, const std::string& text) {
    upQ.Put(json::array({"exit_flag", text}));
}

json StartFailProgress(const std::exception& e) {
    const std::string trail = ExcFnTrail(e);
    return json{
        {"pstate", "STARTFAIL"},
        {"ostat", "Start Fail"},
        {"ustat", ErrorText(e) + "\nAT\n" + trail},
        {"ext",
         json{{"ret", "STARTFAIL"}, {"stre", ErrorText(e)}, {"mod", trail}, {"tb", ErrorTrace(e)}}
             .dump()}};
}

namespace {

const json kAborted = {{"pstate", "ABORTED"}, {"ostat", "User Abort"}};

}  // namespace

void TaskModule::ProcMain(TaskArgs& a) {
    if (!TaskHandshake(a)) return;
    const logging::Logger& log = logging::GetLogger(LoggerName());
    bool started = false;
    try {
        TVX_FN();
        PerProcessCpuControlCfg(a.allCfg);
        platform::IgnoreConsoleInterrupt();  // the agent stops its job processes itself
        started = Start(a);
    } catch (const std::exception& e) {
        PutProgress(a.upQ, StartFailProgress(e));
        LOG_ERROR(log, "Startup FAILED\n{}", ErrorTrace(e));
        Stop(a);
        return;
    }
    if (!started) {
        Stop(a);
        PutProgress(a.upQ, kAborted);
        return;
    }
    PutProgress(a.upQ, json{{"pstate", "RUNNING"}, {"ostat", "Start OK"}});
    try {
        Run(a);
    } catch (const std::exception& e) {
        const std::string what = "Unhandled toplevel exception in " + RunName() + " Run";
        try {
            MessageSender ms(a.allCfg);
            ms.SendMessage(what, msglvl::ERROR, "run_exception", ErrorTrace(e));
            ms.Close(4.0);
        } catch (const std::exception&) {
        }
        LOG_ERROR(log, "{}\n{}", what, ErrorTrace(e));
        PutExitFlag(a.upQ, ErrorMessageText(e));
    }
    if (Stop(a)) PutProgress(a.upQ, kAborted);
}

}  // namespace tvx
