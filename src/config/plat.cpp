#include "config/plat.h"

#include <algorithm>
#include <system_error>
#include <thread>
#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <climits>
#include <vector>
#endif

namespace tvx::plat {

namespace fs = std::filesystem;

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
