// Safe file-system primitives for a process that runs as root on hosts with
// other users: folders are walked part by part without following links an
// attacker could plant, files are opened without following links, and trees
// are removed relative to open folders, never crossing a link.
//
// POSIX:
// The trust rule for an existing path part (lstat, never followed):
//   - owned by root or by the agent's account;
//   - not writable by others, nor by a group other than root's or the agent's
//     own; an ancestor (not the folder itself) may be writable by everyone
//     when it is root-owned and sticky, like /tmp;
//   - a symbolic link is accepted only as an ancestor part, owned by root or
//     the agent's account (its folder being trusted already); its target is
//     then checked the same way. The folder itself is never a link.
// The folder itself must be owned by the agent's account.
//
// Windows: a reparse point (symbolic link, junction, mount point) is never
// followed, as an ancestor neither; every part must be owned by the agent's
// account, Administrators or SYSTEM, and the folder itself by the agent's
// account or Administrators. Each part is held open without delete sharing
// while the walk goes on, so it cannot be renamed or swapped meanwhile. What
// is created gets, instead of the mode bits, a protected access list that
// gives full control to the agent's account and Administrators only.
// Names given to the *At calls are single UTF-8 path parts.
#pragma once

#include "platform/files.h"
#include "platform/handle.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvx::safefs {

/// POSIX mode bits; on Windows they stand for the access list above.
using Mode = platform::Mode;
/// Folder modes of the agent's own folders.
inline constexpr Mode kPrivateDir = 0700;  ///< data, certificates, temporary space
inline constexpr Mode kGroupDir = 0750;    ///< root data folder, logs, low-security data
/// File modes.
inline constexpr Mode kPrivateFile = 0600;
inline constexpr Mode kGroupFile = 0640;  ///< log files

/// An open file or folder of the system, owned.
using UniqueFd = platform::Handle;
/// The system's handle of an open folder, as the *At calls take it.
using DirHandle = platform::NativeHandle;

/// Opens folder `path` (made absolute against the working folder) after
/// checking every part with the trust rule above. Missing parts are created
/// with `createMode` (exactly, whatever the umask) when given. Throws
/// FolderError naming the part and the reason; a refused folder is never
/// changed.
UniqueFd OpenDir(const std::filesystem::path& path, std::optional<Mode> createMode = {});

/// Opens folder `rel` (relative, no "..") below open folder `dirfd` where no
/// link is accepted at all: every part must be a real folder of the agent's
/// account not writable by others. Missing parts are made with `createMode`
/// when given. For trees the agent manages itself (temporary space). Throws
/// FolderError; `shown` is the full path used in messages.
UniqueFd OpenSubdirAt(DirHandle dirfd, const std::filesystem::path& rel, std::optional<Mode> createMode,
                      const std::filesystem::path& shown);

/// Opens `rel` (relative; empty, "." and ".." parts are refused with EINVAL)
/// below open folder `dirfd` without following a link in any of its parts: a
/// folder part swapped for a link, or a link as the last part, fails with
/// ELOOP. `flags` apply to the last part; O_NOFOLLOW and O_CLOEXEC are added.
/// Returns the descriptor, or -1 with errno. Uses openat2 with
/// RESOLVE_NO_SYMLINKS where the kernel has it (`useOpenat2`), else opens
/// the parts one by one.
#if !defined(_WIN32)
int OpenNoLinksAt(DirHandle dirfd, const std::string& rel, int flags, bool useOpenat2 = true);
#endif

/// How OpenWrite/OpenWriteAt treat an existing file.
enum class WriteMode { Append, Truncate, Exclusive };

/// Opens file `name` of open folder `dirfd` for writing, never following a
/// link. A new file gets `mode`; an existing one must be a regular file of
/// the agent's account with one name (no hard link into it) and is brought
/// down to `mode`. Throws FolderError; `shown` is the path used in messages.
UniqueFd OpenWriteAt(DirHandle dirfd, const std::string& name, Mode mode, WriteMode how,
                     const std::filesystem::path& shown);

/// Same for a path: its folder is opened with OpenDir (not created).
UniqueFd OpenWrite(const std::filesystem::path& path, Mode mode, WriteMode how);

/// Writes all of `data` (retrying short writes). False with errno on failure.
inline bool WriteAll(platform::NativeHandle fd, const std::string& data) {
    return platform::WriteAll(fd, data);
}

/// Names of the entries of open folder `dirfd` ("." and ".." left out).
/// Throws FolderError when the folder cannot be read.
std::vector<std::string> ListDirAt(DirHandle dirfd, const std::filesystem::path& shown);

/// Removes file (or link) `name` of open folder `dirfd`; false with errno.
bool UnlinkAt(DirHandle dirfd, const std::string& name);

/// Renames entry `from` of open folder `dirfd` to `to` in the same folder,
/// replacing what `to` names (a link there is replaced, not followed).
/// False with errno.
bool RenameAt(DirHandle dirfd, const std::string& from, const std::string& to);

/// Kind of entry `name` of open folder `dirfd`, a link not followed; empty
/// with errno.
std::optional<platform::FileKind> KindAt(DirHandle dirfd, const std::string& name);

/// Called for each entry that could not be removed: its path and errno.
using RemoveErrorFn = std::function<void(const std::filesystem::path&, int err)>;

/// Removes every entry inside open folder `dirfd`, folders with all they
/// hold, without following a link or crossing into another file system.
/// Returns the number of entries that could not be removed.
int EmptyDirAt(DirHandle dirfd, const std::filesystem::path& shown, const RemoveErrorFn& onError = {});

/// Removes entry `name` of open folder `dirfd` (a whole tree when it is a
/// folder, the link itself when it is a link). Returns the number of
/// failures; a missing entry is no failure.
int RemoveAt(DirHandle dirfd, const std::string& name, const std::filesystem::path& shown,
             const RemoveErrorFn& onError = {});

/// Renames a damaged file (and its SQLite companions "-wal", "-shm",
/// "-journal", when present) aside to "<name>.corrupt-<YYYYmmddTHHMMSS>" in
/// the same folder, the links themselves when they are links, so that it is
/// kept for a look but never used again. Returns the new path of the file.
/// Throws FolderError when the file itself cannot be renamed.
std::filesystem::path SetAside(const std::filesystem::path& path);

}  // namespace tvx::safefs
