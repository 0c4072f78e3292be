// The operating system's handle to an open file or folder, owned: a file
// descriptor on POSIX, a HANDLE on Windows. Closed when it goes out of scope.
#pragma once

#include <cstdint>
#include <utility>

namespace tvx::platform {

#if defined(_WIN32)
/// A Windows HANDLE, without windows.h in every header.
using NativeHandle = void*;
/// INVALID_HANDLE_VALUE. A null HANDLE (what some calls return on failure)
/// is normalised to it on construction.
inline NativeHandle InvalidNative() { return reinterpret_cast<void*>(static_cast<intptr_t>(-1)); }
#else
using NativeHandle = int;
inline constexpr NativeHandle InvalidNative() { return -1; }
#endif

class Handle {
public:
    Handle() = default;
    explicit Handle(NativeHandle h) : h_(Normal(h)) {}
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    NativeHandle get() const { return h_; }
    NativeHandle release() { return std::exchange(h_, InvalidNative()); }
    /// Closes the handle held (errors of close are not reported: nothing
    /// useful can follow them) and takes `h`.
    void reset(NativeHandle h = InvalidNative());
    bool valid() const { return h_ != InvalidNative(); }
    explicit operator bool() const { return valid(); }

private:
    static NativeHandle Normal(NativeHandle h) {
#if defined(_WIN32)
        return h == nullptr ? InvalidNative() : h;
#else
        return h < 0 ? InvalidNative() : h;
#endif
    }
    NativeHandle h_ = InvalidNative();
};

}  // namespace tvx::platform
