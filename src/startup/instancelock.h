// One agent per data folder: a locked pid file held for the process's life.
#pragma once

#include <filesystem>
#include <string>

#include "config/errors.h"
#include "platform/safefs.h"

namespace tvx::startup {

/// Name of the pid file in the data folder.
inline constexpr const char* kPidFileName = "tarvexagent.pid";

/// Exit status of a `run` refused because another agent holds the lock.
inline constexpr int kExitAlreadyRunning = 3;

/// Another agent already runs on the same data folder.
class AgentRunningError : public TvxError {
public:
    explicit AgentRunningError(const std::string& message)
        : TvxError("AgentRunningError", message, false) {}
};

/// Takes the lock of data folder `dataDir`, writing this process's id into
/// the pid file. The lock goes with the process (never inherited by the job
/// processes it starts). Throws AgentRunningError when another process holds
/// it, FolderError when the file cannot be made safely.
class InstanceLock {
public:
    explicit InstanceLock(const std::filesystem::path& dataDir);
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    safefs::UniqueFd fd_;
};

}  // namespace tvx::startup
