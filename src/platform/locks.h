// Advisory whole-file locks: one process of the machine holds the lock of a
// file at a time; the system drops it when the holder exits, however it exits.
#pragma once

#include "platform/handle.h"

namespace tvx::platform {

/// Takes the exclusive lock of open file `h` without waiting. False with
/// errno EWOULDBLOCK when another holds it (or another error of the system).
bool TryLockExclusive(NativeHandle h);

}  // namespace tvx::platform
