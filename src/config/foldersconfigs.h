// The configuration file "tarvexagent.cfg" and the agent's data folders:
// where they are, creating them, proving they can be written, access rights,
// and the folder set-up log that start-up prints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/cfgtree.h"

namespace tvx {

inline constexpr const char* kConfigFileName = "tarvexagent.cfg";

/// Environment variable naming a configuration file to use in place of the
/// system location (development runs, tests, side-by-side installs).
inline constexpr const char* kConfigEnvVar = "TARVEX_AGENT_CFG";

/// Path of the configuration file: $TARVEX_AGENT_CFG when set and non-empty,
/// else the system location (/opt/brinvale/tarvexagent.cfg on Linux,
/// /Library/Application Support/Brinvale/tarvexagent.cfg on macOS).
std::filesystem::path ConfigFilePath(const std::string& cfg_filename = kConfigFileName);

/// The application folder (folder of the running executable, resolved).
std::filesystem::path GetAppDir();

/// Default root data folder for an application folder: the packaged
/// location when the program is installed there (/opt/brinvale on Linux,
/// under /Applications/ on macOS), else the application folder's "var".
std::filesystem::path DefaultRootFolder(const std::filesystem::path& appDir);

/// Reads the configuration file into `cfg` section by section (a section of
/// the file replaces the caller's section whole), follows a one-level "@path"
/// redirect, creates section "dirs" and sets its "app" and "cfgfile".
/// Appends the set-up log lines to `log`. Throws ConfigError when `cfg` is not
/// a mapping, the file or its redirect target cannot be read, or the TOML is
/// malformed (with line and column).
void LoadConfigFile(CfgTree& cfg, const std::string& cfg_filename, std::vector<std::string>& log,
                    std::optional<std::string> custom_app_dir = {});

/// Settles, creates, write-tests and secures every folder and writes them into
/// section "dirs" (root, temp, data, log, certs, lowdata, defaultdata, and
/// highdata when `with_high_sec`; plus "tmp"). Keeps a copy for
/// GetDataSubdir(). Throws FolderError (or ConfigError for a bad tree).
void InitDirs(const std::string& appName, CfgTree& cfg, std::vector<std::string>& log,
              bool with_high_sec = false);

/// Creates `path` with its missing parents (each made with `mode`, owned by
/// the agent's account) and proves it can be written by writing and deleting
/// a small file. Every part of the path is checked without following links
/// (see platform/safefs.h); an existing part owned by another account or
/// writable by others is refused, never changed. Appends the "folder access"
/// line (and on failure the "ERR  - " line) to `log` when given. Throws
/// FolderError. A folder that cannot take the small file only because its
/// file system is full is accepted (a "WARN - ... folder is FULL" line) and
/// noted for FullFoldersAtStart.
std::filesystem::path EnsureDir(const std::filesystem::path& path,
                                std::vector<std::string>* log = nullptr,
                                const std::string& usage = "", unsigned mode = 0700);

/// Folders EnsureDir found full (the agent then starts unable to take jobs).
std::vector<std::filesystem::path> FullFoldersAtStart();

/// Sub-folder `subDirName` of the data folder of a security level ("low",
/// "default", "high"), created if missing; folders from `cfg`'s "dirs" when
/// given, else from the copy kept by InitDirs()/SetDirsFromConfig().
std::filesystem::path GetDataSubdir(const std::string& subDirName = "",
                                    const CfgTree* cfg = nullptr,
                                    const std::string& security = "low");

/// Folder that stands for the system's temporary folder (/tmp) in the default
/// temporary folder <base>/Brinvale/<app>; nullopt restores the system's.
/// Lets tests plant things there without touching the real one.
void SetDefaultTempBase(std::optional<std::filesystem::path> base);

/// Keeps a copy of `cfg`'s section "dirs" for callers without the tree.
void SetDirsFromConfig(const CfgTree& cfg);

/// The copy kept by InitDirs()/SetDirsFromConfig() (empty object before).
CfgTree Dirs();

/// Forgets the kept copy (tests).
void ClearDirs();

/// Marks a folder as low security. Only Windows opens such folders to other
/// accounts (by access lists); elsewhere the folder keeps its 0750 mode.
void SetLowSecurity(const std::filesystem::path& path, std::vector<std::string>& log);

/// Restricts a folder, which must be the process's own, to mode 0700. Never
/// throws: failures become a "WARN - " line in `log`.
void SetHighSecurity(const std::filesystem::path& path, std::vector<std::string>& log);

/// Pronounceable random text: n/2 consonant+vowel pairs.
std::string RandChars(int n);

/// Refuses (FolderError) to let start-up empty `tempDir` when it is the
/// file-system root, a top-level system folder, a user's home folder, the
/// application folder or one of its parents, or a folder that is or contains
/// the root, data, log or certificate folder of `cfg`'s section "dirs".
void CheckSafeToEmpty(const std::string& tempDir, const CfgTree& cfg);

}  // namespace tvx
