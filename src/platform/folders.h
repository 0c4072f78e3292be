// Where the system keeps machine-wide data and temporary files, and how a
// folder of the agent's is closed to other accounts.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle.h"

namespace tvx::platform {

/// The machine-wide application data folder (Windows: CSIDL_COMMON_APPDATA,
/// normally C:\ProgramData); empty on systems without one.
std::filesystem::path CommonAppDataDir();

/// The system's temporary folder for this process.
std::filesystem::path SystemTempDir();

/// Folders of the operating system itself, which no scratch folder may be.
std::vector<std::filesystem::path> SystemFolders();
/// Trees of the operating system: nothing inside them is a scratch folder.
std::vector<std::filesystem::path> SystemTrees();

/// The accounts' home folders the system knows of: (account, folder).
std::vector<std::pair<std::string, std::filesystem::path>> HomeFolders();

/// Makes open folder `dir` the agent's alone: POSIX mode 0700; Windows the
/// agent's account becomes the owner and the only, inherited, allow entry.
/// Empty when done, else why not.
std::string CloseFolderToOthers(NativeHandle dir);

}  // namespace tvx::platform
