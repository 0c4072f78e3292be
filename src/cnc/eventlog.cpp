// Kept apart from the logging macros: <syslog.h> defines LOG_WARNING too.
#include "cnc/eventlog.h"

#include <syslog.h>

#include <sstream>

namespace tvx {

void EventLogWarning(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) syslog(LOG_WARNING | LOG_USER, "%s", line.c_str());
}

}  // namespace tvx
