// How the platform layer reports a failure.
//
// A call that fails returns false, an empty Handle or an empty optional and
// leaves the reason in errno, as a POSIX error number on every system: the
// Windows implementations translate the system's code (GetLastError) with
// SetErrnoFromSystem, so callers test ENOENT, EEXIST, ELOOP, EACCES ... the
// same way everywhere. Calls that cannot go on throw std::system_error in
// std::generic_category with the same number.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace tvx::platform {

/// errno after a failed call of this layer.
inline int LastError() { return errno; }

/// Text of error number `err` (strerror_r / strerror_s, thread-safe).
std::string ErrorText(int err);

/// The system's name of signal `sig` ("Killed"), empty where it has none
/// (Windows has no signals).
std::string SignalText(int sig);

/// Throws std::system_error for `err` with "<what>: <text>".
[[noreturn]] void ThrowError(int err, const std::string& what);

#if defined(_WIN32)
/// errno for Windows system error code `code` (EIO for codes without one).
int ErrnoFromSystem(unsigned long code);
/// Sets errno from GetLastError() and returns it.
int SetErrnoFromSystem();
#endif

}  // namespace tvx::platform
