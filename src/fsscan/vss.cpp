#include "fsscan/vss.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "config/errors.h"
#include "config/logging.h"
#include "config/plat.h"
#include "config/prefreader.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/shadowcopy.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

const logging::Logger& Log() { return logging::GetLogger("walker"); }

struct VssCode {
    uint32_t code;
    const char* text;
};

// The result codes of the Volume Shadow Copy Service (vsserror.h).
const VssCode kVssCodes[] = {
    {0x00042309, "VSS_S_ASYNC_PENDING : The asynchronous operation is still running."},
    {0x0004230A, "VSS_S_ASYNC_FINISHED : The asynchronous operation was completed successfully."},
    {0x0004230B, "VSS_S_ASYNC_CANCELLED : The asynchronous operation was cancelled."},
    {0x00042321, "VSS_S_SOME_SNAPSHOTS_NOT_IMPORTED : Some of the shadow copies in the set could not be imported."},
    {0x80042301, "VSS_E_BAD_STATE : A method was called in an unexpected order or while the object was in the wrong state."},
    {0x80042302, "VSS_E_UNEXPECTED : An unexpected error occurred; the Volume Shadow Copy Service may not be running, or the event log has details."},
    {0x80042303, "VSS_E_PROVIDER_ALREADY_REGISTERED : The shadow copy provider is already registered."},
    {0x80042304, "VSS_E_PROVIDER_NOT_REGISTERED : The shadow copy provider is not registered."},
    {0x80042306, "VSS_E_PROVIDER_VETO : The shadow copy provider had an error; check the system and application event logs."},
    {0x80042307, "VSS_E_PROVIDER_IN_USE : The shadow copy provider is currently in use and cannot be unregistered."},
    {0x80042308, "VSS_E_OBJECT_NOT_FOUND : The specified object, volume or shadow copy was not found."},
    {0x8004230C, "VSS_E_VOLUME_NOT_SUPPORTED : Shadow copies are not supported on this volume."},
    {0x8004230D, "VSS_E_OBJECT_ALREADY_EXISTS : The object already exists."},
    {0x8004230E, "VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER : The shadow copy provider does not support this volume."},
    {0x8004230F, "VSS_E_UNEXPECTED_PROVIDER_ERROR : The shadow copy provider returned an unexpected error."},
    {0x80042310, "VSS_E_CORRUPT_XML_DOCUMENT : The XML document is not valid: it is incorrectly formed or does not match its schema."},
    {0x80042311, "VSS_E_INVALID_XML_DOCUMENT : The XML document is not valid: it is incorrectly formed or does not match its schema."},
    {0x80042312, "VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED : The maximum number of volumes has been added to the shadow copy set."},
    {0x80042313, "VSS_E_FLUSH_WRITES_TIMEOUT : The system or provider timed out while flushing writes to the volume; retry when the volume is less busy."},
    {0x80042314, "VSS_E_HOLD_WRITES_TIMEOUT : The system or provider timed out while holding writes to the volume; retry when the volume is less busy."},
    {0x80042315, "VSS_E_UNEXPECTED_WRITER_ERROR : A writer returned an unexpected error."},
    {0x80042316, "VSS_E_SNAPSHOT_SET_IN_PROGRESS : Another shadow copy creation is already in progress; wait and try again."},
    {0x80042317, "VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED : The volume has been added to the maximum number of shadow copy sets."},
    {0x80042318, "VSS_E_WRITER_INFRASTRUCTURE : An error occurred in the writer infrastructure; check that the Event System and Volume Shadow Copy services are running."},
    {0x80042319, "VSS_E_WRITER_NOT_RESPONDING : A writer did not respond to a request in time."},
    {0x8004231A, "VSS_E_WRITER_ALREADY_SUBSCRIBED : The writer has already subscribed."},
    {0x8004231B, "VSS_E_UNSUPPORTED_CONTEXT : The shadow copy provider does not support the requested context."},
    {0x8004231D, "VSS_E_VOLUME_IN_USE : The volume is in use by another shadow copy operation."},
    {0x8004231E, "VSS_E_MAXIMUM_DIFFAREA_ASSOCIATIONS_REACHED : The maximum number of shadow copy storage areas has been added to the volume."},
    {0x8004231F, "VSS_E_INSUFFICIENT_STORAGE : The system or provider has not enough storage space for the shadow copy."},
    {0x80042320, "VSS_E_NO_SNAPSHOTS_IMPORTED : No shadow copies were imported."},
    {0x80042321, "VSS_E_SOME_SNAPSHOTS_NOT_IMPORTED : Some shadow copies were not imported."},
    {0x80042322, "VSS_E_MAXIMUM_NUMBER_OF_REMOTE_MACHINES_REACHED : The maximum number of remote machines for this operation has been reached."},
    {0x80042323, "VSS_E_REMOTE_SERVER_UNAVAILABLE : The remote server is unavailable."},
    {0x80042324, "VSS_E_REMOTE_SERVER_UNSUPPORTED : The remote server runs a release of the Volume Shadow Copy Service that does not support remote shadow copies."},
    {0x80042325, "VSS_E_REVERT_IN_PROGRESS : A revert is in progress on the volume."},
    {0x80042326, "VSS_E_REVERT_VOLUME_LOST : The volume being reverted was lost during the revert."},
    {0x80042327, "VSS_E_REBOOT_REQUIRED : A reboot is required after the previous operation."},
    {0x80042328, "VSS_E_TRANSACTION_FREEZE_TIMEOUT : A timeout occurred while freezing a transaction manager."},
    {0x80042329, "VSS_E_TRANSACTION_THAW_TIMEOUT : Too much time elapsed between freezing a transaction manager and thawing it."},
    {0x8004232A, "VSS_E_UNSELECTED_VOLUME : The volume being backed up was not selected for the shadow copy."},
    {0x8004232B, "VSS_E_SNAPSHOT_NOT_IN_SET : The shadow copy is not part of the set."},
    {0x8004232C, "VSS_E_NESTED_VOLUME_LIMIT : The volume is nested too deeply to take part in the shadow copy."},
    {0x8004232D, "VSS_E_VOLUME_NOT_LOCAL : The volume is not a local volume."},
    {0x8004232E, "VSS_E_CLUSTER_TIMEOUT : A timeout occurred while preparing a cluster shared volume for backup."},
    {0x8004232F, "VSS_E_NOT_SUPPORTED : The requested operation is not supported."},
    {0x80042336, "VSS_E_WRITERERROR_PARTIAL_FAILURE : The writer failed on some of the components it was asked to handle."},
    {0x800423F0, "VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT : The shadow copy holds only part of the volumes the writer needed for its component."},
    {0x800423F1, "VSS_E_WRITERERROR_OUTOFRESOURCES : The writer ran out of memory or other system resources."},
    {0x800423F2, "VSS_E_WRITERERROR_TIMEOUT : The writer timed out between freezing and thawing."},
    {0x800423F3, "VSS_E_WRITERERROR_RETRYABLE : The writer had a transient error; retrying may succeed."},
    {0x800423F4, "VSS_E_WRITERERROR_NONRETRYABLE : The writer had an error that retrying will not mend."},
    {0x800423F5, "VSS_E_WRITERERROR_RECOVERY_FAILED : The writer could not recover the shadow copy volume."},
    {0x800423F6, "VSS_E_BREAK_REVERT_ID_FAILED : The shadow copy set break operation failed because the disk or partition identities could not be reverted."},
    {0x800423F7, "VSS_E_LEGACY_PROVIDER : This release of the hardware provider does not support the operation."},
    {0x800423F8, "VSS_E_MISSING_DISK : An expected disk did not arrive in the system."},
    {0x800423F9, "VSS_E_MISSING_HIDDEN_VOLUME : An expected hidden volume did not arrive in the system."},
    {0x800423FA, "VSS_E_MISSING_VOLUME : An expected volume did not arrive in the system."},
    {0x800423FB, "VSS_E_AUTORECOVERY_FAILED : The automatic recovery of the shadow copy failed."},
    {0x800423FC, "VSS_E_DYNAMIC_DISK_ERROR : An error occurred in processing the dynamic disks involved in the operation."},
    {0x800423FD, "VSS_E_NONTRANSPORTABLE_BCD : The boot configuration data store is not on a transportable disk."},
    {0x800423FE, "VSS_E_CANNOT_REVERT_DISKID : The disk identity could not be reverted."},
    {0x800423FF, "VSS_E_RESYNC_IN_PROGRESS : A LUN resynchronization is in progress."},
    {0x80042400, "VSS_E_CLUSTER_ERROR : A clustered volume could not be handled."},
    {0x80042401, "VSS_E_ASRERROR_DISK_ASSIGNMENT_FAILED : There are too few disks on this computer, or a disk is too small, to recreate the system."},
    {0x80042402, "VSS_E_ASRERROR_DISK_RECREATION_FAILED : Automated system recovery failed to recreate the disk layout."},
    {0x80042403, "VSS_E_ASRERROR_NO_ARCPATH : The computer needs to be restarted to finish the operation."},
    {0x80042404, "VSS_E_ASRERROR_MISSING_DYNDISK : The backup failed because a dynamic disk is missing."},
    {0x80042405, "VSS_E_ASRERROR_SHARED_CRIDISK : Automated system recovery failed because a critical disk is shared."},
    {0x80042406, "VSS_E_ASRERROR_DATADISK_RDISK0 : A data disk is currently set as the active boot disk."},
    {0x80042407, "VSS_E_ASRERROR_RDISK0_TOOSMALL : The boot disk is too small to hold the system being recovered."},
    {0x80042408, "VSS_E_ASRERROR_CRITICAL_DISKS_TOO_SMALL : There is not enough disk space on the system to perform the restore."},
    {0x80042409, "VSS_E_WRITER_STATUS_NOT_AVAILABLE : The writer status is not available for one or more writers."},
    {0x8004240A, "VSS_E_ASRERROR_DYNAMIC_VHD_NOT_SUPPORTED : A critical dynamic disk is a virtual hard disk, which automated system recovery does not support."},
    {0x80042411, "VSS_E_CRITICAL_VOLUME_ON_INVALID_DISK : A critical volume selected for backup is on a disk that cannot take part in the backup."},
    {0x80042412, "VSS_E_ASRERROR_RDISK_FOR_SYSTEM_DISK_NOT_FOUND : No disk was found that can be used to recreate the system disk."},
    {0x80042413, "VSS_E_ASRERROR_NO_PHYSICAL_DISK_AVAILABLE : No physical disk is available for recreating the system."},
    {0x80042414, "VSS_E_ASRERROR_FIXED_PHYSICAL_DISK_AVAILABLE_AFTER_DISK_EXCLUSION : No fixed physical disk is left for recreating the system once the excluded disks are left out."},
    {0x80042415, "VSS_E_ASRERROR_CRITICAL_DISK_CANNOT_BE_EXCLUDED : A critical disk cannot be excluded from recovery."},
    {0x80042416, "VSS_E_ASRERROR_SYSTEM_PARTITION_HIDDEN : The system partition is hidden or has no drive letter."},

};

