// Shared pieces of the mail plugin tests: an engine with the built-in plugins
// and a text bridge that records, per object path, the hits it found.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsscan/fsscan_testutil.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "textscan/textscanner.h"

namespace mailtest {

using fstest::Rec;
namespace fs = std::filesystem;

/// Published test card numbers (never real cards).
inline const std::string kVisa = "4111111111111111";
inline const std::string kMc = "5555555555554444";
inline const std::string kAmex = "378282246310005";

/// Scans through a real TextScanner (testing mode) and keeps the hits per path.
class RecordingSink : public tvx::TextSink {
public:
    explicit RecordingSink(tvx::TextScanner& ts) : inner_(ts, "J1") {}
    void ScanText(tvx::ScanEngine& e, tvx::ScanContext& ctx, tvx::IOWrapper& w) override {
        inner_.ScanText(e, ctx, w);
        hits[ctx.path] += inner_.last_hits();
        scanned.push_back(ctx.path);
    }
    std::map<std::string, int64_t> hits;
    std::vector<std::string> scanned;

private:
    tvx::TextScannerSink inner_;
};

/// The built-in registry plus the text bridge, over a fresh job folder.
class MailEngine {
public:
    MailEngine() = default;
    void Build() {
        ts = std::make_unique<tvx::TextScanner>(env.cfg, true);
        sink = std::make_shared<RecordingSink>(*ts);
        bridge = tvx::MakeTextBridge(sink);
        sel = std::make_unique<tvx::BuiltinPluginSelector>();
        tvx::AddAgentRegistrations(*sel, {{"ZScanTextScanBridge", bridge}});
        engine = std::make_unique<tvx::ScanEngine>(*sel, env.cfg, rep, bridge);
    }
    void ScanFile(const fs::path& p) { engine->scan_file({p.string(), p.string()}); }
    /// Hits found in objects whose path starts with `prefix`.
    int64_t HitsUnder(const std::string& prefix) const {
        int64_t n = 0;
        for (const auto& [p, h] : sink->hits)
            if (p.compare(0, prefix.size(), prefix) == 0) n += h;
        return n;
    }
    std::string Status(const std::string& path) const { return rep.For(path).status; }
    std::vector<std::string> Paths() const {
        std::vector<std::string> out;
        for (const auto& r : rep.recs) out.push_back(r.path + "=" + r.status);
        return out;
    }

    fstest::EngineEnv env;
    fstest::RecordingReporter rep;
    std::unique_ptr<tvx::TextScanner> ts;
    std::shared_ptr<RecordingSink> sink;
    tvx::PluginPtr bridge;
    std::unique_ptr<tvx::PluginSelector> sel;
    std::unique_ptr<tvx::ScanEngine> engine;
};

}  // namespace mailtest
