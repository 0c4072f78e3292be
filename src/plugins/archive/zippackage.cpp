#include "plugins/archive/zippackage.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "config/errors.h"
#include "plugins/archive/archivecommon.h"

namespace tvx {

// libzip reads the package through this source: the wrapper's file object.
struct ZipPackage::Source {
    FileObject& fp;
    uint64_t size = 0;
    uint64_t pos = 0;
    zip_error_t err;

    explicit Source(FileObject& f) : fp(f) { zip_error_init(&err); }
    ~Source() { zip_error_fini(&err); }

    static zip_int64_t Callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* s = static_cast<Source*>(ud);
        try {
            switch (cmd) {
                case ZIP_SOURCE_OPEN:
                    s->pos = 0;
                    return 0;
                case ZIP_SOURCE_READ: {
                    // Seek every time: the engine may have used the stream in between.
                    size_t want = static_cast<size_t>(
                        std::min<uint64_t>(len, s->size > s->pos ? s->size - s->pos : 0));
                    s->fp.seek(s->pos);
                    size_t got = 0;
                    while (got < want) {
                        size_t r = s->fp.readinto(static_cast<char*>(data) + got, want - got);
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
                    zip_int64_t off =
                        zip_source_seek_compute_offset(s->pos, s->size, data, len, &s->err);
                    if (off < 0) return -1;
                    s->pos = static_cast<uint64_t>(off);
                    return 0;
                }
                case ZIP_SOURCE_TELL:
                    return static_cast<zip_int64_t>(s->pos);
                case ZIP_SOURCE_SUPPORTS:
                    return ZIP_SOURCE_SUPPORTS_SEEKABLE;
                default:
                    zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
                    return -1;
            }
        } catch (const std::exception&) {
            zip_error_set(&s->err, ZIP_ER_READ, EIO);
            return -1;
        }
    }
};

namespace {

// Reads a libzip member through a one-pass file object.
class ZipPartFile : public FileObject {
public:
    ZipPartFile(zip_file_t* f, std::string name) : f_(f), name_(std::move(name)) {}
    ~ZipPartFile() override { close(); }
    size_t readinto(char* buf, size_t n) override {
        if (!f_) throw TvxError(fmt::format("read from closed zip entry '{}'", name_));
        zip_int64_t r = zip_fread(f_, buf, n);
        if (r < 0)
            throw TvxError(fmt::format("zip entry '{}' cannot be read: {}", name_,
                                       zip_error_strerror(zip_file_get_error(f_))));
        pos_ += static_cast<uint64_t>(r);
        return static_cast<size_t>(r);
    }
    void seek(uint64_t offset) override {
        if (offset != pos_) throw NotImplementedError("a zip entry is reopened, not sought in");
    }
    uint64_t tell() override { return pos_; }
    void close() override {
        if (f_) zip_fclose(f_);
        f_ = nullptr;
    }

private:
    zip_file_t* f_;
    std::string name_;
    uint64_t pos_ = 0;
};

}  // namespace

ZipPackage::ZipPackage(IOWrapper& w) : src_(std::make_unique<Source>(w.fp())) {
    TVX_FN();
    if (w.iotype() < IO_RANDOM_ACCESS)
        throw TvxError("a package needs a random-access stream, got " + iotype_str(w.iotype()));
    src_->size = archive::StreamSize(w.fp());
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* zs = zip_source_function_create(&Source::Callback, src_.get(), &err);
    if (!zs) {
        std::string msg = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw TvxError("cannot read the package: " + msg);
    }
    zip_ = zip_open_from_source(zs, ZIP_RDONLY, &err);
    if (!zip_) {
        std::string msg = zip_error_strerror(&err);
        zip_error_fini(&err);
        zip_source_free(zs);
        throw TvxError("damaged or unreadable zip package: " + msg);
    }
    zip_error_fini(&err);
    zip_int64_t n = zip_get_num_entries(zip_, 0);
    for (zip_int64_t i = 0; i < n; ++i)
        if (const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS))
            names_.insert(name);
}

ZipPackage::~ZipPackage() {
    if (zip_) zip_discard(zip_);
}

std::unique_ptr<FileObject> ZipPackage::OpenPart(const std::string& name) {
    zip_file_t* f = zip_fopen(zip_, name.c_str(), 0);
    if (!f)
        throw TvxError(fmt::format("cannot open package part {}: {}", name,
                                   zip_error_strerror(zip_get_error(zip_))));
    return std::make_unique<ZipPartFile>(f, name);
}

std::unique_ptr<FileObject> ZipPackage::OpenIndex(uint64_t index, const std::string& name) {
    zip_file_t* f = zip_fopen_index(zip_, index, 0);
    if (!f)
        throw TvxError(
            fmt::format("zip entry '{}' cannot be opened: {}", name, zip_strerror(zip_)));
    return std::make_unique<ZipPartFile>(f, name);
}

std::string ZipPackage::ReadPart(const std::string& name, uint64_t limit) {
    TVX_FN();
    if (!has(name)) throw TvxError("package has no part " + name);
    zip_stat_t st;
    if (zip_stat(zip_, name.c_str(), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > limit)
        throw TvxError(
            fmt::format("package part {} is {} bytes uncompressed, more than the {} "
                        "bytes read into memory",
                        name, st.size, limit));
    auto part = OpenPart(name);
    // The recorded size may lie: never read past the limit.
    std::string out;
    std::vector<char> buf(kCopyChunk * 4);
    for (size_t r; (r = part->readinto(buf.data(), buf.size())) > 0;) {
        if (out.size() + r > limit)
            throw TvxError(fmt::format("package part {} is more than the {} bytes read into memory",
                                       name, limit));
        out.append(buf.data(), r);
    }
    return out;
}

}  // namespace tvx
