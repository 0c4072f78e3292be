// The outbox's queue file: one small SQLite file (WAL) of records in sending
// order, per channel, plus the records a closing sender left as settling.
// Each file belongs to one live sender, which holds an exclusive lock on
// "<file>.lock" for its life; a file whose lock is free belongs to a sender
// that has ended and may be adopted.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cnc/wire.h"
#include "config/errors.h"
#include "platform/handle.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tvx {

namespace logging {
class Logger;
}
/// The log of every part of the outbox.
const logging::Logger& OutboxLog();

enum class OutChannel : int { Cmd = 0, Hit = 1 };

/// A record's frames as one blob (4-byte big-endian length before each).
std::string EncodeFrames(const Frames& frames);
/// Throws TvxError for a blob that is not a whole record.
Frames DecodeFrames(const char* p, size_t len);
/// Bytes a record counts for against the bounds.
int64_t FramesBytes(const Frames& frames);
/// Microseconds of the system clock: settling records are judged by another
/// process, so their times are not of the steady clock.
int64_t WallUs();

/// The outbox file itself is damaged (SQLite finds it corrupt or not a
/// database): it is set aside, never read again.
class OutboxDamaged : public TvxError {
public:
    explicit OutboxDamaged(const std::string& m) : TvxError(m) {}
};

/// One queue file: rows (id, channel, frames) in sending order.
class OutboxFile {
public:
    ~OutboxFile();
    OutboxFile(const OutboxFile&) = delete;
    OutboxFile& operator=(const OutboxFile&) = delete;

    /// A new file in `folder` named after `tag` and this process; its lock is held.
    static std::unique_ptr<OutboxFile> Create(const std::filesystem::path& folder,
                                              const std::string& tag);
    /// The file of a sender that has ended, with its lock now held by us;
    /// null while its owner still holds the lock, or when the file is
    /// damaged (then set aside and logged).
    static std::unique_ptr<OutboxFile> Adopt(const std::filesystem::path& dbPath);

    struct Row {
        int64_t id;
        OutChannel ch;
        Frames frames;
    };
    /// Queues a record (committed in batches; Commit() makes it durable now).
    void Append(OutChannel ch, const Frames& frames);
    /// Puts records ahead of every row of the file, in their order, and
    /// commits (records that may not have reached the server go first).
    void Prepend(OutChannel ch, const std::vector<Frames>& records);
    void Commit();
    /// The oldest `n` rows of a channel (fewer only at the end). A row that
    /// cannot be read is deleted and logged, once.
    /// Throws OutboxDamaged when SQLite finds the file corrupt.
    std::vector<Row> Oldest(OutChannel ch, size_t n);
    /// Drops the channel's rows up to `id` (`rows` of them, `bytes` long).
    /// When the delete fails (a full disk) they are skipped by id until a
    /// later delete goes through, so nothing is sent twice.
    void RemoveUpTo(OutChannel ch, int64_t id, int64_t rows, int64_t bytes);
    /// Rows sent but not yet deleted, per channel (kept by the agent for a
    /// file it adopts again).
    using SentMarks = std::array<std::optional<int64_t>, 2>;
    const SentMarks& SentUpTo() const { return sentUpTo_; }
    void SetSentUpTo(const SentMarks& marks);
    /// Rows appended but lost with a failed write (disk full, I/O error), in
    /// their order: the owner keeps them in memory. The failing call throws.
    std::vector<std::pair<OutChannel, Frames>> TakeUnwritten();
    bool HasUnwritten() const { return !unwritten_.empty(); }
    int64_t Count(OutChannel ch) const { return count_[static_cast<int>(ch)]; }

    /// Records a connected server took but may not have read yet, each with
    /// when it went (system clock, microseconds). They are not queued: the
    /// adopter of the file decides whether they go again.
    struct SettlingRow {
        int64_t id;
        OutChannel ch;
        Frames frames;
        int64_t sentUs;
    };
    void AddSettling(OutChannel ch, const std::vector<std::pair<const Frames*, int64_t>>& recs);
    std::vector<SettlingRow> Settling();
    void DropSettling(const std::vector<int64_t>& ids);
    int64_t Bytes() const { return bytes_; }
    const std::filesystem::path& Path() const { return path_; }
    /// Closes the file; deletes it (and its lock) when no row is left.
    void Finish();
    /// Closes a damaged file, renames it aside ("<name>.corrupt-<time>"),
    /// removes its lock and logs why, once.
    void SetAside(const std::exception& why);
    /// Rows dropped because they could not be read.
    int64_t Skipped() const { return skipped_; }

private:
    OutboxFile() = default;
    void Open(const std::filesystem::path& path, bool create);
    void CloseDb();
    /// Closes and removes a fresh file of our own whose set-up failed.
    void Discard();
    /// Rolls the open transaction back; its rows become unwritten.
    void AbandonTxn();
    void DeleteSent();
    void Exec(const char* sql);
    /// Runs `work` in one transaction of its own, rolled back when it throws.
    template <class F>
    void Atomically(F&& work);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    platform::Handle lockFd_;
    std::filesystem::path path_;
    bool inTxn_ = false;
    int uncommitted_ = 0;
    std::array<int64_t, 2> count_{0, 0};
    int64_t settling_ = 0;
    int64_t bytes_ = 0;
    int64_t skipped_ = 0;
    bool ready_ = false;
    struct TxnRow {
        OutChannel ch;
        Frames frames;
        int64_t bytes;
    };
    std::vector<TxnRow> txnRows_;  // rows of the open transaction
    std::vector<std::pair<OutChannel, Frames>> unwritten_;
    SentMarks sentUpTo_;
};

}  // namespace tvx
