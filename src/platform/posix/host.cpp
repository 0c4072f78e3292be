#include "platform/host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>
#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tvx::platform {

namespace fs = std::filesystem;

std::string HostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::string CanonicalHostName(const std::string& host) {
    if (host.empty()) return "";
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    std::string out;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname) out = res->ai_canonname;
        ::freeaddrinfo(res);
    }
    return out;
}

std::optional<std::string> ResolveIPv4(const std::string& host, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        why = rc ? ::gai_strerror(rc) : "no address";
        return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    ::freeaddrinfo(res);
    return std::string(text);
}

std::optional<OsInfo> GetOsInfo() {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return OsInfo{u.sysname, u.nodename, u.release, u.version, u.machine};
}

long ProcessId() { return static_cast<long>(::getpid()); }

std::string UserName() {
    const uid_t uid = ::geteuid();
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

Account RunningAccount() { return Account{UserName(), "", 0}; }

bool IsPrivileged() { return ::geteuid() == 0; }

bool LocalTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

fs::path ExecutablePath() {
    std::error_code ec;
#if defined(__linux__)
    return fs::read_symlink("/proc/self/exe", ec);
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) == 0) return fs::path(buf.data());
    return {};
#else
    return {};
#endif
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

}  // namespace tvx::platform
