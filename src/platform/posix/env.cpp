#include "platform/env.h"

#include <cstdlib>

namespace tvx::platform {

std::optional<std::string> GetEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

bool SetEnv(const std::string& name, const std::string& value, bool overwrite) {
    return ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0) == 0;
}

}  // namespace tvx::platform
