#include "config/plat.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <climits>
#include <vector>
#endif

namespace tvx::plat {

namespace fs = std::filesystem;

std::string LimitAddressSpace(uint64_t bytes) {
    if (SANITIZER_BUILD) return "not set in a sanitizer build";
#if defined(_WIN32)
    (void)bytes;
    return "not available on this system";
#else
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) != 0) return std::strerror(errno);
    rlim_t want = static_cast<rlim_t>(bytes);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
    rl.rlim_cur = want;
    if (::setrlimit(RLIMIT_AS, &rl) != 0) return std::strerror(errno);
    return "";
#endif
}

fs::path GetAppDir() {
    std::error_code ec;
    fs::path exe;
#if defined(__linux__)
    exe = fs::read_symlink("/proc/self/exe", ec);
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) == 0) exe = buf.data();
#endif
    if (exe.empty()) return fs::current_path(ec);
    fs::path dir = fs::weakly_canonical(exe, ec).parent_path();
    if (ec || dir.empty()) dir = exe.parent_path();
    return dir;
}

const std::string& appDir() {
    static const std::string dir = GetAppDir().string();
    return dir;
}

}  // namespace tvx::plat
