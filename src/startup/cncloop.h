// Hands a started agent to the command-and-control loop.
#pragma once

#include "config/cfgtree.h"
#include "config/event.h"

namespace tvx::startup {

/// Runs the command-and-control loop until `stop` is set, then its shutdown.
void RunCommandAndControl(CfgTree& cfg, StopFlag& stop);

}  // namespace tvx::startup
