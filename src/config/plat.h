// Platform flags and the application folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace tvx::plat {

#if defined(_WIN32)
inline constexpr bool WINDOWS = true;
inline constexpr bool MAC = false;
inline constexpr bool LINUX = false;
#elif defined(__APPLE__)
inline constexpr bool WINDOWS = false;
inline constexpr bool MAC = true;
inline constexpr bool LINUX = false;
#elif defined(__linux__)
inline constexpr bool WINDOWS = false;
inline constexpr bool MAC = false;
inline constexpr bool LINUX = true;
#else
inline constexpr bool WINDOWS = false;
inline constexpr bool MAC = false;
inline constexpr bool LINUX = false;
#endif

/// The packaged program runs on Windows on an ARM processor. Only Windows
/// builds can set it; it is false everywhere else.
inline constexpr bool ARM_FROZEN_WINDOWS = false;

/// Built with a sanitizer: it reserves terabytes of shadow address space at
/// start (an address-space cap would break it) and holds freed memory in
/// quarantine, so memory figures mean little.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZER_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr bool SANITIZER_BUILD = true;
#else
inline constexpr bool SANITIZER_BUILD = false;
#endif
#else
inline constexpr bool SANITIZER_BUILD = false;
#endif

/// Caps the process's address space (RLIMIT_AS) at `bytes` (never above a
/// hard limit already set). Returns an empty text when the cap is in force,
/// else why it is not (a sanitizer build, or the system refused).
std::string LimitAddressSpace(uint64_t bytes);

/// The application folder: where the running executable lives, absolute,
/// symbolic links resolved, without a trailing separator.
std::filesystem::path GetAppDir();

/// Local time of `t` (localtime_r / localtime_s); false when the system
/// cannot convert it.
bool LocalTime(std::time_t t, std::tm& out);

/// Same folder as text (computed once).
const std::string& appDir();

/// Cores this process may run on (its affinity mask; at least 1).
unsigned UsableCores();

}  // namespace tvx::plat
