// The agent object of a run: loads the configuration, prepares folders and
// logging, then runs the command-and-control loop until stopped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/cfgtree.h"
#include "config/event.h"

namespace tvx::startup {

class InstanceLock;

class TarvexAgentService {
public:
    explicit TarvexAgentService(std::vector<std::string> args);
    ~TarvexAgentService();

    /// Runs the agent; failures become an error report.
    void SvcDoRun();
    /// The body of the run (throws).
    void SvcDoRunActual();
    /// Asks the loop to end. Safe from a signal handler.
    void SvcStop() noexcept;

    /// Reads "runtest:<id>:<seconds>" arguments into section "agent".
    void CheckRunTestArgs();

    /// Empties a folder without following links (a link goes, its target
    /// stays): sub-folders removed whole (errors ignored), files deleted (a
    /// file that cannot be deleted fails). The folder must pass the folder
    /// checks of EnsureDir.
    static void CleanInsideDir(const std::string& path);

    const CfgTree& cfg() const { return cfg_; }
    /// Exit status the start asks for: 0, or kExitAlreadyRunning when another
    /// agent holds the data folder's lock.
    int exitCode() const { return exitCode_; }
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
    std::unique_ptr<InstanceLock> lock_;
    int exitCode_ = 0;
};

}  // namespace tvx::startup
