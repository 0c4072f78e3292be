#include "cnc/eventlog.h"

#include <sstream>

#include "platform/syslog.h"

namespace tvx {

void EventLogWarning(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) platform::SystemLogWarning(line);
}

}  // namespace tvx
