#include "platform/syslog.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/handle.h"

namespace tvx::platform {

struct SyslogSocket::Impl {
    Handle fd;
    bool local = true;
};

SyslogSocket::SyslogSocket(const std::string& addr) : impl_(std::make_unique<Impl>()) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (addr.size() >= sizeof(sa.sun_path))
            throw std::system_error(ENAMETOOLONG, std::generic_category(),
                                    "System log socket path " + addr +
                                        " (logging/syslog_addr) is too long");
        std::memcpy(sa.sun_path, addr.c_str(), addr.size() + 1);
        impl_->fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!impl_->fd || ::connect(impl_->fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            int err = errno;
            throw std::system_error(err, std::generic_category(),
                                    "Cannot reach the system log at " + addr +
                                        " (logging/syslog_addr); check that the log daemon "
                                        "runs or set syslog_enable = false");
        }
        return;
    }
    impl_->local = false;
    std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0)
        throw std::system_error(EHOSTUNREACH, std::generic_category(),
                                "Cannot resolve system log address " + addr +
                                    " (logging/syslog_addr): " + ::gai_strerror(rc) +
                                    "; give a reachable host:port");
    int err = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        impl_->fd.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (impl_->fd && ::connect(impl_->fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) break;
        err = errno;
        impl_->fd.reset();
    }
    ::freeaddrinfo(res);
    if (!impl_->fd)
        throw std::system_error(err, std::generic_category(),
                                "Cannot reach the system log at " + addr +
                                    " (logging/syslog_addr); check the host and port");
}

SyslogSocket::~SyslogSocket() = default;

bool SyslogSocket::Send(const std::string& msg) {
    if (!impl_->fd) return false;
    ssize_t n = ::send(impl_->fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL);
    return n >= 0 || !impl_->local;
}

bool WriteEventLog(const std::string&, EventKind, const std::string&) { return false; }

void SystemLogWarning(const std::string& line) { ::syslog(LOG_WARNING | LOG_USER, "%s", line.c_str()); }

}  // namespace tvx::platform
