#include "cnc/outbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "base/sqlite.h"
#include "config/errors.h"
#include "config/fntrail.h"
#include "config/foldersconfigs.h"
#include "config/logging.h"
#include "config/prefreader.h"
#include "config/safefs.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

const logging::Logger& Log() { return logging::GetLogger("outbox"); }

using Clock = std::chrono::steady_clock;

// Rows are committed in batches: at most this many, or at the next pump.
constexpr int kCommitEvery = 512;
// Rows read from a file per query while pumping.
constexpr size_t kPumpBatch = 256;
// A file that failed a write is tried again after this long.
constexpr std::chrono::milliseconds kFileRetryEvery{2000};
// Hit-channel records kept for sending again after a lost connection.
constexpr int64_t kResendMaxBytes = 16 * 1024 * 1024;

// Microseconds of the system clock: settling records are judged by another
// process.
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

int64_t FolderBytes(const fs::path& folder) {
    int64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (it->is_regular_file(ec2)) total += static_cast<int64_t>(it->file_size(ec2));
    }
    return total;
}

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
int TakeLock(const fs::path& path, bool create) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0),
                    0600);
    if (fd < 0)
        throw TvxError(fmt::format("outbox: cannot open lock file '{}': {}", path.string(),
                                   std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::atomic<int> gMonitorSeq{0};

}  // namespace

namespace {
std::mutex gLossMu;
OutboxLoss gLoss;
std::function<void(const OutboxLoss&)> gLossForward;
}  // namespace

void NoteOutboxLoss(const OutboxLoss& loss) {
    std::function<void(const OutboxLoss&)> forward;
    {
        std::lock_guard<std::mutex> lk(gLossMu);
        gLoss.lost += loss.lost;
        gLoss.pending += loss.pending;
        forward = gLossForward;
    }
    if (forward) {
        try {
            forward(loss);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Cannot tell the parent process of {} lost records: {}", loss.lost,
                      ErrorMessageText(e));
        }
    }
}

OutboxLoss OutboxLossTotals() {
    std::lock_guard<std::mutex> lk(gLossMu);
    return gLoss;
}

void SetOutboxLossForwarder(std::function<void(const OutboxLoss&)> forward) {
    std::lock_guard<std::mutex> lk(gLossMu);
    gLossForward = std::move(forward);
}

bool OutboxLossForwarded() {
    std::lock_guard<std::mutex> lk(gLossMu);
    return static_cast<bool>(gLossForward);
}

int64_t OutboxMaxBytes(const CfgTree& cfg) {
    return prefs::Int(cfg, "agent", "outbox_max_mb") * 1024 * 1024;
}

OutboxOptions OutboxOptionsFor(const CfgTree& cfg, std::string tag) {
    OutboxOptions o;
    o.folder = OutboxFolder(cfg);
    o.maxBytes = OutboxMaxBytes(cfg);
    o.curve = CurveKeysFor(cfg);
    o.tag = std::move(tag);
    o.memMaxBytes = prefs::Int(cfg, "agent", "outbox_mem_mb") << 20;
    o.stallWait = std::chrono::milliseconds(
        static_cast<int64_t>(prefs::Float(cfg, "agent", "outbox_stall_wait") * 1000));
    if (prefs::Has(cfg, "agent", "test_settle"))
        o.settle = std::chrono::milliseconds(
            static_cast<int64_t>(prefs::Float(cfg, "agent", "test_settle") * 1000));
    return o;
}

fs::path OutboxFolder(const CfgTree& cfg) {
    try {
        fs::path dir = GetDataSubdir(kOutboxFolderName, &cfg, "low");
        ::chmod(dir.c_str(), 0700);  // records wait here; nobody else reads them
        return dir;
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "No outbox folder, records that cannot be sent wait in memory only: {}",
                  ErrorMessageText(e));
        return {};
    }
}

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
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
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
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
            ::chmod(p.c_str(), 0600);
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
    std::string base = fmt::format("ob_{}_{}_{}", tag, ::getpid(), RandChars(8));
    fs::path db = folder / (base + ".db");
    f->lockFd_ = TakeLock(folder / (base + ".db.lock"), true);
    if (f->lockFd_ < 0) throw TvxError("outbox: a fresh lock file is held by another process");
    // Made private before SQLite opens it: its "-wal" and "-shm" files take
    // the database file's mode.
    int fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw TvxError(
            fmt::format("outbox: cannot create '{}': {}", db.string(), std::strerror(errno)));
    ::close(fd);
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
    int fd = TakeLock(lock, false);
    if (fd < 0) return nullptr;
    std::unique_ptr<OutboxFile> f(new OutboxFile());
    f->lockFd_ = fd;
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
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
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
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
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
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

