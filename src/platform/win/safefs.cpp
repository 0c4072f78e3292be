#include "platform/safefs.h"

#include <fmt/format.h>

#include <ctime>

#include "config/errors.h"
#include "platform/error.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/safefs_detail.h"
#include "platform/win/winsec.h"

namespace tvx::safefs {

namespace fs = std::filesystem;
using detail::Refuse;
using detail::SysFail;
using platform::Handle;

namespace {

constexpr int kMaxRemoveDepth = 256;
// Held parts may be read and written by others, never renamed or deleted.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                             READ_CONTROL | SYNCHRONIZE;

bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string::npos;
}

std::wstring Child(DirHandle dir, const std::string& name) {
    std::wstring base = platform::win::FinalPath(dir);
    if (base.empty()) return {};
    if (base.back() != L'\\') base += L'\\';
    return base + platform::WideFromUtf8(name);
}

// Opens folder `path` (long form) without following a reparse point.
Handle OpenDirNoReparse(const std::wstring& path, DWORD access = kDirAccess) {
    Handle h(::CreateFileW(path.c_str(), access, kShareNoDelete, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) platform::SetErrnoFromSystem();
    return h;
}

// The part's kind and the trust rule; `last` is the folder itself.
void CheckPart(HANDLE h, bool last, const fs::path& part, const fs::path& folder,
               bool agentOnly) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info))
        SysFail(part, folder, "examine", platform::SetErrnoFromSystem());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        Refuse(part, folder,
               last ? "is a link or junction; name the real folder in the configuration"
                    : "is a link or junction");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) Refuse(part, folder, "is not a folder");
    const auto t = platform::win::TrustOf(h);
    if (!t.known) Refuse(part, folder, "has a security descriptor that cannot be read");
    if (!t.ownerTrusted)
        Refuse(part, folder, fmt::format("is owned by another account ({})", t.owner));
    // What an elevated administrator creates belongs to Administrators.
    const bool ours = t.ownerIsUser || (t.ownerIsAdmins && platform::IsPrivileged());
    if ((last || agentOnly) && !ours)
        Refuse(part, folder, fmt::format("is owned by {}, not by the agent's account", t.owner));
    // Others may add entries to an ancestor (as users may below C:\), never
    // remove or rename what is there, nor change its rights.
    if (last || agentOnly ? t.othersMayWrite : t.othersMayReplace)
        Refuse(part, folder, "can be changed by other accounts");
}

std::vector<std::string> Parts(const fs::path& rel) {
    std::vector<std::string> out;
    for (const auto& e : rel) {
        std::string s = platform::PathUtf8(e);
        if (s.empty() || s == "." || s == "\\" || s == "/") continue;
        out.push_back(s);
    }
    return out;
}

// Walks `parts` below open folder `cur` (named `done` in messages), each
// part checked, missing ones created when `create`.
Handle Walk(Handle cur, fs::path done, const std::vector<std::string>& parts, bool create,
            const fs::path& folder, bool agentOnly) {
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        const bool last = i + 1 == parts.size();
        const fs::path here = done / platform::PathFromUtf8(name);
        if (name == "..") Refuse(here, folder, "leaves the folder it must lie in");
        const std::wstring child = Child(cur.get(), name);
        if (child.empty()) SysFail(done, folder, "open folder", errno);
        Handle next = OpenDirNoReparse(child);
        if (!next && errno == ENOENT && create) {
            if (!::CreateDirectoryW(child.c_str(), platform::win::PrivateAttributes()) &&
                ::GetLastError() != ERROR_ALREADY_EXISTS)
                SysFail(here, folder, "create folder", platform::SetErrnoFromSystem());
            next = OpenDirNoReparse(child);
        }
        if (!next) SysFail(here, folder, "open folder", errno);
        CheckPart(next.get(), last, here, folder, agentOnly);
        // The parent stays held (no delete sharing) until the child is open.
        cur = std::move(next);
        done = here;
    }
    return cur;
}

}  // namespace

UniqueFd OpenDir(const fs::path& path, std::optional<Mode> createMode) {
    std::error_code ec;
    const fs::path folder = (path.is_absolute() ? path : fs::absolute(path, ec)).lexically_normal();
    if (path.empty() || ec) SysFail(path, path, "open folder", ec ? ec.value() : ENOENT);
    fs::path root = folder.root_path();
    const std::wstring rootLong =
        platform::WideFromUtf8(platform::LongPathText(platform::PathUtf8(root)));
    Handle cur = OpenDirNoReparse(rootLong);
    if (!cur) SysFail(root, folder, "open folder", errno);
    const auto parts = Parts(folder.relative_path());
    CheckPart(cur.get(), parts.empty(), root, folder, false);
    return Walk(std::move(cur), root, parts, createMode.has_value(), folder, false);
}

