#include "platform/host.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/win/winsec.h"

namespace tvx::platform {

namespace fs = std::filesystem;

namespace {

std::string ComputerName(COMPUTER_NAME_FORMAT kind) {
    DWORD n = 0;
    ::GetComputerNameExW(kind, nullptr, &n);
    std::wstring buf(n + 1, L'\0');
    if (!n || !::GetComputerNameExW(kind, buf.data(), &n)) return "";
    buf.resize(n);
    return Utf8FromWide(buf);
}

}  // namespace

std::string HostName() { return ComputerName(ComputerNameDnsHostname); }

std::string CanonicalHostName(const std::string& host) {
    if (host.empty()) return "";
    const std::string fq = ComputerName(ComputerNameDnsFullyQualified);
    if (!fq.empty() && _stricmp(host.c_str(), HostName().c_str()) == 0) return fq;
    win::EnsureWinsock();
    ADDRINFOW hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    ADDRINFOW* res = nullptr;
    std::string out;
    if (::GetAddrInfoW(WideFromUtf8(host).c_str(), nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname) out = Utf8FromWide(res->ai_canonname);
        ::FreeAddrInfoW(res);
    }
    return out;
}

std::optional<std::string> ResolveIPv4(const std::string& host, std::string& why) {
    win::EnsureWinsock();
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* res = nullptr;
    const int rc = ::GetAddrInfoW(WideFromUtf8(host).c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        why = rc ? win::SystemMessage(static_cast<unsigned long>(rc)) : "no address";
        return std::nullopt;
    }
    wchar_t text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    ::InetNtopW(AF_INET, &sin->sin_addr, text, INET_ADDRSTRLEN);
    ::FreeAddrInfoW(res);
    return Utf8FromWide(text);
}

std::optional<OsInfo> GetOsInfo() {
    // GetVersionEx is bent by compatibility shims; the kernel's own call is not.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    auto fn = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    if (!fn || fn(&v) != 0) return std::nullopt;
    SYSTEM_INFO si{};
    ::GetNativeSystemInfo(&si);
    const char* machine = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "AMD64"
                          : si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64"
                          : si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? "x86"
                                                                                      : "unknown";
    OsInfo o;
    o.sysname = "Windows";
    o.nodename = HostName();
    o.release = v.dwMajorVersion == 10 && v.dwBuildNumber >= 22000 ? "11"
                                                                   : std::to_string(v.dwMajorVersion);
    o.version = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
                std::to_string(v.dwBuildNumber);
    o.machine = machine;
    return o;
}

long ProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

std::string UserName() {
    wchar_t buf[257] = {};
    DWORD n = 257;
    if (!::GetUserNameW(buf, &n)) return "";
    return Utf8FromWide(buf);
}

Account RunningAccount() {
    Account a;
    PSID sid = win::UserSid();
    wchar_t name[257] = {}, domain[257] = {};
    DWORD n = 257, d = 257;
    SID_NAME_USE use{};
    if (sid && ::LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use)) {
        a.name = Utf8FromWide(name);
        a.domain = Utf8FromWide(domain);
        a.type = static_cast<int>(use);
    } else {
        a.name = UserName();
    }
    return a;
}

bool IsPrivileged() {
    HANDLE tok = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &tok)) return false;
    TOKEN_ELEVATION e{};
    DWORD n = 0;
    const bool elevated = ::GetTokenInformation(tok, TokenElevation, &e, sizeof e, &n) && e.TokenIsElevated;
    ::CloseHandle(tok);
    return elevated;
}

bool LocalTime(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

fs::path ExecutablePath() {
    // Grown until the whole (possibly long) path fits.
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

unsigned UsableCores() {
    DWORD_PTR mine = 0, sys = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &sys) && mine)
        return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(mine)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tvx::platform
