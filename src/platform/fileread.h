// Opening the files and folders a scan reads: a file is taken first without
// opening what it names (a device's open may block or act), no link is
// followed, and only then is the very file checked opened for reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/handle.h"

namespace tvx::platform {

/// A handle to `path` itself that reads nothing (O_PATH), not through a link
/// at its last component. Invalid with errno (ELOOP for a link).
Handle OpenPathOnly(const std::string& path);

/// Opens for reading (or writing) the very file that `pathHandle` names,
/// with no second look-up of its name. Invalid with errno; ENOENT where the
/// system offers no such way (then open by name with OpenFileNoFollow).
Handle ReopenPathHandle(NativeHandle pathHandle, bool writable);

/// Opens file `path` by name for reading (or writing), not through a link at
/// its last component, without blocking on a pipe or device. Invalid with errno.
Handle OpenFileNoFollow(const std::string& path, bool writable);

/// A folder as a handle to look names up below (O_PATH | O_DIRECTORY).
Handle OpenFolderHandle(const std::string& path);

/// A name that opens the file `h` has open, for readers that take a name.
std::string NameOfHandle(NativeHandle h);

/// Opens for reading file `rel` (a path relative to folder `root`, a handle
/// of OpenFolderHandle) without blocking on a pipe or device, and refuses it
/// with ELOOP when it or any folder between is a link (a symbolic link or
/// junction on Windows). Invalid with errno (ENXIO for a socket on POSIX).
/// What was opened may still be no regular file: the caller checks its
/// kind (KindAndSizeOf). On Windows every sharing mode is granted, so other
/// programs keep reading, writing, renaming and deleting the file.
Handle OpenFileBelow(NativeHandle root, const std::string& rel);

/// Status of open file `h` for a scan: StatusOf, but on Windows without a
/// look at its rights (no security lookup per file), and a file that keeps
/// its data behind a reparse point (deduplicated, in the cloud) counts as
/// regular, only a symbolic link or junction as a link. Empty with errno.
std::optional<FileStatus> KindAndSizeOf(NativeHandle h);

/// Reads up to `n` bytes at the handle's position, which moves on. The count
/// (0 at the end), or -1 with errno; an interrupted read is retried.
int64_t ReadSome(NativeHandle h, char* buf, size_t n);
/// Reads up to `n` bytes at `offset`. The count (0 at the end), or -1 with
/// errno. The handle's position afterwards is unspecified (Windows moves it).
int64_t ReadAt(NativeHandle h, char* buf, size_t n, uint64_t offset);
/// Moves the handle's position to `offset`; false with errno.
bool SeekTo(NativeHandle h, uint64_t offset);
/// The handle's position (0 when it cannot be told).
uint64_t PositionOf(NativeHandle h);
/// Makes the reads of `h` wait for data (an open without blocking set
/// O_NONBLOCK on POSIX); nothing to do on Windows.
void SetBlocking(NativeHandle h);

/// Creates a new file named `prefix` and a random part in `folder`, for the
/// agent alone, open for reading and writing. Invalid with errno; `path`
/// names the file created.
Handle CreateTempFile(const std::filesystem::path& folder, const std::string& prefix,
                      std::string& path);

/// Whether the system has handles that read nothing (O_PATH).
bool HasPathHandles();

/// The account name of user number `uid`; empty with `err` set to the
/// system's error, or to 0 when the number has no account.
std::optional<std::string> AccountName(uint32_t uid, int& err);

}  // namespace tvx::platform
