// The process environment, in UTF-8 on every system.
#pragma once

#include <optional>
#include <string>

namespace tvx::platform {

/// Value of variable `name`, or empty when it is not set.
std::optional<std::string> GetEnv(const std::string& name);
/// Sets `name` to `value`; an existing value stays unless `overwrite`.
bool SetEnv(const std::string& name, const std::string& value, bool overwrite = true);

}  // namespace tvx::platform
