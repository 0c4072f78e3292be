#include "platform/safefs_detail.h"

#include <fmt/format.h>

#include "config/errors.h"
#include "platform/error.h"
#include "platform/paths.h"

namespace tvx::safefs::detail {

namespace fs = std::filesystem;

namespace {
#if defined(_WIN32)
constexpr const char* kHowToFix =
    "Make every part of the path a real folder (no link or junction) owned by the agent's "
    "account, Administrators or SYSTEM, that other accounts cannot change (check its Security "
    "tab)";
#else
constexpr const char* kHowToFix =
    "Make every part of the path a real folder owned by root or the agent's account and not "
    "writable by others (for example chown root and chmod go-w)";
#endif
}  // namespace

void Refuse(const fs::path& part, const fs::path& folder, const std::string& why) {
    const std::string f = platform::PathUtf8(folder), p = platform::PathUtf8(part);
    std::string what =
        part == folder ? fmt::format("Folder {}", f) : fmt::format("Folder {}: its part {}", f, p);
    throw FolderError(fmt::format(
        "{} {}. The agent runs with high rights and refuses folders that another account could "
        "replace or fill. {}, remove whatever was planted there, or choose another folder in "
        "section [dirs] of the configuration file.",
        what, why, kHowToFix));
}

void SysFail(const fs::path& part, const fs::path& folder, const char* doing, int err) {
    throw FolderError(fmt::format(
        "Cannot {} {}{}: {}. Check the path and the rights of the agent's "
        "account on it.",
        doing, platform::PathUtf8(part),
        part == folder ? "" : " (for folder " + platform::PathUtf8(folder) + ")",
        platform::ErrorText(err)));
}

}  // namespace tvx::safefs::detail
