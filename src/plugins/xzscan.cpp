// XzScan: the decompressed stream of a lone xz file, like GzScan for gzip.
// Child name: "[xzdata <path without .xz>]" when the path ends in ".xz" (any
// case), else "[xzdata]".
#include <archive.h>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/archivecommon.h"

namespace tvx {
namespace {

void XzScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    archive::ScanRawStream(
        engine, ctx, w, [](struct archive* a) { archive_read_support_filter_xz(a); }, "xz",
        archive::CompressedChildName("xzdata", ctx.path, ".xz"));
}

}  // namespace

TVX_REGISTER_PLUGIN(XzScan, IO_RESTARTABLE, true, &XzScanFn);

}  // namespace tvx
