// Opening the files and folders a scan reads: a file is taken first without
// opening what it names (a device's open may block or act), no link is
// followed, and only then is the very file checked opened for reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

/// Whether the system has handles that read nothing (O_PATH).
bool HasPathHandles();

/// The account name of user number `uid`; empty with `err` set to the
/// system's error, or to 0 when the number has no account.
std::optional<std::string> AccountName(uint32_t uid, int& err);

}  // namespace tvx::platform
