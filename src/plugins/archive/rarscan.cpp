// RarScan: every member of a RAR 4 or RAR 5 archive with content, read by
// libarchive itself: no external extraction tool.
#include <archive.h>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/archive/archivecommon.h"

namespace tvx {
namespace {

void RarSetup(struct archive* a) {
    // A libarchive built without a RAR reader leaves RAR unsupported here.
    if (archive_read_support_format_rar(a) != ARCHIVE_OK ||
        archive_read_support_format_rar5(a) != ARCHIVE_OK)
        throw NotImplementedError("'rar' not currently supported on this OS");
}

void RarScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    archive::ScanMembers(engine, ctx, w, &RarSetup, "rar");
}

}  // namespace

// The reader needs no file name, only a stream it can seek in.
TVX_REGISTER_PLUGIN(RarScan, IO_RANDOM_ACCESS, true, &RarScanFn, .mime = {"application/x-rar"});

}  // namespace tvx
