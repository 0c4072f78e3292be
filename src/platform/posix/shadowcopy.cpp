#include "platform/shadowcopy.h"

#include <cerrno>

#include "platform/error.h"

namespace tvx::platform {

ShadowCopyTool::ShadowCopyTool(const std::string& exe, const std::string&) {
    ThrowError(ENOSYS, "shadow-copy tool " + exe + ": shadow copies exist only on Windows");
}
ShadowCopyTool::~ShadowCopyTool() = default;
bool ShadowCopyTool::ReadLine(std::string&) { return false; }
void ShadowCopyTool::Release() {}

std::optional<std::string> ResultCodeText(uint32_t, std::string& why) {
    why = "this system keeps no texts for Windows result codes";
    return std::nullopt;
}

}  // namespace tvx::platform