// ---- Outbox ------------------------------------------------------------------

Outbox::Outbox(OutboxOptions opts) : opts_(std::move(opts)), ctx_(1) {
    const std::string* eps[2] = {&opts_.cmdEndpoint, &opts_.hitEndpoint};
    const SocketRole roles[2] = {opts_.cmdRole, opts_.hitRole};
    for (int i = 0; i < 2; ++i) {
        if (eps[i]->empty()) continue;
        auto& c = chans_[i];
        c.own = std::make_unique<zmq::socket_t>(
            OpenDealerUnconnected(ctx_, roles[i], opts_.curve ? &*opts_.curve : nullptr));
        c.sock = c.own.get();
        Monitor(c, ctx_);
        c.sock->connect(*eps[i]);
    }
    if (opts_.pumpThread) pumper_ = std::thread([this] { PumperMain(); });
}

void Outbox::Monitor(Chan& c, zmq::context_t& ctx) {
    // Connection state comes from the socket's monitor: records are handed
    // to the socket only while the server is connected.
    std::string addr = fmt::format("inproc://tvx-outbox-{}-{}", ::getpid(), gMonitorSeq++);
    if (zmq_socket_monitor(c.sock->handle(), addr.c_str(),
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
        throw TvxError(std::string("outbox: cannot monitor the socket: ") +
                       zmq_strerror(zmq_errno()));
    c.mon = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::pair);
    c.mon->set(zmq::sockopt::linger, 0);
    c.mon->connect(addr);
    c.up = false;
}

void Outbox::Unmonitor(Chan& c) {
    if (c.sock) zmq_socket_monitor(c.sock->handle(), nullptr, 0);
    if (c.mon) c.mon->close();
    c.mon.reset();
    c.up = false;
}

void Outbox::AttachSocket(OutChannel ch, zmq::context_t* ctx, zmq::socket_t* sock) {
    std::lock_guard<std::mutex> lk(mu_);
    auto& c = chans_[Idx(ch)];
    if (c.sock) {
        Unmonitor(c);
        // The old socket is closed by its owner: what it may still hold goes again.
        RequeueRecent(ch);
    }
    c.own.reset();
    c.sock = sock;
    if (sock && ctx) Monitor(c, *ctx);
    RefreshHandOffLocked();
}

void Outbox::PumperMain() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopPumper_) {
        bool handed;
        {
            std::lock_guard<std::mutex> hl(handMu_);
            handed = !handed_.empty();
        }
        // Handed records are collected a batch at a time: the short pause
        // lets a run of them gather, so the I/O thread is woken per batch.
        wake_.wait_for(lk, handed || BackloggedLocked() ? kPumpBacklogEvery : kPumpEvery);
        if (stopPumper_ || closed_) break;
        try {
            PumpLocked();
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Outbox pump failed: {}", ErrorMessageText(e));
        }
    }
}

Outbox::~Outbox() {
    try {
        Close(0);
    } catch (...) {
    }
}

void Outbox::PollMonitors() {
    for (auto& c : chans_) {
        if (!c.mon) continue;
        for (;;) {
            zmq::message_t ev;
            if (!c.mon->recv(ev, zmq::recv_flags::dontwait)) break;
            uint16_t id = 0;
            if (ev.size() >= 2) std::memcpy(&id, ev.data(), 2);
            while (c.mon->get(zmq::sockopt::rcvmore)) {
                zmq::message_t rest;
                if (!c.mon->recv(rest, zmq::recv_flags::dontwait)) break;
            }
            if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                if (!c.up) c.upSinceUs = WallUs();
                c.up = true;
            }
            if (id == ZMQ_EVENT_DISCONNECTED) {
                c.up = false;
                const auto ch = static_cast<OutChannel>(&c - chans_.data());
                const size_t again = RequeueRecent(ch);
                LOG_INFO(Log(),
                         "Outbox {}: the server's {} connection is gone; {} records sent in the "
                         "last {} s go again",
                         opts_.tag, ch == OutChannel::Hit ? "hit channel" : "command channel",
                         again,
                         std::chrono::duration_cast<std::chrono::seconds>(kResendWindow).count());
            }
        }
    }
}

