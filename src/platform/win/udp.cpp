#include "platform/udp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <vector>

#include "platform/paths.h"
#include "platform/win/winsec.h"

namespace tvx::platform {

std::optional<std::string> UdpAsk(const std::string& host, uint16_t port, const std::string& request,
                                  std::chrono::milliseconds timeout, std::string& error) {
    error.clear();
    win::EnsureWinsock();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    ADDRINFOW* res = nullptr;
    if (int rc = ::GetAddrInfoW(WideFromUtf8(host).c_str(), std::to_wstring(port).c_str(), &hints, &res);
        rc != 0) {
        error = "cannot resolve " + host + ": " + win::SystemMessage(rc);
        return std::nullopt;
    }
    SOCKET s = ::socket(res->ai_family, res->ai_socktype, 0);
    struct Close {
        SOCKET s;
        ADDRINFOW* res;
        ~Close() {
            if (s != INVALID_SOCKET) ::closesocket(s);
            ::FreeAddrInfoW(res);
        }
    } hold{s, res};
    if (s == INVALID_SOCKET) {
        error = "socket: " + win::SystemMessage(::WSAGetLastError());
        return std::nullopt;
    }
    if (::connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0) {
        error = "connect: " + win::SystemMessage(::WSAGetLastError());
        return std::nullopt;
    }
    if (::send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
        if (::WSAGetLastError() != WSAECONNRESET && ::WSAGetLastError() != WSAECONNREFUSED)
            error = "send: " + win::SystemMessage(::WSAGetLastError());
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<char> buf(65536 + 3);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        WSAPOLLFD p{s, POLLRDNORM, 0};
        const int pr = ::WSAPoll(&p, 1, static_cast<INT>(left.count()));
        if (pr <= 0) return std::nullopt;
        const int n = ::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
        if (n < 0) {
            const int e = ::WSAGetLastError();
            // A closed UDP port comes back as a reset.
            if (e != WSAECONNRESET && e != WSAECONNREFUSED) error = "recv: " + win::SystemMessage(e);
            return std::nullopt;
        }
        return std::string(buf.data(), static_cast<size_t>(n));
    }
}

}  // namespace tvx::platform
