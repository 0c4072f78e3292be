#include "platform/win/winsec.h"

#include <aclapi.h>
#include <sddl.h>

#include <mutex>

#include "platform/error.h"
#include "platform/paths.h"

namespace tvx::platform::win {

namespace {

bool IsSid(PSID sid, WELL_KNOWN_SID_TYPE type) { return sid && ::IsWellKnownSid(sid, type); }

// TrustedInstaller owns the system's own folders (C:\Windows, often C:\).
bool IsTrustedInstaller(PSID sid) {
    static const std::wstring ti = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    LPWSTR text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text)) return false;
    const bool same = ti == text;
    ::LocalFree(text);
    return same;
}

bool TrustedSid(PSID sid) {
    return (sid && UserSid() && ::EqualSid(sid, UserSid())) ||
           IsSid(sid, WinBuiltinAdministratorsSid) || IsSid(sid, WinLocalSystemSid) ||
           IsSid(sid, WinCreatorOwnerSid) || IsTrustedInstaller(sid);
}

}  // namespace

PSID UserSid() {
    static PSID sid = [] () -> PSID {
        HANDLE tok = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &tok)) return nullptr;
        DWORD n = 0;
        ::GetTokenInformation(tok, TokenUser, nullptr, 0, &n);
        std::vector<BYTE> buf(n);
        PSID out = nullptr;
        if (n && ::GetTokenInformation(tok, TokenUser, buf.data(), n, &n)) {
            auto* tu = reinterpret_cast<TOKEN_USER*>(buf.data());
            const DWORD len = ::GetLengthSid(tu->User.Sid);
            out = static_cast<PSID>(::HeapAlloc(::GetProcessHeap(), 0, len));
            if (out) ::CopySid(len, out, tu->User.Sid);
        }
        ::CloseHandle(tok);
        return out;
    }();
    return sid;
}

SECURITY_ATTRIBUTES* PrivateAttributes() {
    static SECURITY_ATTRIBUTES sa = [] {
        SECURITY_ATTRIBUTES a{};
        a.nLength = sizeof a;
        LPWSTR user = nullptr;
        if (UserSid() && ::ConvertSidToStringSidW(UserSid(), &user)) {
            // Protected: nothing inherited from the folder above.
            const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(user) + L")(A;OICI;FA;;;BA)";
            ::LocalFree(user);
            PSECURITY_DESCRIPTOR sd = nullptr;
            if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                       &sd, nullptr))
                a.lpSecurityDescriptor = sd;  // kept for the process's life
        }
        return a;
    }();
    return sa.lpSecurityDescriptor ? &sa : nullptr;
}

bool SetPrivate(HANDLE h) {
    SECURITY_ATTRIBUTES* sa = PrivateAttributes();
    if (!sa) {
        errno = EACCES;
        return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted);
    const DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) {
        errno = ErrnoFromSystem(rc);
        return false;
    }
    return true;
}

Trust TrustOf(HANDLE h) {
    Trust t;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return t;
    t.known = true;
    LPWSTR text = nullptr;
    if (owner && ::ConvertSidToStringSidW(owner, &text)) {
        t.owner = Utf8FromWide(text);
        ::LocalFree(text);
    }
    t.ownerIsUser = owner && UserSid() && ::EqualSid(owner, UserSid());
    t.ownerIsAdmins = IsSid(owner, WinBuiltinAdministratorsSid);
    t.ownerTrusted = TrustedSid(owner);
    if (!dacl) {
        // No list at all: everyone may do everything.
        t.othersMayWrite = t.othersMayReplace = t.othersMayRead = true;
    } else {
        constexpr DWORD kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                 WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
        constexpr DWORD kReplace = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
        constexpr DWORD kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) continue;
            auto* hdr = static_cast<ACE_HEADER*>(ace);
            if (hdr->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
            // An entry only passed on to what is created below does not apply here.
            if (hdr->AceFlags & INHERIT_ONLY_ACE) continue;
            auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            PSID sid = &allow->SidStart;
            if (TrustedSid(sid) || (owner && ::EqualSid(sid, owner) && t.ownerTrusted)) continue;
            if (allow->Mask & kWrite) t.othersMayWrite = true;
            if (allow->Mask & kReplace) t.othersMayReplace = true;
            if (allow->Mask & kRead) t.othersMayRead = true;
        }
    }
    ::LocalFree(sd);
    return t;
}

std::wstring FinalPath(HANDLE h) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            SetErrnoFromSystem();
            return {};
        }
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n + 1);
    }
}

void EnsureWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA d;
        ::WSAStartup(MAKEWORD(2, 2), &d);
    });
}

std::string SystemMessage(unsigned long code) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string out = n ? Utf8FromWide(std::wstring_view(buf, n)) : "Windows error " + std::to_string(code);
    if (buf) ::LocalFree(buf);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace tvx::platform::win
