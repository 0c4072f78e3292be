// A loopback port a test keeps for itself.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// winuser.h names SendMessage after its ANSI form; the agent has its own.
#undef SendMessage
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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
#if defined(_WIN32)
        WSADATA d;
        ::WSAStartup(MAKEWORD(2, 2), &d);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ == INVALID_SOCKET) throw std::runtime_error("HeldPort: socket failed");
        const char one = 1;
        const int opt = SO_EXCLUSIVEADDRUSE;
        int len = sizeof(sockaddr_in);
#else
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("HeldPort: socket failed");
        int one = 1;
        const int opt = SO_REUSEADDR;
        socklen_t len = sizeof(sockaddr_in);
#endif
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::setsockopt(fd_, SOL_SOCKET, opt, &one, sizeof one) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            Close();
            throw std::runtime_error("HeldPort: cannot bind a loopback port");
        }
        port_ = ntohs(a.sin_port);
#if defined(_WIN32)
        // Windows gives no port to two sockets of one machine, whatever the
        // options: the port is only picked here, free for the server.
        Close();
        fd_ = INVALID_SOCKET;
#endif
    }
    ~HeldPort() { Close(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int port() const { return port_; }
    std::string str() const { return std::to_string(port_); }

private:
    void Close() {
#if defined(_WIN32)
        if (fd_ != INVALID_SOCKET) ::closesocket(fd_);
#else
        ::close(fd_);
#endif
    }
#if defined(_WIN32)
    SOCKET fd_ = INVALID_SOCKET;
#else
    int fd_ = -1;
#endif
    int port_ = 0;
};

}  // namespace tvxtest
