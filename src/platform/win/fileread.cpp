// Files a scan reads are opened with every sharing mode (other programs keep
// reading, writing, renaming and deleting them), never through a symbolic
// link or junction, and below the scan root by names relative to open
// folder handles.
#include "platform/fileread.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <cerrno>
#include <vector>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/win/ntopen.h"
#include "platform/win/winsec.h"

namespace tvx::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool SameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// A reparse point opened itself: refused when it stands for another name;
// a file that keeps its data behind a reparse point (deduplicated, in the
// cloud) is opened again through it by `reopen`, which must give the same file.
template <class Reopen>
Handle CheckReparse(Handle h, Reopen reopen) {
    DWORD attrs = 0, tag = 0;
    if (!win::ReparseTagOf(h.get(), attrs, tag)) return Handle();
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return h;
    if (win::IsLinkTag(tag)) {
        errno = ELOOP;
        return Handle();
    }
    Handle data = reopen();
    if (!data) return data;
    if (!SameFile(h.get(), data.get())) {
        errno = ELOOP;
        return Handle();
    }
    return data;
}

// 100 ns ticks since 1601 as whole seconds since 1970.
int64_t UnixSeconds(const FILETIME& ft) {
    const uint64_t t = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(t / 10000000ULL) - 11644473600LL;
}

std::vector<std::wstring> Parts(const std::string& rel) {
    std::vector<std::wstring> out;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find_first_of("\\/", start);
        if (end == std::string::npos) end = rel.size();
        const std::string part = rel.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(WideFromUtf8(part));
        start = end + 1;
    }
    return out;
}

}  // namespace

bool HasPathHandles() { return false; }

std::string NameOfHandle(NativeHandle h) { return Utf8FromWide(win::FinalPath(h)); }

Handle OpenPathOnly(const std::string&) {
    errno = ENOSYS;
    return Handle();
}

Handle ReopenPathHandle(NativeHandle, bool) {
    errno = ENOENT;
    return Handle();
}

Handle OpenFileNoFollow(const std::string& path, bool writable) {
    const std::wstring name = LongPath(PathFromUtf8(path));
    const DWORD access = GENERIC_READ | (writable ? GENERIC_WRITE : 0);
    Handle h(::CreateFileW(name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
        const DWORD err = ::GetLastError();
        const DWORD attrs = ::GetFileAttributesW(name.c_str());
        // A folder opened as a file is "access denied" to the system.
        const bool folder = err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
                            (attrs & FILE_ATTRIBUTE_DIRECTORY);
        errno = folder ? EISDIR : ErrnoFromSystem(err);
        return h;
    }
    return CheckReparse(std::move(h), [&] {
        Handle d(::CreateFileW(name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!d) SetErrnoFromSystem();
        return d;
    });
}

Handle OpenFolderHandle(const std::string& path) {
    Handle h(::CreateFileW(LongPath(PathFromUtf8(path)).c_str(),
                           FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) SetErrnoFromSystem();
    return h;
}

Handle OpenFileBelow(NativeHandle root, const std::string& rel) {
    const auto parts = Parts(rel);
    if (parts.empty()) {
        errno = EINVAL;
        return Handle();
    }
    Handle held;  // the folder reached so far (the root is the caller's)
    HANDLE cur = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Handle next = win::OpenRelative(cur, parts[i], FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                        FILE_DIRECTORY_FILE);
        if (!next) return next;
        next = CheckReparse(std::move(next), [&] {
            return win::OpenRelative(cur, parts[i], FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                     FILE_DIRECTORY_FILE, false);
        });
        if (!next) return next;
        held = std::move(next);
        cur = held.get();
    }
    const std::wstring& last = parts.back();
    Handle f = win::OpenRelative(cur, last, GENERIC_READ, FILE_NON_DIRECTORY_FILE);
    if (!f) return f;
    return CheckReparse(std::move(f), [&] {
        return win::OpenRelative(cur, last, GENERIC_READ, FILE_NON_DIRECTORY_FILE, false);
    });
}

std::optional<FileStatus> KindAndSizeOf(NativeHandle h) {
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD attrs = 0, tag = 0;
    if (!::GetFileInformationByHandle(h, &info)) {
        SetErrnoFromSystem();
        return std::nullopt;
    }
    if (!win::ReparseTagOf(h, attrs, tag)) return std::nullopt;
    FileStatus st;
    st.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    st.mode = 0600;
    st.device = info.dwVolumeSerialNumber;
    st.fileId = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    st.atime = UnixSeconds(info.ftLastAccessTime);
    st.mtime = UnixSeconds(info.ftLastWriteTime);
    st.ctime = UnixSeconds(info.ftCreationTime);
    st.kind = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && win::IsLinkTag(tag) ? FileKind::Link
              : (attrs & FILE_ATTRIBUTE_DIRECTORY)                          ? FileKind::Directory
                                                                            : FileKind::Regular;
    if (::GetFileType(h) != FILE_TYPE_DISK) st.kind = FileKind::Other;
    return st;
}

int64_t ReadSome(NativeHandle h, char* buf, size_t n) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (::ReadFile(h, buf, want, &got, nullptr)) return got;
    if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
    SetErrnoFromSystem();
    return -1;
}

int64_t ReadAt(NativeHandle h, char* buf, size_t n, uint64_t offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (::ReadFile(h, buf, want, &got, &ov)) return got;
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    SetErrnoFromSystem();
    return -1;
}

bool SeekTo(NativeHandle h, uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (::SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return true;
    SetErrnoFromSystem();
    return false;
}

uint64_t PositionOf(NativeHandle h) {
    LARGE_INTEGER zero{}, at{};
    if (!::SetFilePointerEx(h, zero, &at, FILE_CURRENT) || at.QuadPart < 0) return 0;
    return static_cast<uint64_t>(at.QuadPart);
}

void SetBlocking(NativeHandle) {}

Handle CreateTempFile(const std::filesystem::path& folder, const std::string& prefix,
                      std::string& path) {
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char rnd[8];
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, rnd, sizeof rnd,
                                               BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            errno = EIO;
            return Handle();
        }
        std::string name = prefix;
        for (unsigned char c : rnd) name += kDigits[c % (sizeof kDigits - 1)];
        const std::filesystem::path p = folder / PathFromUtf8(name);
        Handle h(::CreateFileW(LongPath(p).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                               win::PrivateAttributes(), CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (h) {
            path = PathUtf8(p);
            return h;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            SetErrnoFromSystem();
            return h;
        }
    }
    errno = EEXIST;
    return Handle();
}

// Windows owners are SIDs, named by the file-information code itself.
std::optional<std::string> AccountName(uint32_t, int& err) {
    err = ENOSYS;
    return std::nullopt;
}

}  // namespace tvx::platform
