// One question and one answer over UDP, bounded in time (a local service
// that answers on a well-known port).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tvx::platform {

/// Sends `request` to `host`:`port` and waits at most `timeout` for one
/// datagram from that host. Returns the answer; empty when none came in time
/// or nothing listens there. An error of the system or the resolver is
/// empty as well, with its text in `error` (otherwise `error` is left empty).
std::optional<std::string> UdpAsk(const std::string& host, uint16_t port, const std::string& request,
                                  std::chrono::milliseconds timeout, std::string& error);

}  // namespace tvx::platform
