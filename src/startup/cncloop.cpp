#include "startup/cncloop.h"

#include <iostream>

#include "config/errors.h"

namespace tvx::startup {

void RunCommandAndControl(CfgTree& cfg, StopFlag&) {
    if (CfgGet<std::string>(cfg, "agent", "server", "").empty())
        throw ConfigError("Please specify 'server' setting in [agent] section of tarvexagent.cfg");
    std::cout << "The command-and-control loop is not part of this build yet: the agent stops "
                 "after start-up."
              << std::endl;
}

}  // namespace tvx::startup
