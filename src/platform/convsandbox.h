// Inside the contained converter process (tvx-convert) only: the readers
// there open their input by a fixed name, and this part answers that name
// with the descriptor the process was handed, by replacing the C library's
// fopen, open and stat for the whole process. It is its own library, linked
// into that one program: in any other program it would change every open.
// Built for POSIX systems; the converter process does not exist elsewhere.
#pragma once

#include <string>

#include "platform/handle.h"

namespace tvx::platform::convsandbox {

/// Descriptor number the input is handed over on.
inline constexpr int kInputDescriptor = 3;
/// The name a reader opens to get the input (read-only, from its start).
inline constexpr const char* kInputName = "tvx-input:";

/// The process's own status as the system reports it (/proc/self/status on
/// Linux), opened now so that it can be read once the filter is in place.
Handle OpenOwnStatus();

/// Whether `path` can be opened for reading (the descriptor is left open:
/// this only asks the filter).
bool CanOpen(const char* path);

/// A system call the filter does not allow (asking for the parent's id).
void ForbiddenCall();

}  // namespace tvx::platform::convsandbox
