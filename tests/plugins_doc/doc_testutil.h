// Shared pieces of the document plugin tests: an engine over the plugins of
// this build with a counting text scanner, and zip packages written with libzip.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fsscan/fsscan_testutil.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "textscan/textscanner.h"

namespace doctest {

/// Published test card numbers.
inline const std::string kVisa = "4111111111111111";
inline const std::string kMc = "5555555555554444";
inline const std::string kAmex = "378282246310005";

/// The built-in registrations over this build's plugins plus the text bridge,
/// a recording reporter and a text scanner in testing mode that counts hits.
struct DocEngine {
    DocEngine() {
        ts = std::make_unique<tvx::TextScanner>(env.cfg, true);
        sink = std::make_shared<tvx::TextScannerSink>(*ts, "J1");
        bridge = tvx::MakeTextBridge(sink);
        tvx::AddAgentRegistrations(sel, {{"ZScanTextScanBridge", bridge}});
        engine = std::make_unique<tvx::ScanEngine>(sel, env.cfg, rep, bridge);
    }
    /// "path=status" of every record, in order.
    std::vector<std::string> Statuses() const {
        std::vector<std::string> out;
        for (const auto& r : rep.recs) out.push_back(r.path + "=" + r.status);
        return out;
    }

    fstest::EngineEnv env;
    fstest::RecordingReporter rep;
    tvx::BuiltinPluginSelector sel;
    std::unique_ptr<tvx::TextScanner> ts;
    std::shared_ptr<tvx::TextScannerSink> sink;
    tvx::PluginPtr bridge;
    std::unique_ptr<tvx::ScanEngine> engine;
};

/// Records every text the bridge is given, by context path, and whether it
/// came from a spooled buffer that had moved to disk.
class CapturingSink : public tvx::TextSink {
public:
    void ScanText(tvx::ScanEngine&, tvx::ScanContext& ctx, tvx::IOWrapper& w) override {
        auto* spooled = dynamic_cast<tvx::SpooledTempFile*>(&w.fp());
        if (spooled && spooled->rolled_over()) spilled.insert(ctx.path);
        texts[ctx.path] = w.fp().readall();
    }
    std::map<std::string, std::string> texts;
    std::set<std::string> spilled;
};

/// Engine whose text bridge records every text instead of scanning it.
struct CaptureEngine {
    CaptureEngine() {
        sink = std::make_shared<CapturingSink>();
        bridge = tvx::MakeTextBridge(sink);
        tvx::AddAgentRegistrations(sel, {{"ZScanTextScanBridge", bridge}});
        engine = std::make_unique<tvx::ScanEngine>(sel, env.cfg, rep, bridge);
    }
    void Scan(const std::string& name, const std::string& bytes) {
        auto f = env.File(name, bytes);
        engine->scan_file({f.string(), "/d/" + name});
    }
    fstest::EngineEnv env;
    fstest::RecordingReporter rep;
    tvx::BuiltinPluginSelector sel;
    std::shared_ptr<CapturingSink> sink;
    tvx::PluginPtr bridge;
    std::unique_ptr<tvx::ScanEngine> engine;
};

/// A zip package of (name, bytes) parts, deflated, written with libzip.
inline std::string MakePackage(const std::vector<std::pair<std::string, std::string>>& parts) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!mem) throw std::runtime_error("zip_source_buffer_create failed");
    zip_source_keep(mem);
    zip_t* z = zip_open_from_source(mem, ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open_from_source failed");
    for (const auto& [name, data] : parts) {
        // libzip copies nothing until zip_close: the strings outlive it here.
        zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
        if (!s || zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0)
            throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(z));
    }
    if (zip_close(z) < 0) throw std::runtime_error("zip_close failed");
    std::string out;
    zip_stat_t st;
    if (zip_source_stat(mem, &st) == 0 && zip_source_open(mem) == 0) {
        out.resize(st.size);
        zip_int64_t n = zip_source_read(mem, out.data(), st.size);
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        zip_source_close(mem);
    }
    zip_source_free(mem);
    return out;
}

}  // namespace doctest

namespace doctest {

/// A PDF with one page per text (Helvetica, one line each), with a correct
/// cross-reference table. `pagesKids` replaces the page tree's Kids array when
/// given (to build broken trees).
inline std::string MakePdf(const std::vector<std::string>& pages,
                           const std::string& pagesKids = "") {
    std::vector<std::string> objs;  // object n is objs[n-1]
    const size_t n = pages.size();
    // 1 catalog, 2 page tree, 3 font, then per page: page object, content stream.
    std::string kids;
    for (size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objs.push_back("<< /Type /Pages /Kids [" + (pagesKids.empty() ? kids : pagesKids) +
                   "] /Count " + std::to_string(n) + " >>");
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (size_t i = 0; i < n; ++i) {
        std::string content = "BT /F1 12 Tf 72 720 Td (" + pages[i] + ") Tj ET";
        objs.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
            "<< /F1 3 0 R >> >> /Contents " +
            std::to_string(5 + 2 * i) + " 0 R >>");
        objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                       "\nendstream");
    }
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objs.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace doctest

namespace doctest {

inline std::string ReadFixture(const std::filesystem::path& p) { return fstest::ReadFile(p); }

}  // namespace doctest
