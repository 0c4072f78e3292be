// Hands a started agent to the command-and-control loop.
#pragma once

#include <string>
#include <vector>

#include "config/cfgtree.h"
#include "config/event.h"

namespace tvx::startup {

/// Runs the command-and-control loop until `stop` is set, then its shutdown.
void RunCommandAndControl(CfgTree& cfg, StopFlag& stop);

/// The process's argument list (program path first), kept for the loop's
/// mode words and the agent information. Set once by the program entry.
void SetProcessArgs(std::vector<std::string> args);
const std::vector<std::string>& ProcessArgs();

}  // namespace tvx::startup