bool Outbox::HaveFileLocked() {
    if (!file_ && !opts_.folder.empty() && FileWritableLocked()) {
        try {
            file_ = OutboxFile::Create(opts_.folder, opts_.tag);
            fileFailed_ = false;
        } catch (const std::exception& e) {
            // Tried again later: a full disk may get room.
            if (!fileFailed_)
                LOG_ERROR(Log(), "Cannot create an outbox file, records wait in memory: {}",
                          ErrorMessageText(e));
            fileFailed_ = true;
            fileRetryAt_ = Clock::now() + kFileRetryEvery;
        }
    }
    return file_ != nullptr;
}

bool Outbox::FileWritableLocked() const { return Clock::now() >= fileRetryAt_; }

void Outbox::RecoverUnwrittenLocked() {
    if (!file_) return;
    auto rows = file_->TakeUnwritten();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        memBytes_ += FramesBytes(it->second);
        mem_[Idx(it->first)].push_front(Held{std::move(it->second), true});
    }
}

void Outbox::FileWriteFailedLocked(const std::exception& e) {
    RecoverUnwrittenLocked();
    fileRetryAt_ = Clock::now() + kFileRetryEvery;
    if (!fileWriteFailing_)
        LOG_ERROR(Log(), "Outbox {}: cannot write the outbox file, records wait in memory: {}",
                  opts_.tag, ErrorMessageText(e));
    fileWriteFailing_ = true;
}

void Outbox::MemoryToFileLocked() {
    if (opts_.folder.empty() || !FileWritableLocked()) return;
    if (mem_[0].empty() && mem_[1].empty()) return;
    if (!HaveFileLocked()) return;
    try {
        for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
            auto& q = mem_[Idx(ch)];
            while (!q.empty() && q.front().mayStore) {
                file_->Append(ch, q.front().frames);
                memBytes_ -= FramesBytes(q.front().frames);
                q.pop_front();
            }
        }
        file_->Commit();
        if (fileWriteFailing_)
            LOG_INFO(Log(), "Outbox {}: the outbox file can be written again", opts_.tag);
        fileWriteFailing_ = false;
    } catch (const std::exception& e) {
        FileWriteFailedLocked(e);
    }
}

bool Outbox::WaitForRoomLocked(std::unique_lock<std::mutex>& lk, int64_t size) {
    auto full = [&] { return memBytes_ + size > opts_.memMaxBytes; };
    if (!full()) return true;
    if (opts_.stallWait.count() <= 0 || overflowing_) return false;
    if (!stallReported_)
        LOG_WARNING(Log(),
                    "Outbox {}: {} bytes wait in memory (the file cannot take them); the sender "
                    "waits up to {} s for the server",
                    opts_.tag, memBytes_,
                    std::chrono::duration_cast<std::chrono::seconds>(opts_.stallWait).count());
    stallReported_ = true;
    const auto deadline = Clock::now() + opts_.stallWait;
    while (full() && !closed_ && Clock::now() < deadline) {
        room_.wait_for(lk, kPumpEvery);
        if (!closed_) PumpLocked();
    }
    if (!full()) return true;
    if (!closed_) {
        overflowing_ = true;
        LOG_CRITICAL(Log(),
                     "Outbox {}: no room for records after waiting {} s; records are being LOST "
                     "until the server is back or the disk has room",
                     opts_.tag,
                     std::chrono::duration_cast<std::chrono::seconds>(opts_.stallWait).count());
    }
    return false;
}

size_t Outbox::RequeueRecent(OutChannel ch) {
    auto& c = chans_[Idx(ch)];
    // What went lately may still have been in flight: again, first.
    const auto cut = Clock::now() - kResendWindow;
    std::vector<Sent> again;
    bool storable = true;
    for (auto& s : c.recent) {
        if (s.at < cut) continue;
        storable = storable && s.mayStore;
        again.push_back(std::move(s));
    }
    c.recent.clear();
    c.recentBytes = 0;
    if (again.empty()) return 0;
    // On disk they outlive this process; records that must not be stored,
    // or a file that cannot be had, keep them in memory.
    if (storable && c.resend.empty() && !opts_.folder.empty()) {
        if (HaveFileLocked()) {
            std::vector<Frames> records;
            records.reserve(again.size());
            for (auto& s : again) records.push_back(std::move(s.frames));
            try {
                file_->Prepend(ch, records);
                return records.size();
            } catch (const std::exception& e) {
                FileWriteFailedLocked(e);
                for (size_t i = 0; i < again.size(); ++i) again[i].frames = std::move(records[i]);
            }
        }
    }
    for (auto it = again.rbegin(); it != again.rend(); ++it) c.resend.push_front(std::move(*it));
    return again.size();
}

