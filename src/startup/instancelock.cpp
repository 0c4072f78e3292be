#include "startup/instancelock.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/locks.h"

namespace tvx::startup {

namespace fs = std::filesystem;

namespace {

// The holder's process id as written in the file, or "" when unreadable.
std::string HolderPid(const fs::path& file) {
    std::string text = platform::ReadSmallFile(file, 31).value_or("");
    auto end = text.find_first_not_of("0123456789");
    return text.substr(0, end);
}

}  // namespace

InstanceLock::InstanceLock(const fs::path& dataDir) : path_(dataDir / kPidFileName) {
    safefs::UniqueFd dir = safefs::OpenDir(dataDir);
    // Append: opening must not wipe the holder's pid before the lock is ours.
    fd_ = safefs::OpenWriteAt(dir.get(), kPidFileName, safefs::kPrivateFile,
                              safefs::WriteMode::Append, path_);
    if (!platform::TryLockExclusive(fd_.get())) {
        int err = errno;
        if (err != EWOULDBLOCK)
            throw FolderError(fmt::format("Cannot lock {}: {}. Check the data folder.",
                                          path_.string(), std::strerror(err)));
        std::string pid = HolderPid(path_);
        throw AgentRunningError(fmt::format(
            "Another Tarvex agent{} is already running with the data folder {} (lock file {}). "
            "Only one agent may use a data folder: stop the running one first, or give this one "
            "its own folders (root in section [dirs] of the configuration file).",
            pid.empty() ? "" : " (process " + pid + ")", dataDir.string(), path_.string()));
    }
    std::string text = std::to_string(platform::ProcessId()) + "\n";
    // The lock is what keeps a second agent out; on a full disk the pid text
    // (only shown to that agent) may be missing, and the agent starts in its
    // degraded mode rather than not at all. It goes in through a handle of
    // its own: the locked one only appends (Windows cuts no file through it).
    safefs::UniqueFd out = safefs::OpenWriteAt(dir.get(), kPidFileName, safefs::kPrivateFile,
                                               safefs::WriteMode::Truncate, path_);
    if (!platform::WriteAll(out.get(), text) && !platform::IsNoSpace(errno))
        throw FolderError(fmt::format("Cannot write the process id into {}: {}.", path_.string(),
                                      std::strerror(errno)));
}

}  // namespace tvx::startup
