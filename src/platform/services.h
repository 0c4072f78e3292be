// The services of this computer as its service manager lists them (SQL
// Server instances are found among them on Windows).
#pragma once

#include <string>
#include <vector>

namespace tvx::platform {

struct ServiceStatus {
    std::string name;  ///< the service's key name (MSSQL$SQLEXPRESS)
    bool running = false;
};

/// Every Win32 service in every state, in the manager's order. Throws
/// std::system_error when the manager cannot be opened or asked; on systems
/// without one (ENOSYS).
std::vector<ServiceStatus> ListServices();

/// The name services and network clients know this computer by: the NetBIOS
/// computer name on Windows, the host name elsewhere. Empty when unknown.
std::string ComputerName();

}  // namespace tvx::platform
