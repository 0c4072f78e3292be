// Bz2Scan: the decompressed stream of a bzip2 file, multi-stream files read
// as one stream (libbz2).
#include <bzlib.h>
#include <fmt/format.h>

#include <cstring>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/archive/archivecommon.h"

namespace tvx {
namespace {

class Bz2File : public archive::DecompressFile {
public:
    using DecompressFile::DecompressFile;
    ~Bz2File() override {
        if (init_) BZ2_bzDecompressEnd(&bs_);
    }

protected:
    void Reset() override {
        Restart();
        inStream_ = false;
        ended_ = false;
        bs_.avail_in = 0;
        in_.resize(65536);
    }

    size_t Decode(char* buf, size_t n) override {
        if (ended_) return 0;
        const unsigned want = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
        bs_.next_out = buf;
        bs_.avail_out = want;
        while (bs_.avail_out == want) {
            if (bs_.avail_in == 0) {
                size_t got = Fill(in_.data(), in_.size());
                if (got == 0) {
                    if (inStream_) throw TvxError("bzip2 data is truncated");
                    ended_ = true;
                    break;
                }
                bs_.next_in = in_.data();
                bs_.avail_in = static_cast<unsigned>(got);
            }
            if (!inStream_) {
                if (bs_.next_in[0] != 'B') {  // trailing bytes after the last stream
                    ended_ = true;
                    break;
                }
                inStream_ = true;
            }
            int rc = BZ2_bzDecompress(&bs_);
            if (rc == BZ_STREAM_END) {
                inStream_ = false;
                Restart();  // keeps the unread input
            } else if (rc != BZ_OK) {
                throw TvxError(fmt::format("bzip2 data is corrupt (libbz2 error {})", rc));
            }
        }
        return want - bs_.avail_out;
    }

private:
    void Restart() {
        char* nextIn = bs_.next_in;
        unsigned availIn = bs_.avail_in;
        char* nextOut = bs_.next_out;
        unsigned availOut = bs_.avail_out;
        if (init_) BZ2_bzDecompressEnd(&bs_);
        std::memset(&bs_, 0, sizeof bs_);
        if (BZ2_bzDecompressInit(&bs_, 0, 0) != BZ_OK) throw TvxError("bzip2: cannot start libbz2");
        init_ = true;
        bs_.next_in = nextIn;
        bs_.avail_in = availIn;
        bs_.next_out = nextOut;
        bs_.avail_out = availOut;
    }

    bz_stream bs_{};
    bool init_ = false, inStream_ = false, ended_ = false;
    std::string in_;
};

void Bz2ScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    auto failure = std::make_shared<std::string>();
    archive::ScanDecompressed(engine, ctx, std::make_unique<Bz2File>(w, failure), failure,
                              "[bzdata]");
}

}  // namespace

// Decompression only reads forward and restarts: no named copy is needed.
TVX_REGISTER_PLUGIN(Bz2Scan, IO_RESTARTABLE, true, &Bz2ScanFn, .mime = {"application/x-bzip2"},
                    .extensions = {".bz2"});

}  // namespace tvx
