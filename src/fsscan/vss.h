// Shadow-copy set-up of a file-system job: turns the scan roots into
// (true root, display root) pairs. Shadow copies exist only on Windows; on
// Linux and macOS every root is its own pair and `use_vss` is ignored.
//
// The copies are made and held by a separate tool,
// <app>/ext-plugins/vss/tvss_<release>_<architecture>.exe, started with the
// roots' drive letters. It may print progress lines; its answer is the first
// line starting "SUCCESS" (then "<letter><snapshot root>" items joined by
// "|") or "ERROR" (then the hexadecimal result code and the failed step).
// It holds the copies until it reads "k" CR LF.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/cfgtree.h"
#include "fsscan/scanengine.h"

namespace tvx {

/// The running shadow-copy tool, held until the job's close-down.
class VssTool {
public:
    virtual ~VssTool() = default;
    /// Sends the release line ("k" CR LF) without waiting for the tool.
    virtual void Release() = 0;
};

/// Whether shadow copies are used: Windows and `use_vss` "HARD" (any case).
bool VssWanted(const CfgTree& cfg);

/// InitVssFromConfig: the root pairs for `roots`. When shadow copies are used
/// the running tool is left in `tool`; failures to make them are thrown.
std::vector<PathPair> InitVssFromConfig(const CfgTree& cfg, const std::vector<std::string>& roots,
                                        std::unique_ptr<VssTool>& tool);

// The steps of the set-up, each on its own for tests.
namespace vss {

struct DriveRoot {
    std::string letter;  ///< as the root spells it
    std::string rest;    ///< the root after "X:"
};
/// Splits "C:\data" into "C" and "\data"; a root without a drive letter fails.
DriveRoot SplitDrive(const std::string& root);
/// The drive letters of `roots`, each once (in any case), as first spelled.
std::string Letters(const std::vector<DriveRoot>& roots);

/// "tvss_<release>_<machine>.exe": release "SHINY" from Windows 6 on.
std::string ToolFileName(const std::string& release, const std::string& machine);

/// The text for a failure code as the tool printed it: the built-in VSS
/// table ("(code)- ..."), the system's message ("(code)+ ..."), else
/// "(code)* Unknown error (i tried but <why>)".
std::string ErrorText(const std::string& code);
/// The built-in table's entry for `code`, if any.
std::optional<std::string> TableText(uint32_t code);

/// The pairs for an answer line ("SUCCESS ..." or "ERROR ..."); an error
/// answer, or one that lacks a drive, is thrown with its text.
std::vector<PathPair> PairsFromAnswer(const std::vector<DriveRoot>& roots, const std::string& answer);

}  // namespace vss

}  // namespace tvx
