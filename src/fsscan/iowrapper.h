// Byte streams of scanned objects: the four I/O levels, the file objects that
// carry the bytes, the wrappers that state what a stream can do, and the two
// upgrades that turn a weaker stream into a stronger one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cnc/tempmgr.h"
#include "config/errors.h"
#include "platform/files.h"
#include "platform/handle.h"

namespace tvx {

// ---- I/O levels ----------------------------------------------------------------

inline constexpr int IO_FORWARD_ONLY = 1;   ///< read once from the start, no rewind
inline constexpr int IO_RESTARTABLE = 2;    ///< read, rewind to the start
inline constexpr int IO_RANDOM_ACCESS = 3;  ///< read, seek anywhere, tell
inline constexpr int IO_NAMED_FILE = 4;     ///< level 3 and a disk file whose path is the name

/// "IO_FORWARD_ONLY" ... "IO_NAMED_FILE" for 1 to 4, "?" otherwise.
std::string iotype_str(int level);
/// The strongest of a non-empty list of levels (0 for an empty one).
int strongest_iotype(std::initializer_list<int> levels);

/// Memory limit of random-access copies (20 MiB).
inline constexpr int64_t kInMemLimit = 20971520;
/// Chunk size of copy_fp.
inline constexpr size_t kCopyChunk = 16384;
/// Name prefix of the temporary files of the upgrades.
inline constexpr const char* kTempFilePrefix = "tvxtmp";

// ---- File objects ----------------------------------------------------------------

/// The byte stream inside a wrapper. Reads return 0 / empty at the end of data.
class FileObject {
public:
    virtual ~FileObject() = default;
    /// Reads up to `n` bytes into `buf`; returns the count (0 at the end).
    virtual size_t readinto(char* buf, size_t n) = 0;
    /// Reads up to `n` bytes.
    std::string read(size_t n);
    /// Reads everything that is left.
    std::string readall();
    virtual void seek(uint64_t offset) = 0;
    virtual uint64_t tell() = 0;
    /// Writes all of `data` at the current position (files opened for writing only).
    virtual void write(std::string_view data);
    /// The disk path for a disk file; none for a memory buffer.
    virtual std::optional<std::string> name() const { return std::nullopt; }
    virtual void close() = 0;
};

/// A disk file opened for reading (or for reading and writing).
class DiskFile : public FileObject {
public:
    /// Opens `path`, which must be a regular file: links are not followed and
    /// FIFOs, sockets and devices are refused without being read (EINVAL),
    /// folders with EISDIR. Throws std::system_error (errno) naming the path.
    explicit DiskFile(const std::string& path, bool writable = false);
    /// Takes an open handle.
    DiskFile(platform::NativeHandle fd, std::string path);
    /// Opens `path`, which lies below folder `root` (open as `rootFd`), like
    /// the constructor, and also refuses it (ELOOP) when any folder between
    /// the root and the file is a link: a folder swapped for a link after the
    /// walk listed it cannot lead the read outside the root.
    static std::unique_ptr<DiskFile> OpenBelow(platform::NativeHandle rootFd, const std::string& root,
                                               const std::string& path);
    ~DiskFile() override;
    size_t readinto(char* buf, size_t n) override;
    void seek(uint64_t offset) override;
    uint64_t tell() override;
    void write(std::string_view data) override;
    std::optional<std::string> name() const override { return path_; }
    void close() override;
    /// Size at open (0 for a descriptor that was handed in).
    uint64_t size_at_open() const { return st_.size; }
    /// The status taken at open (zeros for a descriptor that was handed in).
    const platform::FileStatus& stat_at_open() const { return st_; }

private:
    /// The open from a descriptor of the path (O_PATH), or its errno.
    void OpenFrom(platform::NativeHandle pfd, int pathErr, bool writable);
    /// Takes the status of the open descriptor; closes it and throws unless
    /// it is a regular file.
    void CheckRegular();
    /// The first read of a file smaller than kHeadLimit: all of it.
    void ReadHead();
    static constexpr uint64_t kHeadLimit = 64 * 1024;

    bool isOpen() const { return fd_ != platform::InvalidNative(); }

