#include "plugins/archive/archivecommon.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/text.h"
#include "config/errors.h"
#include "fsscan/scanengine.h"
#include "platform/files.h"

namespace tvx::archive {

namespace {

constexpr size_t kReadChunk = 65536;

// Reads and drops `n` bytes of `f`; returns how many there were.
uint64_t Discard(FileObject& f, uint64_t n) {
    std::vector<char> buf(kReadChunk);
    uint64_t done = 0;
    while (done < n) {
        size_t r = f.readinto(buf.data(), std::min<uint64_t>(buf.size(), n - done));
        if (r == 0) break;
        done += r;
    }
    return done;
}

// Member names are converted through the thread's locale: read them under a
// UTF-8 one whatever the process's locale is (restored on leaving). On
// Windows the library keeps names as UTF-16 and gives UTF-8 without a locale.
class Utf8Names {
public:
#if defined(_WIN32)
    Utf8Names() {}
#else
    Utf8Names() {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        if (utf8) old_ = uselocale(utf8);
    }
    ~Utf8Names() {
        if (old_) uselocale(old_);
    }
#endif
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

#if !defined(_WIN32)
private:
    locale_t old_ = locale_t(0);
#endif
};

}  // namespace

std::string MemberName(std::string_view stored) {
    for (;;) {
        if (!stored.empty() && (stored[0] == '/' || stored[0] == '\\'))
            stored.remove_prefix(1);
        else if (stored.substr(0, 2) == "./" || stored.substr(0, 2) == ".\\")
            stored.remove_prefix(2);
        else
            break;
    }
    return std::string(stored);
}

std::string CompressedChildName(const std::string& tag, const std::string& archivePath,
                                const std::string& ext) {
    if (archivePath.size() > ext.size() &&
        Lower(archivePath.substr(archivePath.size() - ext.size())) == Lower(ext))
        return "[" + tag + " " + archivePath.substr(0, archivePath.size() - ext.size()) + "]";
    return "[" + tag + "]";
}

uint64_t StreamSize(FileObject& fp) {
    if (auto* m = dynamic_cast<MemoryFile*>(&fp)) return m->data().size();
    if (auto* s = dynamic_cast<SpooledTempFile*>(&fp)) {
        if (!s->rolled_over()) return s->memory().size();
        if (auto st = platform::Status(*s->disk_path())) return st->size;
    }
    if (auto n = fp.name(); n && dynamic_cast<DiskFile*>(&fp)) {
        if (auto st = platform::Status(*n); st && st->kind == platform::FileKind::Regular)
            return st->size;
    }
    // Any other seekable stream: count to its end, then go back.
    uint64_t here = fp.tell();
    uint64_t size = here + Discard(fp, UINT64_MAX - here);
    fp.seek(here);
    return size;
}

// ---- SharedInput ------------------------------------------------------------------------

size_t SharedInput::ReadAt(uint64_t pos, char* buf, size_t n) {
    if (pos != at_) {
        if (seekable()) {
            w_.fp().seek(pos);
        } else {
            if (pos < at_) {
                w_.rewind();
                at_ = 0;
            }
            at_ += Discard(w_.fp(), pos - at_);
            if (at_ < pos) return 0;  // past the end
        }
        at_ = pos;
    }
    size_t r = w_.fp().readinto(buf, n);
    at_ += r;
    return r;
}

uint64_t SharedInput::Size() {
    if (!size_) {
        size_ = StreamSize(w_.fp());
        w_.fp().seek(at_);
    }
    return *size_;
}

// ---- LaReader ---------------------------------------------------------------------------

struct LaCallbacks {
    static la_ssize_t Read(struct ::archive* a, void* self, const void** out) {
        auto* r = static_cast<LaReader*>(self);
        try {
            r->buf_.resize(kReadChunk);
            size_t got = r->in_->ReadAt(r->pos_, r->buf_.data(), r->buf_.size());
            r->pos_ += got;
            *out = r->buf_.data();
            return static_cast<la_ssize_t>(got);
        } catch (const std::exception& e) {
            r->cbError_ = ErrorMessageText(e);
            archive_set_error(a, EIO, "%s", r->cbError_.c_str());
            return -1;
        }
    }
    static la_int64_t Skip(struct ::archive* a, void* self, la_int64_t request) {
        auto* r = static_cast<LaReader*>(self);
        try {
            uint64_t size = r->in_->Size();
            uint64_t left = r->pos_ < size ? size - r->pos_ : 0;
            uint64_t step =
                std::min<uint64_t>(static_cast<uint64_t>(std::max<la_int64_t>(request, 0)), left);
            r->pos_ += step;
            return static_cast<la_int64_t>(step);
        } catch (const std::exception& e) {
            r->cbError_ = ErrorMessageText(e);
            archive_set_error(a, EIO, "%s", r->cbError_.c_str());
            return ARCHIVE_FATAL;
        }
    }
    static la_int64_t Seek(struct ::archive* a, void* self, la_int64_t offset, int whence) {
        auto* r = static_cast<LaReader*>(self);
        try {
            int64_t base = whence == SEEK_SET   ? 0
                           : whence == SEEK_CUR ? static_cast<int64_t>(r->pos_)
                                                : static_cast<int64_t>(r->in_->Size());
            int64_t to = base + offset;
            if (to < 0) {
                archive_set_error(a, EINVAL, "seek before the start of the archive");
                return ARCHIVE_FATAL;
            }
            r->pos_ = static_cast<uint64_t>(to);
            return to;
        } catch (const std::exception& e) {
            r->cbError_ = ErrorMessageText(e);
            archive_set_error(a, EIO, "%s", r->cbError_.c_str());
            return ARCHIVE_FATAL;
        }
    }
};

LaReader::LaReader(std::shared_ptr<SharedInput> in, const Setup& setup, std::string kind)
    : in_(std::move(in)), kind_(std::move(kind)) {
    a_ = archive_read_new();
    if (!a_) throw TvxError(fmt::format("{}: out of memory", kind_));
    try {
        setup(a_);
    } catch (...) {
        archive_read_free(a_);
        a_ = nullptr;
        throw;
    }
    archive_read_set_callback_data(a_, this);
    archive_read_set_read_callback(a_, &LaCallbacks::Read);
    if (in_->seekable()) {
        archive_read_set_skip_callback(a_, &LaCallbacks::Skip);
        archive_read_set_seek_callback(a_, &LaCallbacks::Seek);
    }
    if (archive_read_open1(a_) != ARCHIVE_OK) {
        std::string why = archive_error_string(a_) ? archive_error_string(a_) : "not readable";
        archive_read_free(a_);
        a_ = nullptr;
        throw TvxError(fmt::format("cannot open the {} archive: {}", kind_, why));
    }
}

LaReader::~LaReader() {
    if (a_) archive_read_free(a_);
}

void LaReader::Fail(const std::string& doing) {
    const char* why = archive_error_string(a_);
    std::string text = why ? why : (cbError_.empty() ? "unknown error" : cbError_);
    throw TvxError(
        fmt::format("damaged or unreadable {} archive while {}: {}", kind_, doing, text));
}

bool LaReader::Next(struct ::archive_entry*& entry) {
    Utf8Names names;
    int rc = archive_read_next_header(a_, &entry);
    if (rc == ARCHIVE_EOF) return false;
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) return true;
    Fail("reading its next member");
}

