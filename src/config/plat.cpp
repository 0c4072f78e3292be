#include "config/plat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#if defined(__linux__)
#include <sched.h>
#endif

#if defined(_WIN32)
#include <windows.h>

#include <vector>
#else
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
#if defined(_WIN32)
    // Grow the buffer until the whole (possibly long) path fits.
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) break;
        if (n < buf.size()) {
            exe = fs::path(std::wstring(buf.data(), n));
            break;
        }
        if (buf.size() >= 32768) break;
        buf.resize(buf.size() * 2);
    }
#elif defined(__linux__)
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

bool LocalTime(std::time_t t, std::tm& out) {
#if defined(_WIN32)
    return ::localtime_s(&out, &t) == 0;
#else
    return ::localtime_r(&t, &out) != nullptr;
#endif
}

const std::string& appDir() {
    // UTF-8 on every system (string() would use the Windows code page).
    static const std::string dir = [] {
        const std::u8string u = GetAppDir().u8string();
        return std::string(u.begin(), u.end());
    }();
    return dir;
}

unsigned UsableCores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tvx::plat
