#include "platform/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tvx::platform {

namespace fs = std::filesystem;

fs::path CommonAppDataDir() { return {}; }

fs::path SystemTempDir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

std::string CloseFolderToOthers(NativeHandle dir) {
    if (::fchmod(dir, 0700) != 0) return std::strerror(errno);
    return "";
}

}  // namespace tvx::platform
