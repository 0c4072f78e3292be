// TarScan: every regular member of a tar archive, uncompressed or compressed
// with gzip, bzip2, xz or zstd (recognised from the data), via libarchive.
#include <archive.h>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/archive/archivecommon.h"

namespace tvx {
namespace {

void TarSetup(struct archive* a) {
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    // Built-in decoders only: none of these starts an external program.
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_zstd(a);
}

void TarScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    archive::ScanMembers(engine, ctx, w, &TarSetup, "tar");
}

}  // namespace

// Tar is read in one forward pass: a stream that restarts is enough, so a
// compressed tar is never copied to temporary space.
TVX_REGISTER_PLUGIN(TarScan, IO_RESTARTABLE, true, &TarScanFn, .mime = {"application/x-tar"});

}  // namespace tvx
