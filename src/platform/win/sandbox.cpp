// Containing a helper on Windows (a restricted token, a job object with
// memory and CPU limits, process mitigation policies) is not written yet: each
// call says so, so that nothing runs believed contained.
#include "platform/sandbox.h"

#include <cerrno>

#include "platform/error.h"

namespace tvx::platform {

namespace {

[[noreturn]] void NotYet(const char* what) {
    ThrowError(ENOSYS, std::string(what) + ": not supported on this system yet");
}

}  // namespace

std::string UntrustedProgramReason(const std::filesystem::path&) {
    NotYet("checking a program's owner and rights");
}
void DropPrivileges() { NotYet("dropping rights"); }
void ForbidNewPrivileges() { NotYet("forbidding new rights"); }
void CapResources(uint64_t, uint64_t) { NotYet("capping resources"); }
void WatchResidentMemory(uint64_t, int) { NotYet("watching memory"); }
void InstallSystemCallFilter(bool) { NotYet("system-call filter"); }

}  // namespace tvx::platform
