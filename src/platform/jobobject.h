// Windows job objects: a group of processes that share limits (priority
// class, CPU rate) and can be ended together. Elsewhere there are none:
// JobObjectsSupported() is false and the calls throw (ENOSYS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/handle.h"

namespace tvx::platform {

/// Job objects exist here, with what this agent needs of them (nested jobs,
/// CPU rate control: Windows 8 and later).
bool JobObjectsSupported();

/// One job object, closed with the object. Every call throws
/// std::system_error (generic category, errno numbers) when the system refuses.
class JobObject {
public:
    /// A new unnamed job object with default security, not inheritable.
    static JobObject Create();

    JobObject() = default;
    explicit JobObject(Handle h) : h_(std::move(h)) {}

    /// Puts process `pid` in the job (a process already in one goes into
    /// this one inside it).
    void Assign(long pid);
    /// The raw record of information class `infoClass`, `size` bytes.
    std::vector<uint8_t> Query(int infoClass, size_t size) const;
    /// Sets information class `infoClass` from the raw record.
    void Set(int infoClass, const uint8_t* data, size_t size);
    /// Every process in the job ends once the last handle to it is closed.
    void KillOnClose();
    /// Ends every process in the job with `exitCode`.
    void Terminate(unsigned exitCode);
    /// Whether process `pid` is in this job.
    bool Contains(long pid) const;

    NativeHandle get() const { return h_.get(); }
    NativeHandle release() { return h_.release(); }
    explicit operator bool() const { return h_.valid(); }

private:
    Handle h_;
};

/// Whether process `pid` is in any job object.
bool InAnyJob(long pid);

/// A job object's handle kept by callers as an opaque pointer (null: none),
/// and the handle again; there are none outside Windows.
void* JobPointer(JobObject job);
JobObject JobFromPointer(void* pointer);

}  // namespace tvx::platform
