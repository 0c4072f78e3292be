#include "platform/files.h"

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/win/winsec.h"

namespace tvx::platform {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileStatus FromInfo(DWORD attrs, uint64_t size) {
    FileStatus out;
    out.size = size;
    out.kind = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? FileKind::Link
               : (attrs & FILE_ATTRIBUTE_DIRECTORY)   ? FileKind::Directory
                                                      : FileKind::Regular;
    out.mode = 0600;
    return out;
}

// 100 ns ticks since 1601 as whole seconds since 1970, the fraction dropped.
int64_t UnixSeconds(const FILETIME& ft) {
    const uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// Opened without following a reparse point; one found is closed and ELOOP.
Handle OpenNoReparse(const fs::path& path, DWORD access, DWORD disposition, DWORD flags,
                     SECURITY_ATTRIBUTES* sa) {
    Handle h(::CreateFileW(LongPath(path).c_str(), access, kShareAll, sa, disposition,
                           flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
        SetErrnoFromSystem();
        return h;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h.get(), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        h.reset();
        errno = ELOOP;
    }
    return h;
}

}  // namespace

std::optional<FileStatus> LinkStatus(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!::GetFileAttributesExW(LongPath(path).c_str(), GetFileExInfoStandard, &d)) {
        SetErrnoFromSystem();
        return std::nullopt;
    }
    FileStatus st = FromInfo(d.dwFileAttributes, (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
    st.atime = UnixSeconds(d.ftLastAccessTime);
    st.mtime = UnixSeconds(d.ftLastWriteTime);
    st.ctime = UnixSeconds(d.ftCreationTime);
    if (st.kind == FileKind::Regular) {
        Handle h(::CreateFileW(LongPath(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (h && win::TrustOf(h.get()).othersMayRead) st.othersMayRead = true, st.mode = 0644;
    }
    return st;
}

std::optional<FileStatus> Status(const fs::path& path) {
    Handle h(::CreateFileW(LongPath(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
        SetErrnoFromSystem();
        return std::nullopt;
    }
    return StatusOf(h.get());
}

std::optional<FileStatus> StatusOf(NativeHandle h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        SetErrnoFromSystem();
        return std::nullopt;
    }
    FileStatus st =
        FromInfo(info.dwFileAttributes, (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    if (::GetFileType(h) != FILE_TYPE_DISK) st.kind = FileKind::Other;
    if (win::TrustOf(h).othersMayRead) st.othersMayRead = true, st.mode = 0644;
    st.device = info.dwVolumeSerialNumber;
    st.fileId = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    st.atime = UnixSeconds(info.ftLastAccessTime);
    st.mtime = UnixSeconds(info.ftLastWriteTime);
    st.ctime = UnixSeconds(info.ftCreationTime);
    return st;
}

Handle OpenForRead(const fs::path& path) {
    return OpenNoReparse(path, GENERIC_READ | READ_CONTROL, OPEN_EXISTING, 0, nullptr);
}

std::optional<std::string> ReadSmallFile(const fs::path& path, size_t max) {
    Handle h = OpenForRead(path);
    if (!h) return std::nullopt;
    auto st = StatusOf(h.get());
    if (!st) return std::nullopt;
    if (st->kind != FileKind::Regular) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (st->size > max) {
        errno = EFBIG;
        return std::nullopt;
    }
    auto text = ReadUpTo(h.get(), max + 1);
    if (text && text->size() > max) {
        errno = EFBIG;
        return std::nullopt;
    }
    return text;
}

Handle CreateNewFile(const fs::path& path, Mode) {
    return OpenNoReparse(path, GENERIC_WRITE | READ_CONTROL, CREATE_NEW, 0, win::PrivateAttributes());
}

Handle OpenReadWrite(const fs::path& path, bool create, Mode) {
    return OpenNoReparse(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                         create ? CREATE_NEW : OPEN_EXISTING, 0,
                         create ? win::PrivateAttributes() : nullptr);
}

bool WriteAll(NativeHandle h, std::string_view data) {
    while (!data.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(h, data.data(), want, &n, nullptr)) {
            SetErrnoFromSystem();
            return false;
        }
        data.remove_prefix(n);
    }
    return true;
}

int64_t ReadAt(NativeHandle h, uint64_t offset, void* buf, size_t size) {
    // A positioned read on a synchronous handle moves its file pointer:
    // put it back, so sequential reads on the same handle go on unchanged.
    LARGE_INTEGER pos{};
    if (!::SetFilePointerEx(h, LARGE_INTEGER{}, &pos, FILE_CURRENT)) {
        SetErrnoFromSystem();
        return -1;
    }
    struct Restore {
        NativeHandle h;
        LARGE_INTEGER pos;
        ~Restore() { ::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN); }
    } restore{h, pos};
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!::ReadFile(h, buf, want, &n, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        SetErrnoFromSystem();
        return -1;
    }
    return n;
}

std::optional<std::string> ReadUpTo(NativeHandle h, size_t max) {
    std::string out;
    char buf[16384];
    while (out.size() < max) {
        const DWORD want = static_cast<DWORD>(std::min(sizeof buf, max - out.size()));
        DWORD n = 0;
        if (!::ReadFile(h, buf, want, &n, nullptr)) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) break;
            SetErrnoFromSystem();
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

bool SyncFile(NativeHandle h) {
    if (::FlushFileBuffers(h)) return true;
    SetErrnoFromSystem();
    return false;
}

bool SyncData(NativeHandle h) { return SyncFile(h); }

bool Truncate(NativeHandle h, uint64_t size) {
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) return true;
    SetErrnoFromSystem();
    return false;
}

bool CloseChecked(Handle& h) {
    if (!h) return true;
    if (::CloseHandle(h.release())) return true;
    SetErrnoFromSystem();
    return false;
}

bool RenameReplace(const fs::path& from, const fs::path& to) {
    if (::MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    SetErrnoFromSystem();
    return false;
}

bool HardLink(const fs::path& from, const fs::path& to) {
    if (::CreateHardLinkW(LongPath(to).c_str(), LongPath(from).c_str(), nullptr)) return true;
    SetErrnoFromSystem();
    return false;
}

bool RemoveFile(const fs::path& path) {
    const std::wstring p = LongPath(path);
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    // A link to a folder is a folder entry: removed as such, never followed.
    const bool dirLink = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
                         (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
    if (dirLink ? ::RemoveDirectoryW(p.c_str()) : ::DeleteFileW(p.c_str())) return true;
    SetErrnoFromSystem();
    return false;
}

bool SetMode(const fs::path& path, Mode) {
    Handle h = OpenNoReparse(path, READ_CONTROL | WRITE_DAC, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
    return h && win::SetPrivate(h.get());
}

bool SetModeOf(NativeHandle h, Mode) { return win::SetPrivate(h); }

bool TightenOwnFile(NativeHandle h, Mode) {
    const auto t = win::TrustOf(h);
    if (!t.known || !t.ownerIsUser || !t.othersMayRead) return true;
    // A read-only handle may lack WRITE_DAC: reopen the same file for it.
    HANDLE again = ::ReOpenFile(h, READ_CONTROL | WRITE_DAC, kShareAll, 0);
    if (again == INVALID_HANDLE_VALUE) return win::SetPrivate(h);
    Handle hold(again);
    return win::SetPrivate(hold.get());
}

namespace {

std::optional<Space> SpaceOfPath(const std::wstring& dir) {
    ULARGE_INTEGER avail{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(dir.c_str(), &avail, &total, &free)) {
        SetErrnoFromSystem();
        return std::nullopt;
    }
    Space s;
    s.hasBlocks = total.QuadPart > 0;
    s.availBytes = avail.QuadPart;
    s.blocksLeft = free.QuadPart > 0;
    s.filesLeft = true;  // NTFS counts no file entries
    return s;
}

}  // namespace

std::optional<Space> SpaceOf(NativeHandle dir) {
    std::wstring p = win::FinalPath(dir);
    if (p.empty()) return std::nullopt;
    if (p.back() != L'\\') p += L'\\';
    return SpaceOfPath(p);
}

std::optional<Space> SpaceAt(const fs::path& dir) {
    std::wstring p = LongPath(dir);
    if (!p.empty() && p.back() != L'\\') p += L'\\';
    return SpaceOfPath(p);
}

bool IsNoSpace(int err) { return err == ENOSPC; }

}  // namespace tvx::platform
