#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tvx::platform {

namespace fs = std::filesystem;

namespace {

FileStatus FromStat(const struct stat& st) {
    FileStatus out;
    out.size = static_cast<uint64_t>(st.st_size);
    out.mode = st.st_mode & 07777;
    out.othersMayRead = (st.st_mode & 077) != 0;
    out.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
               : S_ISDIR(st.st_mode) ? FileKind::Directory
               : S_ISLNK(st.st_mode) ? FileKind::Link
                                     : FileKind::Other;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.fileId = static_cast<uint64_t>(st.st_ino);
    out.ownerId = static_cast<uint32_t>(st.st_uid);
    out.atime = static_cast<int64_t>(st.st_atime);
    out.mtime = static_cast<int64_t>(st.st_mtime);
    out.ctime = static_cast<int64_t>(st.st_ctime);
    return out;
}

}  // namespace

std::optional<FileStatus> LinkStatus(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FromStat(st);
}

std::optional<FileStatus> Status(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FromStat(st);
}

std::optional<FileStatus> StatusOf(NativeHandle h) {
    struct stat st {};
    if (::fstat(h, &st) != 0) return std::nullopt;
    return FromStat(st);
}

Handle OpenForRead(const fs::path& path) {
    return Handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
}

std::optional<std::string> ReadSmallFile(const fs::path& path, size_t max) {
    Handle fd = OpenForRead(path);
    if (!fd) return std::nullopt;  // ELOOP for a link
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > max) {
        errno = EFBIG;
        return std::nullopt;
    }
    // One byte more than allowed tells a file that grew meanwhile.
    auto text = ReadUpTo(fd.get(), max + 1);
    if (text && text->size() > max) {
        errno = EFBIG;
        return std::nullopt;
    }
    return text;
}

Handle CreateNewFile(const fs::path& path, Mode mode) {
    return Handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
}

Handle OpenReadWrite(const fs::path& path, bool create, Mode mode) {
    return Handle(::open(path.c_str(),
                         O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0), mode));
}

bool WriteAll(NativeHandle fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

int64_t ReadAt(NativeHandle fd, uint64_t offset, void* buf, size_t size) {
    for (;;) {
        const ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::optional<std::string> ReadUpTo(NativeHandle fd, size_t max) {
    std::string out;
    char buf[16384];
    while (out.size() < max) {
        const size_t want = std::min(sizeof buf, max - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool SyncFile(NativeHandle fd) { return ::fsync(fd) == 0; }

bool SyncData(NativeHandle fd) {
#if defined(__APPLE__)
    return ::fsync(fd) == 0;
#else
    return ::fdatasync(fd) == 0;
#endif
}

bool Truncate(NativeHandle fd, uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool CloseChecked(Handle& h) {
    if (!h) return true;
    return ::close(h.release()) == 0;
}

bool RenameReplace(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool HardLink(const fs::path& from, const fs::path& to) { return ::link(from.c_str(), to.c_str()) == 0; }

bool RemoveFile(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

bool SetMode(const fs::path& path, Mode mode) {
    // Linux cannot change a link's own mode: refuse rather than follow it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

bool SetModeOf(NativeHandle h, Mode mode) { return ::fchmod(h, mode) == 0; }

bool TightenOwnFile(NativeHandle h, Mode mode) {
    struct stat st {};
    if (::fstat(h, &st) != 0) return false;
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777 & ~mode) == 0) return true;
    return ::fchmod(h, mode) == 0;
}

namespace {

Space FromVfs(const struct statvfs& vs) {
    Space s;
    s.hasBlocks = vs.f_blocks > 0;
    s.availBytes = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    s.blocksLeft = vs.f_bfree > 0;
    s.filesLeft = vs.f_files == 0 || vs.f_ffree > 0;
    return s;
}

}  // namespace

std::optional<Space> SpaceOf(NativeHandle dir) {
    struct statvfs vs {};
    if (::fstatvfs(dir, &vs) != 0) return std::nullopt;
    return FromVfs(vs);
}

std::optional<Space> SpaceAt(const fs::path& dir) {
    struct statvfs vs {};
    if (::statvfs(dir.c_str(), &vs) != 0) return std::nullopt;
    return FromVfs(vs);
}

bool IsNoSpace(int err) {
#if defined(EDQUOT)
    if (err == EDQUOT) return true;
#endif
    return err == ENOSPC;
}

}  // namespace tvx::platform
