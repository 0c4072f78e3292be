#include "fsscan/vss.h"

#include "config/errors.h"
#include "config/logging.h"
#include "config/plat.h"
#include "config/prefreader.h"

namespace tvx {

namespace {

const logging::Logger& Log() { return logging::GetLogger("walker"); }

// The Windows side (tool start, output protocol, result-code texts) is not
// part of this build.
std::vector<PathPair> InitVssWindows(const CfgTree&, const std::vector<std::string>&,
                                     std::unique_ptr<VssTool>&) {
    throw NotImplementedError(
        "InitVssFromConfig: shadow copies are not available in this build; set use_vss to "
        "\"OFF\" in section [fs_scanner]");
}

}  // namespace

bool VssWanted(const CfgTree& cfg) {
    return plat::WINDOWS &&
           prefs::Text(cfg, "fs_scanner", "use_vss") == "HARD";
}

std::vector<PathPair> InitVssFromConfig(const CfgTree& cfg, const std::vector<std::string>& roots,
                                        std::unique_ptr<VssTool>& tool) {
    TVX_FN();
    if (VssWanted(cfg)) {
        LOG_DEBUG(Log(), "InitVSSFromConfig, TRYING VSS...");
        return InitVssWindows(cfg, roots, tool);
    }
    LOG_DEBUG(Log(), "InitVSSFromConfig: not using VSS");
    std::vector<PathPair> pairs;
    pairs.reserve(roots.size());
    for (const auto& r : roots) pairs.push_back({r, r});
    return pairs;
}

}  // namespace tvx