UniqueFd OpenSubdirAt(DirHandle dirfd, const fs::path& rel, std::optional<Mode> createMode,
                      const fs::path& shown) {
    const std::wstring base = platform::win::FinalPath(dirfd);
    if (base.empty()) SysFail(shown, shown, "open folder", errno);
    Handle cur = OpenDirNoReparse(base);
    if (!cur) SysFail(shown, shown, "open folder", errno);
    fs::path here = shown;
    for (auto n = std::distance(rel.begin(), rel.end()); n > 0; --n) here = here.parent_path();
    return Walk(std::move(cur), here, Parts(rel), createMode.has_value(), shown, true);
}

UniqueFd OpenWriteAt(DirHandle dirfd, const std::string& name, Mode, WriteMode how,
                     const fs::path& shown) {
    auto fail = [&](const std::string& why) {
        throw FolderError(fmt::format(
            "Refusing to write file {}: {}. Remove it (the agent makes it again) or check what "
            "placed it there.",
            platform::PathUtf8(shown), why));
    };
    if (!PlainName(name)) fail("its name is not a plain file name");
    const std::wstring child = Child(dirfd, name);
    // Appending handles write at the end only, whoever else appends; they
    // may read too, which a lock on the file needs.
    DWORD access = READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    access |= how == WriteMode::Append ? FILE_APPEND_DATA | FILE_READ_DATA : GENERIC_WRITE;
    const DWORD disposition = how == WriteMode::Exclusive ? CREATE_NEW : OPEN_ALWAYS;
    Handle h(::CreateFileW(child.c_str(), access, kShareAll, platform::win::PrivateAttributes(),
                           disposition, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
        const int err = platform::SetErrnoFromSystem();
        const DWORD attrs = ::GetFileAttributesW(child.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES) {
            if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) fail("it is a symbolic link");
            if (attrs & FILE_ATTRIBUTE_DIRECTORY) fail("it is not a regular file");
        }
        errno = err;
        throw FolderError(fmt::format(
            "Cannot open file {} for writing: {}. Check the folder and the rights of the agent's "
            "account on it.",
            platform::PathUtf8(shown), platform::ErrorText(err)));
    }
    const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info))
        fail(platform::ErrorText(platform::SetErrnoFromSystem()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) fail("it is a symbolic link");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY || ::GetFileType(h.get()) != FILE_TYPE_DISK)
        fail("it is not a regular file");
    if (info.nNumberOfLinks > 1) fail("it has other names (hard links)");
    if (!created) {
        const auto t = platform::win::TrustOf(h.get());
        if (!t.ownerIsUser && !(t.ownerIsAdmins && platform::IsPrivileged()))
            fail(fmt::format("it is owned by another account ({})", t.owner));
        if (t.othersMayRead || t.othersMayWrite) {
            if (!platform::win::SetPrivate(h.get())) fail(platform::ErrorText(errno));
        }
    }
    if (how == WriteMode::Truncate && !platform::Truncate(h.get(), 0)) fail(platform::ErrorText(errno));
    return h;
}

UniqueFd OpenWrite(const fs::path& path, Mode mode, WriteMode how) {
    std::error_code ec;
    fs::path abs = (path.is_absolute() ? path : fs::absolute(path, ec)).lexically_normal();
    if (!abs.has_filename()) SysFail(path, path, "write file", EISDIR);
    UniqueFd dir = OpenDir(abs.parent_path());
    return OpenWriteAt(dir.get(), platform::PathUtf8(abs.filename()), mode, how, abs);
}

