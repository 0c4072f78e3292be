// No job objects outside Windows.
#include "platform/jobobject.h"

#include <cerrno>

#include "platform/error.h"

namespace tvx::platform {

namespace {
[[noreturn]] void None() { ThrowError(ENOSYS, "job objects exist on Windows only"); }
}  // namespace

bool JobObjectsSupported() { return false; }
JobObject JobObject::Create() { None(); }
void JobObject::Assign(long) { None(); }
std::vector<uint8_t> JobObject::Query(int, size_t) const { None(); }
void JobObject::Set(int, const uint8_t*, size_t) { None(); }
void JobObject::KillOnClose() { None(); }
void JobObject::Terminate(unsigned) { None(); }
bool JobObject::Contains(long) const { None(); }
bool InAnyJob(long) { return false; }
void* JobPointer(JobObject) { return nullptr; }
JobObject JobFromPointer(void*) { return JobObject(); }

}  // namespace tvx::platform
