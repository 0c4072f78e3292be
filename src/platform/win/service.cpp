#include "platform/service.h"

#include <windows.h>

#include <filesystem>
#include <iterator>
#include <mutex>

#include "platform/host.h"
#include "platform/paths.h"
#include "platform/win/winsec.h"

namespace tvx::platform {

namespace {

const wchar_t* const kEventSources = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

struct Scm {
    SC_HANDLE h = nullptr;
    explicit Scm(SC_HANDLE x) : h(x) {}
    ~Scm() {
        if (h) ::CloseServiceHandle(h);
    }
    Scm(const Scm&) = delete;
    Scm& operator=(const Scm&) = delete;
};

DWORD StartType(const std::string& s) {
    if (s == "auto") return SERVICE_AUTO_START;
    if (s == "disabled") return SERVICE_DISABLED;
    if (s == "manual") return SERVICE_DEMAND_START;
    return SERVICE_NO_CHANGE;
}

// A bare account name is a local one to the service manager.
std::wstring StartName(const std::string& user) {
    if (user.empty()) return {};
    if (user.find('\\') == std::string::npos && user.find('@') == std::string::npos)
        return L".\\" + WideFromUtf8(user);
    return WideFromUtf8(user);
}

// The event log finds the text of the agent's entries in its own executable.
DWORD RegisterEventSource(const std::string& name) {
    HKEY key = nullptr;
    const std::wstring path = kEventSources + WideFromUtf8(name);
    LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    const std::wstring exe = ExecutablePath().wstring();
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(exe.c_str()),
                          static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
    if (rc == ERROR_SUCCESS)
        rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                              sizeof types);
    ::RegCloseKey(key);
    return static_cast<DWORD>(rc);
}

// Polls until the service leaves `pending` or the time is up.
DWORD WaitWhile(SC_HANDLE svc, DWORD pending, int waitMs, SERVICE_STATUS& st) {
    const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(waitMs < 0 ? 0 : waitMs);
    for (;;) {
        if (!::QueryServiceStatus(svc, &st)) return ::GetLastError();
        if (st.dwCurrentState != pending) return ERROR_SUCCESS;
        if (::GetTickCount64() >= until) return ERROR_SERVICE_REQUEST_TIMEOUT;
        ::Sleep(100);
    }
}

// The hosted service: one per process.
std::mutex g_mu;
SERVICE_STATUS_HANDLE g_status = nullptr;
SERVICE_STATUS g_state{};
std::wstring g_name;
const std::function<void()>* g_body = nullptr;
void (*g_stop)() = nullptr;

void SetState(DWORD state, DWORD waitHint) {
    std::lock_guard lk(g_mu);
    if (!g_status) return;
    g_state.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_state.dwCurrentState = state;
    g_state.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_state.dwWin32ExitCode = NO_ERROR;
    g_state.dwWaitHint = waitHint;
    g_state.dwCheckPoint =
        state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : g_state.dwCheckPoint + 1;
    ::SetServiceStatus(g_status, &g_state);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        if (g_stop) g_stop();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    {
        std::lock_guard lk(g_mu);
        g_status = ::RegisterServiceCtrlHandlerExW(g_name.c_str(), OnControl, nullptr);
        if (!g_status) return;
    }
    SetState(SERVICE_START_PENDING, 10000);
    SetState(SERVICE_RUNNING, 0);
    try {
        (*g_body)();
    } catch (...) {
        // The body reports its own failures; the service still ends stopped.
    }
    SetState(SERVICE_STOPPED, 0);
}

}  // namespace

unsigned long InstallService(const ServiceIdentity& id, const ServiceSettings& s) {
    Scm scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!scm.h) return ::GetLastError();
    const std::wstring account = StartName(s.user), password = WideFromUtf8(s.password);
    const DWORD type = SERVICE_WIN32_OWN_PROCESS | (s.interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
    const DWORD start = StartType(s.startup.empty() ? "manual" : s.startup);
    Scm svc(::CreateServiceW(scm.h, WideFromUtf8(id.name).c_str(), WideFromUtf8(id.display).c_str(),
                             SERVICE_CHANGE_CONFIG, type, start, SERVICE_ERROR_NORMAL,
                             WideFromUtf8(s.command).c_str(), nullptr, nullptr, nullptr,
                             account.empty() ? nullptr : account.c_str(),
                             account.empty() ? nullptr : password.c_str()));
    if (!svc.h) return ::GetLastError();
    std::wstring desc = WideFromUtf8(id.description);
    SERVICE_DESCRIPTIONW d{desc.data()};
    if (!::ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &d)) return ::GetLastError();
    return RegisterEventSource(id.name);
}

