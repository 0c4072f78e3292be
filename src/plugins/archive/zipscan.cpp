// ZipScan: every entry of a zip archive with content, in central-directory
// order (libzip). Entries are read straight from the archive and opened anew
// for a rewind; names are UTF-8 when the entry says so (bit 11), else code
// page 437.
#include <fmt/format.h>
#include <zip.h>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/archive/archivecommon.h"
#include "plugins/archive/zippackage.h"

namespace tvx {
namespace {

void ZipScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    ZipPackage pkg(w);
    zip_t* const z = pkg.handle();

    const zip_int64_t count = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(z, index, ZIP_FL_ENC_STRICT, &st) != 0)
            throw TvxError(fmt::format("zip entry {} cannot be read: {}", i, zip_strerror(z)));
        if (!(st.valid & ZIP_STAT_SIZE) || st.size == 0) continue;
        const char* stored = zip_get_name(z, index, ZIP_FL_ENC_STRICT);
        const std::string name = archive::MemberName(stored ? stored : "");
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            throw TvxError(fmt::format(
                "zip entry '{}' is encrypted: it cannot be read without its password", name));
        ScanContext child = ctx.extend(name);
        engine.scan(
            child, std::make_unique<IOWrapperReopenable>(
                       [&pkg, index, name] { return pkg.OpenIndex(index, name); }, IO_RESTARTABLE));
    }
}

}  // namespace

TVX_REGISTER_PLUGIN(ZipScan, IO_RANDOM_ACCESS, true, &ZipScanFn,
                    .mime = {"application/zip", "application/x-zip"}, .extensions = {".xps"});

}  // namespace tvx
