// A loopback port a test keeps for itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tvxtest {

/// A loopback port kept for one test: bound (with SO_REUSEADDR) but not
/// listening, so a connection to it is refused and no ephemeral bind of
/// another test can take it while this object lives. A server the test
/// starts binds the same port (ZeroMQ sets SO_REUSEADDR too) and, once it
/// stops, the port is kept again: a peer that keeps reconnecting never
/// reaches another test's server.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("HeldPort: socket failed");
        int one = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd_);
            throw std::runtime_error("HeldPort: cannot bind a loopback port");
        }
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int port() const { return port_; }
    std::string str() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace tvxtest
