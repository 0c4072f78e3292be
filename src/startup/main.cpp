// tarvexagent: the scan agent's single executable.
#include <iostream>
#include <string>
#include <vector>

#include "cnc/childproc.h"
#include "startup/agentservice.h"
#include "startup/cncloop.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
    // A job or scan agent process started by the agent runs its child entry only.
    if (auto rc = tvx::RunChildIfChild(argc, argv)) return *rc;

    std::vector<std::string> args(argv, argv + argc);
    tvx::startup::SetProcessArgs(args);
    tvx::startup::TarvexAgentService::SetLoop(tvx::startup::RunCommandAndControl);
    return tvx::startup::Startup(args, tvx::startup::AgentCommands, tvx::startup::kAppUsage);
}