int64_t Outbox::Queued() const {
    std::lock_guard<std::mutex> lk(mu_);
    return QueuedLocked();
}

int64_t Outbox::QueuedOn(OutChannel ch) const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int64_t>(mem_[Idx(ch)].size()) + (file_ ? file_->Count(ch) : 0) +
           HandedOn(&ch);
}

bool Outbox::BackloggedLocked() const {
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        const auto& c = chans_[Idx(ch)];
        if (c.up &&
            (!c.resend.empty() || !mem_[Idx(ch)].empty() || (file_ && file_->Count(ch) > 0)))
            return true;
    }
    return false;
}

int64_t Outbox::QueuedLocked() const {
    int64_t n = static_cast<int64_t>(mem_[0].size() + mem_[1].size() + chans_[0].resend.size() +
                                     chans_[1].resend.size());
    n += HandedOn(nullptr);
    if (file_) n += file_->Count(OutChannel::Cmd) + file_->Count(OutChannel::Hit);
    return n;
}

bool Outbox::TrySend(OutChannel ch, const Frames& frames, bool mayStore) {
    auto& c = chans_[Idx(ch)];
    if (!c.sock || !c.up || frames.empty()) return false;
    // Once the first part is taken the library takes the rest of the message.
    auto first = frames.size() > 1 ? zmq::send_flags::sndmore : zmq::send_flags::none;
    if (!c.sock->send(zmq::buffer(frames[0]), first | zmq::send_flags::dontwait)) return false;
    for (size_t i = 1; i < frames.size(); ++i)
        c.sock->send(zmq::buffer(frames[i]),
                     i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    const auto now = Clock::now();
    c.recent.push_back(Sent{frames, now, mayStore});
    c.recentBytes += FramesBytes(frames);
    while (!c.recent.empty() &&
           (c.recentBytes > kResendMaxBytes || c.recent.front().at < now - kResendWindow)) {
        c.recentBytes -= FramesBytes(c.recent.front().frames);
        c.recent.pop_front();
    }
    return true;
}

void Outbox::Queue(OutChannel ch, const Frames& frames, bool mayStore) {
    // Records already taken (handed over, or from the agent's loop) are not
    // held to the memory bound: the hand-off window bounds them.
    TryQueue(ch, frames, mayStore, true);
}

bool Outbox::TryQueue(OutChannel ch, const Frames& frames, bool mayStore, bool overMemoryOk) {
    const int64_t size = FramesBytes(frames);
    if (!baseKnown_ && !opts_.folder.empty()) {
        // Files of other senders count against the same bound.
        baseKnown_ = true;
        baseBytes_ = FolderBytes(opts_.folder);
    }
    const int64_t used = baseBytes_ + memBytes_ + (file_ ? file_->Bytes() : 0);
    if (used + size > opts_.maxBytes) {
        ++dropped_;
        if (!fullReported_) {
            fullReported_ = true;
            LOG_CRITICAL(Log(),
                         "Outbox is FULL ({} bytes, limit {}): the server has been unreachable "
                         "too long and records are being LOST; raise 'outbox_max_mb' in [agent] "
                         "or bring the server back",
                         used, opts_.maxBytes);
        }
        return true;
    }
    // Memory keeps the order once it holds anything of this channel.
    if (mayStore && mem_[Idx(ch)].empty() && FileWritableLocked() && HaveFileLocked()) {
        try {
            file_->Append(ch, frames);
            return true;
        } catch (const std::exception& e) {
            FileWriteFailedLocked(e);
        }
    }
    if (!overMemoryOk && memBytes_ + size > opts_.memMaxBytes) return false;
    mem_[Idx(ch)].push_back(Held{frames, mayStore});
    memBytes_ += size;
    return true;
}

void Outbox::SetSealer(Sealer sealer) {
    std::lock_guard<std::mutex> lk(mu_);
    sealer_ = std::move(sealer);
}

bool Outbox::SealLast(Frames& frames) {
    if (frames.empty() || !sealer_) {
        if (!frames.empty()) OPENSSL_cleanse(frames.back().data(), frames.back().size());
        LOG_ERROR(Log(), "Outbox: a record to seal has no sealer; it is dropped");
        return false;
    }
    std::optional<std::string> sealed = sealer_(frames.back());
    OPENSSL_cleanse(frames.back().data(), frames.back().size());
    if (!sealed) return false;
    frames.back() = std::move(*sealed);
    return true;
}

namespace {
// Records handed over at most; beyond that Send queues them itself.
constexpr size_t kMaxHanded = 8192;
constexpr int64_t kMaxHandedBytes = 16 * 1024 * 1024;
}  // namespace

std::unique_lock<std::mutex> Outbox::HandSlot(OutChannel ch) {
    std::unique_lock<std::mutex> hl;
    if (!handOff_[Idx(ch)].load(std::memory_order_acquire)) return hl;
    hl = std::unique_lock<std::mutex>(handMu_);
    if (handedRecords_ >= kMaxHanded || handedBytes_ >= kMaxHandedBytes) hl.unlock();
    return hl;
}

void Outbox::PushHanded(std::unique_lock<std::mutex>& hl, Handed h, size_t records, int64_t bytes) {
    const bool first = handed_.empty();
    handedBytes_ += bytes;
    handedRecords_ += records;
    handed_.push_back(std::move(h));
    hl.unlock();
    if (first) wake_.notify_one();
}

bool Outbox::HandOver(OutChannel ch, Frames& frames, bool mayStore, bool seal) {
    auto hl = HandSlot(ch);
    if (!hl.owns_lock()) return false;
    const int64_t bytes = FramesBytes(frames);
    PushHanded(hl, Handed{ch, std::move(frames), mayStore, seal, nullptr}, 1, bytes);
    return true;
}

bool Outbox::HandOverBatch(OutChannel ch, RecordBatch& batch) {
    auto hl = HandSlot(ch);
    if (!hl.owns_lock()) return false;
    PushHanded(hl, Handed{ch, {}, true, true, &batch}, batch.Records(), batch.Bytes());
    return true;
}

int64_t Outbox::HandedOn(const OutChannel* ch) const {
    std::lock_guard<std::mutex> hl(handMu_);
    int64_t n = 0;
    for (const auto& h : handed_)
        if (!ch || h.ch == *ch) n += h.batch ? static_cast<int64_t>(h.batch->Records()) : 1;
    return n;
}

bool Outbox::SendSealed(OutChannel ch, Frames frames) {
    if (HandOver(ch, frames, true, true)) return true;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) {
            if (!frames.empty()) OPENSSL_cleanse(frames.back().data(), frames.back().size());
            throw TvxError("outbox: Send after Close; the record is not sent");
        }
        if (!SealLast(frames)) return false;
    }
    return Send(ch, std::move(frames), true);
}

