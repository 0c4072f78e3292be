#include "platform/fileread.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/paths.h"
#include "platform/safefs.h"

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

Handle OpenFileBelow(NativeHandle root, const std::string& rel) {
    // O_NONBLOCK keeps a FIFO swapped in since the walk from blocking the
    // open; O_NOCTTY keeps a terminal from becoming ours.
    return Handle(safefs::OpenNoLinksAt(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

std::optional<FileStatus> KindAndSizeOf(NativeHandle h) { return StatusOf(h); }

int64_t ReadSome(NativeHandle h, char* buf, size_t n) {
    for (;;) {
        const ssize_t r = ::read(h, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

int64_t ReadAt(NativeHandle h, char* buf, size_t n, uint64_t offset) {
    for (;;) {
        const ssize_t r = ::pread(h, buf, n, static_cast<off_t>(offset));
        if (r >= 0 || errno != EINTR) return r;
    }
}

bool SeekTo(NativeHandle h, uint64_t offset) {
    return ::lseek(h, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

uint64_t PositionOf(NativeHandle h) {
    const off_t at = ::lseek(h, 0, SEEK_CUR);
    return at > 0 ? static_cast<uint64_t>(at) : 0;
}

void SetBlocking(NativeHandle h) { ::fcntl(h, F_SETFL, 0); }

Handle CreateTempFile(const std::filesystem::path& folder, const std::string& prefix,
                      std::string& path) {
    std::string tmpl = PathUtf8(folder / (prefix + "XXXXXX"));
    Handle h(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (h) path = tmpl;
    return h;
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
