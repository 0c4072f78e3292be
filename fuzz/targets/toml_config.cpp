// The agent's configuration file: the input is the file, read as at start-up,
// then the settings the command loop takes from it (ports, intervals).
// Checked: reading fails only with ConfigError, and the ports read are ports.
// (A first "@" names another file to read instead: that file is the
// administrator's choice, so such inputs are left out.)
#include <cstdint>
#include <string>
#include <vector>

#include "cnc/cncagent.h"
#include "cnc/wire.h"
#include "config/errors.h"
#include "config/foldersconfigs.h"
#include "fuzzcommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0 && data[0] == '@') return 0;
    static const auto file = fuzz::Scratch() / "tarvexagent.cfg";
    fuzz::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
    tvx::CfgTree cfg = tvx::CfgTree::object();
    std::vector<std::string> log;
    try {
        tvx::LoadConfigFile(cfg, file.string(), log, fuzz::Scratch().string());
    } catch (const tvx::ConfigError&) {
        return 0;
    }
    fuzz::Check(cfg.is_object() && cfg["dirs"].is_object(), "configuration without dirs");
    try {
        const int cmd = tvx::CmdPort(cfg), hit = tvx::HitPort(cfg);
        fuzz::Check(cmd > 0 && cmd < 65536 && hit > 0 && hit < 65536, "port out of range");
    } catch (const tvx::ConfigError&) {
    }
    try {
        const tvx::CNCTimings t = tvx::CNCTimings::FromConfig(cfg);
        fuzz::Check(t.pingInterval > 0 && t.pongUnit > 0, "interval not positive");
    } catch (const tvx::ConfigError&) {
    }
    return 0;
}
