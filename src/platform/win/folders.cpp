#include "platform/folders.h"

#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/win/winsec.h"

namespace tvx::platform {

namespace fs = std::filesystem;

namespace {

fs::path Known(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    fs::path out;
    if (::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p) == S_OK && p) out = fs::path(p);
    ::CoTaskMemFree(p);
    return out;
}

}  // namespace

fs::path CommonAppDataDir() {
    fs::path p = Known(FOLDERID_ProgramData);
    return p.empty() ? fs::path(L"C:\\ProgramData") : p;
}

fs::path SystemTempDir() {
    wchar_t buf[MAX_PATH + 2] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return CommonAppDataDir();
    return fs::path(std::wstring(buf, n)).lexically_normal();
}

std::vector<fs::path> SystemFolders() {
    std::vector<fs::path> out;
    for (const auto& p : {Known(FOLDERID_ProgramData), Known(FOLDERID_UserProfiles), Known(FOLDERID_Public)})
        if (!p.empty()) out.push_back(p);
    return out;
}

std::vector<fs::path> SystemTrees() {
    std::vector<fs::path> out;
    for (const auto& p : {Known(FOLDERID_Windows), Known(FOLDERID_ProgramFiles),
                          Known(FOLDERID_ProgramFilesX86)})
        if (!p.empty()) out.push_back(p);
    return out;
}

std::vector<std::pair<std::string, fs::path>> HomeFolders() {
    std::vector<std::pair<std::string, fs::path>> out;
    const fs::path profiles = Known(FOLDERID_UserProfiles);
    std::error_code ec;
    if (!profiles.empty())
        for (const auto& e : fs::directory_iterator(profiles, ec))
            if (e.is_directory(ec)) out.emplace_back(PathUtf8(e.path().filename()), e.path());
    const fs::path mine = Known(FOLDERID_Profile);
    if (!mine.empty()) out.emplace_back("", mine);
    return out;
}

std::string CloseFolderToOthers(NativeHandle dir) {
    PSID user = win::UserSid();
    if (!user) return "the process account is unknown";
    EXPLICIT_ACCESSW ea{};
    ea.grfAccessPermissions = GENERIC_ALL;
    ea.grfAccessMode = SET_ACCESS;
    ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
    ea.Trustee.ptstrName = static_cast<LPWSTR>(user);
    PACL acl = nullptr;
    if (DWORD rc = ::SetEntriesInAclW(1, &ea, nullptr, &acl); rc != ERROR_SUCCESS)
        return win::SystemMessage(rc);
    // The account becomes the owner, and the only entry is its own.
    const DWORD rc = ::SetSecurityInfo(dir, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION,
                                       user, nullptr, acl, nullptr);
    ::LocalFree(acl);
    return rc == ERROR_SUCCESS ? "" : win::SystemMessage(rc);
}

}  // namespace tvx::platform
