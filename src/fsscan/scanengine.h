// The scan engine: scans one file at a time in the scan agent process. For
// every object (the file, and recursively what plugins find inside it) it
// applies the inner blacklists, peeks at the first bytes for the file type,
// chooses plugins, upgrades the stream to the level they need, runs them and
// reports the object's status through the path reporter.
//
// Nesting limit: the top-level file has depth 1; an object deeper than
// `recursion_limit` (10) is not peeked and no plugin runs on it. It is
// reported "Partial" (reason: the PartialScanError text naming the limit, TL
// passed) and scan() returns normally, so its container goes on with its other
// objects. A container that holds itself therefore ends after ten levels.
//
// A plugin that raises NotMyFormatError (chosen by a name the content
// belies) is passed over: the plugins of the content type run in its place,
// the object's status is theirs, and "Unknown" (with the refusal as reason)
// when none fits.
//
// Objects of text types reach the text scanner through the text bridge
// plugin, which hands the stream to a TextSink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cnc/tempmgr.h"
#include "config/cfgtree.h"
#include "platform/safefs.h"
#include "fsscan/dirwalk.h"
#include "fsscan/iowrapper.h"
#include "fsscan/pathreporter.h"
#include "fsscan/plugins.h"
#include "fsscan/scancontext.h"
#include "textscan/corvabinding.h"

namespace tvx {

class TextScanner;

/// A file to scan: the path that is opened and the path that is reported.
struct PathPair {
    std::string truePath;
    std::string displayPath;
};

/// Where the text bridge sends an object's bytes. The scan agent process
/// plugs in its bridge (hit limit, TextScanner); tests and local runs may use
/// TextScannerSink.
class TextSink {
public:
    virtual ~TextSink() = default;
    /// Scans the stream from its current position to its end. May raise
    /// PartialScanError (hit limit, library partial result) or other errors.
    virtual void ScanText(ScanEngine& engine, ScanContext& ctx, IOWrapper& wrapper) = 0;
};

/// Block size of the text bridge.
inline constexpr size_t kTextBlock = 1048576;

/// Reads an object's text in blocks of at most kTextBlock bytes. The library
/// scans each block on its own, so a block ends at a line end (or after a byte
/// that cannot be part of a card number) when one is near its end, and the
/// rest is carried into the next block: a number is never cut in two.
class TextBlockReader {
public:
    /// A block buffer kept from object to object: allocated once and never
    /// zero-filled, so a small file costs no buffer set-up at all.
    class Buffer {
    public:
        /// Room for `n` bytes, keeping what the buffer holds.
        char* Reserve(size_t n);
        char* data() { return data_.get(); }
        size_t capacity() const { return capacity_; }

    private:
        friend class TextBlockReader;
        std::unique_ptr<char[]> data_;
        size_t capacity_ = 0;
        bool busy_ = false;
    };

    /// `buffer` (when given and not in use by another reader) is reused; else
    /// the reader holds its own.
    explicit TextBlockReader(IOWrapper& wrapper, size_t blockSize = kTextBlock,
                             Buffer* buffer = nullptr);
    ~TextBlockReader();
    TextBlockReader(const TextBlockReader&) = delete;
    TextBlockReader& operator=(const TextBlockReader&) = delete;

    /// The next block (valid until the following call); false at the end of
    /// the object.
    bool Next(std::string_view& block);

private:
    IOWrapper& wrapper_;
    size_t blockSize_;
    Buffer own_;
    Buffer* buf_;
    size_t carryAt_ = 0, carryLen_ = 0;
    bool eof_ = false;
};

/// What the text scanner gets with each block of an object: ctx (its path),
/// job and TL.
nlohmann::json TextScanFields(const ScanContext& ctx, const std::string& job);

/// Feeds 1 MiB blocks to a TextScanner with ctx, job and TL; no hit limit.
class TextScannerSink : public TextSink {
public:
    TextScannerSink(TextScanner& ts, std::string jobName) : ts_(ts), job_(std::move(jobName)) {}
    void ScanText(ScanEngine& engine, ScanContext& ctx, IOWrapper& wrapper) override;
    /// Hits found by the last ScanText call.
    int64_t last_hits() const { return lastHits_; }

private:
    TextScanner& ts_;
    std::string job_;
    int64_t lastHits_ = 0;
    TextBlockReader::Buffer buffer_;
};

/// "ZScanTextScanBridge" (level 2) handing every object to `sink`.
PluginPtr MakeTextBridge(std::shared_ptr<TextSink> sink);

/// Puts "ext-plugins/<platform>" of `appDir` in front of PATH when that folder
/// exists. Returns whether it did.
bool PrependExtPluginsPath(const std::filesystem::path& appDir);

class ScanEngine {
public:
    static constexpr int kPeekSize = 1024;
    static constexpr int kRecursionLimit = 10;

