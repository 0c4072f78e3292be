#include "startup/cncloop.h"

#include "cnc/cncagent.h"
#include "sqlscan/driver.h"
#include "startup/buildinfo.h"
#include "startup/startup.h"

namespace tvx::startup {

namespace {
std::vector<std::string> g_args;
}

void SetProcessArgs(std::vector<std::string> args) { g_args = std::move(args); }
const std::vector<std::string>& ProcessArgs() { return g_args; }

void RunCommandAndControl(CfgTree& cfg, StopFlag& stop) {
    CNCAgentOptions opts;
    opts.args = g_args;
    opts.build = AgentBuildInfo{buildinfo::VRELEASE, buildinfo::VDESC, buildinfo::VBUILDTIME,
                                buildinfo::VGIT, buildinfo::VBANNER};
    opts.macFullDiskAccess = CheckMacFullDiskAccess;
    opts.dbCommandJob = [](const std::string& word) {
        return sqlscan::StashedJobForTestCommand(word, g_args);
    };
    CNCAgent agent(cfg, &stop, std::move(opts));
    agent.Run();
}

}  // namespace tvx::startup
