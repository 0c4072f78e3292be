#include "platform/services.h"

#include <windows.h>

#include "platform/error.h"
#include "platform/paths.h"

namespace tvx::platform {

std::vector<ServiceStatus> ListServices() {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (!scm) ThrowError(SetErrnoFromSystem(), "OpenSCManager");
    std::vector<BYTE> buf;
    std::vector<ServiceStatus> out;
    DWORD needed = 0, count = 0, resume = 0;
    // The list may come in parts (ERROR_MORE_DATA, resumed where it stopped).
    for (;;) {
        const BOOL ok = ::EnumServicesStatusExW(
            scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
            buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()), &needed, &count,
            &resume, nullptr);
        const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
        if (!ok && err != ERROR_MORE_DATA) {
            ::CloseServiceHandle(scm);
            ThrowError(ErrnoFromSystem(err), "EnumServicesStatusEx");
        }
        const auto* svc = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
        for (DWORD i = 0; i < count; ++i)
            out.push_back({Utf8FromWide(svc[i].lpServiceName),
                           svc[i].ServiceStatusProcess.dwCurrentState == SERVICE_RUNNING});
        if (ok) break;
        // Room for what is left; the first call only asks for the size.
        buf.assign(needed + sizeof(ENUM_SERVICE_STATUS_PROCESSW), 0);
    }
    ::CloseServiceHandle(scm);
    return out;
}

std::string ComputerName() {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(buf, &n)) return "";
    return Utf8FromWide(std::wstring(buf, n));
}

}  // namespace tvx::platform