size_t LaReader::ReadData(char* buf, size_t n) {
    la_ssize_t r = archive_read_data(a_, buf, n);
    if (r < 0) Fail("reading a member's data");
    return static_cast<size_t>(r);
}

// ---- LaMemberFile ----------------------------------------------------------------------

size_t LaMemberFile::ReadSource(char* buf, size_t n) {
    LaReader* src = own_ ? own_.get() : live_;
    size_t r = 0;
    try {
        r = src->ReadData(buf, n);
    } catch (const std::exception& e) {
        if (failure_ && failure_->empty()) *failure_ = ErrorMessageText(e);
        throw;
    }
    if (srcPos_ < kReplayBytes) replay_.append(buf, std::min<uint64_t>(r, kReplayBytes - srcPos_));
    srcPos_ += r;
    return r;
}

size_t LaMemberFile::readinto(char* buf, size_t n) {
    if (closed_) throw TvxError("read of a closed archive member");
    if (n == 0) return 0;
    if (pos_ < srcPos_) {  // replaying: the replay holds everything read so far
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, srcPos_ - pos_));
        std::copy_n(replay_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }
    size_t r = ReadSource(buf, n);
    pos_ += r;
    return r;
}

void LaMemberFile::seek(uint64_t offset) {
    if (closed_) throw TvxError("seek in a closed archive member");
    if (offset <= srcPos_ && srcPos_ <= replay_.size()) {
        pos_ = offset;
        return;
    }
    if (offset < pos_) {  // back past the replay: read the member afresh
        own_ = reopen_();
        replay_.clear();
        srcPos_ = pos_ = 0;
    }
    std::vector<char> buf(kReadChunk);
    while (pos_ < offset) {
        size_t r = readinto(buf.data(), std::min<uint64_t>(buf.size(), offset - pos_));
        if (r == 0) break;
    }
}

void LaMemberFile::close() {
    closed_ = true;
    own_.reset();
    replay_.clear();
    replay_.shrink_to_fit();
}

// ---- Member loops ---------------------------------------------------------------------

