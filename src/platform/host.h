// The machine and the running process: names, system release, time, cores.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace tvx::platform {

/// This machine's name as the system knows it (may be short).
std::string HostName();
/// The resolver's canonical name of `host` (fully qualified), or empty.
std::string CanonicalHostName(const std::string& host);
/// The first IPv4 address of `host` in dotted form; empty with the
/// resolver's reason in `why`.
std::optional<std::string> ResolveIPv4(const std::string& host, std::string& why);

/// What uname reports: system, node, release, version, machine.
struct OsInfo {
    std::string sysname, nodename, release, version, machine;
};
std::optional<OsInfo> GetOsInfo();

long ProcessId();
/// Name of the account the process runs as (its number when it has none).
std::string UserName();
/// The process's account as the system names it: name, domain (empty on
/// POSIX) and the SID_NAME_USE number of Windows (0 on POSIX).
struct Account {
    std::string name, domain;
    int type = 0;
};
Account RunningAccount();

/// Whether the process runs with the system's highest rights (root,
/// an elevated administrator or SYSTEM).
bool IsPrivileged();

/// Local time of `t`; false when the system cannot convert it.
bool LocalTime(std::time_t t, std::tm& out);

/// Absolute path of the running executable, or empty.
std::filesystem::path ExecutablePath();

/// Cores this process may run on (its affinity mask; at least 1).
unsigned UsableCores();

}  // namespace tvx::platform
