#include "platform/win/ntopen.h"

#include <winternl.h>

#include "platform/error.h"

namespace tvx::platform::win {

Handle OpenRelative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG options,
                    bool reparseItself) {
    if (name.empty() || name.size() * sizeof(wchar_t) > 0xFFFF ||
        name.find_first_of(L"\\/") != std::wstring_view::npos) {
        errno = EINVAL;
        return Handle();
    }
    UNICODE_STRING us;
    us.Buffer = const_cast<wchar_t*>(name.data());
    us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS st = ::NtCreateFile(
        &h, access | SYNCHRONIZE, &oa, &io, nullptr, 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
        options | (reparseItself ? FILE_OPEN_REPARSE_POINT : 0) | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (st < 0) {
        // A folder opened as a file maps to "access denied" otherwise.
        constexpr NTSTATUS kIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
        errno = st == kIsADirectory ? EISDIR : ErrnoFromSystem(::RtlNtStatusToDosError(st));
        return Handle();
    }
    return Handle(h);
}

bool ReparseTagOf(HANDLE h, DWORD& attributes, DWORD& tag) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
        SetErrnoFromSystem();
        return false;
    }
    attributes = info.FileAttributes;
    tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag : 0;
    return true;
}

}  // namespace tvx::platform::win
