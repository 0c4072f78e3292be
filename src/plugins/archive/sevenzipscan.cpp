// SevenzipScan: every member of a 7z archive with content, via libarchive.
// Members are streamed rather than extracted whole into memory.
#include <archive.h>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/archive/archivecommon.h"

namespace tvx {
namespace {

void SevenzipSetup(struct archive* a) {
    if (archive_read_support_format_7zip(a) != ARCHIVE_OK)
        throw NotImplementedError("'7z' not currently supported on this OS");
}

void SevenzipScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    archive::ScanMembers(engine, ctx, w, &SevenzipSetup, "7z");
}

}  // namespace

// The 7z directory lies at the archive's end: the reader needs to seek.
TVX_REGISTER_PLUGIN(SevenzipScan, IO_RANDOM_ACCESS, true, &SevenzipScanFn,
                    .mime = {"application/x-7z-compressed"});

}  // namespace tvx
