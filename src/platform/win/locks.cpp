#include "platform/locks.h"

#include <windows.h>

#include "platform/error.h"

namespace tvx::platform {

bool TryLockExclusive(NativeHandle h) {
    // Windows locks forbid others to read the locked bytes: the lock is
    // taken on one byte far past any end, so the file stays readable.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFEu;
    at.OffsetHigh = 0x7FFFFFFFu;
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    const DWORD e = ::GetLastError();
    errno = e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? EWOULDBLOCK : ErrnoFromSystem(e);
    return false;
}

}  // namespace tvx::platform
