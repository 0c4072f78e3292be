#include "platform/udp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/handle.h"

namespace tvx::platform {

std::optional<std::string> UdpAsk(const std::string& host, uint16_t port, const std::string& request,
                                  std::chrono::milliseconds timeout, std::string& error) {
    error.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return std::nullopt;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    Handle fd(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Connected: only the asked host's answer is received, and a closed port
    // is reported at once instead of after the wait.
    if (::connect(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (::send(fd.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        if (errno != ECONNREFUSED) error = std::string("send: ") + std::strerror(errno);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<char> buf(65536 + 3);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd.get(), POLLIN, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno != ECONNREFUSED) error = std::string("recv: ") + std::strerror(errno);
            return std::nullopt;
        }
        return std::string(buf.data(), static_cast<size_t>(n));
    }
}

}  // namespace tvx::platform