namespace {

// A fresh reader standing at entry `index`.
std::unique_ptr<LaReader> OpenAt(const std::shared_ptr<SharedInput>& in,
                                 const LaReader::Setup& setup, const std::string& kind, int index) {
    auto r = std::make_unique<LaReader>(in, setup, kind);
    struct ::archive_entry* e = nullptr;
    for (int i = 0; i <= index; ++i)
        if (!r->Next(e)) throw TvxError(fmt::format("{} archive member {} is gone", kind, index));
    return r;
}

std::string EntryName(struct ::archive_entry* e, int index) {
    Utf8Names names;
    const char* u = archive_entry_pathname_utf8(e);
    if (!u) u = archive_entry_pathname(e);
    std::string name = MemberName(u ? u : "");
    return name.empty() ? fmt::format("[member {}]", index) : name;
}

}  // namespace

void ScanMembers(ScanEngine& engine, ScanContext& ctx, IOWrapper& w, const LaReader::Setup& setup,
                 const std::string& kind) {
    TVX_FN();
    auto in = std::make_shared<SharedInput>(w);
    LaReader reader(in, setup, kind);
    struct ::archive_entry* e = nullptr;
    for (int index = 0; reader.Next(e); ++index) {
        // Regular files only: a link or device is never handed on.
        if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) ||
            archive_entry_symlink(e) || !archive_entry_size_is_set(e) || archive_entry_size(e) <= 0)
            continue;
        const std::string name = EntryName(e, index);
        if (archive_entry_is_data_encrypted(e))
            throw TvxError(fmt::format(
                "{} archive member '{}' is encrypted: it cannot be read without its password", kind,
                name));
        ScanContext child = ctx.extend(name);
        auto failure = std::make_shared<std::string>();
        auto file = std::make_unique<LaMemberFile>(
            reader, [in, setup, kind, index] { return OpenAt(in, setup, kind, index); }, failure);
        engine.scan(child, std::make_unique<IOWrapperRewindable>(std::move(file), IO_RESTARTABLE));
        if (!failure->empty())
            throw TvxError(
                fmt::format("{} archive member '{}' cannot be read (encrypted or damaged): {}",
                            kind, name, *failure));
    }
}

void ScanRawStream(ScanEngine& engine, ScanContext& ctx, IOWrapper& w, const LaReader::Setup& setup,
                   const std::string& kind, const std::string& childName) {
    TVX_FN();
    auto in = std::make_shared<SharedInput>(w);
    auto rawSetup = [setup](struct ::archive* a) {
        setup(a);
        archive_read_support_format_raw(a);
    };
    LaReader reader(in, rawSetup, kind);
    struct ::archive_entry* e = nullptr;
    if (!reader.Next(e)) throw TvxError(fmt::format("{} stream holds no data", kind));
    // The child's scan may meet damage and absorb it as its own status: keep
    // the first failure of a member read to fail the file too.
    auto failure = std::make_shared<std::string>();
    auto file = std::make_unique<LaMemberFile>(
        reader, [in, rawSetup, kind] { return OpenAt(in, rawSetup, kind, 0); }, failure);
    ScanContext child = ctx.extend(childName);
    engine.scan(child, std::make_unique<IOWrapperRewindable>(std::move(file), IO_RESTARTABLE));
    if (!failure->empty()) throw TvxError(*failure);
}

// ---- DecompressFile --------------------------------------------------------------------

size_t DecompressFile::readinto(char* buf, size_t n) {
    if (closed_) throw TvxError("read of a closed decompressing stream");
    if (!started_) {
        Reset();
        started_ = true;
    }
    try {
        size_t r = Decode(buf, n);
        pos_ += r;
        return r;
    } catch (const std::exception& e) {
        if (failure_ && failure_->empty()) *failure_ = ErrorMessageText(e);
        throw;
    }
}

void DecompressFile::seek(uint64_t offset) {
    if (closed_) throw TvxError("seek in a closed decompressing stream");
    if (!started_) {  // the source still stands at its start
        Reset();
        started_ = true;
    } else if (offset < pos_) {
        src_.rewind();
        Reset();
        pos_ = 0;
    }
    std::vector<char> buf(kReadChunk);
    while (pos_ < offset) {
        size_t r = readinto(buf.data(), std::min<uint64_t>(buf.size(), offset - pos_));
        if (r == 0) break;
    }
}

void ScanDecompressed(ScanEngine& engine, ScanContext& ctx, std::unique_ptr<DecompressFile> file,
                      const std::shared_ptr<std::string>& failure, const std::string& childName) {
    ScanContext child = ctx.extend(childName);
    engine.scan(child, std::make_unique<IOWrapperRewindable>(std::move(file), IO_RESTARTABLE));
    if (!failure->empty()) throw TvxError(*failure);
}

}  // namespace tvx::archive