bool Outbox::Send(OutChannel ch, Frames frames, bool mayStore) {
    if (HandOver(ch, frames, mayStore, false)) return true;
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) throw TvxError("outbox: Send after Close; the record is not sent");
    PollMonitors();
    TakeHandedLocked();  // what was handed over is older
    const bool waiting = !chans_[Idx(ch)].resend.empty() || !mem_[Idx(ch)].empty() ||
                         (file_ && file_->Count(ch) > 0);
    if (waiting) {
        // Pump now and then so a long run of records keeps moving.
        if (Clock::now() - lastPump_ > kPumpBacklogEvery) PumpLocked();
    }
    bool ok = true;
    if (!(chans_[Idx(ch)].resend.empty() && mem_[Idx(ch)].empty() &&
          !(file_ && file_->Count(ch) > 0) && TrySend(ch, frames, mayStore))) {
        int64_t before = dropped_;
        // Memory full (the file takes nothing): wait, within bounds, for the
        // server to take records; only then is a record dropped.
        while (!TryQueue(ch, frames, mayStore, false)) {
            const int64_t size = FramesBytes(frames);
            if (!WaitForRoomLocked(lk, size) || closed_) {
                if (closed_)
                    throw TvxError("outbox: closed while a Send waited; the record is not sent");
                ++dropped_;
                if (!fullReported_) {
                    fullReported_ = true;
                    LOG_CRITICAL(Log(),
                                 "Outbox {}: {} bytes wait in memory (limit {}) and the file "
                                 "cannot take more: records are being LOST",
                                 opts_.tag, memBytes_, opts_.memMaxBytes);
                }
                break;
            }
        }
        ok = dropped_ == before;
    }
    RefreshHandOffLocked();
    return ok;
}

