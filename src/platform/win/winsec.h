// Accounts and access lists of the Windows implementation (internal).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

namespace tvx::platform::win {

/// The process account's SID (a copy owned by the process, never freed).
PSID UserSid();

/// Security attributes of what the agent creates: owner the process
/// account, a protected list with full control for that account and
/// Administrators, inherited by what is created below. Process lifetime.
SECURITY_ATTRIBUTES* PrivateAttributes();

/// Replaces the access list of `h` (opened with WRITE_DAC) by the private one.
bool SetPrivate(HANDLE h);

/// What an open file's security says about other accounts.
struct Trust {
    bool known = false;          ///< the owner and list could be read
    bool ownerIsUser = false;    ///< owned by the process account
    bool ownerIsAdmins = false;  ///< owned by the Administrators group
    bool ownerTrusted = false;   ///< the account, Administrators, SYSTEM or TrustedInstaller
    bool othersMayWrite = false; ///< another account may add, delete, or change rights
    bool othersMayReplace = false;  ///< another account may delete entries or change rights
    bool othersMayRead = false;
    std::string owner;           ///< text form of the owner's SID
};
Trust TrustOf(HANDLE h);

/// The final path of open handle `h` ("\\?\C:\..."), empty with errno.
std::wstring FinalPath(HANDLE h);

/// Winsock is started once per process.
void EnsureWinsock();

/// The text of Windows error `code`.
std::string SystemMessage(unsigned long code);

}  // namespace tvx::platform::win