unsigned long UpdateService(const ServiceIdentity& id, const ServiceSettings& s) {
    Scm scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.h) return ::GetLastError();
    Scm svc(::OpenServiceW(scm.h, WideFromUtf8(id.name).c_str(), SERVICE_CHANGE_CONFIG));
    if (!svc.h) return ::GetLastError();
    const std::wstring account = StartName(s.user), password = WideFromUtf8(s.password);
    const DWORD type = SERVICE_WIN32_OWN_PROCESS | (s.interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
    if (!::ChangeServiceConfigW(svc.h, type, StartType(s.startup), SERVICE_NO_CHANGE,
                                WideFromUtf8(s.command).c_str(), nullptr, nullptr, nullptr,
                                account.empty() ? nullptr : account.c_str(),
                                account.empty() ? nullptr : password.c_str(),
                                WideFromUtf8(id.display).c_str()))
        return ::GetLastError();
    std::wstring desc = WideFromUtf8(id.description);
    SERVICE_DESCRIPTIONW d{desc.data()};
    if (!::ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &d)) return ::GetLastError();
    return RegisterEventSource(id.name);
}

unsigned long RemoveService(const std::string& name) {
    Scm scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.h) return ::GetLastError();
    Scm svc(::OpenServiceW(scm.h, WideFromUtf8(name).c_str(), DELETE));
    if (!svc.h) return ::GetLastError();
    if (!::DeleteService(svc.h)) return ::GetLastError();
    // The source goes with the service; a missing key is no failure.
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kEventSources + WideFromUtf8(name)).c_str());
    return ERROR_SUCCESS;
}

unsigned long StartInstalledService(const std::string& name, int waitMs) {
    Scm scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.h) return ::GetLastError();
    Scm svc(::OpenServiceW(scm.h, WideFromUtf8(name).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
    if (!svc.h) return ::GetLastError();
    if (!::StartServiceW(svc.h, 0, nullptr)) return ::GetLastError();
    SERVICE_STATUS st{};
    if (DWORD rc = WaitWhile(svc.h, SERVICE_START_PENDING, waitMs, st)) return rc;
    if (st.dwCurrentState == SERVICE_STOPPED)
        return st.dwWin32ExitCode ? st.dwWin32ExitCode : ERROR_PROCESS_ABORTED;
    return ERROR_SUCCESS;
}

unsigned long StopInstalledService(const std::string& name, int waitMs) {
    Scm scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.h) return ::GetLastError();
    Scm svc(::OpenServiceW(scm.h, WideFromUtf8(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!svc.h) return ::GetLastError();
    SERVICE_STATUS st{};
    if (!::ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) return ::GetLastError();
    const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(waitMs < 0 ? 0 : waitMs);
    for (;;) {
        if (!::QueryServiceStatus(svc.h, &st)) return ::GetLastError();
        if (st.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
        if (::GetTickCount64() >= until) return ERROR_SERVICE_REQUEST_TIMEOUT;
        ::Sleep(100);
    }
}

unsigned long RunAsService(const std::string& name, const std::function<void()>& body, void (*stop)()) {
    g_name = WideFromUtf8(name);
    g_body = &body;
    g_stop = stop;
    SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), ServiceMain}, {nullptr, nullptr}};
    const DWORD rc = ::StartServiceCtrlDispatcherW(table) ? ERROR_SUCCESS : ::GetLastError();
    std::lock_guard lk(g_mu);
    g_status = nullptr;
    g_body = nullptr;
    g_stop = nullptr;
    return rc;
}

void ReportServiceStopping(int waitHintMs) { SetState(SERVICE_STOP_PENDING, static_cast<DWORD>(waitHintMs)); }

std::string ServiceErrorText(unsigned long code) { return win::SystemMessage(code); }

std::string DriveTypeName(const std::string& path) {
    std::wstring root = std::filesystem::path(WideFromUtf8(path)).root_path().wstring();
    if (!root.empty() && root.back() != L'\\') root += L'\\';
    static const char* const kNames[] = {"DRIVE_UNKNOWN", "DRIVE_NO_ROOT_DIR", "DRIVE_REMOVABLE",
                                         "DRIVE_FIXED",   "DRIVE_REMOTE",      "DRIVE_CDROM",
                                         "DRIVE_RAMDISK"};
    const UINT type = ::GetDriveTypeW(root.empty() ? nullptr : root.c_str());
    return type < std::size(kNames) ? kNames[type] : "(unknown)";
}

bool StdStreamMissing(int which) {
    HANDLE h = ::GetStdHandle(which == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
}

void SetProcessErrorMode(unsigned mode) { ::SetErrorMode(mode); }

}  // namespace tvx::platform