    platform::NativeHandle fd_ = platform::InvalidNative();
    std::string path_;
    platform::FileStatus st_;
    /// The stream's position, and the handle's own offset (kUnknownPos after
    /// a positional read): a seek only moves the first, and a read away from
    /// the second is a positional one, so a peek and the rewind after it
    /// cost no seek.
    uint64_t pos_ = 0;
    static constexpr uint64_t kUnknownPos = ~uint64_t(0);
    uint64_t fdPos_ = 0;
    /// Opened with O_NONBLOCK, which regular files ignore (cleared if one does not).
    bool nonBlocking_ = false;
    /// A small file's bytes from its first read (see ReadHead).
    bool headOk_ = false;
    bool headWhole_ = false;
    std::unique_ptr<char[]> head_;
    size_t headLen_ = 0;
};

/// Bytes held in memory (nested objects that a plugin has in hand).
class MemoryFile : public FileObject {
public:
    explicit MemoryFile(std::string data = {}) : data_(std::move(data)) {}
    size_t readinto(char* buf, size_t n) override;
    void seek(uint64_t offset) override;
    uint64_t tell() override { return pos_; }
    void write(std::string_view data) override;
    void close() override { closed_ = true; }
    const std::string& data() const { return data_; }

private:
    std::string data_;
    size_t pos_ = 0;
    bool closed_ = false;
};

/// A temporary file that keeps its bytes in memory while they are at most
/// `memLimit`; the write that takes it past that moves them to a disk file
/// "tvxtmp..." in `folder`, removed on close. It has no usable name either way.
class SpooledTempFile : public FileObject {
public:
    SpooledTempFile(int64_t memLimit, std::filesystem::path folder);
    ~SpooledTempFile() override;
    size_t readinto(char* buf, size_t n) override;
    void seek(uint64_t offset) override;
    uint64_t tell() override;
    void write(std::string_view data) override;
    void close() override;

    bool rolled_over() const { return disk_ != nullptr; }
    /// Path of the disk file once rolled over (for diagnostics and tests).
    std::optional<std::string> disk_path() const;
    /// The in-memory bytes (before rolling over).
    const std::string& memory() const { return mem_.data(); }

private:
    void RollOver();

    int64_t memLimit_;
    std::filesystem::path folder_;
    MemoryFile mem_;
    std::unique_ptr<DiskFile> disk_;
    std::string diskPath_;
};

/// Reads `src` in chunks of 16384 bytes and writes each to `dst` until a read
/// returns nothing.
void copy_fp(FileObject& src, FileObject& dst);

/// A copy into temporary space was stopped because it would have taken the
/// process folder past the `tempmanager` limit. The copy is removed; the
/// engine reports the object being copied "Partial" and goes on.
class CopyLimitError : public PartialScanError {
public:
    explicit CopyLimitError(const std::string& message) : PartialScanError(message, false) {}
};

// ---- Wrappers -------------------------------------------------------------------

class IOWrapper;
using IOWrapperPtr = std::unique_ptr<IOWrapper>;

/// A file object, the level it truthfully offers, and the process's temporary
/// space manager (made on first use, without a configuration: the process's
/// first configuration applies). Closing is idempotent; destruction closes.
class IOWrapper {
public:
    IOWrapper(std::unique_ptr<FileObject> fp, int iotype);
    virtual ~IOWrapper();
    IOWrapper(const IOWrapper&) = delete;
    IOWrapper& operator=(const IOWrapper&) = delete;

    FileObject& fp() { return *fp_; }
    int iotype() const { return iotype_; }
    TempMgr& tempmgr();

    /// Puts the stream back at the object's first byte.
    virtual void rewind() = 0;
    void close();
    bool closed() const { return closed_; }

    /// A level-3 copy: in memory up to `mem_limit` bytes, then in a "tvxtmp"
    /// file of the process's temporary folder. `peeked_data` is written first
    /// (the peek already consumed those bytes). Closes this wrapper.
    /// Both copies are bounded while they are written: what goes to disk may
    /// not take the process folder past the temporary space limit, else the
    /// copy is removed and CopyLimitError raised.
    IOWrapperPtr upgrade_to_random_access(int64_t mem_limit, std::string_view peeked_data);
    /// A level-4 copy in a named "tvxtmp" file of the process's temporary
    /// folder, removed when the new wrapper is closed (or when the folder is
    /// cleaned). Closes this wrapper.
    IOWrapperPtr upgrade_to_named_file(std::string_view peeked_data);

protected:
    std::unique_ptr<FileObject> fp_;
    int iotype_;

private:
    std::unique_ptr<TempMgr> tempmgr_;
    bool closed_ = false;
};

/// Given level; rewinds by seeking to 0, which only levels above 1 allow.
class IOWrapperBase : public IOWrapper {
public:
    using IOWrapper::IOWrapper;
    void rewind() override;
};

/// A one-pass stream (level 1): rewinding raises the not-implemented signal.
class IOWrapperStream : public IOWrapper {
public:
    explicit IOWrapperStream(std::unique_ptr<FileObject> fp)
        : IOWrapper(std::move(fp), IO_FORWARD_ONLY) {}
    void rewind() override;
};

/// A seekable stream at level 2, 3 or 4: rewinds by seeking to 0.
class IOWrapperRewindable : public IOWrapper {
public:
    IOWrapperRewindable(std::unique_ptr<FileObject> fp, int iotype);
    void rewind() override;
};

/// A stream obtained afresh from an opener: rewinding closes the current file
/// object and opens a new one. The opener is called once at construction.
class IOWrapperReopenable : public IOWrapper {
public:
    using Opener = std::function<std::unique_ptr<FileObject>()>;
    explicit IOWrapperReopenable(Opener opener, int iotype = IO_RESTARTABLE);
    void rewind() override;

private:
    Opener opener_;
};

}  // namespace tvx
