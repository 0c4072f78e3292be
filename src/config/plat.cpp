#include "config/plat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include "platform/error.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tvx::plat {

namespace fs = std::filesystem;

std::string LimitAddressSpace(uint64_t bytes) {
    if (SANITIZER_BUILD) return "not set in a sanitizer build";
    if (platform::LimitOwnAddressSpace(bytes)) return "";
    return errno == ENOSYS ? "not available on this system" : platform::ErrorText(errno);
}

fs::path GetAppDir() {
    std::error_code ec;
    const fs::path exe = platform::ExecutablePath();
    if (exe.empty()) return fs::current_path(ec);
    fs::path dir = fs::weakly_canonical(exe, ec).parent_path();
    if (ec || dir.empty()) dir = exe.parent_path();
    return dir;
}

bool LocalTime(std::time_t t, std::tm& out) { return platform::LocalTime(t, out); }

const std::string& appDir() {
    // UTF-8 on every system (string() would use the Windows code page).
    static const std::string dir = platform::PathUtf8(GetAppDir());
    return dir;
}

unsigned UsableCores() { return platform::UsableCores(); }

}  // namespace tvx::plat
