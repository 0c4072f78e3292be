// One content plugin through the scan engine, in this process: the input is
// written to a file named TVX_FUZZ_FILE and scanned with scan_file. The
// plugin under test is chosen for the top-level file whatever its type; what
// it finds inside goes through the built-in choice of plugins, and text
// reaches the real scanning library. Checked on every input: the file ends
// with exactly one path record, of a known status.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "cnc/tempmgr.h"
#include "config/cfgtree.h"
#include "config/sandbox.h"
#include "fsscan/pathreporter.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "fuzzcommon.h"
#include "textscan/textscanner.h"

namespace {

using nlohmann::json;

const std::string kDisplay = std::string("/fuzz/") + TVX_FUZZ_FILE;

class CountingReporter : public tvx::PathReporter {
public:
    CountingReporter() : tvx::PathReporter(NoConfig{}) {}
    void Emit(const std::string& path, const std::string& status, const std::string&,
              const json&, const json&, const json&) override {
        static const std::set<std::string> known = {"Scanned",        "Unknown",   "blacklisted",
                                                    "Partial",        "PeekError", "PluginError",
                                                    "NotImplemented", "FileError"};
        fuzz::Check(known.count(status) == 1, "unknown status " + status);
        if (path == kDisplay) ++top;
    }
    int top = 0;
};

struct Harness {
    Harness() {
        fuzz::QuietStdout();
        // The document readers run in this process, where the fuzzer sees
        // them; the workbook target stays on the contained converter, whose
        // FreeXL frees a wild pointer on a kept input.
        if (std::string_view(TVX_FUZZ_PLUGIN) != "ExcelScan")
            tvx::sandbox::SetContainment(tvx::sandbox::Containment::kInProcess);
        const auto tmp = fuzz::Scratch() / "tmp";
        std::filesystem::create_directories(tmp);
        cfg = json{{"dirs", {{"app", fuzz::ExeDir().string()}, {"tmp", tmp.string()}}},
                   {"job", {{"job_name", "J1"}, {"testing", true}}},
                   {"agent", {{"agent_id", "0123456789abcdef0123456789abcdef"}}},
                   {"fs_scanner", json::object()}};
        input = fuzz::Scratch() / TVX_FUZZ_FILE;
        ts = std::make_unique<tvx::TextScanner>(cfg, true);
        sink = std::make_shared<tvx::TextScannerSink>(*ts, "J1");
        bridge = tvx::MakeTextBridge(sink);
        tvx::AddAgentRegistrations(sel, {{"ZScanTextScanBridge", bridge}});
        tvx::PluginPtr plugin = tvx::PluginCatalogue::Global().Find(TVX_FUZZ_PLUGIN);
        fuzz::Check(plugin != nullptr, "plugin " TVX_FUZZ_PLUGIN " is not in this build");
        sel.register_plugin_peek(
            "fuzz", [](const tvx::PeekInfo& p) { return p.path == kDisplay; }, plugin);
        engine = std::make_unique<tvx::ScanEngine>(sel, cfg, rep, bridge);
    }
    tvx::CfgTree cfg;
    std::filesystem::path input;
    CountingReporter rep;
    tvx::BuiltinPluginSelector sel;
    std::unique_ptr<tvx::TextScanner> ts;
    std::shared_ptr<tvx::TextScannerSink> sink;
    tvx::PluginPtr bridge;
    std::unique_ptr<tvx::ScanEngine> engine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Never destroyed: the process's trace storage may be gone by then.
    static Harness& h = *new Harness;
    fuzz::WriteFile(h.input, std::string_view(reinterpret_cast<const char*>(data), size));
    h.rep.top = 0;
    h.engine->scan_file({h.input.string(), kDisplay});
    fuzz::Check(h.rep.top == 1, "the file has " + std::to_string(h.rep.top) + " path records");
    return 0;
}
