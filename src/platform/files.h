// Plain file operations on paths and open handles, never through a link
// where a link could be planted. The folder walk with the trust rule is
// safefs.h; these are the single-file calls around it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.h"

namespace tvx::platform {

/// POSIX mode bits. On Windows a file or folder the agent creates gets a
/// protected access list for the agent's account and Administrators instead.
using Mode = unsigned;

enum class FileKind { Regular, Directory, Link, Other };

struct FileStatus {
    FileKind kind = FileKind::Other;
    uint64_t size = 0;
    /// POSIX mode bits (on Windows 0600, or 0644 when others may read).
    Mode mode = 0;
    /// An account other than the owner, root or Administrators may read it.
    bool othersMayRead = false;
    /// Which file it is: the same two numbers are the same file (device and
    /// inode; volume serial and file index on Windows, where LinkStatus,
    /// which opens nothing, leaves them 0).
    uint64_t device = 0, fileId = 0;
    /// The owner's account number (POSIX uid; 0 on Windows, where owners
    /// are SIDs).
    uint32_t ownerId = 0;
    /// Last access, last change of the data, and status change (creation on
    /// Windows), in whole seconds since 1970.
    int64_t atime = 0, mtime = 0, ctime = 0;
};

/// Status of `path` itself: a link (a reparse point on Windows) is reported
/// as a link, not followed. Empty with errno when it cannot be examined.
std::optional<FileStatus> LinkStatus(const std::filesystem::path& path);

/// Status of what `path` names, links followed (for paths the
/// configuration names itself).
std::optional<FileStatus> Status(const std::filesystem::path& path);

/// Status of open file `h`.
std::optional<FileStatus> StatusOf(NativeHandle h);

/// The whole of regular file `path`, opened without following a link, when
/// it holds at most `max` bytes. Empty with errno: ELOOP for a link, EINVAL
/// for anything but a regular file, EFBIG when larger than `max`.
/// A FIFO planted in its place does not block the call.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path, size_t max);

/// Opens file `path` for reading without following a link; a FIFO does
/// not block the open. Empty with errno (ELOOP for a link).
Handle OpenForRead(const std::filesystem::path& path);

/// Creates file `path` for writing with `mode`; an existing name (a link
/// too) fails with EEXIST.
Handle CreateNewFile(const std::filesystem::path& path, Mode mode);

/// Opens file `path` for reading and writing without following a link,
/// creating it with `mode` when `create` (then an existing name fails with
/// EEXIST). Empty with errno.
Handle OpenReadWrite(const std::filesystem::path& path, bool create, Mode mode);

/// Writes all of `data`. False with errno.
bool WriteAll(NativeHandle h, std::string_view data);
/// Reads up to `max` bytes from the current position; empty with errno.
std::optional<std::string> ReadUpTo(NativeHandle h, size_t max);
/// Reads up to `size` bytes at `offset` without moving the file position;
/// the count read (0 at the end), or -1 with errno.
int64_t ReadAt(NativeHandle h, uint64_t offset, void* buf, size_t size);
/// Makes the file's data and size durable (fsync / FlushFileBuffers).
bool SyncFile(NativeHandle h);
/// Same, where the system can skip the metadata (fdatasync).
bool SyncData(NativeHandle h);
/// Cuts the file to `size` bytes.
bool Truncate(NativeHandle h, uint64_t size);
/// Closes `h` and tells whether the close itself succeeded (data written
/// late by the system can fail there). `h` is empty afterwards.
bool CloseChecked(Handle& h);

/// Renames `from` to `to`, replacing a file there (atomically where the
/// system can). False with errno.
bool RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to);
/// Gives existing file `from` the second name `to`; EEXIST when `to` exists.
bool HardLink(const std::filesystem::path& from, const std::filesystem::path& to);
/// Removes file (or link) `path`; false with errno (ENOENT when missing).
bool RemoveFile(const std::filesystem::path& path);

/// Sets the rights of `path` (not followed when a link) to `mode`.
bool SetMode(const std::filesystem::path& path, Mode mode);
/// Same for an open file or folder.
bool SetModeOf(NativeHandle h, Mode mode);
/// Brings an open file of the agent's account down to `mode` when others
/// may read or write it (a file kept by an older agent); true when nothing
/// had to change or the change worked.
bool TightenOwnFile(NativeHandle h, Mode mode);

/// Room on the file system of a folder.
struct Space {
    bool hasBlocks = true;     ///< false for pseudo file systems (/proc)
    uint64_t availBytes = 0;   ///< for this account
    bool blocksLeft = true;    ///< free blocks for anyone
    bool filesLeft = true;     ///< free file entries (inodes), where counted
};
std::optional<Space> SpaceOf(NativeHandle dir);
std::optional<Space> SpaceAt(const std::filesystem::path& dir);

/// errno of a full disk or quota.
bool IsNoSpace(int err);

}  // namespace tvx::platform
