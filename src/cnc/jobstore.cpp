/*
 * Keeps one SQLite row per job, holding its last state and a time stamp, and mirrors the states in
 * cache_ so that lookups need no query. Open has to succeed before Load or a write can work; Load
 * then ages out old rows, fills the cache and hands back the jobs that had not ended. Later
 * changes come through Update, which compares with the cache first and goes to the file only when
 * the state differs. Each write runs in its own transaction, and SQLite failures turn into
 * TvxError, which Update catches and logs.
 */
#include "cnc/jobstore.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>

#include "config/errors.h"
#include "config/logging.h"
#include "config/safefs.h"

namespace tvx {

namespace {

using Clock = std::chrono::system_clock;

const logging::Logger& Log() { return logging::GetLogger("cncagent"); }

// Prepared statement that finalizes itself.
class Stmt {
public:
    // When prepare fails, SQLite leaves st_ null and the destructor does not run, so nothing needs
    // to be released before the throw.
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            throw TvxError(
                fmt::format("job-state store: cannot prepare \"{}\": {}", sql, sqlite3_errmsg(db)));
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters count from 1, while the columns in Text count from 0. SQLITE_TRANSIENT makes
    // SQLite copy the bytes, so the string may go away before Step runs.
    void Bind(int i, const std::string& v) {
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    /// True while a row is ready; throws on failure.
    bool Step() {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw TvxError(
            fmt::format("job-state store: {} (sqlite code {})", sqlite3_errmsg(db_), rc));
    }
    // The type is tested before the text is fetched because the fetch may convert the value. The
    // byte count is asked for last, so it describes the UTF-8 text just returned.
    std::optional<std::string> Text(int col) {
        if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::nullopt;
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
        return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

}  // namespace

std::string FormatStamp(Clock::time_point t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    long long secs = us / 1000000;
    long long frac = us % 1000000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives
    // secs 0 and frac -1, which becomes secs -1 and frac 999999.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::optional<Clock::time_point> ParseStamp(const std::string& text) {
    // Stores written by older agents may lack the fraction when it was zero.
    std::tm tm{};
    int n = 0;
    // %n stores how many characters were consumed and does not count among the 6 conversions.
    // Demanding 19 rejects unpadded text such as "2024-1-5 1:02:03", which would otherwise scan
    // well.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &n) != 6 ||
        n != 19)
        return std::nullopt;
    long micros = 0;
    std::string rest = text.substr(19);
    if (!rest.empty()) {
        // Exactly a dot and six digits are accepted, so the digits are microseconds without
        // scaling: ".000250" yields 250.
        if (rest.size() != 7 || rest[0] != '.') return std::nullopt;
        for (size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
            micros = micros * 10 + (rest[i] - '0');
        }
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // With -1, mktime works out for itself whether daylight saving applied at that local time,
    // matching the local time FormatStamp wrote.
    tm.tm_isdst = -1;
    std::time_t tt = std::mktime(&tm);
    if (tt == static_cast<std::time_t>(-1)) return std::nullopt;
    return Clock::from_time_t(tt) + std::chrono::microseconds(micros);
}

JobStore::JobStore(WallClock clock) : clock_(clock ? std::move(clock) : WallClock(Clock::now)) {}

JobStore::~JobStore() {
    if (db_) sqlite3_close(db_);
}

std::string JobStore::FileName(const std::string& agentId) { return "agent_" + agentId + ".db"; }

void JobStore::Exec(const char* sql) {
    char* err = nullptr;
    // The message belongs to SQLite, so it is copied before sqlite3_free and the throw.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw TvxError(
            fmt::format("job-state store '{}': \"{}\" failed: {}", path_.string(), sql, msg));
    }
}

void JobStore::Open(const std::filesystem::path& folder, const std::string& agentId) {
    TVX_FN();
    // db_ stays null until the new file is open, so a failed reopening leaves the store reported
    // as closed.
    if (db_) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
    path_ = folder / FileName(agentId);
    // Made (or checked) as the agent's own private file first; SQLite then
    // never follows a link planted in its place.
    try {
        safefs::OpenWrite(path_, safefs::kPrivateFile, safefs::WriteMode::Append);
    } catch (const FolderError& e) {
        throw TvxError(
            fmt::format("Cannot open the job-state store '{}': {}", path_.string(), e.what()));
    }
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path_.string().c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the error text and must be
        // closed. The handle is null only when memory ran out; closing null does nothing.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw TvxError(fmt::format(
            "Cannot open the job-state store '{}': {}. Check that the data folder exists and "
            "can be written.",
            path_.string(), msg));
    }
    db_ = db;
    // Waits up to 2 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 2000);
    // Exec works on db_, so the handle is already stored here and has to be withdrawn if the table
    // cannot be made. SQLite reads the file lazily, so a file that is not a database shows up only
    // at this point.
    try {
        Exec(
            "CREATE TABLE IF NOT EXISTS jidstate (jid VARCHAR(32) NOT NULL PRIMARY KEY, "
            "pstate VARCHAR(12) NOT NULL, stamp DATETIME)");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

// Must not be nested, since SQLite refuses BEGIN inside a transaction. BEGIN stands outside the
// try because there is nothing to roll back if it fails.
void JobStore::InTransaction(const std::function<void()>& body) {
    Exec("BEGIN");
    try {
        body();
        Exec("COMMIT");
    } catch (...) {
        // Called directly instead of through Exec, so a failing rollback cannot replace the
        // exception that is being passed on.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void JobStore::DeleteRow(const std::string& jid) {
    InTransaction([&] {
        Stmt del(db_, "DELETE FROM jidstate WHERE jid = ?");
        del.Bind(1, jid);
        del.Step();
    });
}

std::vector<std::string> JobStore::Load() {
    TVX_FN();
    if (!db_) throw TvxError("job-state store is not open: call Open() with the data folder first");
    struct Row {
        std::string jid, pstate;
        std::optional<std::string> stamp;
    };
    // Rows are collected first and the SELECT is finalized at the end of the block, so DeleteRow
    // never writes while the table is being read.
    std::vector<Row> rows;
    {
        Stmt sel(db_, "SELECT jid, pstate, stamp FROM jidstate");
        while (sel.Step())
            rows.push_back({sel.Text(0).value_or(""), sel.Text(1).value_or(""), sel.Text(2)});
    }
    auto now = clock_();
    std::vector<std::string> running;
    for (const auto& r : rows) {
        // A stamp that is missing or unreadable cannot be aged; the row stays.
        auto stamp = r.stamp ? ParseStamp(*r.stamp) : std::nullopt;
        // At noon on 4 March 2024 the limit is noon on 1 January; a stamp exactly on it stays. A
        // deleted job is not cached either, so it counts as unknown if it is offered again.
        if (stamp && *stamp < now - kJidStateMaxAge) {
            LOG_DEBUG(Log(), "jidstate {:>32} {} really old, deleting from database", r.jid,
                      r.pstate);
            DeleteRow(r.jid);
            continue;
        }
        cache_[r.jid] = r.pstate;
        // A job still starting had its process running too (it may have sent
        // records): it ended with the agent, as a running one did.
        if (r.pstate == "RUNNING" || r.pstate == "STARTING") running.push_back(r.jid);
    }
    return running;
}

void JobStore::WriteRow(const std::string& jid, const std::string& pstate) {
    if (!db_) throw TvxError("job-state store is not open (it failed to open at agent start)");
    std::string stamp = FormatStamp(clock_());
    InTransaction([&] {
        Stmt upd(db_, "UPDATE jidstate SET pstate = ?, stamp = ? WHERE jid = ?");
        upd.Bind(1, pstate);
        upd.Bind(2, stamp);
        upd.Bind(3, jid);
        upd.Step();
        // The count covers the UPDATE just run, so it must be read before any other write. Zero
        // means the job has no row yet, and the INSERT joins the same transaction.
        if (sqlite3_changes(db_) == 0) {
            Stmt ins(db_, "INSERT INTO jidstate (jid, pstate, stamp) VALUES (?, ?, ?)");
            ins.Bind(1, jid);
            ins.Bind(2, pstate);
            ins.Bind(3, stamp);
            ins.Step();
        }
    });
}

void JobStore::Update(const std::string& jid, const std::string& pstate) {
    TVX_FN();
    auto it = cache_.find(jid);
    // A repeated state leaves the stamp alone too, so a row's age counts from its last change of
    // state.
    if (it != cache_.end() && it->second == pstate) return;
    cache_[jid] = pstate;
    try {
        WriteRow(jid, pstate);
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "Fail writing jidstate\n{}", ErrorTrace(e));
    }
}

std::optional<std::string> JobStore::Cached(const std::string& jid) const {
    auto it = cache_.find(jid);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

}  // namespace tvx
