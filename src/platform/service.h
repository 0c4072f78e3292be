// The Windows service control manager: entries for the service, their
// start and stop, and hosting the service in this process. Other systems
// have no service manager: every call there answers kServiceNotSupported.
#pragma once

#include <functional>
#include <string>

namespace tvx::platform {

/// Result codes are the system's error numbers; 0 means done.
inline constexpr unsigned long kServiceOk = 0;
inline constexpr unsigned long kServiceAccessDenied = 5;  // ERROR_ACCESS_DENIED
/// The process was not started by the service manager (it has a console).
inline constexpr unsigned long kServiceNotHosted = 1063;  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
inline constexpr unsigned long kServiceNotSupported = 50;  // ERROR_NOT_SUPPORTED

struct ServiceIdentity {
    std::string name, display, description;
};

struct ServiceSettings {
    /// The command line the service manager starts (the program, quoted).
    std::string command;
    /// Account as domain\user; empty: the local system account.
    std::string user;
    std::string password;
    /// "manual", "auto" or "disabled".
    std::string startup = "manual";
    /// Lets the service reach the desktop (local system account only).
    bool interactive = false;
};

/// Adds the service, its description and its event-log source (entries of
/// the service show this program's texts).
unsigned long InstallService(const ServiceIdentity& id, const ServiceSettings& s);
/// Changes an installed service to `s` (and its command to this program).
unsigned long UpdateService(const ServiceIdentity& id, const ServiceSettings& s);
/// Deletes the service and its event-log source.
unsigned long RemoveService(const std::string& name);
/// Starts the service and waits up to `waitMs` for it to run; a service
/// that stops instead answers its own exit code (or 1067).
unsigned long StartInstalledService(const std::string& name, int waitMs);
/// Asks the service to stop and waits up to `waitMs` for its end (1053 when
/// it is still stopping).
unsigned long StopInstalledService(const std::string& name, int waitMs);

/// Hosts `body` as the single service of this process: the service manager
/// calls `stop` (on its own thread) for a stop or a shutdown of the machine.
/// Returns when the body has ended, kServiceNotHosted when the process was
/// not started as a service.
unsigned long RunAsService(const std::string& name, const std::function<void()>& body,
                           void (*stop)());
/// Tells the service manager the service is stopping (and how long to wait
/// for the next word); nothing when not hosted.
void ReportServiceStopping(int waitHintMs);

/// The system's text for result code `code`.
std::string ServiceErrorText(unsigned long code);

/// Name of the kind of drive holding `path` ("DRIVE_FIXED", "DRIVE_REMOTE"
/// ...), "(unknown)" for a kind without a name, empty where drives have no
/// kind (POSIX).
std::string DriveTypeName(const std::string& path);

/// Standard output (1) or error (2) is not there: a service has no console.
bool StdStreamMissing(int which);

/// Sets the process's error mode (SetErrorMode, inherited by its children);
/// nothing where there is none.
void SetProcessErrorMode(unsigned mode);

}  // namespace tvx::platform
