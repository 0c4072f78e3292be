// RtfScan: the document converted to text, smashed to 7 bits, scanned as "[rtf]".
#include <fmt/format.h>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/document/docplugin.h"
#include "plugins/document/rtftotext.h"

namespace tvx {

namespace {

// The converter holds the whole document and its text in memory; a larger
// document is converted up to this size and reported "Partial".
constexpr uint64_t kRtfMaxBytes = 64ull << 20;

void RtfScan(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    bool truncated = false;
    std::string rtf = ReadBounded(w, kRtfMaxBytes, truncated);
    std::string text = AsciiSmash(rtf_to_text(rtf));
    rtf.clear();
    rtf.shrink_to_fit();
    ScanTextChild(engine, ctx, "[rtf]", std::move(text));
    if (truncated)
        throw PartialScanError(
            fmt::format("RTF document larger than {} bytes: only its first {} bytes were converted",
                        kRtfMaxBytes, kRtfMaxBytes));
}

}  // namespace

TVX_REGISTER_PLUGIN(RtfScan, IO_RESTARTABLE, false, &RtfScan, .mime = {"text/rtf"},
                    .extensions = {".rtf"});

}  // namespace tvx