void Outbox::TakeHandedLocked() {
    {
        std::lock_guard<std::mutex> hl(handMu_);
        if (handed_.empty()) return;
        // The two lists trade places, so neither is allocated again.
        taken_.swap(handed_);
        handedBytes_ = 0;
        handedRecords_ = 0;
    }
    std::vector<Frames> made;
    for (auto& h : taken_) {
        try {
            if (!h.batch) {
                DeliverTaken(h.ch, h.frames, h.mayStore, h.seal);
                continue;
            }
            made.clear();
            try {
                h.batch->Make(made);
            } catch (const std::exception& e) {
                // What was made before the failure still goes.
                LOG_ERROR(Log(), "Outbox {}: records handed over could not all be written: {}",
                          opts_.tag, ErrorMessageText(e));
            }
            RecordBatch* b = std::exchange(h.batch, nullptr);
            b->Release();
            for (auto& f : made) DeliverTaken(h.ch, f, h.mayStore, h.seal);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Outbox {}: a record handed over is lost: {}", opts_.tag,
                      ErrorMessageText(e));
            if (h.batch) std::exchange(h.batch, nullptr)->Release();
            for (auto& f : made)
                if (!f.empty()) OPENSSL_cleanse(f.back().data(), f.back().size());
        }
    }
    taken_.clear();
}

void Outbox::DeliverTaken(OutChannel ch, Frames& frames, bool mayStore, bool seal) {
    if (seal && !SealLast(frames)) return;
    const auto& c = chans_[Idx(ch)];
    const bool waiting =
        !c.resend.empty() || !mem_[Idx(ch)].empty() || (file_ && file_->Count(ch) > 0);
    if (!waiting && TrySend(ch, frames, mayStore)) return;
    Queue(ch, frames, mayStore);
}

void Outbox::RefreshHandOffLocked() {
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        // While connected, records waiting ahead (the server reads slower
        // than we send) do not stop the hand-off: the pumping thread puts
        // handed records behind them, and the sender never waits for it.
        // While the server is away, Send queues itself and says when the
        // outbox is full.
        const auto& c = chans_[Idx(ch)];
        // While memory fills (the file takes nothing), Send takes the path
        // that waits for room rather than handing records over.
        const bool roomy = opts_.stallWait.count() <= 0 || memBytes_ <= opts_.memMaxBytes / 2;
        const bool ok = opts_.pumpThread && !closed_ && !stopPumper_ && c.sock && c.up && roomy;
        handOff_[Idx(ch)].store(ok, std::memory_order_release);
    }
}

void Outbox::PumpFile(OutboxFile& f) {
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        if (!chans_[Idx(ch)].sock) continue;
        while (f.Count(ch) > 0 && chans_[Idx(ch)].up) {
            auto rows = f.Oldest(ch, kPumpBatch);
            if (rows.empty()) break;
            bool stalled = false;
            int64_t lastSent = 0, n = 0, bytes = 0;  // ids may be negative (re-sent records)
            for (const auto& r : rows) {
                if (!TrySend(ch, r.frames)) {
                    stalled = true;
                    break;
                }
                lastSent = r.id;
                ++n;
                bytes += FramesBytes(r.frames);
            }
            if (n > 0) f.RemoveUpTo(ch, lastSent, n, bytes);
            if (stalled) break;
        }
    }
}

void Outbox::Pump() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_) PumpLocked();
}

void Outbox::PumpLocked() {
    lastPump_ = Clock::now();
    PollMonitors();
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        auto& q = chans_[Idx(ch)].resend;
        while (!q.empty() && TrySend(ch, q.front().frames, q.front().mayStore)) q.pop_front();
    }
    if (file_) {
        try {
            PumpFile(*file_);
            file_->Commit();
        } catch (const std::exception& e) {
            if (file_->HasUnwritten())
                FileWriteFailedLocked(e);
            else
                LOG_ERROR(Log(), "Cannot read the outbox file: {}", ErrorMessageText(e));
        }
    }
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        auto& q = mem_[Idx(ch)];
        if (file_ && file_->Count(ch) > 0) continue;  // the file's records go first
        while (!q.empty() && TrySend(ch, q.front().frames, q.front().mayStore)) {
            memBytes_ -= FramesBytes(q.front().frames);
            q.pop_front();
        }
    }
    TakeHandedLocked();
    // While the server is away, memory goes to the file once it takes writes.
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit})
        if (!mem_[Idx(ch)].empty() && !chans_[Idx(ch)].up) {
            MemoryToFileLocked();
            break;
        }
    RefreshHandOffLocked();
    if (memBytes_ <= opts_.memMaxBytes / 2) {
        if (overflowing_ || stallReported_)
            LOG_INFO(Log(), "Outbox {}: memory has room again", opts_.tag);
        overflowing_ = false;
        stallReported_ = false;
        fullReported_ = false;
    }
    room_.notify_all();
    if (QueuedLocked() == 0) {
        fullReported_ = false;
        baseKnown_ = false;
    }
}

