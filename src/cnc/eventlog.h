// The system's event channel for failures an administrator should see even
// without the agent's log: the system log on Linux and macOS.
#pragma once

#include <string>

namespace tvx {

/// Sends each non-empty line of `text` as one warning entry of the system log.
void EventLogWarning(const std::string& text);

}  // namespace tvx
