// Memory and a mutex shared by name between the processes of one session
// (Windows: the session-local namespace). Other systems have neither here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace tvx::platform {

/// A block of `size` bytes named `name`, opened or created. It lives while
/// any process holds it open; a new one starts as zero bytes. Throws
/// std::system_error.
class SharedMemory {
public:
    SharedMemory(const std::string& name, size_t size);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    Handle mapping_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

/// A mutex named `name`, opened or created. Throws std::system_error.
class NamedMutex {
public:
    explicit NamedMutex(const std::string& name);
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    enum class Taken { Yes, Abandoned, TimedOut };
    /// Waits up to `ms`: taken, taken over from an owner that ended while
    /// holding it, or not taken in time. Other failures throw.
    Taken Lock(int ms);
    /// Throws when the release fails.
    void Unlock();

private:
    Handle h_;
};

}  // namespace tvx::platform
