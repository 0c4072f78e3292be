#include "platform/safefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <vector>

#include "config/errors.h"
#include "platform/safefs_detail.h"

namespace tvx::safefs {

using detail::Refuse;
using detail::SysFail;

namespace fs = std::filesystem;

namespace {

// Link hops while walking one path (the kernel's own limit is 40).
constexpr int kMaxLinkHops = 32;
// Folder depth EmptyDirAt descends to; one descriptor is open per level.
constexpr int kMaxRemoveDepth = 256;

std::string ModeText(Mode m) { return fmt::format("{:04o}", m & 07777); }

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Whether a part's mode lets an account other than root or the agent write in it.
bool OthersMayWrite(const struct stat& st) {
    if (st.st_mode & S_IWOTH) return true;
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != ::getegid()) return true;
    return false;
}

void CheckPart(const struct stat& st, bool last, const fs::path& part, const fs::path& folder) {
    if (!TrustedOwner(st.st_uid))
        Refuse(part, folder, fmt::format("is owned by another account (uid {})", st.st_uid));
    if (last && st.st_uid != ::geteuid())
        Refuse(part, folder,
               fmt::format("is owned by uid {}, not by the agent's account (uid {})", st.st_uid,
                           ::geteuid()));
    if (OthersMayWrite(st)) {
        bool stickyRoot = (st.st_mode & S_ISVTX) && st.st_uid == 0;
        if (last || !stickyRoot)
            Refuse(part, folder,
                   fmt::format("can be written by other accounts (mode {})", ModeText(st.st_mode)));
    }
}

std::vector<std::string> Parts(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& e : p.relative_path()) {
        std::string s = e.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

UniqueFd OpenDir(const fs::path& path, std::optional<Mode> createMode) {
    std::error_code ec;
    const fs::path folder = (path.is_absolute() ? path : fs::absolute(path, ec)).lexically_normal();
    if (path.empty() || ec) SysFail(path, path, "open folder", ec ? ec.value() : ENOENT);

    fs::path todo = folder;  // what is still to walk, absolute and normal
    for (int hops = 0;; ++hops) {
        if (hops > kMaxLinkHops) Refuse(folder, folder, "has too many symbolic links on its path");
        UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!cur) SysFail("/", folder, "open folder", errno);
        fs::path done = "/";
        struct stat st {};
        if (::fstat(cur.get(), &st) != 0) SysFail(done, folder, "examine", errno);
        const auto parts = Parts(todo);
        CheckPart(st, parts.empty(), done, folder);
        bool relinked = false;
        for (size_t i = 0; i < parts.size() && !relinked; ++i) {
            const std::string& name = parts[i];
            const bool last = i + 1 == parts.size();
            const fs::path here = done / name;
            bool created = false;
            if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT || !createMode) SysFail(here, folder, "open folder", errno);
                if (::mkdirat(cur.get(), name.c_str(), *createMode) != 0 && errno != EEXIST)
                    SysFail(here, folder, "create folder", errno);
                created = true;
                if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    SysFail(here, folder, "examine", errno);
            }
            if (S_ISLNK(st.st_mode)) {
                if (last)
                    Refuse(here, folder,
                           "is a symbolic link; name the real folder in the configuration");
                if (!TrustedOwner(st.st_uid))
                    Refuse(here, folder,
                           fmt::format("is a symbolic link owned by another account (uid {})",
                                       st.st_uid));
                std::string target(PATH_MAX, '\0');
                ssize_t n = ::readlinkat(cur.get(), name.c_str(), target.data(), target.size());
                if (n < 0) SysFail(here, folder, "read link", errno);
                if (static_cast<size_t>(n) >= target.size())
                    SysFail(here, folder, "read link", ENAMETOOLONG);
                target.resize(static_cast<size_t>(n));
                fs::path next = fs::path(target).is_absolute() ? fs::path(target) : done / target;
                for (size_t k = i + 1; k < parts.size(); ++k) next /= parts[k];
                todo = next.lexically_normal();
                relinked = true;
                break;
            }
            if (!S_ISDIR(st.st_mode)) Refuse(here, folder, "is not a folder");
            UniqueFd next(
                ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) SysFail(here, folder, "open folder", errno);
            struct stat ost {};
            if (::fstat(next.get(), &ost) != 0) SysFail(here, folder, "examine", errno);
            if (ost.st_dev != st.st_dev || ost.st_ino != st.st_ino)
                Refuse(here, folder, "was replaced while it was being opened");
            // A part made just now gets exactly the asked mode, whatever the umask.
            if (created && ost.st_uid == ::geteuid() &&
                (ost.st_mode & 07777) != (*createMode & 07777)) {
                if (::fchmod(next.get(), *createMode) != 0)
                    SysFail(here, folder, "set mode of", errno);
                ost.st_mode = (ost.st_mode & ~07777) | (*createMode & 07777);
            }
            CheckPart(ost, last, here, folder);
            cur = std::move(next);
            done = here;
        }
        if (!relinked) return cur;
    }
}