    /// Loads the library and its type table, makes the temporary-space manager
    /// in start-up mode. Fails when the library or its table cannot be read.
    ScanEngine(const PluginSelector& plugin_selector, const CfgTree& inCfg, PathReporter& pathRep,
               PluginPtr directBridge);

    /// Scans one object; owns the wrapper and always closes it. Errors that
    /// carry requestShutdown, and errors of upgrades and rewinds, come back to
    /// the caller; everything else becomes the object's status. A copy for an
    /// upgrade that would pass the temporary space limit is stopped and the
    /// object reported "Partial" (CopyLimitError).
    void scan(ScanContext& ctx, IOWrapperPtr iowrapper);

    /// Scans one file from disk. Throws std::system_error when it cannot be
    /// opened (also when a folder between its scan root and the file is now
    /// a link); empties the process's temporary folder when the scan returns.
    void scan_file(const PathPair& pathPair);

    /// The folder of the job's roots (PARMS dirs) that `path` lies in, the
    /// longest one; "/" for another absolute path.
    std::string WalkRootOf(const std::string& path) const;

    /// True when the per-file limits are off for the object's top-level file.
    bool LimitsAreDisabled(const ScanContext& ctx) const;

    /// The open scan root `root` (opened at its first use; a failure names
    /// `forPath`, the file being opened).
    platform::NativeHandle RootFd(const std::string& root, const std::string& forPath);

    /// The reason of an object whose scan ran out of memory.
    std::string OutOfMemoryReason() const;
    /// Whether a scan ran out of memory since the engine was made: the
    /// process may be fragmented or near its cap, and should be replaced.
    bool memory_exhausted() const { return memoryExhausted_; }
    void note_memory_exhausted() { memoryExhausted_ = true; }

    /// Hands a stream straight to the text bridge (no peek, no status).
    void DirectBridge(ScanContext& ctx, IOWrapper& wrapper);

    /// Debug hook for plugins; writes nothing.
    void dbg(const ScanContext&, const std::string&) {}

    /// The peek: reads at most `peek_size` bytes and classifies them. Throws
    /// when reading fails or the type number is not in the table.
    PeekInfo peek(ScanContext& ctx, IOWrapper& wrapper);

    // State, readable by plugins (and settable by tests where noted).
    const bool testing;
    CfgTree inCfg;
    TempMgr tempmgr;
    int64_t inmem_limit = kInMemLimit;  ///< tests may lower it
    int peek_size = kPeekSize;
    int recursion_limit = kRecursionLimit;
    const bool do_TLinfo;
    const std::string disable_limits;
    const bool log_level_debug;
    const std::optional<std::vector<PathPair>> parmsDirs;
    /// The scan process's memory cap in MiB (`agent_memory_limit_mb`; 0: none).
    const int64_t memory_limit_mb;
    /// The walk's file lists, read by the same rule (case-blind, JSON text
    /// lists accepted); applied to every object.
    const fsscan::WalkSettings blacklists;
    const std::map<int, std::string>& filetype_names() const { return filetypeNames_; }
    /// Test hook: the type table the peek looks numbers up in.
    std::map<int, std::string>& mutable_filetype_names() { return filetypeNames_; }

private:
    void emit(const ScanContext& ctx, const std::string& status, const std::string& reason,
              const nlohmann::json& magic, const std::string& ext, bool passTL);

    const PluginSelector& selector_;
    PathReporter& pathRep_;
    PluginPtr directBridge_;
    std::shared_ptr<const corva::Lib> lib_;
    std::map<int, std::string> filetypeNames_;
    bool memoryExhausted_ = false;
    std::map<std::string, safefs::UniqueFd> rootFds_;  ///< scan roots, opened once
};

}  // namespace tvx
