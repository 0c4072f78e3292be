// Starting and ending other programs: one spawn for every child of the agent
// (its own job and scan agent processes, the contained converter, external
// tools). A child never outlives the process that started it, gets only the
// handles it is given, and starts with default signal handling. A program
// that cannot be started is an error of Spawn, not a silent exit code.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle.h"

namespace tvx::platform {

/// What a child's standard input, output or error is.
enum class Stdio {
    Inherit,   ///< this process's own
    Null,      ///< the null device
    Pipe,      ///< a pipe whose other end the parent holds (input and output only)
    ToOutput,  ///< standard error only: the same as standard output
    Given,     ///< a handle of the caller's (SpawnOptions::inHandle / outHandle)
};

/// How a child ended.
struct ExitStatus {
    bool signalled = false;  ///< ended by a signal (POSIX) rather than by exiting
    int value = 0;           ///< the exit code, or the signal number

    bool Success() const { return !signalled && value == 0; }
    /// The exit code, or minus the signal number.
    int Code() const { return signalled ? -value : value; }
    /// Ended by its CPU time limit.
    bool CpuLimit() const;
    /// Ended by the system-call filter (a forbidden call).
    bool BadSystemCall() const;
    /// Ended by a crash (a fault, an abort, a trap or a forbidden call).
    bool Crashed() const;
};

struct SpawnOptions {
    /// The program, by path (never looked up on the search path); empty:
    /// this process's own executable (ExecutablePath() of host.h).
    std::string exe;
    /// The command line, program name first.
    std::vector<std::string> argv;
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    /// The caller's handles for Stdio::Given (left open: the caller closes them).
    NativeHandle inHandle = InvalidNative();
    NativeHandle outHandle = InvalidNative();
    /// Handles the child receives, as its handles 3, 4, ... in this order.
    std::vector<NativeHandle> pass;
    /// The child ends when the thread that started it does (a child started
    /// on behalf of the whole process, which ends by other means, says no).
    bool dieWithParent = true;
    /// Variables set (a value) or removed (none) in the child's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    /// Room asked for in the output pipe (0: the system's default).
    size_t outPipeBytes = 0;
};

/// A started child. Destroying it ends a child that still runs and collects
/// its end, so no process is left behind.
class Process {
public:
    Process() = default;
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    long Pid() const { return pid_; }
    bool Started() const { return pid_ > 0; }

    /// The parent's ends of the pipes asked for (invalid otherwise).
    Handle& In() { return in_; }
    Handle& Out() { return out_; }

    /// Collects the end when it has come; true while the child runs.
    bool Running();
    /// Waits up to `timeout` for the end; true when it has ended.
    bool WaitFor(std::chrono::milliseconds timeout);
    /// Waits for the end, however long it takes.
    ExitStatus Wait();
    /// How the child ended, once its end was collected.
    const std::optional<ExitStatus>& Status() const { return status_; }
    /// The child ended and was collected elsewhere: its status is not known.
    bool EndedUnseen() const { return unseen_; }

    /// Asks the child to end (SIGTERM; on Windows its stop event, which a
    /// child that never looks at it does not end by: Kill after a grace).
    void Terminate();
    /// Ends the child at once (SIGKILL; TerminateProcess).
    void Kill();
    /// Kill, then collect the end.
    void KillAndWait();
    /// Lets go of the child without ending it: the caller collects its end
    /// from now on. Returns its id.
    long Detach();

    /// A handle that waits readable once the child has ended, or invalid
    /// where the system has none.
    NativeHandle EndHandle() const { return end_.get(); }

private:
    friend Process Spawn(const SpawnOptions& opts);
    friend Process SpawnCopy(const std::vector<NativeHandle>& stdio, const std::function<int()>& fn);
    bool Collect(bool block);

    long pid_ = -1;
    Handle in_, out_, end_;
    // Windows: the kill-on-close job object that ends the child with this
    // process, and the child's stop event.
    Handle job_, stop_;
    std::optional<ExitStatus> status_;
    bool unseen_ = false;
};

/// Code() of a child ended by Process::Kill: minus SIGKILL, or on Windows
/// the exit code the kill gives.
int KilledCode();
/// Code() of a child that ended on its termination request without taking
/// it itself (ChildSignalDefaults): minus SIGTERM, or that exit code on Windows.
int TerminatedCode();

/// Collects the end of child `pid`, started and let go of (Detach) by this
/// process, when it has come: true when it has, or when it is no child of
/// this process.
bool Collected(long pid);

/// Starts a copy of this process (no new program) that runs `fn` with
/// `stdio[i]` as its handle i (invalid: the null device) and nothing else
/// open, and ends with `fn`'s result; it ends with this process too. For a
/// server whose readers are loaded once: the copy inherits them. Throws
/// std::system_error.
Process SpawnCopy(const std::vector<NativeHandle>& stdio, const std::function<int()>& fn);

/// In such a copy: keeps `stdio[i]` as handle i (invalid: the null device)
/// and closes every other handle. Ends the process when it cannot.
void KeepOnlyHandles(const std::vector<NativeHandle>& stdio);

/// What the child sees `h`, its handed-over handle number `index`, as.
NativeHandle PassedHandle(size_t index, NativeHandle h);

/// Starts a program. Throws std::system_error (with the system's error
/// number, e.g. ENOENT or EACCES for a program that cannot run) when it
/// cannot be started.
Process Spawn(const SpawnOptions& opts);

/// A regular file this process may run.
bool IsExecutableFile(const std::string& path);

/// A process started by this one checks that `parent` still runs it: false
/// when its parent has already gone. Also makes the child end with its
/// parent from now on where the system can.
bool StayWithParent(long parent);

/// Caps this process's address space at `bytes` (the soft limit, never above
/// a hard limit already set); false with errno.
bool LimitOwnAddressSpace(uint64_t bytes);

/// The ids of every process of the system.
std::vector<long> ListProcessIds();

/// This process's nice value, and a change of it by `increment` (POSIX).
int OwnNice();
void AdjustOwnNice(int increment);
/// This process's priority class (Windows; ENOSYS elsewhere). Throws
/// std::system_error.
void SetOwnPriorityClass(uint32_t priorityClass);

/// This process ignores the console's interrupt (the agent stops its
/// children itself) and ends on a termination request (on Windows a thread
/// watches the stop event its parent gave it, until TerminationRequest
/// takes the request over).
void ChildSignalDefaults();

}  // namespace tvx::platform
