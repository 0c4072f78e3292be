#include "cnc/outboxfile.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/sqlite.h"
#include "config/fntrail.h"
#include "config/foldersconfigs.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/locks.h"
#include "platform/paths.h"
#include "platform/safefs.h"
#include "config/logging.h"

namespace tvx {

namespace fs = std::filesystem;

const logging::Logger& OutboxLog() { return logging::GetLogger("outbox"); }

namespace {

const logging::Logger& Log() { return OutboxLog(); }

// Rows are committed in batches: at most this many, or at the next pump.
constexpr int kCommitEvery = 512;

}  // namespace

int64_t WallUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string EncodeFrames(const Frames& frames) {
    std::string out;
    size_t total = 0;
    for (const auto& f : frames) total += 4 + f.size();
    out.reserve(total);
    for (const auto& f : frames) {
        uint32_t n = static_cast<uint32_t>(f.size());
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
        out += f;
    }
    return out;
}

Frames DecodeFrames(const char* p, size_t len) {
    Frames out;
    size_t i = 0;
    while (i + 4 <= len) {
        const auto* u = reinterpret_cast<const unsigned char*>(p + i);
        size_t n = (size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | u[3];
        i += 4;
        if (n > len - i) throw TvxError("outbox record is truncated");
        out.emplace_back(p + i, n);
        i += n;
    }
    if (i != len) throw TvxError("outbox record is truncated");
    return out;
}

int64_t FramesBytes(const Frames& frames) {
    int64_t n = 0;
    for (const auto& f : frames) n += static_cast<int64_t>(f.size()) + 4;
    return n;
}

namespace {

// SQLite's word that the file itself is damaged (not a passing failure).
bool IsDamage(int rc) {
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

[[noreturn]] void ThrowSqlite(int rc, const std::string& what) {
    if (IsDamage(rc)) throw OutboxDamaged(what);
    throw TvxError(what);
}

// A statement whose failures say "outbox" and mark a damaged file.
class Stmt : public sqlite::Statement {
public:
    Stmt(sqlite3* db, const char* sql) : Statement(db, sql, "outbox", ThrowSqlite) {}
};

// Exclusive lock on `path` (created 0600, never through a link); -1 when
// another process holds it. Throws when the file cannot be opened.
platform::Handle TakeLock(const fs::path& path, bool create) {
    platform::Handle fd = platform::OpenReadWrite(path, create, 0600);
    if (!fd)
        throw TvxError(fmt::format("outbox: cannot open lock file '{}': {}", path.string(),
                                   std::strerror(errno)));
    if (!platform::TryLockExclusive(fd.get())) return {};
    return fd;
}

}  // namespace

// ---- OutboxFile --------------------------------------------------------------

OutboxFile::~OutboxFile() {
    try {
        Finish();
    } catch (...) {
    }
}

void OutboxFile::Exec(const char* sql) {
    sqlite::Exec(db_, sql, fmt::format("outbox '{}'", path_.string()), ThrowSqlite);
}

void OutboxFile::Open(const fs::path& path, bool create) {
    path_ = path;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(platform::PathUtf8(path).c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        ThrowSqlite(rc, fmt::format("Cannot open outbox file '{}': {}", path.string(), msg));
    }
    db_ = db;
    for (const char* suffix : {"-wal", "-shm"}) {
        // Files left by older agents may be readable by others.
        fs::path p = path;
        p += suffix;
        auto st = platform::LinkStatus(p);
        if (st && st->kind == platform::FileKind::Regular && st->othersMayRead)
            platform::SetMode(p, 0600);
    }
    sqlite3_busy_timeout(db_, 1000);
    // Durable against a killed process (the page cache keeps it); a power
    // loss may cost the last records, which is acceptable for a queue.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=OFF");
    Exec(
        "CREATE TABLE IF NOT EXISTS q (id INTEGER PRIMARY KEY AUTOINCREMENT, ch INTEGER NOT NULL, "
        "frames BLOB NOT NULL)");
    Exec(
        "CREATE TABLE IF NOT EXISTS settling (id INTEGER PRIMARY KEY AUTOINCREMENT, ch INTEGER NOT "
        "NULL, frames BLOB NOT NULL, sent_us INTEGER NOT NULL)");
    Stmt st(db_, "SELECT ch, COUNT(*), COALESCE(SUM(LENGTH(frames)), 0) FROM q GROUP BY ch");
    while (st.Step()) {
        int ch = sqlite3_column_int(st.get(), 0);
        if (ch == 0 || ch == 1) count_[ch] = sqlite3_column_int64(st.get(), 1);
        bytes_ += sqlite3_column_int64(st.get(), 2);
    }
    Stmt ss(db_, "SELECT COUNT(*) FROM settling");
    if (ss.Step()) settling_ = sqlite3_column_int64(ss.get(), 0);
    ready_ = true;
}

template <class F>
void OutboxFile::Atomically(F&& work) {
    Commit();
    sqlite::InTransaction(db_, fmt::format("outbox '{}'", path_.string()), ThrowSqlite,
                          std::forward<F>(work));
}

void OutboxFile::AddSettling(OutChannel ch,
                             const std::vector<std::pair<const Frames*, int64_t>>& recs) {
    if (recs.empty()) return;
    Atomically([&] {
        Stmt ins(db_, "INSERT INTO settling (ch, frames, sent_us) VALUES (?, ?, ?)");
        for (const auto& [frames, sentUs] : recs) {
            std::string blob = EncodeFrames(*frames);
            sqlite3_reset(ins.get());
            sqlite3_bind_int(ins.get(), 1, static_cast<int>(ch));
            sqlite3_bind_blob64(ins.get(), 2, blob.data(), blob.size(), SQLITE_STATIC);
            sqlite3_bind_int64(ins.get(), 3, sentUs);
            ins.Step();
        }
    });
    settling_ += static_cast<int64_t>(recs.size());
}

std::vector<OutboxFile::SettlingRow> OutboxFile::Settling() {
    std::vector<SettlingRow> out;
    if (settling_ == 0) return out;
    Commit();
    std::vector<int64_t> bad;
    Stmt st(db_, "SELECT id, ch, frames, sent_us FROM settling ORDER BY id");
    while (st.Step()) {
        const int ch = sqlite3_column_int(st.get(), 1);
        const char* p = static_cast<const char*>(sqlite3_column_blob(st.get(), 2));
        size_t len = static_cast<size_t>(sqlite3_column_bytes(st.get(), 2));
        const int64_t id = sqlite3_column_int64(st.get(), 0);
        try {
            out.push_back(SettlingRow{id, ch == 0 ? OutChannel::Cmd : OutChannel::Hit,
                                      DecodeFrames(p, len), sqlite3_column_int64(st.get(), 3)});
        } catch (const TvxError& e) {
            // Dropped with the settled ones; the caller decides nothing for it.
            LOG_ERROR(Log(),
                      "Outbox file '{}': settling record {} cannot be read ({}); it is skipped",
                      path_.string(), id, ErrorMessageText(e));
            bad.push_back(id);
        }
    }
    DropSettling(bad);
    skipped_ += static_cast<int64_t>(bad.size());
    return out;
}

void OutboxFile::DropSettling(const std::vector<int64_t>& ids) {
    if (ids.empty()) return;
    Atomically([&] {
        Stmt del(db_, "DELETE FROM settling WHERE id = ?");
        for (int64_t id : ids) {
            sqlite3_reset(del.get());
            sqlite3_bind_int64(del.get(), 1, id);
            del.Step();
        }
    });
    settling_ -= static_cast<int64_t>(ids.size());
}

std::unique_ptr<OutboxFile> OutboxFile::Create(const fs::path& folder, const std::string& tag) {
    std::unique_ptr<OutboxFile> f(new OutboxFile());
    std::string base = fmt::format("ob_{}_{}_{}", tag, platform::ProcessId(), RandChars(8));
    fs::path db = folder / (base + ".db");
    f->lockFd_ = TakeLock(folder / (base + ".db.lock"), true);
    if (!f->lockFd_) throw TvxError("outbox: a fresh lock file is held by another process");
    // Made private before SQLite opens it: its "-wal" and "-shm" files take
    // the database file's mode.
    if (!platform::CreateNewFile(db, 0600))
        throw TvxError(
            fmt::format("outbox: cannot create '{}': {}", db.string(), std::strerror(errno)));
    try {
        f->Open(db, true);
    } catch (...) {
        // Our own fresh file (a full disk, say): nothing in it to keep.
        f->Discard();
        throw;
    }
    return f;
}

std::unique_ptr<OutboxFile> OutboxFile::Adopt(const fs::path& dbPath) {
    fs::path lock = dbPath;
    lock += ".lock";
    std::error_code ec;
    if (!fs::is_symlink(lock, ec) && !fs::exists(lock, ec)) {
        // Lock already gone: the file was being removed, or it is not ours.
        return nullptr;
    }
    platform::Handle fd = TakeLock(lock, false);
    if (!fd) return nullptr;
    std::unique_ptr<OutboxFile> f(new OutboxFile());
    f->lockFd_ = std::move(fd);
    if (!fs::exists(dbPath, ec)) {
        // Its owner finished and removed it between our listing and the lock.
        f->Finish();
        return nullptr;
    }
    try {
        f->Open(dbPath, false);
    } catch (const OutboxDamaged& e) {
        f->SetAside(e);
        return nullptr;
    }
    return f;
}

void OutboxFile::Discard() {
    CloseDb();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
        fs::path p = path_;
        p += suffix;
        fs::remove(p, ec);
    }
    lockFd_.reset();
}

void OutboxFile::CloseDb() {
    if (!db_) return;
    if (inTxn_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    inTxn_ = false;
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
}

void OutboxFile::SetAside(const std::exception& why) {
    CloseDb();
    try {
        const fs::path aside = safefs::SetAside(path_);
        LOG_ERROR(Log(), "Outbox file '{}' is damaged and was set aside as '{}' ({})",
                  path_.string(), aside.filename().string(), ErrorMessageText(why));
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "Outbox file '{}' is damaged ({}) and cannot be set aside: {}",
                  path_.string(), ErrorMessageText(why), ErrorMessageText(e));
    }
    fs::path lock = path_;
    lock += ".lock";
    std::error_code ec;
    fs::remove(lock, ec);
    lockFd_.reset();
}

void OutboxFile::Append(OutChannel ch, const Frames& frames) {
    if (!inTxn_) {
        Exec("BEGIN");
        inTxn_ = true;
    }
    std::string blob = EncodeFrames(frames);
    if (!insert_ && sqlite3_prepare_v2(db_, "INSERT INTO q (ch, frames) VALUES (?, ?)", -1,
                                       &insert_, nullptr) != SQLITE_OK)
        throw TvxError(fmt::format("outbox '{}': {}", path_.string(), sqlite3_errmsg(db_)));
    sqlite3_reset(insert_);
    sqlite3_bind_int(insert_, 1, static_cast<int>(ch));
    sqlite3_bind_blob64(insert_, 2, blob.data(), blob.size(), SQLITE_STATIC);
    int rc = sqlite3_step(insert_);
    sqlite3_clear_bindings(insert_);
    if (rc != SQLITE_DONE) {
        const std::string msg = fmt::format("outbox '{}': {} (sqlite code {})", path_.string(),
                                            sqlite3_errmsg(db_), rc);
        // The rows of the open transaction are not on disk: they go back to
        // the owner (TakeUnwritten), this one stays the caller's.
        AbandonTxn();
        ThrowSqlite(rc, msg);
    }
    ++count_[static_cast<int>(ch)];
    bytes_ += static_cast<int64_t>(blob.size());
    txnRows_.push_back(TxnRow{ch, frames, static_cast<int64_t>(blob.size())});
    if (++uncommitted_ >= kCommitEvery) {
        try {
            Commit();
        } catch (...) {
            unwritten_.pop_back();  // this record stays the caller's
            throw;
        }
    }
}

void OutboxFile::AbandonTxn() {
    if (!inTxn_) return;
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    inTxn_ = false;
    uncommitted_ = 0;
    for (auto& r : txnRows_) {
        --count_[static_cast<int>(r.ch)];
        bytes_ -= r.bytes;
        unwritten_.emplace_back(r.ch, std::move(r.frames));
    }
    txnRows_.clear();
}

std::vector<std::pair<OutChannel, Frames>> OutboxFile::TakeUnwritten() {
    return std::exchange(unwritten_, {});
}

void OutboxFile::Prepend(OutChannel ch, const std::vector<Frames>& records) {
    if (records.empty()) return;
    Commit();
    DeleteSent();
    // Row ids order the file: these take ids below the lowest one in use.
    int64_t low = 0;
    {
        Stmt st(db_, "SELECT MIN(id) FROM q");
        if (st.Step() && sqlite3_column_type(st.get(), 0) != SQLITE_NULL)
            low = sqlite3_column_int64(st.get(), 0);
    }
    int64_t bytes = 0;
    Atomically([&] {
        Stmt ins(db_, "INSERT INTO q (id, ch, frames) VALUES (?, ?, ?)");
        int64_t id = low - static_cast<int64_t>(records.size());
        for (const auto& frames : records) {
            std::string blob = EncodeFrames(frames);
            sqlite3_reset(ins.get());
            sqlite3_bind_int64(ins.get(), 1, id++);
            sqlite3_bind_int(ins.get(), 2, static_cast<int>(ch));
            sqlite3_bind_blob64(ins.get(), 3, blob.data(), blob.size(), SQLITE_STATIC);
            ins.Step();
            bytes += static_cast<int64_t>(blob.size());
        }
    });
    count_[static_cast<int>(ch)] += static_cast<int64_t>(records.size());
    bytes_ += bytes;
}

void OutboxFile::Commit() {
    if (!inTxn_) return;
    try {
        Exec("COMMIT");
    } catch (...) {
        AbandonTxn();
        throw;
    }
    inTxn_ = false;
    uncommitted_ = 0;
    txnRows_.clear();
}

std::vector<OutboxFile::Row> OutboxFile::Oldest(OutChannel ch, size_t n) {
    Commit();
    std::vector<Row> out;
    // A row that cannot be read costs that record only: it is dropped with
    // one log line and the rows behind it still go.
    while (out.empty()) {
        std::vector<std::pair<int64_t, int64_t>> bad;  // id, bytes
        {
            Stmt st(db_, "SELECT id, frames FROM q WHERE ch = ? AND id > ? ORDER BY id LIMIT ?");
            sqlite3_bind_int(st.get(), 1, static_cast<int>(ch));
            sqlite3_bind_int64(st.get(), 2, sentUpTo_[static_cast<int>(ch)].value_or(INT64_MIN));
            sqlite3_bind_int64(st.get(), 3, static_cast<sqlite3_int64>(n));
            while (st.Step()) {
                const int64_t id = sqlite3_column_int64(st.get(), 0);
                const char* p = static_cast<const char*>(sqlite3_column_blob(st.get(), 1));
                size_t len = static_cast<size_t>(sqlite3_column_bytes(st.get(), 1));
                try {
                    out.push_back(Row{id, ch, DecodeFrames(p, len)});
                } catch (const TvxError& e) {
                    LOG_ERROR(Log(),
                              "Outbox file '{}': record {} cannot be read ({}); it is skipped",
                              path_.string(), id, ErrorMessageText(e));
                    bad.emplace_back(id, static_cast<int64_t>(len));
                }
            }
        }
        if (bad.empty()) break;
        Atomically([&] {
            Stmt del(db_, "DELETE FROM q WHERE id = ?");
            for (const auto& [id, bytes] : bad) {
                sqlite3_reset(del.get());
                sqlite3_bind_int64(del.get(), 1, id);
                del.Step();
            }
        });
        for (const auto& [id, bytes] : bad) {
            --count_[static_cast<int>(ch)];
            bytes_ -= bytes;
        }
        skipped_ += static_cast<int64_t>(bad.size());
    }
    return out;
}

void OutboxFile::RemoveUpTo(OutChannel ch, int64_t id, int64_t rows, int64_t bytes) {
    const int c = static_cast<int>(ch);
    count_[c] -= rows;
    bytes_ -= bytes;
    if (!sentUpTo_[c] || id > *sentUpTo_[c]) sentUpTo_[c] = id;
    // The rows went: a failed delete (a full disk) must not send them again,
    // so they are skipped by id until a later delete goes through.
    try {
        DeleteSent();
    } catch (const std::exception& e) {
        LOG_WARNING(Log(), "Outbox file '{}': sent records cannot be removed yet: {}",
                    path_.string(), ErrorMessageText(e));
    }
}

void OutboxFile::SetSentUpTo(const SentMarks& marks) {
    sentUpTo_ = marks;
    count_ = {0, 0};
    bytes_ = 0;
    Stmt st(db_,
            "SELECT ch, COUNT(*), COALESCE(SUM(LENGTH(frames)), 0) FROM q WHERE (ch = 0 AND id > "
            "?) OR (ch = 1 AND id > ?) GROUP BY ch");
    sqlite3_bind_int64(st.get(), 1, marks[0].value_or(INT64_MIN));
    sqlite3_bind_int64(st.get(), 2, marks[1].value_or(INT64_MIN));
    while (st.Step()) {
        int ch = sqlite3_column_int(st.get(), 0);
        if (ch == 0 || ch == 1) count_[ch] = sqlite3_column_int64(st.get(), 1);
        bytes_ += sqlite3_column_int64(st.get(), 2);
    }
}

void OutboxFile::DeleteSent() {
    for (int c = 0; c < 2; ++c) {
        if (!sentUpTo_[c]) continue;
        Stmt st(db_, "DELETE FROM q WHERE ch = ? AND id <= ?");
        sqlite3_bind_int(st.get(), 1, c);
        sqlite3_bind_int64(st.get(), 2, *sentUpTo_[c]);
        st.Step();
        sentUpTo_[c].reset();
    }
}

void OutboxFile::Finish() {
    if (db_) {
        if (inTxn_) {
            try {
                Commit();
            } catch (const std::exception& e) {
                LOG_ERROR(Log(), "Outbox file '{}': the last records cannot be written: {}",
                          path_.string(), ErrorMessageText(e));
            }
        }
        // A file never read in full (its open failed) is not known to be
        // empty. One whose rows all went is, even when their delete failed.
        bool empty = ready_ && count_[0] == 0 && count_[1] == 0 && settling_ == 0;
        sqlite3_finalize(insert_);
        insert_ = nullptr;
        sqlite3_close(db_);
        db_ = nullptr;
        if (empty) {
            std::error_code ec;
            for (const char* suffix : {"", "-wal", "-shm"}) {
                fs::path p = path_;
                p += suffix;
                fs::remove(p, ec);
            }
            fs::path lock = path_;
            lock += ".lock";
            fs::remove(lock, ec);
        }
    }
    lockFd_.reset();
}

}  // namespace tvx