std::vector<std::string> ListDirAt(DirHandle dirfd, const fs::path& shown) {
    auto fail = [&](int err) {
        errno = err;
        throw FolderError(fmt::format("Cannot list folder {}: {}", platform::PathUtf8(shown),
                                      platform::ErrorText(err)));
    };
    std::wstring base = platform::win::FinalPath(dirfd);
    if (base.empty()) fail(errno);
    if (base.back() != L'\\') base += L'\\';
    WIN32_FIND_DATAW d{};
    HANDLE f = ::FindFirstFileExW((base + L"*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch,
                                  nullptr, 0);
    if (f == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return {};
        fail(platform::SetErrnoFromSystem());
    }
    std::vector<std::string> names;
    do {
        const std::wstring n = d.cFileName;
        if (n == L"." || n == L"..") continue;
        names.push_back(platform::Utf8FromWide(n));
    } while (::FindNextFileW(f, &d));
    const DWORD last = ::GetLastError();
    ::FindClose(f);
    if (last != ERROR_NO_MORE_FILES) fail(platform::ErrnoFromSystem(last));
    return names;
}

bool UnlinkAt(DirHandle dirfd, const std::string& name) {
    if (!PlainName(name)) {
        errno = EINVAL;
        return false;
    }
    const std::wstring child = Child(dirfd, name);
    if (child.empty()) return false;
    const DWORD attrs = ::GetFileAttributesW(child.c_str());
    const bool dirLink = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
                         (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) && !dirLink) {
        errno = EISDIR;
        return false;
    }
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(child.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (dirLink ? ::RemoveDirectoryW(child.c_str()) : ::DeleteFileW(child.c_str())) return true;
    platform::SetErrnoFromSystem();
    return false;
}

bool RenameAt(DirHandle dirfd, const std::string& from, const std::string& to) {
    if (!PlainName(from) || !PlainName(to)) {
        errno = EINVAL;
        return false;
    }
    if (::MoveFileExW(Child(dirfd, from).c_str(), Child(dirfd, to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    platform::SetErrnoFromSystem();
    return false;
}

std::optional<platform::FileKind> KindAt(DirHandle dirfd, const std::string& name) {
    if (!PlainName(name)) {
        errno = EINVAL;
        return std::nullopt;
    }
    const DWORD attrs = ::GetFileAttributesW(Child(dirfd, name).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        platform::SetErrnoFromSystem();
        return std::nullopt;
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return platform::FileKind::Link;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return platform::FileKind::Directory;
    return platform::FileKind::Regular;
}

namespace {

int RemoveAtDepth(DirHandle dirfd, const std::string& name, const fs::path& shown,
                  const RemoveErrorFn& onError, int depth);

// A folder whose entries were just deleted may still list them for a moment
// (a deletion waits for the last handle, a scanner's or the system's own):
// a few short tries, then the failure.
bool RemoveEmptiedDir(const std::wstring& path) {
    for (int i = 0;; ++i) {
        if (::RemoveDirectoryW(path.c_str())) return true;
        if (::GetLastError() != ERROR_DIR_NOT_EMPTY || i == 20) return false;
        ::Sleep(5);
    }
}

int EmptyAtDepth(DirHandle dirfd, const fs::path& shown, const RemoveErrorFn& onError, int depth) {
    auto report = [&](const fs::path& p, int err) {
        if (onError) onError(p, err);
        return 1;
    };
    if (depth > kMaxRemoveDepth) return report(shown, ELOOP);
    std::vector<std::string> names;
    int failures = 0;
    try {
        names = ListDirAt(dirfd, shown);
    } catch (const FolderError&) {
        failures += report(shown, errno ? errno : EIO);
    }
    for (const auto& n : names)
        failures += RemoveAtDepth(dirfd, n, shown / platform::PathFromUtf8(n), onError, depth);
    return failures;
}

int RemoveAtDepth(DirHandle dirfd, const std::string& name, const fs::path& shown,
                  const RemoveErrorFn& onError, int depth) {
    auto report = [&](int err) {
        if (onError) onError(shown, err);
        return 1;
    };
    const auto kind = KindAt(dirfd, name);
    if (!kind) return errno == ENOENT ? 0 : report(errno);
    if (*kind != platform::FileKind::Directory) {
        // A link or junction goes itself; what it points to stays.
        if (!UnlinkAt(dirfd, name) && errno != ENOENT) return report(errno);
        return 0;
    }
    const std::wstring child = Child(dirfd, name);
    // No delete access: listing the folder opens it again without delete sharing.
    Handle sub(::CreateFileW(child.c_str(), kDirAccess, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!sub) return platform::SetErrnoFromSystem() == ENOENT ? 0 : report(errno);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(sub.get(), &info)) return report(platform::SetErrnoFromSystem());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return report(EBUSY);  // swapped for a link meanwhile
    int failures = EmptyAtDepth(sub.get(), shown, onError, depth + 1);
    sub.reset();
    if (!RemoveEmptiedDir(child)) {
        const int err = platform::SetErrnoFromSystem();
        if (err != ENOENT && failures == 0) failures += report(err);
    }
    return failures;
}

}  // namespace

int EmptyDirAt(DirHandle dirfd, const fs::path& shown, const RemoveErrorFn& onError) {
    return EmptyAtDepth(dirfd, shown, onError, 0);
}

int RemoveAt(DirHandle dirfd, const std::string& name, const fs::path& shown,
             const RemoveErrorFn& onError) {
    if (!PlainName(name)) {
        if (onError) onError(shown, EINVAL);
        return 1;
    }
    return RemoveAtDepth(dirfd, name, shown, onError, 0);
}

fs::path SetAside(const fs::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    platform::LocalTime(now, tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    fs::path aside = path;
    aside += std::string(".corrupt-") + stamp;
    for (int n = 1; ::GetFileAttributesW(platform::LongPath(aside).c_str()) != INVALID_FILE_ATTRIBUTES;
         ++n) {
        aside = path;
        aside += std::string(".corrupt-") + stamp + "-" + std::to_string(n);
        if (n > 1000)
            throw FolderError("Cannot find a free name to set '" + platform::PathUtf8(path) + "' aside");
    }
    // MoveFileEx renames a link itself, never its target.
    if (!::MoveFileExW(platform::LongPath(path).c_str(), platform::LongPath(aside).c_str(), 0))
        throw FolderError("Cannot set '" + platform::PathUtf8(path) +
                          "' aside: " + platform::ErrorText(platform::SetErrnoFromSystem()));
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        fs::path from = path, to = aside;
        from += suffix;
        to += suffix;
        ::MoveFileExW(platform::LongPath(from).c_str(), platform::LongPath(to).c_str(), 0);
    }
    return aside;
}

}  // namespace tvx::safefs
