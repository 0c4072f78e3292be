// Shared pieces of the mail plugin tests: an engine with the built-in plugins
// and a text bridge that records, per object path, the hits it found.
#pragma once

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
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
inline const std::string kDiscover = "6011111111111117";
inline const std::string kJcb = "3530111333300000";

/// Base64 in lines of 76 characters, as mailers write it.
inline std::string B64(const std::string& s) {
    gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
    std::string out(e);
    g_free(e);
    std::string lines;
    for (size_t i = 0; i < out.size(); i += 76) lines += out.substr(i, 76) + "\n";
    return lines;
}

// ---- Outlook compound files, written with libgsf ----------------------------------

/// UTF-16LE bytes of UTF-8 text (a "001F" property).
inline std::string U16(const std::string& utf8) {
    glong n = 0;
    gunichar2* w = g_utf8_to_utf16(utf8.c_str(), -1, nullptr, &n, nullptr);
    std::string out(reinterpret_cast<const char*>(w), static_cast<size_t>(n) * 2);
    g_free(w);
    return out;
}

/// A storage: streams by name, sub-storages by name.
struct Storage {
    std::map<std::string, std::string> streams;
    std::map<std::string, Storage> storages;
};

inline void WriteStorage(GsfOutfile* dir, const Storage& s) {
    for (const auto& [name, bytes] : s.streams) {
        GsfOutput* o = gsf_outfile_new_child(dir, name.c_str(), FALSE);
        gsf_output_write(o, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
        gsf_output_close(o);
        g_object_unref(o);
    }
    for (const auto& [name, sub] : s.storages) {
        GsfOutput* o = gsf_outfile_new_child(dir, name.c_str(), TRUE);
        WriteStorage(GSF_OUTFILE(o), sub);
        gsf_output_close(o);
        g_object_unref(o);
    }
}

inline void WriteMsg(const fs::path& p, const Storage& root) {
    gsf_init();
    GError* err = nullptr;
    GsfOutput* sink = gsf_output_stdio_new(p.c_str(), &err);
    if (!sink) throw std::runtime_error("cannot write " + p.string());
    GsfOutfile* ole = gsf_outfile_msole_new(sink);
    WriteStorage(ole, root);
    gsf_output_close(GSF_OUTPUT(ole));
    g_object_unref(ole);
    g_object_unref(sink);
}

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
