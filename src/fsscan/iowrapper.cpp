#include "fsscan/iowrapper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "config/errors.h"
#include "platform/fileread.h"
#include "platform/paths.h"
#include "platform/safefs.h"

namespace tvx {

namespace fs = std::filesystem;

std::string iotype_str(int level) {
    switch (level) {
        case IO_FORWARD_ONLY:
            return "IO_FORWARD_ONLY";
        case IO_RESTARTABLE:
            return "IO_RESTARTABLE";
        case IO_RANDOM_ACCESS:
            return "IO_RANDOM_ACCESS";
        case IO_NAMED_FILE:
            return "IO_NAMED_FILE";
        default:
            return "?";
    }
}

int strongest_iotype(std::initializer_list<int> levels) {
    return levels.size() == 0 ? 0 : std::max(levels);
}

// ---- FileObject ------------------------------------------------------------------

std::string FileObject::read(size_t n) {
    // The buffer grows with the data (doubling): a small object read with a
    // large n (the text bridge asks for 1 MiB) costs no large buffer.
    std::string out;
    size_t got = 0;
    // A short read is not the end of data: keep reading until n or the end.
    while (got < n) {
        size_t want = std::min(n - got, std::max(kCopyChunk, got));
        out.resize(got + want);
        size_t r = readinto(out.data() + got, want);
        if (r == 0) break;
        got += r;
    }
    out.resize(got);
    return out;
}

std::string FileObject::readall() {
    std::string out;
    std::vector<char> buf(kCopyChunk);
    for (;;) {
        size_t r = readinto(buf.data(), buf.size());
        if (r == 0) break;
        out.append(buf.data(), r);
    }
    return out;
}

void FileObject::write(std::string_view) {
    throw TvxError("write: this stream is open for reading only");
}

// ---- DiskFile ------------------------------------------------------------------------

namespace {

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

DiskFile::DiskFile(const std::string& path, bool writable) : path_(path) {
#if defined(O_PATH)
    platform::Handle p = platform::OpenPathOnly(path);
    const int err = errno;
    OpenFrom(p.release(), err, writable);
#else
    OpenFrom(platform::InvalidNative(), 0, writable);
#endif
}

std::unique_ptr<DiskFile> DiskFile::OpenBelow(platform::NativeHandle rootFd,
                                              const std::string& root, const std::string& path) {
    std::unique_ptr<DiskFile> f(new DiskFile(platform::InvalidNative(), path));
    std::string rel = path.substr(std::min(path.size(), root.size()));
    while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.erase(0, 1);
    // One open, straight for reading: the walk saw a regular file here, and
    // the kind is checked again on the handle. A link anywhere below the
    // root is refused.
    platform::Handle h = platform::OpenFileBelow(rootFd, rel);
    if (!h) {
        const int err = errno;
        if (err == ELOOP)
            ThrowErrno(err, fmt::format("cannot open '{}' for reading: a part of its path is a "
                                        "symbolic link (not followed)",
                                        path));
        if (err == ENXIO || err == EISDIR)  // a socket, or a folder swapped in
            ThrowErrno(err == EISDIR ? EISDIR : EINVAL,
                       fmt::format("cannot open '{}' for reading: not a regular file", path));
        ThrowErrno(err, fmt::format("cannot open '{}' for reading", path));
    }
    f->fd_ = h.release();
    f->CheckRegular();
    f->nonBlocking_ = true;
    f->headOk_ = true;
    return f;
}

void DiskFile::CheckRegular() {
    if (auto st = platform::KindAndSizeOf(fd_)) {
        st_ = *st;
        if (st_.kind == platform::FileKind::Regular) return;
    }
    const int err = st_.kind == platform::FileKind::Directory ? EISDIR : EINVAL;
    platform::Handle(fd_).reset();
    fd_ = platform::InvalidNative();
    ThrowErrno(err, fmt::format("cannot open '{}' for reading: not a regular file", path_));
}

void DiskFile::OpenFrom(platform::NativeHandle pfd, int pathErr, bool writable) {
    const std::string& path = path_;
    const char* what = writable ? "writing" : "reading";
    using platform::FileKind;
    std::optional<platform::FileStatus> pst;
    // Nothing but a regular file is ever opened for reading or writing: the
    // path is first taken without opening what it names (a device's open may
    // block or act), links are not followed, and the kind is checked on the
    // descriptor itself.
#if defined(O_PATH)
    if (pfd < 0) {
        if (pathErr == ELOOP)
            ThrowErrno(pathErr, fmt::format("cannot open '{}' for {}: a part of its path is a "
                                            "symbolic link (not followed)",
                                            path, what));
        ThrowErrno(pathErr, fmt::format("cannot open '{}' for {}", path, what));
    }
    pst = platform::StatusOf(pfd);
    if (!pst) {
        int err = errno;
        ::close(pfd);
        ThrowErrno(err, fmt::format("cannot open '{}' for {}", path, what));
    }
    if (pst->kind != FileKind::Regular) {
        ::close(pfd);
        ThrowErrno(pst->kind == FileKind::Directory ? EISDIR : EINVAL,
                   fmt::format("cannot open '{}' for {}: not a regular file", path, what));
    }
    // The path handle reopened is the very file checked above, which is
    // regular: it cannot block, and needs no second look.
    fd_ = platform::ReopenPathHandle(pfd, writable).release();
    if (fd_ >= 0) {
        ::close(pfd);
        st_ = *pst;
        return;
    }
    // No way to reopen the handle on this system: open the name again.
    if (errno == ENOENT) fd_ = platform::OpenFileNoFollow(path, writable).release();
    int openErr = errno;
    ::close(pfd);
    if (fd_ < 0) ThrowErrno(openErr, fmt::format("cannot open '{}' for {}", path, what));
#else
    (void)pfd;
    (void)pathErr;
    fd_ = platform::OpenFileNoFollow(path, writable).release();
    if (!isOpen()) {
        const int err = errno;
        if (err == ELOOP)
            ThrowErrno(err, fmt::format("cannot open '{}' for {}: a part of its path is a "
                                        "symbolic link (not followed)",
                                        path, what));
        if (err == EISDIR)
            ThrowErrno(err, fmt::format("cannot open '{}' for {}: not a regular file", path, what));
        ThrowErrno(err, fmt::format("cannot open '{}' for {}", path, what));
    }
#endif
    // Opened by its name: it must still be the file checked, and regular.
    const auto st = platform::KindAndSizeOf(fd_);
    if (st) st_ = *st;
    if (!st || st->kind != FileKind::Regular ||
        (pst && (st->device != pst->device || st->fileId != pst->fileId))) {
        int err = st && st->kind == FileKind::Directory ? EISDIR : EINVAL;
        platform::Handle(fd_).reset();
        fd_ = platform::InvalidNative();
        ThrowErrno(err, fmt::format("cannot open '{}' for {}: not a regular file", path, what));
    }
    // Regular files never block; later reads are ordinary blocking reads.
    // O_NONBLOCK is the only status flag that open set, so none is kept.
    platform::SetBlocking(fd_);
}

DiskFile::DiskFile(platform::NativeHandle fd, std::string path) : fd_(fd), path_(std::move(path)) {
    pos_ = fdPos_ = isOpen() ? platform::PositionOf(fd_) : 0;
}

DiskFile::~DiskFile() { close(); }

size_t DiskFile::readinto(char* buf, size_t n) {
    if (!isOpen()) throw TvxError(fmt::format("read of closed file '{}'", path_));
    if (headOk_ && pos_ == 0 && !head_) ReadHead();
    size_t served = 0;
    if (head_ && pos_ < headLen_) {
        served = std::min(n, headLen_ - static_cast<size_t>(pos_));
        std::memcpy(buf, head_.get() + pos_, served);
        pos_ += served;
        if (served == n) return served;
        buf += served;
        n -= served;
    }
    if (head_ && headWhole_ && pos_ >= headLen_) return served;
    const bool atFd = pos_ == fdPos_;
    for (;;) {
        const int64_t r = atFd ? platform::ReadSome(fd_, buf, n) : platform::ReadAt(fd_, buf, n, pos_);
        if (r >= 0) {
            pos_ += static_cast<uint64_t>(r);
            fdPos_ = atFd ? pos_ : kUnknownPos;
            return served + static_cast<size_t>(r);
        }
        if (errno == EAGAIN && nonBlocking_) {
            // A file system that honours O_NONBLOCK for files: from here the reads wait.
            nonBlocking_ = false;
            platform::SetBlocking(fd_);
            continue;
        }
        ThrowErrno(errno, fmt::format("cannot read '{}'", path_));
    }
}

void DiskFile::ReadHead() {
    // A small file is read whole by its first read, one byte past its size
    // at open: a short count is then its end, and the peek, the rewind and
    // the scan that follow cost no further read.
    headOk_ = false;
    const uint64_t size = st_.size;
    if (size >= kHeadLimit) return;
    const size_t want = static_cast<size_t>(size) + 1;
    auto head = std::make_unique_for_overwrite<char[]>(want);
    const int64_t r = platform::ReadAt(fd_, head.get(), want, 0);
    fdPos_ = kUnknownPos;
    if (r < 0) return;  // the ordinary read says why
    headLen_ = static_cast<size_t>(r);
    headWhole_ = headLen_ == size;
    head_ = std::move(head);
}

void DiskFile::seek(uint64_t offset) {
    if (!isOpen()) throw TvxError(fmt::format("seek in closed file '{}'", path_));
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        ThrowErrno(EINVAL, fmt::format("cannot seek in '{}'", path_));
    pos_ = offset;
}

uint64_t DiskFile::tell() {
    if (!isOpen()) throw TvxError(fmt::format("tell on closed file '{}'", path_));
    return pos_;
}

void DiskFile::write(std::string_view data) {
    if (!isOpen()) throw TvxError(fmt::format("write to closed file '{}'", path_));
    if (pos_ != fdPos_) {
        if (!platform::SeekTo(fd_, pos_)) ThrowErrno(errno, fmt::format("cannot seek in '{}'", path_));
        fdPos_ = pos_;
    }
    if (!platform::WriteAll(fd_, data)) {
        fdPos_ = kUnknownPos;
        ThrowErrno(errno, fmt::format("cannot write '{}'", path_));
    }
    pos_ = fdPos_ += data.size();
}

void DiskFile::close() {
    if (isOpen()) platform::Handle(fd_).reset();
    fd_ = platform::InvalidNative();
    head_.reset();
}

// ---- MemoryFile ----------------------------------------------------------------------

size_t MemoryFile::readinto(char* buf, size_t n) {
    if (closed_) throw TvxError("read of closed memory file");
    size_t left = pos_ < data_.size() ? data_.size() - pos_ : 0;
    size_t k = std::min(n, left);
    if (k) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
}

void MemoryFile::seek(uint64_t offset) {
    if (closed_) throw TvxError("seek in closed memory file");
    pos_ = static_cast<size_t>(offset);
}

void MemoryFile::write(std::string_view data) {
    if (closed_) throw TvxError("write to closed memory file");
    if (pos_ > data_.size()) data_.resize(pos_, '\0');
    size_t overlap = std::min(data.size(), data_.size() - pos_);
    data_.replace(pos_, overlap, data.data(), overlap);
    data_.append(data.substr(overlap));
    pos_ += data.size();
}

// ---- SpooledTempFile --------------------------------------------------------------------

namespace {

// A new file in `folder` with the "tvxtmp" prefix; returns the handle and path.
std::pair<platform::NativeHandle, std::string> MakeTempFile(const fs::path& folder) {
    std::string path;
    platform::Handle h = platform::CreateTempFile(folder, kTempFilePrefix, path);
    if (!h)
        ThrowErrno(errno, fmt::format("cannot create a temporary file in '{}'",
                                      platform::PathUtf8(folder)));
    return {h.release(), path};
}

}  // namespace

SpooledTempFile::SpooledTempFile(int64_t memLimit, fs::path folder)
    : memLimit_(memLimit), folder_(std::move(folder)) {}

SpooledTempFile::~SpooledTempFile() { close(); }

void SpooledTempFile::RollOver() {
    auto [fd, path] = MakeTempFile(folder_);
    disk_ = std::make_unique<DiskFile>(fd, path);
    diskPath_ = path;
    uint64_t pos = mem_.tell();
    disk_->write(mem_.data());
    disk_->seek(pos);
    mem_ = MemoryFile();
}

size_t SpooledTempFile::readinto(char* buf, size_t n) {
    return disk_ ? disk_->readinto(buf, n) : mem_.readinto(buf, n);
}

void SpooledTempFile::seek(uint64_t offset) { disk_ ? disk_->seek(offset) : mem_.seek(offset); }

uint64_t SpooledTempFile::tell() { return disk_ ? disk_->tell() : mem_.tell(); }

void SpooledTempFile::write(std::string_view data) {
    if (!disk_) {
        uint64_t end = std::max<uint64_t>(mem_.data().size(), mem_.tell() + data.size());
        if (end > static_cast<uint64_t>(std::max<int64_t>(memLimit_, 0))) RollOver();
    }
    disk_ ? disk_->write(data) : mem_.write(data);
}

void SpooledTempFile::close() {
    if (disk_) {
        disk_->close();
        disk_.reset();
        std::error_code ec;
        fs::remove(diskPath_, ec);  // a copy that cannot be removed goes with the folder's cleaning
    }
    mem_ = MemoryFile();
}

std::optional<std::string> SpooledTempFile::disk_path() const {
    if (!disk_) return std::nullopt;
    return diskPath_;
}

namespace {

// The named copy of an upgrade: gone as soon as the object's scan is over, so
// that copies of the members of one archive do not pile up.
class TempNamedFile : public DiskFile {
public:
    explicit TempNamedFile(const std::string& path) : DiskFile(path) {}
    ~TempNamedFile() override { close(); }
    void close() override {
        DiskFile::close();
        if (auto n = name()) {
            std::error_code ec;
            fs::remove(*n, ec);  // what cannot be removed goes with the folder's cleaning
        }
    }
};

// copy_fp with a bound: bytes past `inMemory` lie on disk, and those may not
// pass `room`. `dst` already holds `written` bytes.
void CopyBounded(FileObject& src, FileObject& dst, uint64_t written, uint64_t inMemory,
                 std::optional<uint64_t> room, int64_t limit) {
    std::vector<char> buf(kCopyChunk);
    for (;;) {
        size_t r = src.readinto(buf.data(), buf.size());
        if (r == 0) break;
        written += r;
        if (room && written > inMemory && written > *room)
            throw CopyLimitError(fmt::format(
                "object not scanned: its copy into temporary space was stopped at {} bytes, as "
                "more would pass the temporary space limit of {} bytes ({} bytes were free)",
                written - r, limit, *room));
        dst.write(std::string_view(buf.data(), r));
    }
}

}  // namespace

void copy_fp(FileObject& src, FileObject& dst) {
    std::vector<char> buf(kCopyChunk);
    for (;;) {
        size_t r = src.readinto(buf.data(), buf.size());
        if (r == 0) break;
        dst.write(std::string_view(buf.data(), r));
    }
}

// ---- Wrappers ----------------------------------------------------------------------------

IOWrapper::IOWrapper(std::unique_ptr<FileObject> fp, int iotype)
    : fp_(std::move(fp)), iotype_(iotype) {
    if (!fp_) throw TvxError("IOWrapper: no file object given");
}

IOWrapper::~IOWrapper() {
    try {
        close();
    } catch (...) {
        // A close failure while unwinding has nowhere to go.
    }
}

TempMgr& IOWrapper::tempmgr() {
    if (!tempmgr_) tempmgr_ = std::make_unique<TempMgr>();
    return *tempmgr_;
}

void IOWrapper::close() {
    if (closed_) return;
    closed_ = true;
    if (fp_) fp_->close();
}

IOWrapperPtr IOWrapper::upgrade_to_random_access(int64_t mem_limit, std::string_view peeked_data) {
    TVX_FN();
    std::optional<uint64_t> room;
    fs::path folder = tempmgr().Procure(&room);
    const uint64_t inMemory = static_cast<uint64_t>(std::max<int64_t>(mem_limit, 0));
    auto copy = std::make_unique<SpooledTempFile>(mem_limit, folder);
    if (!peeked_data.empty()) copy->write(peeked_data);
    // On a failure the copy is closed by its owner, which removes its disk file.
    CopyBounded(*fp_, *copy, peeked_data.size(), inMemory, room, tempmgr().Limit());
    copy->seek(0);
    close();
    return std::make_unique<IOWrapperBase>(std::move(copy), IO_RANDOM_ACCESS);
}

IOWrapperPtr IOWrapper::upgrade_to_named_file(std::string_view peeked_data) {
    TVX_FN();
    std::optional<uint64_t> room;
    fs::path folder = tempmgr().Procure(&room);
    auto [fd, path] = MakeTempFile(folder);
    try {
        DiskFile out(fd, path);
        if (!peeked_data.empty()) out.write(peeked_data);
        CopyBounded(*fp_, out, peeked_data.size(), 0, room, tempmgr().Limit());
    } catch (...) {  // written straight to the descriptor: closing it is the flush
        std::error_code ec;
        fs::remove(path, ec);
        throw;
    }
    auto named = std::make_unique<TempNamedFile>(path);
    close();
    return std::make_unique<IOWrapperBase>(std::move(named), IO_NAMED_FILE);
}

void IOWrapperBase::rewind() {
    if (iotype_ <= IO_FORWARD_ONLY)
        throw NotImplementedError("rewind of a forward-only stream is not possible");
    fp_->seek(0);
}

void IOWrapperStream::rewind() {
    throw NotImplementedError("IOWrapperStream cannot rewind a forward-only stream");
}

IOWrapperRewindable::IOWrapperRewindable(std::unique_ptr<FileObject> fp, int iotype)
    : IOWrapper(std::move(fp), iotype) {}

void IOWrapperRewindable::rewind() { fp_->seek(0); }

namespace {
std::unique_ptr<FileObject> OpenFirst(const IOWrapperReopenable::Opener& opener) {
    if (!opener) throw TvxError("IOWrapperReopenable: no opener given");
    return opener();
}
}  // namespace

IOWrapperReopenable::IOWrapperReopenable(Opener opener, int iotype)
    : IOWrapper(OpenFirst(opener), iotype), opener_(std::move(opener)) {}

void IOWrapperReopenable::rewind() {
    fp_->close();
    fp_ = opener_();
    if (!fp_) throw TvxError("IOWrapperReopenable: the opener gave no stream");
}

}  // namespace tvx
