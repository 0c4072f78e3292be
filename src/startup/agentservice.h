// The agent object of a run: loads the configuration, prepares folders and
// logging, then runs the command-and-control loop until stopped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/cfgtree.h"
#include "config/event.h"

namespace tvx::startup {

class TarvexAgentService {
public:
    explicit TarvexAgentService(std::vector<std::string> args);

    /// Runs the agent; failures become an error report.
    void SvcDoRun();
    /// The body of the run (throws).
    void SvcDoRunActual();
    /// Asks the loop to end. Safe from a signal handler.
    void SvcStop() noexcept;

    /// Reads "runtest:<id>:<seconds>" arguments into section "agent".
    void CheckRunTestArgs();

    /// Empties a folder: sub-folders removed whole (errors ignored), files
    /// deleted (a file that cannot be deleted fails).
    static void CleanInsideDir(const std::string& path);

    const CfgTree& cfg() const { return cfg_; }
    const std::vector<std::string>& setupLog() const { return setupLog_; }
    StopFlag& stopEvent() { return stop_; }

    /// The command-and-control loop, installed by the program entry; it
    /// returns when the loop and its shutdown are done.
    using LoopFn = std::function<void(CfgTree&, StopFlag&)>;
    static void SetLoop(LoopFn loop);

private:
    std::vector<std::string> args_;
    CfgTree cfg_;
    std::vector<std::string> setupLog_;
    StopFlag stop_;
};

}  // namespace tvx::startup
