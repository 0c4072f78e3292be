// Child processes of the agent: every job process and every scan agent
// process is a fresh process of this same executable, started by the
// platform's spawn (never a fork-only copy of the running agent).
//
// The child's command line is
//     <exe> --tvx-child <entry> <channel handle> <parent pid>
// `RunChildIfChild`, called first thing in main(), recognises it and runs the
// registered child entry of that name. The parent's first frame on the
// channel is the queue message "start" with the entry's arguments (for a job
// process: the job identifier, the task module and its own copy of the job
// configuration tree).
//
// A child never outlives its parent: it ends with its parent where the system
// can, and checks right after start that its parent is still the pid it was
// given; besides, the end of the channel reads as a set "stop" event, so
// a job notices a vanished agent at its next stop check.
//
// Parent side:
//     auto [proc, waitRun] = StartWaitRunProcess("job", args);   // child is up
//     ... attach limits, report "STARTING" ...
//     SignalWaitRun(waitRun);                                   // child works
//     proc->Channel().TryGet("progress"); proc->IsAlive(); proc->Join(0.05);
// Child side (the entry gets a ChildContext):
//     ctx.initDone.Set(); if (!ctx.waitRun.Wait(30.0)) return 0; ...
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cnc/ipc.h"
#include "platform/process.h"

namespace tvx {

struct OutboxLoss;

/// First command-line argument of a child process.
inline constexpr const char* kChildFlag = "--tvx-child";

/// Handle of one started child process. Destroying the handle of a child that
/// is still running terminates and reaps it, so no zombie is left behind.
class ChildProcess {
public:
    ChildProcess(platform::Process proc, std::unique_ptr<IpcChannel> channel);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    long Pid() const { return proc_.Pid(); }
    /// Reaps the child when it has ended.
    bool IsAlive();
    /// Asks it to end (SIGTERM).
    void Terminate();
    /// Ends it at once (SIGKILL).
    void Kill();
    /// Waits up to `timeoutSec` for the end; true when it has ended (reaped).
    bool Join(double timeoutSec);
    /// Exit status once ended: the exit code, or minus the signal number.
    std::optional<int> ExitCode() const { return exitCode_; }
    /// Seen to have ended (reaped), without asking the system again.
    bool Ended() const { return ended_; }

    IpcChannel& Channel() { return *channel_; }

    /// What the child's senders could not keep, as it told so far (taken).
    OutboxLoss TakeOutboxLoss();

    /// A handle that waits readable once the child has ended, or invalid
    /// where the system has none. Owned by this object.
    platform::NativeHandle EndHandle() const { return proc_.EndHandle(); }

private:
    void Reap(bool block);
    void PassOnOutboxLoss();

    platform::Process proc_;
    std::unique_ptr<IpcChannel> channel_;
    std::optional<int> exitCode_;
    bool ended_ = false;
};

struct ChildStartOptions {
    /// Executable to run; this process's own executable when empty.
    std::filesystem::path exe;
    /// Must exist at start; the application folder when empty.
    std::filesystem::path appDir;
};

/// Starts a child running `entry` and sends it `args` as its "start" message.
std::unique_ptr<ChildProcess> StartChild(const std::string& entry, const nlohmann::json& args,
                                         const ChildStartOptions& opts = {});

/// The start handshake: a child that has set "initDone" and waits for
/// `waitRun` before it does its work.
struct WaitRunStart {
    std::unique_ptr<ChildProcess> proc;
    IpcEvent waitRun;
};

/// Starts the child and returns once it has set "initDone". Fails with
/// "Start process error: app folder missing (did the user uninstall it?)" or,
/// after `timeoutSec`, "Start process error: timeout waiting for process to
/// start" (the late child is left to end by itself on its own 30 s rule).
WaitRunStart StartWaitRunProcess(const std::string& entry, const nlohmann::json& args,
                                 double timeoutSec = 5.0, const ChildStartOptions& opts = {});

/// Lets the child work.
void SignalWaitRun(const IpcEvent& waitRun);

// ---- Child side ---------------------------------------------------------------

/// What a child entry receives.
struct ChildContext {
    std::string entry;
    nlohmann::json args;  ///< the parent's "start" message
    IpcChannel& parent;
    IpcEvent initDone;  ///< "initDone"
    IpcEvent waitRun;   ///< "waitRun"
};

/// A child entry returns the process's exit code.
using ChildEntry = std::function<int(ChildContext&)>;

/// Registers an entry by name (before RunChildIfChild runs, e.g. in main()).
void RegisterChildEntry(const std::string& name, ChildEntry entry);

/// When this process was started as a child, runs its entry and returns the
/// exit code to end with; otherwise returns nothing and does nothing.
std::optional<int> RunChildIfChild(int argc, char** argv);

/// Registers the entries of this folder ("job").
/// Called by RunChildIfChild; safe to call more than once.
void RegisterCncChildEntries();

}  // namespace tvx
