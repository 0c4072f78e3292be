// tarvexagent: the scan agent's single executable.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cnc/childproc.h"
#include "startup/agentservice.h"
#include "startup/cncloop.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
    // libmongoc sets itself up when it is loaded and keeps counters in a
    // /dev/shm file named by pid; a killed process leaves it behind, and a later
    // process given the same pid warns on stderr. Child processes (which the
    // watchdog may kill) inherit this and keep their counters in memory.
    ::setenv("MONGOC_DISABLE_SHM", "1", 0);
    // A job or scan agent process started by the agent runs its child entry only.
    if (auto rc = tvx::RunChildIfChild(argc, argv)) return *rc;

    std::vector<std::string> args(argv, argv + argc);
    tvx::startup::SetProcessArgs(args);
    tvx::startup::TarvexAgentService::SetLoop(tvx::startup::RunCommandAndControl);
    return tvx::startup::Startup(args, tvx::startup::AgentCommands, tvx::startup::kAppUsage);
}
