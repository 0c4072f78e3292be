// The refusals and failures of the safe folder walk, worded once for both
// implementations.
#pragma once

#include <filesystem>
#include <string>

namespace tvx::safefs::detail {

/// Throws FolderError: `part` of `folder` fails the trust rule for `why`.
[[noreturn]] void Refuse(const std::filesystem::path& part, const std::filesystem::path& folder,
                         const std::string& why);

/// Throws FolderError: the system refused `doing` on `part` with errno `err`.
[[noreturn]] void SysFail(const std::filesystem::path& part, const std::filesystem::path& folder,
                          const char* doing, int err);

}  // namespace tvx::safefs::detail
