#include "platform/syslog.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cerrno>
#include <system_error>

#include "platform/paths.h"
#include "platform/win/winsec.h"

namespace tvx::platform {

struct SyslogSocket::Impl {
    SOCKET s = INVALID_SOCKET;
    ~Impl() {
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
};

SyslogSocket::SyslogSocket(const std::string& addr) : impl_(std::make_unique<Impl>()) {
    auto colon = addr.rfind(':');
    // Windows has no local syslog socket; its own log is the event log.
    if (colon == std::string::npos)
        throw std::system_error(ENOTSUP, std::generic_category(),
                                "System log address " + addr +
                                    " (logging/syslog_addr) is a local socket, which Windows does "
                                    "not have; give host:port or set syslog_enable = false");
    win::EnsureWinsock();
    const std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    ADDRINFOW* res = nullptr;
    if (int rc = ::GetAddrInfoW(WideFromUtf8(host).c_str(), WideFromUtf8(port).c_str(), &hints, &res);
        rc != 0)
        throw std::system_error(EHOSTUNREACH, std::generic_category(),
                                "Cannot resolve system log address " + addr +
                                    " (logging/syslog_addr): " + win::SystemMessage(rc) +
                                    "; give a reachable host:port");
    for (ADDRINFOW* ai = res; ai; ai = ai->ai_next) {
        impl_->s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (impl_->s != INVALID_SOCKET &&
            ::connect(impl_->s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0)
            break;
        if (impl_->s != INVALID_SOCKET) ::closesocket(impl_->s);
        impl_->s = INVALID_SOCKET;
    }
    ::FreeAddrInfoW(res);
    if (impl_->s == INVALID_SOCKET)
        throw std::system_error(EHOSTUNREACH, std::generic_category(),
                                "Cannot reach the system log at " + addr +
                                    " (logging/syslog_addr); check the host and port");
}

SyslogSocket::~SyslogSocket() = default;

bool SyslogSocket::Send(const std::string& msg) {
    if (impl_->s == INVALID_SOCKET) return false;
    ::send(impl_->s, msg.data(), static_cast<int>(msg.size()), 0);
    return true;  // UDP only: a lost datagram is no reason to reconnect
}

namespace {

bool Report(const std::string& source, WORD type, const std::string& text) {
    HANDLE h = ::RegisterEventSourceW(nullptr, WideFromUtf8(source).c_str());
    if (!h) return false;
    const std::wstring w = WideFromUtf8(text);
    LPCWSTR strings[] = {w.c_str()};
    // Entry 1 of the agent's message table is the text itself ("%1").
    const BOOL ok = ::ReportEventW(h, type, 0, 1, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(h);
    return ok != FALSE;
}

}  // namespace

bool WriteEventLog(const std::string& source, EventKind kind, const std::string& text) {
    return Report(source,
                  kind == EventKind::Error     ? EVENTLOG_ERROR_TYPE
                  : kind == EventKind::Warning ? EVENTLOG_WARNING_TYPE
                                               : EVENTLOG_INFORMATION_TYPE,
                  text);
}

// The service's own source: the entries sit beside its service messages.
void SystemLogWarning(const std::string& line) { Report(kEventSource, EVENTLOG_WARNING_TYPE, line); }

}  // namespace tvx::platform
