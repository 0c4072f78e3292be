#include "platform/sharedmem.h"

#include <windows.h>

#include "platform/error.h"
#include "platform/paths.h"

namespace tvx::platform {

SharedMemory::SharedMemory(const std::string& name, size_t size) : size_(size) {
    // Backed by the paging file; a new mapping is zero-filled by the system.
    mapping_.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(static_cast<uint64_t>(size) >> 32),
                                        static_cast<DWORD>(size), WideFromUtf8(name).c_str()));
    if (!mapping_) ThrowError(SetErrnoFromSystem(), "shared memory " + name);
    data_ = static_cast<uint8_t*>(::MapViewOfFile(mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0, size));
    if (!data_) ThrowError(SetErrnoFromSystem(), "mapping shared memory " + name);
}

SharedMemory::~SharedMemory() {
    if (data_) ::UnmapViewOfFile(data_);
}

NamedMutex::NamedMutex(const std::string& name) {
    h_.reset(::CreateMutexW(nullptr, FALSE, WideFromUtf8(name).c_str()));
    if (!h_) ThrowError(SetErrnoFromSystem(), "mutex " + name);
}

NamedMutex::Taken NamedMutex::Lock(int ms) {
    switch (::WaitForSingleObject(h_.get(), static_cast<DWORD>(ms < 0 ? 0 : ms))) {
    case WAIT_OBJECT_0:
        return Taken::Yes;
    case WAIT_ABANDONED:
        return Taken::Abandoned;
    case WAIT_TIMEOUT:
        return Taken::TimedOut;
    default:
        ThrowError(SetErrnoFromSystem(), "waiting for a mutex");
    }
}

void NamedMutex::Unlock() {
    if (!::ReleaseMutex(h_.get())) ThrowError(SetErrnoFromSystem(), "releasing a mutex");
}

}  // namespace tvx::platform
