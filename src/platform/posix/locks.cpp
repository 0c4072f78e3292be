#include "platform/locks.h"

#include <sys/file.h>

#include <cerrno>

namespace tvx::platform {

bool TryLockExclusive(NativeHandle h) {
    for (;;) {
        if (::flock(h, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace tvx::platform
