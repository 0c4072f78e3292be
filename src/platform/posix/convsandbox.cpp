#include "platform/convsandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace cs = tvx::platform::convsandbox;

// The readers open their input by name. In this process that name is the
// descriptor handed over: no path is looked up. Other names are opened for
// reading only (before the filter: a driver's own configuration; after it
// the filter refuses them).
extern "C" FILE* fopen(const char* path, const char* mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    if (std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+')) {
        errno = EACCES;
        return nullptr;
    }
    int fd = -1;
    if (std::strcmp(path, cs::kInputName) == 0) {
        fd = ::fcntl(cs::kInputDescriptor, F_DUPFD_CLOEXEC, cs::kInputDescriptor + 1);
        if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
    } else {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "r");
    if (!f) ::close(fd);
    return f;
}
extern "C" FILE* fopen64(const char* path, const char* mode) { return fopen(path, mode); }

// The PDF reader opens its input with open (fortified: __open_2).
namespace {
int OpenByName(const char* path, int flags, mode_t mode) {
    if (path && std::strcmp(path, cs::kInputName) == 0) {
        if ((flags & O_ACCMODE) != O_RDONLY) {
            errno = EACCES;
            return -1;
        }
        const int fd = ::fcntl(cs::kInputDescriptor, F_DUPFD_CLOEXEC, cs::kInputDescriptor + 1);
        if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
        return fd;
    }
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
mode_t ModeArg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}
}  // namespace
extern "C" int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenByName(path, flags, mode);
}
extern "C" int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = ModeArg(flags, ap);
    va_end(ap);
    return OpenByName(path, flags, mode);
}
extern "C" int __open_2(const char* path, int flags) { return OpenByName(path, flags, 0); }
extern "C" int __open64_2(const char* path, int flags) { return OpenByName(path, flags, 0); }

extern "C" int stat(const char* path, struct stat* st) noexcept {
    if (std::strcmp(path, cs::kInputName) == 0) return ::fstat(cs::kInputDescriptor, st);
    return ::fstatat(AT_FDCWD, path, st, 0);
}

namespace tvx::platform::convsandbox {

Handle OpenOwnStatus() { return Handle(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)); }

bool CanOpen(const char* path) { return ::open(path, O_RDONLY) >= 0; }

void ForbiddenCall() { (void)::getppid(); }

}  // namespace tvx::platform::convsandbox