int OpenNoLinksAt(int dirfd, const std::string& rel, int flags, bool useOpenat2) {
    // The parts, as views of `rel` (one trailing "/" is allowed): checked
    // here, opened one by one only where openat2 is missing.
    std::vector<std::string_view> parts;
    std::string_view rest = rel;
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    for (bool more = !rest.empty(); more;) {
        const size_t slash = rest.find('/');
        const std::string_view p = rest.substr(0, slash);
        if (p.empty() || p == "." || p == "..") {
            errno = EINVAL;
            return -1;
        }
        parts.push_back(p);
        more = slash != std::string_view::npos;
        if (more) rest.remove_prefix(slash + 1);
    }
    if (parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    flags |= O_NOFOLLOW | O_CLOEXEC;
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    if (useOpenat2) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
        long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
        // Kernels before 5.6, or a filter that forbids the call: part by part.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    }
#else
    (void)useOpenat2;
#endif
    UniqueFd cur;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int at = cur ? cur.get() : dirfd;
        const std::string part(parts[i]);
        int fd = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // A link opened with O_DIRECTORY says ENOTDIR: name it as the link it is.
            int err = errno;
            struct stat st {};
            if (err == ENOTDIR && ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                err = ELOOP;
            errno = err;
            return -1;
        }
        cur.reset(fd);
    }
    return ::openat(cur ? cur.get() : dirfd, std::string(parts.back()).c_str(), flags);
}

UniqueFd OpenSubdirAt(int dirfd, const fs::path& rel, std::optional<Mode> createMode,
                      const fs::path& shown) {
    UniqueFd cur(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!cur) SysFail(shown, shown, "open folder", errno);
    fs::path here = shown;  // walked back to the folder of `dirfd`
    for (auto n = std::distance(rel.begin(), rel.end()); n > 0; --n) here = here.parent_path();
    for (const auto& part : rel) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        here /= name;
        if (name == ".." || name.find('/') != std::string::npos)
            Refuse(here, shown, "leaves the folder it must lie in");
        struct stat st {};
        bool created = false;
        if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !createMode) SysFail(here, shown, "open folder", errno);
            if (::mkdirat(cur.get(), name.c_str(), *createMode) != 0 && errno != EEXIST)
                SysFail(here, shown, "create folder", errno);
            created = true;
        }
        UniqueFd next(
            ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            int err = errno;
            if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) Refuse(here, shown, "is a symbolic link");
                if (!S_ISDIR(st.st_mode)) Refuse(here, shown, "is not a folder");
            }
            SysFail(here, shown, "open folder", err);
        }
        if (::fstat(next.get(), &st) != 0) SysFail(here, shown, "examine", errno);
        if (created && st.st_uid == ::geteuid() && (st.st_mode & 07777) != (*createMode & 07777)) {
            if (::fchmod(next.get(), *createMode) != 0) SysFail(here, shown, "set mode of", errno);
            st.st_mode = (st.st_mode & ~07777) | (*createMode & 07777);
        }
        CheckPart(st, /*last=*/true, here, shown);
        cur = std::move(next);
    }
    return cur;
}

