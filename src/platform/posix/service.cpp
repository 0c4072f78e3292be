// No service manager here: the agent runs in the foreground ("run").
#include "platform/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>

namespace tvx::platform {

unsigned long InstallService(const ServiceIdentity&, const ServiceSettings&) { return kServiceNotSupported; }
unsigned long UpdateService(const ServiceIdentity&, const ServiceSettings&) { return kServiceNotSupported; }
unsigned long RemoveService(const std::string&) { return kServiceNotSupported; }
unsigned long StartInstalledService(const std::string&, int) { return kServiceNotSupported; }
unsigned long StopInstalledService(const std::string&, int) { return kServiceNotSupported; }
unsigned long RunAsService(const std::string&, const std::function<void()>&, void (*)()) {
    return kServiceNotSupported;
}
void ReportServiceStopping(int) {}

std::string ServiceErrorText(unsigned long code) {
    return code == kServiceNotSupported ? "this system has no service manager" : std::strerror(static_cast<int>(code));
}

std::string DriveTypeName(const std::string&) { return ""; }

bool StdStreamMissing(int which) {
    return ::fcntl(which, F_GETFD) == -1 && errno == EBADF;
}

void SetProcessErrorMode(unsigned) {}

}  // namespace tvx::platform
