// XlsbScan: the binary parts of an XLSB workbook (the first nine sheets and
// the shared strings) handed undecoded to the text bridge.
#include <fmt/format.h>

#include <memory>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/archive/zippackage.h"

namespace tvx {

namespace {

const std::vector<std::string>& XlsbBins() {
    static const std::vector<std::string> bins = [] {
        std::vector<std::string> v;
        for (int i = 1; i <= 9; ++i) v.push_back(fmt::format("worksheets/sheet{}.bin", i));
        v.push_back("sharedStrings.bin");
        return v;
    }();
    return bins;
}

void XlsbScan(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    ZipPackage pkg(w);
    for (const auto& bin : XlsbBins()) {
        const std::string part = "xl/" + bin;
        if (!pkg.has(part)) continue;
        ScanContext child = ctx.extend(bin);
        // Streamed from the package: a part is never held whole in memory.
        IOWrapperStream stream(pkg.OpenPart(part));
        engine.DirectBridge(child, stream);
    }
}

}  // namespace

TVX_REGISTER_PLUGIN(XlsbScan, IO_RANDOM_ACCESS, false, &XlsbScan, .extensions = {".xlsb"},
                    .replaces = {"ZipScan"});

}  // namespace tvx
