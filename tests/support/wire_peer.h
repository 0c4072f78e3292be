// ZeroMQ helpers for tests: sockets on ephemeral loopback ports.
#pragma once

#include <zmq.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cnc/wire.h"
#include "support/heldport.h"

namespace tvxtest {

/// Binds `sock` to an ephemeral port on 127.0.0.1 and returns the port.
inline int BindEphemeral(zmq::socket_t& sock) {
    sock.bind("tcp://127.0.0.1:*");
    std::string ep = sock.get(zmq::sockopt::last_endpoint);
    return std::stoi(ep.substr(ep.rfind(':') + 1));
}

/// Waits up to `timeoutMs` for one multipart message.
inline std::optional<std::vector<tvx::Frame>> RecvWithin(zmq::socket_t& sock, int timeoutMs) {
    zmq::pollitem_t items[] = {{sock.handle(), 0, ZMQ_POLLIN, 0}};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative time-out would make zmq_poll wait without limit.
        if (left.count() < 0) break;
        zmq::poll(items, 1, left);
        if (items[0].revents & ZMQ_POLLIN) return tvx::recv_multipart_and_decode(sock);
    }
    return std::nullopt;
}

}  // namespace tvxtest
