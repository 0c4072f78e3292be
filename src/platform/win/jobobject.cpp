#include "platform/jobobject.h"

#include <windows.h>
// versionhelpers.h builds on windows.h.
#include <versionhelpers.h>

#include <cerrno>
#include <string>

#include "platform/error.h"

namespace tvx::platform {

namespace {

// The system's refusal as this layer's error, with its own code kept in the
// text (a failure without a code, which Wine gives for what it lacks, reads
// as not supported).
[[noreturn]] void Refused(const char* what) {
    const DWORD code = ::GetLastError();
    if (code == 0) ThrowError(ENOSYS, std::string(what) + " (the system gave no reason)");
    ThrowError(ErrnoFromSystem(code),
               std::string(what) + " (Windows error " + std::to_string(code) + ")");
}

// A process to ask about (Wine wants the full query right for IsProcessInJob).
Handle QueryableProcess(long pid) {
    Handle h(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h)
        h.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h) Refused("OpenProcess");
    return h;
}

}  // namespace

bool JobObjectsSupported() { return ::IsWindows8OrGreater(); }

JobObject JobObject::Create() {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (!h) Refused("CreateJobObject");
    return JobObject(Handle(h));
}

void JobObject::Assign(long pid) {
    Handle proc(::OpenProcess(MAXIMUM_ALLOWED, FALSE, static_cast<DWORD>(pid)));
    if (!proc) Refused("OpenProcess");
    if (!::AssignProcessToJobObject(h_.get(), proc.get())) Refused("AssignProcessToJobObject");
}

std::vector<uint8_t> JobObject::Query(int infoClass, size_t size) const {
    std::vector<uint8_t> buf(size);
    if (!::QueryInformationJobObject(h_.get(), static_cast<JOBOBJECTINFOCLASS>(infoClass),
                                     buf.data(), static_cast<DWORD>(size), nullptr))
        Refused(("QueryInformationJobObject(class " + std::to_string(infoClass) + ")").c_str());
    return buf;
}

void JobObject::Set(int infoClass, const uint8_t* data, size_t size) {
    if (!::SetInformationJobObject(h_.get(), static_cast<JOBOBJECTINFOCLASS>(infoClass),
                                   const_cast<uint8_t*>(data), static_cast<DWORD>(size)))
        Refused(("SetInformationJobObject(class " + std::to_string(infoClass) + ")").c_str());
}

void JobObject::KillOnClose() {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION ext{};
    if (!::QueryInformationJobObject(h_.get(), JobObjectExtendedLimitInformation, &ext, sizeof ext,
                                     nullptr))
        Refused("QueryInformationJobObject(extended limits)");
    ext.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(h_.get(), JobObjectExtendedLimitInformation, &ext, sizeof ext))
        Refused("SetInformationJobObject(kill on close)");
}

void JobObject::Terminate(unsigned exitCode) {
    if (!::TerminateJobObject(h_.get(), exitCode)) Refused("TerminateJobObject");
}

bool JobObject::Contains(long pid) const {
    const Handle proc = QueryableProcess(pid);
    BOOL in = FALSE;
    if (!::IsProcessInJob(proc.get(), h_.get(), &in)) Refused("IsProcessInJob");
    return in != FALSE;
}

bool InAnyJob(long pid) {
    const Handle proc = QueryableProcess(pid);
    BOOL in = FALSE;
    if (!::IsProcessInJob(proc.get(), nullptr, &in)) Refused("IsProcessInJob");
    return in != FALSE;
}

void* JobPointer(JobObject job) { return job.release(); }
JobObject JobFromPointer(void* pointer) { return JobObject(Handle(pointer)); }

}  // namespace tvx::platform
