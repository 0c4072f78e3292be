// Safe file-system primitives for a process that runs as root on hosts with
// other users: folders are walked part by part without following links an
// attacker could plant, files are opened without following links, and trees
// are removed with unlinkat() relative to open folders, never crossing a link.
//
// The trust rule for an existing path part (lstat, never followed):
//   - owned by root or by the agent's account;
//   - not writable by others, nor by a group other than root's or the agent's
//     own; an ancestor (not the folder itself) may be writable by everyone
//     when it is root-owned and sticky, like /tmp;
//   - a symbolic link is accepted only as an ancestor part, owned by root or
//     the agent's account (its folder being trusted already); its target is
//     then checked the same way. The folder itself is never a link.
// The folder itself must be owned by the agent's account.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvx::safefs {

/// Folder modes of the agent's own folders.
inline constexpr mode_t kPrivateDir = 0700;  ///< data, certificates, temporary space
inline constexpr mode_t kGroupDir = 0750;    ///< root data folder, logs, low-security data
/// File modes.
inline constexpr mode_t kPrivateFile = 0600;
inline constexpr mode_t kGroupFile = 0640;  ///< log files

/// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

/// Opens folder `path` (made absolute against the working folder) after
/// checking every part with the trust rule above. Missing parts are created
/// with `createMode` (exactly, whatever the umask) when given. Throws
/// FolderError naming the part and the reason; a refused folder is never
/// changed.
UniqueFd OpenDir(const std::filesystem::path& path, std::optional<mode_t> createMode = {});

/// Opens folder `rel` (relative, no "..") below open folder `dirfd` where no
/// link is accepted at all: every part must be a real folder of the agent's
/// account not writable by others. Missing parts are made with `createMode`
/// when given. For trees the agent manages itself (temporary space). Throws
/// FolderError; `shown` is the full path used in messages.
UniqueFd OpenSubdirAt(int dirfd, const std::filesystem::path& rel, std::optional<mode_t> createMode,
                      const std::filesystem::path& shown);

/// Opens `rel` (relative; empty, "." and ".." parts are refused with EINVAL)
/// below open folder `dirfd` without following a link in any of its parts: a
/// folder part swapped for a link, or a link as the last part, fails with
/// ELOOP. `flags` apply to the last part; O_NOFOLLOW and O_CLOEXEC are added.
/// Returns the descriptor, or -1 with errno. Uses openat2 with
/// RESOLVE_NO_SYMLINKS where the kernel has it (`useOpenat2`), else opens
/// the parts one by one.
int OpenNoLinksAt(int dirfd, const std::string& rel, int flags, bool useOpenat2 = true);

/// How OpenWrite/OpenWriteAt treat an existing file.
enum class WriteMode { Append, Truncate, Exclusive };

/// Opens file `name` of open folder `dirfd` for writing, never following a
/// link. A new file gets `mode`; an existing one must be a regular file of
/// the agent's account with one name (no hard link into it) and is brought
/// down to `mode`. Throws FolderError; `shown` is the path used in messages.
UniqueFd OpenWriteAt(int dirfd, const std::string& name, mode_t mode, WriteMode how,
                     const std::filesystem::path& shown);

/// Same for a path: its folder is opened with OpenDir (not created).
UniqueFd OpenWrite(const std::filesystem::path& path, mode_t mode, WriteMode how);

/// Writes all of `data` (retrying short writes). False with errno on failure.
bool WriteAll(int fd, const std::string& data);

/// Names of the entries of open folder `dirfd` ("." and ".." left out).
/// Throws FolderError when the folder cannot be read.
std::vector<std::string> ListDirAt(int dirfd, const std::filesystem::path& shown);

/// Called for each entry that could not be removed: its path and errno.
using RemoveErrorFn = std::function<void(const std::filesystem::path&, int err)>;

/// Removes every entry inside open folder `dirfd`, folders with all they
/// hold, without following a link or crossing into another file system.
/// Returns the number of entries that could not be removed.
int EmptyDirAt(int dirfd, const std::filesystem::path& shown, const RemoveErrorFn& onError = {});

/// Removes entry `name` of open folder `dirfd` (a whole tree when it is a
/// folder, the link itself when it is a link). Returns the number of
/// failures; a missing entry is no failure.
int RemoveAt(int dirfd, const std::string& name, const std::filesystem::path& shown,
             const RemoveErrorFn& onError = {});

/// Renames a damaged file (and its SQLite companions "-wal", "-shm",
/// "-journal", when present) aside to "<name>.corrupt-<YYYYmmddTHHMMSS>" in
/// the same folder, the links themselves when they are links, so that it is
/// kept for a look but never used again. Returns the new path of the file.
/// Throws FolderError when the file itself cannot be renamed.
std::filesystem::path SetAside(const std::filesystem::path& path);

}  // namespace tvx::safefs
