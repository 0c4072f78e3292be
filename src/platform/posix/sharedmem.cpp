// The session-named objects exist only in the Windows build.
#include "platform/sharedmem.h"

#include <cerrno>

#include "platform/error.h"

namespace tvx::platform {

SharedMemory::SharedMemory(const std::string& name, size_t) {
    ThrowError(ENOSYS, "shared memory " + name + ": only on Windows");
}
SharedMemory::~SharedMemory() = default;

NamedMutex::NamedMutex(const std::string& name) { ThrowError(ENOSYS, "mutex " + name + ": only on Windows"); }
NamedMutex::Taken NamedMutex::Lock(int) { return Taken::TimedOut; }
void NamedMutex::Unlock() {}

}  // namespace tvx::platform
