// Shadow-copy set-up of a file-system job: turns the scan roots into
// (true root, display root) pairs. Shadow copies exist only on Windows; on
// Linux and macOS every root is its own pair and `use_vss` is ignored.
#pragma once

#include <memory>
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

}  // namespace tvx
