// Folders are listed from their own open handle (GetFileInformationByHandleEx),
// and a child folder is opened by its name relative to its parent's handle
// (NtCreateFile), never following a reparse point: a junction or symbolic
// link is listed as a link and not entered.
#include "platform/dirwalk.h"

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/win/ntopen.h"

namespace tvx::platform {

namespace {

constexpr DWORD kListAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// Large enough for many entries per call; names are at most 255 units.
constexpr size_t kBufferBytes = 64 * 1024;

struct WinDir {
    Handle h;
    std::vector<std::byte> buf = std::vector<std::byte>(kBufferBytes);
    size_t at = 0;     // offset of the next record in buf
    bool have = false; // buf holds records not yet returned
    bool done = false;
};

WinDir* W(void* p) { return static_cast<WinDir*>(p); }

EntryKind KindFromAttributes(DWORD attrs, DWORD tag) {
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && win::IsLinkTag(tag)) return EntryKind::Link;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return EntryKind::CharDevice;
    return EntryKind::Regular;
}


}  // namespace

FolderListing FolderListing::Open(const std::string& path) {
    FolderListing l;
    Handle h(::CreateFileW(LongPath(PathFromUtf8(path)).c_str(), kListAccess | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
        SetErrnoFromSystem();
        return l;
    }
    DWORD attrs = 0, tag = 0;
    if (!win::ReparseTagOf(h.get(), attrs, tag)) return l;
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return l;
    }
    auto d = std::make_unique<WinDir>();
    d->h = std::move(h);
    errno = 0;
    l.dir_ = d.release();
    return l;
}

FolderListing::FolderListing(FolderListing&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}

FolderListing& FolderListing::operator=(FolderListing&& o) noexcept {
    if (this != &o) {
        delete W(dir_);
        dir_ = std::exchange(o.dir_, nullptr);
    }
    return *this;
}

FolderListing::~FolderListing() { delete W(dir_); }

FolderListing FolderListing::OpenChild(const std::string& name) const {
    FolderListing l;
    Handle h = win::OpenRelative(W(dir_)->h.get(), WideFromUtf8(name), kListAccess,
                                 FILE_DIRECTORY_FILE);
    if (!h) return l;
    DWORD attrs = 0, tag = 0;
    if (!win::ReparseTagOf(h.get(), attrs, tag)) return l;
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && win::IsLinkTag(tag)) {
        errno = ELOOP;
        return l;
    }
    auto d = std::make_unique<WinDir>();
    d->h = std::move(h);
    errno = 0;
    l.dir_ = d.release();
    return l;
}

bool FolderListing::Next(std::string& name, std::optional<EntryKind>& kind) {
    WinDir& d = *W(dir_);
    for (;;) {
        if (!d.have) {
            if (d.done) {
                errno = 0;
                return false;
            }
            if (!::GetFileInformationByHandleEx(d.h.get(), FileIdBothDirectoryInfo, d.buf.data(),
                                                static_cast<DWORD>(d.buf.size()))) {
                const DWORD err = ::GetLastError();
                d.done = true;
                if (err == ERROR_NO_MORE_FILES) {
                    errno = 0;
                    return false;
                }
                errno = ErrnoFromSystem(err);
                return false;
            }
            d.at = 0;
            d.have = true;
        }
        const auto* rec = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(d.buf.data() + d.at);
        if (rec->NextEntryOffset == 0)
            d.have = false;
        else
            d.at += rec->NextEntryOffset;
        const std::wstring_view n(rec->FileName, rec->FileNameLength / sizeof(wchar_t));
        if (n == L"." || n == L"..") continue;
        name = Utf8FromWide(n);
        // The listing holds the reparse tag in the extended-attribute size field.
        kind = KindFromAttributes(rec->FileAttributes, rec->EaSize);
        return true;
    }
}

std::optional<EntryKind> FolderListing::KindOf(const std::string& name) const {
    Handle h = win::OpenRelative(W(dir_)->h.get(), WideFromUtf8(name), FILE_READ_ATTRIBUTES, 0);
    if (!h) return std::nullopt;
    DWORD attrs = 0, tag = 0;
    if (!win::ReparseTagOf(h.get(), attrs, tag)) return std::nullopt;
    if (::GetFileType(h.get()) == FILE_TYPE_CHAR) return EntryKind::CharDevice;
    return KindFromAttributes(attrs, tag);
}

std::vector<std::string> FixedDrives() {
    std::vector<std::string> out;
    wchar_t buf[512];
    const DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(std::size(buf)), buf);
    if (n == 0 || n >= std::size(buf)) return out;
    for (const wchar_t* p = buf; *p; p += wcslen(p) + 1) {
        if (::GetDriveTypeW(p) != DRIVE_FIXED) continue;
        // A drive whose volume cannot be named (no medium, no file system) is left out.
        wchar_t volume[64];
        if (!::GetVolumeNameForVolumeMountPointW(p, volume, static_cast<DWORD>(std::size(volume))))
            continue;
        out.push_back(Utf8FromWide(p));
    }
    return out;
}

}  // namespace tvx::platform
