// Pieces shared by the archive plugins: member names, an archive stream read
// by several readers at once, streams of decompressed data that restart from
// the beginning for a rewind, and the member loop of the libarchive-based
// plugins (tar, 7z, rar, lone xz and zstd files).
//
// Members are streamed, never held whole: a member stream keeps its first
// kReplayBytes so that the engine's rewind after the peek (and any rewind of
// a small member) costs nothing; a later rewind reads the member afresh from
// the start of the archive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fsscan/iowrapper.h"
#include "fsscan/scancontext.h"

struct archive;
struct archive_entry;

namespace tvx {

class ScanEngine;

namespace archive {

/// Bytes of a member's start kept for a cheap rewind.
inline constexpr size_t kReplayBytes = 1048576;

/// A stored member name as reported below its archive: leading separators and
/// "./" are dropped, so that a member named "/etc/passwd" is reported inside
/// its archive and never as a file of the scanned system.
std::string MemberName(std::string_view stored);

/// Child name of a lone compressed file: "[<tag> <path less ext>]" when the
/// archive path ends in `ext` (any case), else "[<tag>]".
std::string CompressedChildName(const std::string& tag, const std::string& archivePath,
                                const std::string& ext);

/// Size of a seekable stream.
uint64_t StreamSize(FileObject& fp);

/// The stream of a plugin's wrapper, read by several readers, each at its own
/// position. Level 3 and above seek; level 2 reads forward and rewinds (the
/// whole stream again) to go back.
class SharedInput {
public:
    explicit SharedInput(IOWrapper& w) : w_(w) {}
    size_t ReadAt(uint64_t pos, char* buf, size_t n);
    bool seekable() const { return w_.iotype() >= IO_RANDOM_ACCESS; }
    uint64_t Size();

private:
    IOWrapper& w_;
    uint64_t at_ = 0;
    std::optional<uint64_t> size_;
};

/// A libarchive reader over a SharedInput. Errors are thrown as TvxError with
/// the archive kind and libarchive's text.
class LaReader {
public:
    using Setup = std::function<void(struct ::archive*)>;
    LaReader(std::shared_ptr<SharedInput> in, const Setup& setup, std::string kind);
    ~LaReader();
    LaReader(const LaReader&) = delete;
    LaReader& operator=(const LaReader&) = delete;

    /// The next entry; false at the end of the archive.
    bool Next(struct ::archive_entry*& entry);
    /// Reads the current entry's data; 0 at its end.
    size_t ReadData(char* buf, size_t n);
    const std::string& kind() const { return kind_; }

private:
    friend struct LaCallbacks;
    [[noreturn]] void Fail(const std::string& doing);

    struct ::archive* a_ = nullptr;
    std::shared_ptr<SharedInput> in_;
    std::string kind_;
    uint64_t pos_ = 0;
    std::string buf_;
    std::string cbError_;  // failure of a callback, kept for the error text
};

/// A member's data: first from the archive's running reader, afresh from a
/// reader of its own after a rewind past the replay bytes.
class LaMemberFile : public FileObject {
public:
    using Reopen = std::function<std::unique_ptr<LaReader>()>;
    /// `failure` receives the text of the first read failure: the member's
    /// own scan absorbs it, the archive's plugin then fails with it.
    LaMemberFile(LaReader& live, Reopen reopen, std::shared_ptr<std::string> failure)
        : live_(&live), reopen_(std::move(reopen)), failure_(std::move(failure)) {}
    size_t readinto(char* buf, size_t n) override;
    void seek(uint64_t offset) override;
    uint64_t tell() override { return pos_; }
    void close() override;

private:
    size_t ReadSource(char* buf, size_t n);

    LaReader* live_;
    std::unique_ptr<LaReader> own_;
    Reopen reopen_;
    std::shared_ptr<std::string> failure_;
    std::string replay_;  // the first bytes read from the source
    uint64_t srcPos_ = 0;
    uint64_t pos_ = 0;
    bool closed_ = false;
};

/// Hands every regular member of size above 0 to the engine, in archive
/// order. Links, devices, folders and empty members give no child; an
/// encrypted member, or one whose data cannot be read (the member itself is
/// reported by the engine), ends the archive with an error naming it.
void ScanMembers(ScanEngine& engine, ScanContext& ctx, IOWrapper& w, const LaReader::Setup& setup,
                 const std::string& kind);

/// Hands the one decompressed stream of a lone compressed file (libarchive's
/// raw reader with the filter that `setup` adds) to the engine as `childName`.
/// A read failure met by the child's scan also fails the file itself.
void ScanRawStream(ScanEngine& engine, ScanContext& ctx, IOWrapper& w, const LaReader::Setup& setup,
                   const std::string& kind, const std::string& childName);

/// A decompressing stream over a wrapper's stream at level 2 or more: seek
/// back restarts decompression from the start, seek forward reads on. The
/// first failure is kept in `failure`, shared with the plugin.
class DecompressFile : public FileObject {
public:
    DecompressFile(IOWrapper& src, std::shared_ptr<std::string> failure)
        : src_(src), failure_(std::move(failure)) {}
    size_t readinto(char* buf, size_t n) override;
    void seek(uint64_t offset) override;
    uint64_t tell() override { return pos_; }
    void close() override { closed_ = true; }

protected:
    /// Decoder steps for one format.
    virtual void Reset() = 0;
    /// Decompresses into buf; returns the count, 0 at a clean end. Throws on damage.
    virtual size_t Decode(char* buf, size_t n) = 0;
    /// Reads more compressed input; 0 at its end.
    size_t Fill(char* buf, size_t n) { return src_.fp().readinto(buf, n); }

private:
    IOWrapper& src_;
    std::shared_ptr<std::string> failure_;
    uint64_t pos_ = 0;
    bool started_ = false;
    bool closed_ = false;
};

/// Scans `file` as the one child `childName` and fails the container when the
/// child's scan met a decompression failure (truncated or corrupt data).
void ScanDecompressed(ScanEngine& engine, ScanContext& ctx, std::unique_ptr<DecompressFile> file,
                      const std::shared_ptr<std::string>& failure, const std::string& childName);

}  // namespace archive
}  // namespace tvx