char Up(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool StartsWith(const std::string& s, const char* word) { return s.rfind(word, 0) == 0; }

class RunningTool : public VssTool {
public:
    RunningTool(const fs::path& exe, const std::string& letters) : tool_(platform::PathUtf8(exe), letters) {}
    void Release() override { tool_.Release(); }
    bool ReadLine(std::string& line) { return tool_.ReadLine(line); }

private:
    platform::ShadowCopyTool tool_;
};

std::vector<PathPair> InitVssWindows(const std::vector<std::string>& roots, std::unique_ptr<VssTool>& keep) {
    std::vector<vss::DriveRoot> split;
    for (const auto& r : roots) split.push_back(vss::SplitDrive(r));
    const auto os = platform::GetOsInfo();
    const std::string name = vss::ToolFileName(os ? os->release : "", os ? os->machine : "");
    const fs::path dir = plat::GetAppDir() / "ext-plugins" / "vss";
    const fs::path exe = dir / name;
    std::error_code ec;
    if (!fs::is_regular_file(exe, ec)) {
        std::vector<std::string> avail;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string n = platform::PathUtf8(e.path().filename());
            if (n.size() > 4 && Lower(n.substr(n.size() - 4)) == ".exe") avail.push_back(n);
        }
        std::sort(avail.begin(), avail.end());
        std::string list;
        for (const auto& a : avail) list += (list.empty() ? "" : ",") + a;
        throw TvxError(fmt::format("Unsupported platform or VSS exe missing: want {}, (avail {})", name, list));
    }
    auto tool = std::make_unique<RunningTool>(exe, vss::Letters(split));
    // No time limit: the copies of a big drive take their time, and a stop
    // of the job ends this process (and the tool with it).
    std::string line, last;
    while (tool->ReadLine(line)) {
        last = Trim(line);
        LOG_DEBUG(Log(), "  VSS> {}", last);
        if (StartsWith(line, "SUCCESS") || StartsWith(line, "ERROR")) {
            auto pairs = vss::PairsFromAnswer(split, line);
            keep = std::move(tool);
            return pairs;
        }
    }
    throw TvxError(fmt::format(
        "VSS init failed: the shadow-copy tool {} ended without an answer (last line: [{}])", name, last));
}

}  // namespace

