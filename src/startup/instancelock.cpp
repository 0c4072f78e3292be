#include "startup/instancelock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tvx::startup {

namespace fs = std::filesystem;

namespace {

// The holder's process id as written in the file, or "" when unreadable.
std::string HolderPid(int dirfd) {
    safefs::UniqueFd fd(::openat(dirfd, kPidFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return "";
    char buf[32] = {};
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    auto end = text.find_first_not_of("0123456789");
    return text.substr(0, end);
}

}  // namespace

InstanceLock::InstanceLock(const fs::path& dataDir) : path_(dataDir / kPidFileName) {
    safefs::UniqueFd dir = safefs::OpenDir(dataDir);
    // Append: opening must not wipe the holder's pid before the lock is ours.
    fd_ = safefs::OpenWriteAt(dir.get(), kPidFileName, safefs::kPrivateFile,
                              safefs::WriteMode::Append, path_);
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err != EWOULDBLOCK)
            throw FolderError(fmt::format("Cannot lock {}: {}. Check the data folder.",
                                          path_.string(), std::strerror(err)));
        std::string pid = HolderPid(dir.get());
        throw AgentRunningError(fmt::format(
            "Another Tarvex agent{} is already running with the data folder {} (lock file {}). "
            "Only one agent may use a data folder: stop the running one first, or give this one "
            "its own folders (root in section [dirs] of the configuration file).",
            pid.empty() ? "" : " (process " + pid + ")", dataDir.string(), path_.string()));
    }
    std::string text = std::to_string(::getpid()) + "\n";
    // The lock is what keeps a second agent out; on a full disk the pid text
    // (only shown to that agent) may be missing, and the agent starts in its
    // degraded mode rather than not at all.
    if ((::ftruncate(fd_.get(), 0) != 0 || !safefs::WriteAll(fd_.get(), text)) &&
        errno != ENOSPC && errno != EDQUOT)
        throw FolderError(fmt::format("Cannot write the process id into {}: {}.", path_.string(),
                                      std::strerror(errno)));
}

}  // namespace tvx::startup
