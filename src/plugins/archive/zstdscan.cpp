// ZstdScan: the decompressed stream of a lone zstd file, like GzScan for
// gzip. Child name: "[zstdata <path without .zst>]" when the path ends in
// ".zst" (any case), else "[zstdata]".
#include <archive.h>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/archive/archivecommon.h"

namespace tvx {
namespace {

void ZstdScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    archive::ScanRawStream(
        engine, ctx, w,
        [](struct archive* a) {
            if (archive_read_support_filter_zstd(a) != ARCHIVE_OK)
                throw NotImplementedError("'zstd' not currently supported on this OS");
        },
        "zstd", archive::CompressedChildName("zstdata", ctx.path, ".zst"));
}

}  // namespace

TVX_REGISTER_PLUGIN(ZstdScan, IO_RESTARTABLE, true, &ZstdScanFn, .mime = {"application/zstd"});

}  // namespace tvx
