// Child entry of this folder: the job process ("job").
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
    a.stopEvent = IpcEvent{&ctx.parent, "stop"};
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

}  // namespace

void RegisterCncChildEntries() {
    RegisterDummyTaskModule();
    RegisterChildEntry(kJobChildEntry, RunJobChild);
}

}  // namespace tvx
