// ZipScan: every entry of a zip archive with content, in central-directory
// order (libzip). Entries are read straight from the archive and opened anew
// for a rewind; names are UTF-8 when the entry says so (bit 11), else code
// page 437.
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cctype>

#include "config/errors.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "plugins/archivecommon.h"

namespace tvx {
namespace {

// The archive's stream as a libzip source.
struct Source {
    IOWrapper& w;
    uint64_t pos = 0;
    uint64_t size = 0;
    zip_error_t err{};
};

zip_int64_t SourceCb(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<Source*>(state);
    try {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                s->pos = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                s->w.fp().seek(s->pos);
                size_t got = 0;
                auto* out = static_cast<char*>(data);
                while (got < len) {
                    size_t r = s->w.fp().readinto(out + got, len - got);
                    if (r == 0) break;
                    got += r;
                }
                s->pos += got;
                return static_cast<zip_int64_t>(got);
            }
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = s->size;
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(*st);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&s->err, data, len);
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_SEEK: {
                zip_int64_t to =
                    zip_source_seek_compute_offset(s->pos, s->size, data, len, &s->err);
                if (to < 0) return -1;
                s->pos = static_cast<uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(s->pos);
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                    ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                    ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    } catch (const std::exception&) {
        zip_error_set(&s->err, ZIP_ER_READ, EIO);
        return -1;
    }
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// One entry's data.
class ZipEntryFile : public FileObject {
public:
    ZipEntryFile(zip_t* za, zip_uint64_t index, std::string name)
        : name_(std::move(name)), zf_(zip_fopen_index(za, index, 0)) {
        if (!zf_)
            throw TvxError(
                fmt::format("zip entry '{}' cannot be opened: {}", name_, zip_strerror(za)));
    }
    ~ZipEntryFile() override { close(); }
    size_t readinto(char* buf, size_t n) override {
        if (!zf_) throw TvxError(fmt::format("read of closed zip entry '{}'", name_));
        zip_int64_t r = zip_fread(zf_, buf, n);
        if (r < 0)
            throw TvxError(
                fmt::format("zip entry '{}' cannot be read: {}", name_, zip_file_strerror(zf_)));
        pos_ += static_cast<uint64_t>(r);
        return static_cast<size_t>(r);
    }
    void seek(uint64_t offset) override {
        if (offset != pos_) throw NotImplementedError("a zip entry is reopened, not sought in");
    }
    uint64_t tell() override { return pos_; }
    void close() override {
        if (zf_) zip_fclose(zf_);
        zf_ = nullptr;
    }

private:
    std::string name_;
    zip_file_t* zf_;
    uint64_t pos_ = 0;
};

bool EndsWithXlsb(const std::string& name) {
    if (name.size() < 5) return false;
    std::string tail = name.substr(name.size() - 5);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return tail == ".xlsb";
}

void ZipScanFn(ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
    TVX_FN();
    // XLSB workbooks are zip packages that their own plugin reads.
    if (auto n = w.fp().name(); n && EndsWithXlsb(*n)) return;

    Source src{w};
    src.size = archive::StreamSize(w.fp());
    zip_error_init(&src.err);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* zs = zip_source_function_create(&SourceCb, &src, &err);
    if (!zs) throw TvxError(fmt::format("zip: {}", zip_error_strerror(&err)));
    zip_t* raw = zip_open_from_source(zs, ZIP_RDONLY, &err);
    if (!raw) {
        zip_source_free(zs);
        std::string why = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw TvxError(fmt::format("damaged or unreadable zip archive: {}", why));
    }
    std::unique_ptr<zip_t, ZipCloser> za(raw);

    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(za.get(), index, ZIP_FL_ENC_STRICT, &st) != 0)
            throw TvxError(
                fmt::format("zip entry {} cannot be read: {}", i, zip_strerror(za.get())));
        if (!(st.valid & ZIP_STAT_SIZE) || st.size == 0) continue;
        const char* stored = zip_get_name(za.get(), index, ZIP_FL_ENC_STRICT);
        const std::string name = archive::MemberName(stored ? stored : "");
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            throw TvxError(fmt::format(
                "zip entry '{}' is encrypted: it cannot be read without its password", name));
        ScanContext child = ctx.extend(name);
        zip_t* z = za.get();
        engine.scan(child,
                    std::make_unique<IOWrapperReopenable>(
                        [z, index, name] { return std::make_unique<ZipEntryFile>(z, index, name); },
                        IO_RESTARTABLE));
    }
}

}  // namespace

TVX_REGISTER_PLUGIN(ZipScan, IO_RANDOM_ACCESS, true, &ZipScanFn);

}  // namespace tvx
