// Child processes on Windows (CreateProcessW with an explicit handle list, a
// job object per job process) are not written yet: every call that would
// start or steer one says so instead of pretending.
#include "platform/process.h"

#include <windows.h>

#include <cerrno>
#include <stdexcept>

#include "platform/error.h"
#include "platform/paths.h"

namespace tvx::platform {

namespace {

[[noreturn]] void NotYet(const char* what) {
    ThrowError(ENOSYS, std::string(what) + ": not supported on this system yet");
}

}  // namespace

bool ExitStatus::CpuLimit() const { return false; }
bool ExitStatus::BadSystemCall() const { return false; }
bool ExitStatus::Crashed() const { return false; }

// No process is ever started here, so there is none to end.
Process::~Process() = default;
bool Process::Collect(bool) { return true; }
bool Process::Running() { return false; }
bool Process::WaitFor(std::chrono::milliseconds) { return true; }
ExitStatus Process::Wait() { return status_.value_or(ExitStatus{}); }
void Process::Terminate() {}
void Process::Kill() {}
void Process::KillAndWait() {}
long Process::Detach() { return std::exchange(pid_, -1); }

bool Collected(long) { return true; }

void KeepOnlyHandles(const std::vector<NativeHandle>&) { NotYet("keeping only some handles"); }

// Windows has no copy of a running process.
Process SpawnCopy(const std::vector<NativeHandle>&, const std::function<int()>&) {
    NotYet("starting a copy of this process");
}

NativeHandle PassedHandle(size_t, NativeHandle h) { return h; }

Process Spawn(const SpawnOptions&) { NotYet("starting a process"); }

bool IsExecutableFile(const std::string& path) {
    const DWORD attrs = ::GetFileAttributesW(WideFromUtf8(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool StayWithParent(long) { NotYet("watching the parent process"); }

// On Windows a job object's memory limit will do this; not written yet.
bool LimitOwnAddressSpace(uint64_t) {
    errno = ENOSYS;
    return false;
}

std::vector<long> ListProcessIds() { NotYet("listing processes"); }

int OwnNice() { NotYet("reading the nice value"); }
void AdjustOwnNice(int) { NotYet("changing the nice value"); }

// The console's Ctrl-C reaches the whole console group; the agent stops its
// job processes itself.
void ChildSignalDefaults() { ::SetConsoleCtrlHandler(nullptr, TRUE); }

}  // namespace tvx::platform
