// Platform flags and the application folder.
#pragma once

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

/// The application folder: where the running executable lives, absolute,
/// symbolic links resolved, without a trailing separator.
std::filesystem::path GetAppDir();

/// Same folder as text (computed once).
const std::string& appDir();

/// Cores this process may run on (its affinity mask; at least 1).
unsigned UsableCores();

}  // namespace tvx::plat
