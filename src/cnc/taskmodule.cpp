#include "cnc/taskmodule.h"

#include <map>
#include <mutex>

#include "config/errors.h"
#include "config/fntrail.h"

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
    return json{{"pstate", "STARTFAIL"},
                {"ostat", "Start Fail"},
                {"ustat", ErrorMessageText(e) + "\nAT\n" + ExcFnTrail(e)},
                {"ext", json{{"tb", ErrorTrace(e)}}.dump()}};
}

}  // namespace tvx