void Outbox::SettleLeftovers(OutboxFile& f) {
    auto rows = f.Settling();
    if (rows.empty()) return;
    const int64_t now = WallUs();
    const int64_t settleUs =
        std::chrono::duration_cast<std::chrono::microseconds>(opts_.settle).count();
    std::vector<int64_t> done;
    std::array<std::vector<Frames>, 2> again;
    for (auto& r : rows) {
        // Our connection to the same server, up since before the record went
        // and still up: the server did not go away while it was unread.
        const auto& c = chans_[Idx(r.ch)];
        const bool watched = c.up && c.upSinceUs <= r.sentUs && r.sentUs <= now;
        if (watched && now - r.sentUs < settleUs) continue;  // a later look decides
        if (!watched) again[Idx(r.ch)].push_back(std::move(r.frames));
        done.push_back(r.id);
    }
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) f.Prepend(ch, again[Idx(ch)]);
    f.DropSettling(done);
    const size_t n = again[0].size() + again[1].size();
    if (n > 0)
        LOG_INFO(Log(), "{} records an ended sender's server may not have read go again ({})", n,
                 f.Path().filename().string());
}

int64_t Outbox::DeliverOrphans() {
    std::lock_guard<std::mutex> lk(mu_);
    if (opts_.folder.empty() || closed_) return 0;
    PollMonitors();
    int64_t handed = 0;
    std::error_code ec;
    std::vector<fs::path> dbs;
    for (fs::directory_iterator it(opts_.folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        std::error_code ec2;
        if (p.extension() == ".db" && it->is_regular_file(ec2) && !it->is_symlink(ec2))
            dbs.push_back(p);
    }
    for (const auto& p : dbs) {
        if (file_ && p == file_->Path()) continue;
        std::unique_ptr<OutboxFile> f;
        try {
            f = OutboxFile::Adopt(p);
            if (!f) continue;
            auto mark = orphanMarks_.find(p);
            if (mark != orphanMarks_.end()) f->SetSentUpTo(mark->second);
            SettleLeftovers(*f);
            int64_t before = f->Count(OutChannel::Cmd) + f->Count(OutChannel::Hit);
            const int64_t skipped = f->Skipped();
            PumpFile(*f);
            int64_t n = before - (f->Count(OutChannel::Cmd) + f->Count(OutChannel::Hit)) -
                        (f->Skipped() - skipped);
            if (n > 0)
                LOG_INFO(Log(), "Delivered {} of {} records left by an ended sender ({})", n,
                         before, p.filename().string());
            handed += n;
            // Rows that went but could not be deleted (a full disk) are not
            // sent again at the next look.
            const auto& marks = f->SentUpTo();
            if (marks[0] || marks[1])
                orphanMarks_[p] = marks;
            else if (mark != orphanMarks_.end())
                orphanMarks_.erase(mark);
            f->Finish();
            if (!fs::exists(p, ec)) orphanMarks_.erase(p);
        } catch (const OutboxDamaged& e) {
            // Damaged past reading row by row: kept aside, never retried.
            if (f) f->SetAside(e);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Cannot deliver outbox file '{}': {}", p.string(),
                      ErrorMessageText(e));
        }
    }
    RefreshHandOffLocked();
    return handed;
}

