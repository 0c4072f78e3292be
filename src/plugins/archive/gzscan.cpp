// GzScan: the decompressed stream of a gzip file, concatenated members read
// as one stream (zlib).
#include <fmt/format.h>
#include <zlib.h>

#include <cstring>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/archive/archivecommon.h"

namespace tvx {
namespace {

class GzFile : public archive::DecompressFile {
public:
    using DecompressFile::DecompressFile;
    ~GzFile() override {
        if (init_) inflateEnd(&zs_);
    }

protected:
    void Reset() override {
        if (init_) inflateEnd(&zs_);
        std::memset(&zs_, 0, sizeof zs_);
        if (inflateInit2(&zs_, 15 + 16) != Z_OK) throw TvxError("gzip: cannot start zlib");
        init_ = true;
        inMember_ = false;
        ended_ = false;
        in_.resize(65536);
    }

    size_t Decode(char* buf, size_t n) override {
        if (ended_) return 0;
        zs_.next_out = reinterpret_cast<Bytef*>(buf);
        zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        while (zs_.avail_out == static_cast<uInt>(std::min<size_t>(n, 1u << 30))) {
            if (zs_.avail_in == 0) {
                size_t got = Fill(in_.data(), in_.size());
                if (got == 0) {
                    if (inMember_) throw TvxError("gzip data is truncated");
                    ended_ = true;
                    break;
                }
                zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
                zs_.avail_in = static_cast<uInt>(got);
            }
            if (!inMember_) {
                // Another member, or trailing bytes that gzip too leaves alone.
                if (zs_.next_in[0] != 0x1f) {
                    ended_ = true;
                    break;
                }
                inMember_ = true;
            }
            int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                inMember_ = false;
                inflateReset(&zs_);
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                throw TvxError(
                    fmt::format("gzip data is corrupt: {}", zs_.msg ? zs_.msg : zError(rc)));
            }
        }
        return std::min<size_t>(n, 1u << 30) - zs_.avail_out;
    }

private:
    z_stream zs_{};
    bool init_ = false, inMember_ = false, ended_ = false;
    std::string in_;
};

void GzScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    auto failure = std::make_shared<std::string>();
    archive::ScanDecompressed(engine, ctx, std::make_unique<GzFile>(w, failure), failure,
                              archive::CompressedChildName("gzdata", ctx.path, ".gz"));
}

}  // namespace

// Decompression only reads forward and restarts: no copy of the file is needed.
TVX_REGISTER_PLUGIN(GzScan, IO_RESTARTABLE, true, &GzScanFn, .mime = {"application/x-gzip"});

}  // namespace tvx
