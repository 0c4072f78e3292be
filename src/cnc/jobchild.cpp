// Child entries of this folder: the job process ("job"), and the test-only
// entries that the job-process tests start. The test entries are reachable
// only through the child command line and never started by the agent.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cnc/childproc.h"
#include "cnc/dummymod.h"
#include "cnc/jobprocess.h"
#include "cnc/taskmodule.h"
#include "config/errors.h"

namespace tvx {

using json = nlohmann::json;

namespace {

TaskArgs MakeTaskArgs(ChildContext& ctx) {
    // A vanished agent reads as a stop request.
    ctx.parent.SetOnClose("stop");
    TaskArgs a;
    a.initDone = ctx.initDone;
    a.waitRun = ctx.waitRun;
    a.jid = ctx.args.value("jid", "");
    a.cj2p = IpcEvent{&ctx.parent, "stop"};
    a.upQ = IpcQueue{&ctx.parent, "progress"};
    a.allCfg = ctx.args.contains("cfg") ? ctx.args["cfg"] : json::object();
    a.waitRunTimeout = ctx.args.value("waitRunTimeout", 30.0);
    return a;
}

// The job process: runs the task module named in the start message.
int RunJobChild(ChildContext& ctx) {
    TaskArgs a = MakeTaskArgs(ctx);
    const std::string tmod = ctx.args.value("tmod", "");
    auto mod = MakeTaskModule(tmod);
    if (!mod) {
        if (!TaskHandshake(a)) return 0;
        try {
            throw ConfigError("Unknown task module '" + tmod +
                              "' in the job process; the job names a module this agent lacks");
        } catch (const std::exception& e) {
            PutProgress(a.upQ, StartFailProgress(e));
        }
        return 0;
    }
    mod->ProcMain(a);
    return 0;
}

// ---- Test-only task modules and entries ---------------------------------------

// Reports RUNNING, then ignores its stop event for up to 20 s.
class StopDeafModule : public TaskModule {
public:
    std::string FriendlyInfo() const override { return "Stop-deaf test module"; }
    void ProcMain(TaskArgs& a) override {
        if (!TaskHandshake(a)) return;
        PutProgress(a.upQ, json{{"pstate", "RUNNING"}, {"ostat", "Start OK"}});
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            a.cj2p.IsSet();  // read, and ignored
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

// Reports RUNNING, an update without progress fields, a message of an unknown
// kind, then a failure the way task modules do: a "run_exception" job message
// and an exit flag.
class ExitFlagModule : public TaskModule {
public:
    std::string FriendlyInfo() const override { return "Exit-flag test module"; }
    void ProcMain(TaskArgs& a) override {
        if (!TaskHandshake(a)) return;
        PutProgress(a.upQ, json{{"pstate", "RUNNING"}, {"ostat", "Start OK"}});
        PutProgress(a.upQ, json{{"foo", "bar"}});
        a.upQ.Put(json::array({"no_such_kind", 1}));
        a.upQ.Put("not a pair");
        PutMessage(a.upQ, json{{"txt", "test task failed"},
                               {"lvl", 3},
                               {"mkey", "run_exception"},
                               {"ext", "trace text"}});
        PutExitFlag(a.upQ, "test task failed");
    }
};

// Reports RUNNING, then ends at once with exit status 3 and no final progress.
class ExitStatusModule : public TaskModule {
public:
    std::string FriendlyInfo() const override { return "Exit-status test module"; }
    void ProcMain(TaskArgs& a) override {
        if (!TaskHandshake(a)) return;
        PutProgress(a.upQ, json{{"pstate", "RUNNING"}, {"ostat", "Start OK"}});
        std::_Exit(3);
    }
};

int RunTestJobChild(ChildContext& ctx) {
    RegisterTaskModule("test_stopdeaf", [] { return std::make_unique<StopDeafModule>(); });
    RegisterTaskModule("test_exitflag", [] { return std::make_unique<ExitFlagModule>(); });
    RegisterTaskModule("test_exit3", [] { return std::make_unique<ExitStatusModule>(); });
    return RunJobChild(ctx);
}

// Never sets initDone (the start handshake's time-out); ends when its
// parent goes or after 10 s.
int RunTestNoInit(ChildContext& ctx) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ctx.parent.Closed() && std::chrono::steady_clock::now() < end) ctx.parent.PumpWait(0.1);
    return 0;
}

// An intermediate process: starts the job of args["job"] as its own child
// (child entry args["entry"], "job" by default),
// lets it run, reports the job's pid on queue "pid" and waits until its own
// parent goes (or 30 s).
int RunTestJobStarter(ChildContext& ctx) {
    auto started =
        StartWaitRunProcess(ctx.args.value("entry", kJobChildEntry), ctx.args["job"], 5.0);
    SignalWaitRun(started.waitRun);
    ctx.parent.Put("pid", started.proc->Pid());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ctx.parent.Closed() && std::chrono::steady_clock::now() < end) {
        ctx.parent.PumpWait(0.1);
        started.proc->Channel().Pump();
    }
    return 0;
}

}  // namespace

void RegisterCncChildEntries() {
    RegisterDummyTaskModule();
    RegisterChildEntry(kJobChildEntry, RunJobChild);
    RegisterChildEntry("test-job", RunTestJobChild);
    RegisterChildEntry("test-noinit", RunTestNoInit);
    RegisterChildEntry("test-jobstarter", RunTestJobStarter);
}

}  // namespace tvx