namespace vss {

DriveRoot SplitDrive(const std::string& root) {
    if (root.size() < 2 || root[1] != ':' || !std::isalpha(static_cast<unsigned char>(root[0])))
        throw TvxError(fmt::format("Path [{}] does not start with a drive, cannot VSS", root));
    return {root.substr(0, 1), root.substr(2)};
}

std::string Letters(const std::vector<DriveRoot>& roots) {
    std::string out;
    for (const auto& r : roots)
        if (std::none_of(out.begin(), out.end(), [&](char c) { return Up(c) == Up(r.letter[0]); }))
            out += r.letter;
    return out;
}

std::string ToolFileName(const std::string& release, const std::string& machine) {
    // Releases that are no whole number (8.1, server names) count by their
    // leading number: all of them are past 6.
    int major = 0;
    size_t i = 0;
    while (i < release.size() && IsAsciiDigit(release[i]) && major < 1000) major = major * 10 + (release[i++] - '0');
    const std::string part = i > 0 && major >= 6 ? "SHINY" : release;
    return "tvss_" + part + "_" + machine + ".exe";
}

std::optional<std::string> TableText(uint32_t code) {
    for (const auto& c : kVssCodes)
        if (c.code == code) return std::string(c.text);
    return std::nullopt;
}

std::string ErrorText(const std::string& printed) {
    std::string digits;
    for (char c : printed)
        if (c != 'L' && c != 'l') digits += c;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
    std::string why = "[" + printed + "] is no hexadecimal result code";
    const bool hex = !digits.empty() && digits.size() <= 8 &&
                     std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (hex) {
        const auto code = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
        if (auto t = TableText(code)) return fmt::format("({})- {}", printed, *t);
        if (auto t = platform::ResultCodeText(code, why)) return fmt::format("({})+ {}", printed, *t);
    }
    return fmt::format("({})* Unknown error (i tried but {})", printed, why);
}

std::vector<PathPair> PairsFromAnswer(const std::vector<DriveRoot>& roots, const std::string& answer) {
    if (StartsWith(answer, "ERROR")) {
        std::string rest = Trim(answer.substr(5));
        const auto sp = rest.find(' ');
        const std::string code = rest.substr(0, sp);
        const std::string step = sp == std::string::npos ? "" : Trim(rest.substr(sp + 1));
        LOG_DEBUG(Log(), "     failcode [{}]", code);
        const std::string text = ErrorText(code);
        LOG_ERROR(Log(), "VSS init failed at {} : {}", step, text);
        throw TvxError(fmt::format("VSS init failed at {} : {}", step, text));
    }
    const std::string list = Trim(answer.substr(std::string("SUCCESS").size()));
    LOG_DEBUG(Log(), "VSS succeeded, allRoots: {}", list);
    std::map<char, std::string> snap;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t bar = std::min(list.find('|', start), list.size());
        const std::string item = list.substr(start, bar - start);
        if (item.size() > 1) snap[Up(item[0])] = item.substr(1);
        start = bar + 1;
    }
    std::vector<PathPair> pairs;
    for (const auto& r : roots) {
        auto it = snap.find(Up(r.letter[0]));
        if (it == snap.end())
            throw TvxError(fmt::format("VSS init failed: the shadow-copy tool made no copy of drive {}: (answer [{}])",
                                       r.letter, list));
        pairs.push_back({it->second + r.rest, r.letter + ":" + r.rest});
    }
    return pairs;
}

}  // namespace vss

bool VssWanted(const CfgTree& cfg) {
    return plat::WINDOWS && prefs::Text(cfg, "fs_scanner", "use_vss") == "HARD";
}

std::vector<PathPair> InitVssFromConfig(const CfgTree& cfg, const std::vector<std::string>& roots,
                                        std::unique_ptr<VssTool>& tool) {
    TVX_FN();
    if (VssWanted(cfg)) {
        LOG_DEBUG(Log(), "InitVSSFromConfig, TRYING VSS...");
        return InitVssWindows(roots, tool);
    }
    LOG_DEBUG(Log(), "InitVSSFromConfig: not using VSS");
    std::vector<PathPair> pairs;
    pairs.reserve(roots.size());
    for (const auto& r : roots) pairs.push_back({r, r});
    return pairs;
}

}  // namespace tvx