bool Outbox::Close(double lingerSec) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopPumper_ = true;
        RefreshHandOffLocked();  // no more hand-offs: the thread is going
    }
    wake_.notify_all();
    if (pumper_.joinable()) pumper_.join();
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return QueuedLocked() == 0;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(lingerSec > 0 ? lingerSec : 0));
    PumpLocked();
    // Records on disk are safe: wait for them only while their channel is
    // connected. Records held in memory only get the whole time.
    auto worthWaiting = [&] {
        for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
            const auto& c = chans_[Idx(ch)];
            bool queued = !mem_[Idx(ch)].empty() || (file_ && file_->Count(ch) > 0);
            if (!queued) continue;
            if (c.up) return true;
            // Records the file cannot take are lost at the end: they get the time too.
            for (const auto& h : mem_[Idx(ch)])
                if (!h.mayStore || opts_.folder.empty() || fileWriteFailing_ || fileFailed_)
                    return true;
        }
        return false;
    };
    while (QueuedLocked() > 0 && Clock::now() < deadline && worthWaiting()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PumpLocked();
    }
    closed_ = true;
    // Hit-channel records a connected server took lately may still be unread
    // there: they stay in the file, with when they went, and the agent sends
    // them again only if it cannot vouch that the server stayed up until they
    // settled (the server keeps one of each). Command-channel records carry
    // no identifier and count as delivered.
    if (const auto& c = chans_[Idx(OutChannel::Hit)];
        c.up && opts_.settle.count() > 0 && !c.recent.empty()) {
        const auto now = Clock::now();
        const int64_t wallNow = WallUs();
        std::vector<std::pair<const Frames*, int64_t>> keep;
        for (const auto& r : c.recent)
            if (r.mayStore && r.at > now - opts_.settle)
                keep.emplace_back(
                    &r.frames,
                    wallNow -
                        std::chrono::duration_cast<std::chrono::microseconds>(now - r.at).count());
        if (!keep.empty() && HaveFileLocked()) {
            try {
                file_->AddSettling(OutChannel::Hit, keep);
            } catch (const std::exception& e) {
                LOG_ERROR(Log(), "Cannot keep the last records in the outbox file: {}",
                          ErrorMessageText(e));
            }
        }
    }
    // What still waits in memory is written down for the agent, except
    // records that must never reach the disk.
    int64_t unstorable = 0;
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        auto again = std::move(chans_[Idx(ch)].resend);
        chans_[Idx(ch)].resend.clear();
        for (auto it = again.rbegin(); it != again.rend(); ++it)
            mem_[Idx(ch)].push_front(Held{std::move(it->frames), it->mayStore});
    }
    // One last try of the file (its retry pause does not apply now).
    fileRetryAt_ = {};
    int64_t unkept = 0;
    if (!opts_.folder.empty() && HaveFileLocked()) {
        try {
            for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
                auto& q = mem_[Idx(ch)];
                for (auto it = q.begin(); it != q.end();) {
                    if (!it->mayStore) {
                        ++it;
                        continue;
                    }
                    file_->Append(ch, it->frames);
                    memBytes_ -= FramesBytes(it->frames);
                    it = q.erase(it);
                }
            }
            file_->Commit();
        } catch (const std::exception& e) {
            FileWriteFailedLocked(e);
        }
    }
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        for (const auto& h : mem_[Idx(ch)])
            ++(h.mayStore && !opts_.folder.empty() ? unkept : unstorable);
        mem_[Idx(ch)].clear();
    }
    memBytes_ = 0;
    if (unstorable > 0)
        LOG_ERROR(Log(), "{} records held in memory only could not be sent and are lost",
                  unstorable);
    if (unkept > 0)
        LOG_CRITICAL(Log(),
                     "Outbox {}: {} records could not be written to the outbox file and are LOST",
                     opts_.tag, unkept);
    const int64_t left = file_ ? file_->Count(OutChannel::Cmd) + file_->Count(OutChannel::Hit) : 0;
    if (left > 0)
        LOG_WARNING(Log(),
                    "{} records could not be sent yet; they stay in the outbox for the agent "
                    "to deliver",
                    left);
    if (dropped_ > 0)
        LOG_CRITICAL(Log(), "{} records were LOST because the outbox was full", dropped_);
    loss_ = OutboxLoss{dropped_ + unstorable + unkept, left};
    if (loss_.lost > 0) NoteOutboxLoss(loss_);
    if (file_) file_->Finish();
    // Connected sockets get the rest of the time for what they already hold.
    double rest = std::chrono::duration<double>(deadline - Clock::now()).count();
    for (auto& c : chans_) {
        const bool up = c.up;
        Unmonitor(c);
        if (c.own) {
            c.own->set(zmq::sockopt::linger, LingerMs(std::max(rest, up ? 0.5 : 0.0)));
            c.own->close();
        }
        c.sock = nullptr;
    }
    ctx_.close();
    room_.notify_all();
    return left == 0 && loss_.lost == 0;
}

}  // namespace tvx
