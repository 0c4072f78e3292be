#include "platform/paths.h"

namespace tvx::platform {

// File names are bytes here; the agent treats them as UTF-8.
std::string PathUtf8(const std::filesystem::path& p) { return p.native(); }
std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

}  // namespace tvx::platform
