// XzScan: the decompressed stream of a lone xz file, concatenated streams
// read as one (liblzma). Child name: "[xzdata <path without .xz>]" when the
// path ends in ".xz" (any case), else "[xzdata]".
//
// The decoder runs under a memory limit: a header may declare a dictionary of
// up to 4 GiB, which the decoder would otherwise allocate. A stream that needs
// more is refused with its figure, not decoded.
#include <fmt/format.h>
#include <lzma.h>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/archive/archivecommon.h"

namespace tvx {
namespace {

// Twice what the largest standard preset (xz -9, 64 MiB dictionary) needs.
constexpr uint64_t kXzMemLimit = 128ull << 20;

class XzFile : public archive::DecompressFile {
public:
    using DecompressFile::DecompressFile;
    ~XzFile() override { lzma_end(&xs_); }

protected:
    void Reset() override {
        lzma_end(&xs_);
        xs_ = LZMA_STREAM_INIT;
        if (lzma_stream_decoder(&xs_, kXzMemLimit, LZMA_CONCATENATED) != LZMA_OK)
            throw TvxError("xz: cannot start liblzma");
        ended_ = atEnd_ = false;
        in_.resize(65536);
    }

    size_t Decode(char* buf, size_t n) override {
        if (ended_) return 0;
        xs_.next_out = reinterpret_cast<uint8_t*>(buf);
        xs_.avail_out = n;
        while (xs_.avail_out == n) {
            if (xs_.avail_in == 0 && !atEnd_) {
                size_t got = Fill(in_.data(), in_.size());
                atEnd_ = got == 0;
                xs_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
                xs_.avail_in = got;
            }
            lzma_ret rc = lzma_code(&xs_, atEnd_ ? LZMA_FINISH : LZMA_RUN);
            if (rc == LZMA_STREAM_END) {
                ended_ = true;
                break;
            }
            if (rc == LZMA_OK) continue;
            throw TvxError(Why(rc));
        }
        return n - xs_.avail_out;
    }

private:
    std::string Why(lzma_ret rc) {
        switch (rc) {
            case LZMA_MEMLIMIT_ERROR:
                return fmt::format(
                    "xz data needs {} MiB of memory to decompress, more than the {} MiB allowed",
                    (lzma_memusage(&xs_) + (1u << 20) - 1) >> 20, kXzMemLimit >> 20);
            case LZMA_MEM_ERROR:
                return "xz: out of memory";
            case LZMA_FORMAT_ERROR:
                return "not xz data, or xz data followed by other bytes";
            case LZMA_OPTIONS_ERROR:
                return "xz data uses options this decoder does not support";
            case LZMA_BUF_ERROR:
                return "xz data is truncated";
            default:
                return fmt::format("xz data is corrupt (liblzma error {})", static_cast<int>(rc));
        }
    }

    lzma_stream xs_ = LZMA_STREAM_INIT;
    bool ended_ = false, atEnd_ = false;
    std::string in_;
};

void XzScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    auto failure = std::make_shared<std::string>();
    archive::ScanDecompressed(engine, ctx, std::make_unique<XzFile>(w, failure), failure,
                              archive::CompressedChildName("xzdata", ctx.path, ".xz"));
}

}  // namespace

// Decompression only reads forward and restarts: no copy of the file is needed.
TVX_REGISTER_PLUGIN(XzScan, IO_RESTARTABLE, true, &XzScanFn, .mime = {"application/x-xz"});

}  // namespace tvx