UniqueFd OpenWriteAt(int dirfd, const std::string& name, Mode mode, WriteMode how,
                     const fs::path& shown) {
    auto fail = [&](const std::string& why) {
        throw FolderError(fmt::format(
            "Refusing to write file {}: {}. Remove it (the agent makes it again) or check what "
            "placed it there.",
            shown.string(), why));
    };
    // Not blocking: a planted FIFO must not stall the open.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (how == WriteMode::Append) flags |= O_APPEND;
    if (how == WriteMode::Exclusive) flags |= O_EXCL;
    UniqueFd fd(::openat(dirfd, name.c_str(), flags, mode));
    if (!fd) {
        int err = errno;
        struct stat lst {};
        if (::fstatat(dirfd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(lst.st_mode)) fail("it is a symbolic link");
            if (!S_ISREG(lst.st_mode)) fail("it is not a regular file");
        }
        throw FolderError(
            fmt::format("Cannot open file {} for writing: {}. Check the folder and "
                        "the rights of the agent's account on it.",
                        shown.string(), std::strerror(err)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail("it is not a regular file");
    if (st.st_uid != ::geteuid())
        fail(fmt::format("it is owned by another account (uid {})", st.st_uid));
    if (st.st_nlink > 1) fail("it has other names (hard links)");
    if ((st.st_mode & 07777) != (mode & 07777) && ::fchmod(fd.get(), mode) != 0)
        fail(std::strerror(errno));
    if (how == WriteMode::Truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)
        fail(std::strerror(errno));
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

UniqueFd OpenWrite(const fs::path& path, Mode mode, WriteMode how) {
    std::error_code ec;
    fs::path abs = (path.is_absolute() ? path : fs::absolute(path, ec)).lexically_normal();
    if (!abs.has_filename()) SysFail(path, path, "write file", EISDIR);
    UniqueFd dir = OpenDir(abs.parent_path());
    return OpenWriteAt(dir.get(), abs.filename().string(), mode, how, abs);
}

std::vector<std::string> ListDirAt(int dirfd, const fs::path& shown) {
    auto fail = [&](int err) {
        throw FolderError(
            fmt::format("Cannot list folder {}: {}", shown.string(), std::strerror(err)));
    };
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) fail(errno);
    DIR* d = ::fdopendir(dup);
    if (!d) {
        int err = errno;
        ::close(dup);
        fail(err);
    }
    ::rewinddir(d);  // the duplicate shares its reading position
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err) {
        errno = err;
        fail(err);
    }
    return names;
}

namespace {

int RemoveAtDepth(int dirfd, const std::string& name, const fs::path& shown,
                  const RemoveErrorFn& onError, int depth);

int EmptyAtDepth(int dirfd, const fs::path& shown, const RemoveErrorFn& onError, int depth) {
    auto report = [&](const fs::path& p, int err) {
        if (onError) onError(p, err);
        return 1;
    };
    if (depth > kMaxRemoveDepth) return report(shown, ELOOP);
    // List first, remove second: removing while reading may skip entries.
    std::vector<std::string> names;
    int failures = 0;
    try {
        names = ListDirAt(dirfd, shown);
    } catch (const FolderError&) {
        failures += report(shown, errno ? errno : EIO);
    }
    for (const auto& n : names) failures += RemoveAtDepth(dirfd, n, shown / n, onError, depth);
    return failures;
}

int RemoveAtDepth(int dirfd, const std::string& name, const fs::path& shown,
                  const RemoveErrorFn& onError, int depth) {
    auto report = [&](int err) {
        if (onError) onError(shown, err);
        return 1;
    };
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : report(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return report(errno);
        return 0;
    }
    struct stat parent {};
    if (::fstat(dirfd, &parent) != 0) return report(errno);
    // A mount point (another file system mounted below) is left alone.
    if (parent.st_dev != st.st_dev) return report(EXDEV);
    UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return errno == ENOENT ? 0 : report(errno);
    struct stat ost {};
    if (::fstat(sub.get(), &ost) != 0) return report(errno);
    if (ost.st_dev != st.st_dev || ost.st_ino != st.st_ino) return report(ESTALE);
    int failures = EmptyAtDepth(sub.get(), shown, onError, depth + 1);
    sub.reset();
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        // The entries' own failures already tell why the folder stays.
        if (failures == 0) failures += report(errno);
    }
    return failures;
}

}  // namespace

bool UnlinkAt(DirHandle dirfd, const std::string& name) {
    return ::unlinkat(dirfd, name.c_str(), 0) == 0;
}

bool RenameAt(DirHandle dirfd, const std::string& from, const std::string& to) {
    return ::renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0;
}

std::optional<platform::FileKind> KindAt(DirHandle dirfd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return S_ISREG(st.st_mode)   ? platform::FileKind::Regular
           : S_ISDIR(st.st_mode) ? platform::FileKind::Directory
           : S_ISLNK(st.st_mode) ? platform::FileKind::Link
                                 : platform::FileKind::Other;
}

int EmptyDirAt(int dirfd, const fs::path& shown, const RemoveErrorFn& onError) {
    return EmptyAtDepth(dirfd, shown, onError, 0);
}

int RemoveAt(int dirfd, const std::string& name, const fs::path& shown,
             const RemoveErrorFn& onError) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        if (onError) onError(shown, EINVAL);
        return 1;
    }
    return RemoveAtDepth(dirfd, name, shown, onError, 0);
}

fs::path SetAside(const fs::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    fs::path aside = path;
    aside += std::string(".corrupt-") + stamp;
    // Two in the same second keep both.
    struct stat st {};
    for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) {
        aside = path;
        aside += std::string(".corrupt-") + stamp + "-" + std::to_string(n);
        if (n > 1000)
            throw FolderError("Cannot find a free name to set '" + path.string() + "' aside");
    }
    if (::rename(path.c_str(), aside.c_str()) != 0)
        throw FolderError("Cannot set '" + path.string() + "' aside: " + std::strerror(errno));
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        fs::path from = path, to = aside;
        from += suffix;
        to += suffix;
        ::rename(from.c_str(), to.c_str());  // mostly absent
    }
    return aside;
}

}  // namespace tvx::safefs
