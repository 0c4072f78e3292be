// The system log: a syslog socket (a local datagram socket, or UDP to
// host:port) and the Windows event log.
#pragma once

#include <memory>
#include <string>

namespace tvx::platform {

class SyslogSocket {
public:
    /// Connects to `addr`: "host:port" for UDP, else the path of a local
    /// datagram socket (POSIX only). Throws std::system_error naming the
    /// address and what to check.
    explicit SyslogSocket(const std::string& addr);
    ~SyslogSocket();
    SyslogSocket(const SyslogSocket&) = delete;
    SyslogSocket& operator=(const SyslogSocket&) = delete;

    /// Sends one record (a datagram). False when a local socket refused it:
    /// the daemon may have restarted. A UDP target reports an unreachable
    /// port only on later sends, which is no reason to reconnect: true.
    bool Send(const std::string& msg);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

enum class EventKind { Error, Warning, Information };

/// The source name of the agent's entries (the service's name).
inline constexpr const char* kEventSource = "TarvexAgent";

/// Writes an entry for `source` in the Windows event log. False where there
/// is none (POSIX) or the entry was refused.
bool WriteEventLog(const std::string& source, EventKind kind, const std::string& text);

/// One warning line in the machine's own log, where its administrator
/// looks: syslog (user facility) on POSIX, the event log on Windows.
void SystemLogWarning(const std::string& line);

}  // namespace tvx::platform
