#include "platform/services.h"

#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace tvx::platform {

std::vector<ServiceStatus> ListServices() {
    ThrowError(ENOSYS, "service list: no service manager is asked on this system");
}

std::string ComputerName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

}  // namespace tvx::platform
