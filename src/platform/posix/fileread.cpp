#include "platform/fileread.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace tvx::platform {

namespace {

int Flags(bool writable) { return (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY; }

}  // namespace

bool HasPathHandles() {
#if defined(O_PATH)
    return true;
#else
    return false;
#endif
}

Handle OpenPathOnly(const std::string& path) {
#if defined(O_PATH)
    return Handle(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
#else
    errno = ENOSYS;
    return Handle();
#endif
}

Handle ReopenPathHandle(NativeHandle pathHandle, bool writable) {
#if defined(__linux__)
    // The descriptor's own link in /proc opens the very file it names.
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", pathHandle);
    return Handle(::open(self, Flags(writable)));
#else
    (void)pathHandle;
    (void)writable;
    errno = ENOENT;
    return Handle();
#endif
}

std::string NameOfHandle(NativeHandle h) { return "/proc/self/fd/" + std::to_string(h); }

Handle OpenFileNoFollow(const std::string& path, bool writable) {
    return Handle(::open(path.c_str(), Flags(writable) | O_NOFOLLOW | O_NONBLOCK));
}

Handle OpenFolderHandle(const std::string& path) {
#if defined(O_PATH)
    return Handle(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
#else
    return Handle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
}

std::optional<std::string> AccountName(uint32_t uid, int& err) {
    long sz = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(sz > 0 ? static_cast<size_t>(sz) : 16384);
    for (;;) {
        struct passwd pw {};
        struct passwd* res = nullptr;
        const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        err = rc;
        if (rc != 0 || !res) return std::nullopt;
        return std::string(pw.pw_name);
    }
}

}  // namespace tvx::platform
