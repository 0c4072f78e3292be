// The job preference schema shared with the server: every preference section
// a job can carry and, per preference, its type, default, allowed values and
// description; beside it the agent's own settings. Together they declare
// every setting the agent reads (config/prefreader.h reads them).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/cfgtree.h"

namespace tvx::prefs {

// Default lists, as JSON texts with ", " between the items.
inline constexpr std::string_view DEFAULT_BLACKLIST_FILE_EXT =
    R"(["css", "dectest", "dfm", "dll", "exe", "enc", "h", "hpp", "kml", "manifest", "py", "svn-base", "tcl", "vmdk", "java", "jar", "war", "acrodata", "afphoto", "dae", "ejs", "hex", "js", "jsbundle", "pm", "plist", "sid", "reg", "ai", "apng", "avif", "bpg", "cd5", "cjv", "cpt", "cr2", "drw", "exif", "fits", "flif", "heif", "ico", "ilbm", "indd", "nef", "nrrd", "orf", "pbm", "pcx", "pdn", "pgf", "pgm", "plbm", "pnm", "ppm", "psd", "psp", "sgi", "sr2", "sun", "tga", "tiff", "vicar", "webp", "xcf", "xisf", "obj", "tvx"])";
inline constexpr std::string_view DEFAULT_BLACKLIST_FILE_NAMES =
    R"(["license.rtf", "AllVCLanguageSamples.zip"])";
inline constexpr std::string_view DEFAULT_BLACKLIST_PATHS =
    R"(["winsxs", ".git", ".svn", "$WINDOWS.~BT", "artifactory", "ccmsetup", "ClickToRun", "DISM", "Entervo_Installation", "JavaDeployReg", "joboptions", "Microsoft SDKs", "newsys", "Setup Bootstrap", "SYSTEM.SAV", "wbem", "Windows Kits", "/dev/", "/sys/", "/proc/", "\\tzdata\\", "DriverStore\\FileRepository", "\\AllVCLanguageSamples.zip", "Crypto\\RSA\\MachineKeys", "Microsoft Office\\Templates", "Virtual Infrastructure Client\\Help", "Microsoft\\HelpLibrary\\content\\Microsoft\\store", "microsoft office\\templates", "microsoft\\document building blocks", "microsoft\\helplibrary\\content\\microsoft", "microsoft\\provisioning", "microsoft\\signatures", "program files\\synaptics", "visualstudio\\packages", "windows defender\\support", "windows\\ccm", "windows\\debug\\wia", "windows\\inf", "windows\\installer\\$patchcache$", "windows\\logs\\cbs", "windows\\professional", "windows\\serverstandard", "windows\\serviceprofiles\\localservicewindows\\servicing", "windows\\softwaredistribution", "windows\\wfp", "windows\\windowsupdate", "/usr/share/tc", "\\SysWOW64\\WindowsPowerShell", "Windows\\SystemApps\\", "Windows\\servicing\\LCU\\", "ssh/moduli", "/usr/share/firmware/wifi", "/usr/share/man/man1", "/run"])";
inline constexpr std::string_view DEFAULT_PROPCARD_BINS =
    R"(["601435", "308326", "636212", "610111", "600995", "604439", "605029", "600509", "622047", "600325", "623425", "636758", "308522", "308425", "627804", "600894", "554645", "472437", "782467"])";

/// The 23 path statuses, compact JSON (default and choices of allowed_statuses).
inline constexpr std::string_view PATH_STATUSES =
    R"(["scanned","unknown","blacklisted","partial","fileerror","tlerror","pluginerror","peekerror","walkerror","agenterror","whitelisted","scanning","folder","foldererror","file","tablefound","tableok","tableskip","colok","colskip","notimplemented","connected","connecterror"])";

/// How a row's default is stored: as text, or as a number.
enum class DefaultKind { Text, Integer, Float };

/// Where a value may come from. A job's preferences may carry only `Job`
/// settings; the configuration file may carry both.
enum class SetBy { Job, File };

/// One preference: type ("i", "s", "f", "l"; the agent's own settings also
/// "b", true or false), key, default, choices ("" or a JSON list text) and
/// the description shown to users; then the agent's reading rules: the range
/// of a number, the value used when the key is missing (JSON text; empty:
/// the default) and who may set it.
struct PrefRow {
    std::string_view type;
    std::string_view key;
    DefaultKind defaultKind;
    std::string_view defaultValue;
    std::string_view choices;
    std::string_view description;
    double lo = 0;
    double hi = 0;
    std::string_view fallback = {};
    SetBy setBy = SetBy::Job;
};

struct PrefSection {
    std::string_view name;
    std::span<const PrefRow> rows;
};

/// The schema, in its fixed section order.
std::span<const PrefSection> PREFS_STRUCTURE();

/// Section names in schema order.
std::vector<std::string> PrefSectionNames();

/// One empty section per schema section: the base of a job's configuration.
CfgTree EmptyPrefSections();

/// A row's default as a value (text or number as stored).
CfgTree DefaultValue(const PrefRow& row);

/// The row of section/key, or nullptr.
const PrefRow* FindPref(std::string_view section, std::string_view key);

/// Settings that only this agent reads (its own section, folders, logging,
/// and additions to the shared sections); not part of the shared schema.
std::span<const PrefSection> AGENT_SETTINGS();

/// The declaration of section/key in the shared schema or the agent's own
/// settings, or nullptr.
const PrefRow* FindSetting(std::string_view section, std::string_view key);

/// The schema as JSON in schema order: section -> list of
/// [type, key, default, choices, description].
nlohmann::ordered_json PrefsStructureJson();

}  // namespace tvx::prefs
