#include "cnc/jobstore.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/sqlite.h"
#include "config/errors.h"
#include "config/logging.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/safefs.h"
#include "config/safetext.h"

namespace tvx {

namespace {

using Clock = std::chrono::system_clock;

const logging::Logger& Log() { return logging::GetLogger("cncagent"); }

[[noreturn]] void ThrowStoreError(int, const std::string& what) { throw TvxError(what); }

class Stmt : public sqlite::Statement {
public:
    Stmt(sqlite3* db, const char* sql) : Statement(db, sql, "job-state store", ThrowStoreError) {}
    void Bind(int i, const std::string& v) { BindText(i, v); }
};

}  // namespace

std::string FormatStamp(Clock::time_point t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    long long secs = us / 1000000;
    long long frac = us % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    platform::LocalTime(tt, tm);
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

bool IsFinalJobState(const std::string& pstate) {
    return pstate == "STARTFAIL" || pstate == "USERABORT" || pstate == "EXITED" || pstate == "DONE";
}

JobStore::JobStore(WallClock clock) : clock_(clock ? std::move(clock) : WallClock(Clock::now)) {}

JobStore::~JobStore() {
    CloseDb();
}

std::string JobStore::FileName(const std::string& agentId) { return "agent_" + agentId + ".db"; }

void JobStore::Exec(const char* sql) {
    sqlite::Exec(db_, sql, fmt::format("job-state store '{}'", path_.string()), ThrowStoreError);
}

void JobStore::CloseDb() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

void JobStore::OpenDb() {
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
        sqlite3_open_v2(platform::PathUtf8(path_).c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw TvxError(fmt::format(
            "Cannot open the job-state store '{}': {}. Check that the data folder exists and "
            "can be written.",
            path_.string(), msg));
    }
    db_ = db;
    sqlite3_busy_timeout(db_, 2000);
}

std::string JobStore::IntegrityProblem() {
    // A file that is not a database fails the first statement; one with a
    // damaged page fails the check.
    std::string problem;
    char* err = nullptr;
    auto collect = [](void* out, int, char** vals, char**) {
        auto& text = *static_cast<std::string*>(out);
        if (vals[0] && std::string_view(vals[0]) != "ok")
            text += (text.empty() ? "" : "; ") + std::string(vals[0]).substr(0, 200);
        return 0;
    };
    if (sqlite3_exec(db_, "PRAGMA integrity_check(20)", collect, &problem, &err) != SQLITE_OK) {
        problem = err ? err : "unknown error";
        sqlite3_free(err);
        return problem;
    }
    if (!problem.empty()) return problem;
    const int rc = sqlite3_exec(db_,
                                "CREATE TABLE IF NOT EXISTS jidstate (jid VARCHAR(32) NOT NULL "
                                "PRIMARY KEY, pstate VARCHAR(12) NOT NULL, stamp DATETIME)",
                                nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        problem = err ? err : "unknown error";
        sqlite3_free(err);
        // A full disk or an I/O error says nothing against the file.
        if ((rc & 0xff) == SQLITE_FULL || (rc & 0xff) == SQLITE_IOERR) {
            CloseDb();
            throw TvxError(
                fmt::format("Cannot use the job-state store '{}': {}", path_.string(), problem));
        }
    }
    return problem;
}

void JobStore::Open(const std::filesystem::path& folder, const std::string& agentId) {
    TVX_FN();
    CloseDb();
    journal_.reset();
    asidePath_.clear();
    path_ = folder / FileName(agentId);
    journalPath_ = folder / ("agent_" + agentId + ".jnl");
    OpenDb();
    try {
        journal_ = safefs::OpenWrite(journalPath_, safefs::kPrivateFile, safefs::WriteMode::Append);
    } catch (const FolderError& e) {
        CloseDb();
        throw TvxError(fmt::format("Cannot open the job-state journal '{}': {}",
                                   journalPath_.string(), e.what()));
    }
    const std::string problem = IntegrityProblem();
    if (problem.empty()) return;
    // Never used again, never fatal: kept aside, and a fresh store takes the
    // journal's states at Load.
    CloseDb();
    try {
        asidePath_ = safefs::SetAside(path_);
    } catch (const FolderError& e) {
        throw TvxError(
            fmt::format("The job-state store '{}' is damaged ({}) and cannot be set "
                        "aside: {}",
                        path_.string(), problem, e.what()));
    }
    LOG_ERROR(Log(),
              "The job-state store '{}' is damaged ({}); it was set aside as '{}' and is rebuilt "
              "from its journal",
              path_.string(), problem, asidePath_.filename().string());
    OpenDb();
    if (const std::string again = IntegrityProblem(); !again.empty()) {
        CloseDb();
        throw TvxError(fmt::format("The job-state store '{}' cannot be made afresh: {}",
                                   path_.string(), again));
    }
}

void JobStore::AppendJournal(const std::string& jid, const std::string& pstate,
                             const std::string& stamp) {
    if (!journal_) throw TvxError("job-state journal is not open");
    const std::string line =
        nlohmann::json{{"jid", jid}, {"pstate", pstate}, {"stamp", stamp}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace) +
        "\n";
    if (!platform::WriteAll(journal_.get(), line) || !platform::SyncData(journal_.get()))
        throw TvxError(fmt::format("Cannot write the job-state journal '{}': {}",
                                   journalPath_.string(), std::strerror(errno)));
}

std::map<std::string, std::pair<std::string, std::string>> JobStore::ReadJournal() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    // Non-blocking so a FIFO put in its place cannot hold up the start; only a
    // regular file is read, and only up to a bound (a compacted journal holds
    // one line a job).
    constexpr size_t kMaxJournalBytes = 64u << 20;
    platform::Handle fd = platform::OpenForRead(journalPath_);
    if (!fd) return out;
    auto st = platform::StatusOf(fd.get());
    if (!st || st->kind != platform::FileKind::Regular) {
        LOG_ERROR(Log(), "Job-state journal '{}' is not a regular file: not read",
                  SafeText(journalPath_.string()));
        return out;
    }
    std::string text = platform::ReadUpTo(fd.get(), kMaxJournalBytes).value_or("");
    fd.reset();
    if (text.size() >= kMaxJournalBytes)
        LOG_ERROR(Log(), "Job-state journal '{}' is larger than {} MiB: only its start is read",
                  SafeText(journalPath_.string()), kMaxJournalBytes >> 20);
    size_t bad = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string_view line(text.data() + pos,
                              (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("jid") || !j["jid"].is_string() ||
            !j.contains("pstate") || !j["pstate"].is_string() || !j.contains("stamp") ||
            !j["stamp"].is_string()) {
            ++bad;
            continue;
        }
        out[j["jid"].get<std::string>()] = {j["pstate"].get<std::string>(),
                                            j["stamp"].get<std::string>()};
    }
    // A power loss may cut the last line short.
    if (bad > 0)
        LOG_WARNING(Log(), "{} unreadable lines of the job-state journal '{}' were skipped", bad,
                    journalPath_.string());
    return out;
}

void JobStore::CompactJournal() {
    std::string text;
    for (const auto& [jid, pstate] : cache_) {
        auto st = stamps_.find(jid);
        text += nlohmann::json{{"jid", jid},
                               {"pstate", pstate},
                               {"stamp", st != stamps_.end() ? st->second : std::string()}}
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                "\n";
    }
    std::filesystem::path fresh = journalPath_;
    fresh += ".new";
    std::error_code ec;
    std::filesystem::remove(fresh, ec);  // a leftover of a start cut short
    safefs::UniqueFd fd =
        safefs::OpenWrite(fresh, safefs::kPrivateFile, safefs::WriteMode::Exclusive);
    if (!platform::WriteAll(fd.get(), text) || !platform::SyncFile(fd.get()))
        throw TvxError(fmt::format("Cannot write the job-state journal '{}': {}", fresh.string(),
                                   std::strerror(errno)));
    fd.reset();
    // Closed first: Windows renames nothing over a file held open.
    journal_.reset();
    if (!platform::RenameReplace(fresh, journalPath_))
        throw TvxError(fmt::format("Cannot replace the job-state journal '{}': {}",
                                   journalPath_.string(), std::strerror(errno)));
    journal_ = safefs::OpenWrite(journalPath_, safefs::kPrivateFile, safefs::WriteMode::Append);
}

void JobStore::InTransaction(const std::function<void()>& body) {
    sqlite::InTransaction(db_, fmt::format("job-state store '{}'", path_.string()), ThrowStoreError,
                          body);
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
    std::map<std::string, Row> rows;
    {
        Stmt sel(db_, "SELECT jid, pstate, stamp FROM jidstate");
        while (sel.Step()) {
            Row r{sel.Text(0).value_or(""), sel.Text(1).value_or(""), sel.Text(2)};
            rows[r.jid] = r;
        }
    }
    // The journal is written before the store: its state is the later one
    // unless the store's stamp says otherwise.
    auto now = clock_();
    size_t restored = 0;
    for (const auto& [jid, entry] : ReadJournal()) {
        const auto& [pstate, stamp] = entry;
        const auto theirs = ParseStamp(stamp);
        if (theirs && *theirs < now - kJidStateMaxAge) continue;
        auto it = rows.find(jid);
        if (it != rows.end()) {
            if (it->second.pstate == pstate) continue;
            const auto mine = it->second.stamp ? ParseStamp(*it->second.stamp) : std::nullopt;
            if (mine && theirs && *mine > *theirs) continue;
        }
        rows[jid] = Row{jid, pstate, stamp.empty() ? std::nullopt : std::optional(stamp)};
        try {
            WriteRow(jid, pstate, stamp);
            ++restored;
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Fail writing jidstate\n{}", ErrorTrace(e));
        }
    }
    if (restored > 0)
        LOG_WARNING(Log(),
                    "{} job states missing from the job-state store were taken from its "
                    "journal",
                    restored);
    std::vector<std::string> running;
    for (const auto& [jid, r] : rows) {
        // A stamp that is missing or unreadable cannot be aged; the row stays.
        auto stamp = r.stamp ? ParseStamp(*r.stamp) : std::nullopt;
        if (stamp && *stamp < now - kJidStateMaxAge) {
            LOG_DEBUG(Log(), "jidstate {:>32} {} really old, deleting from database", r.jid,
                      r.pstate);
            DeleteRow(r.jid);
            continue;
        }
        cache_[r.jid] = r.pstate;
        stamps_[r.jid] = r.stamp.value_or("");
        // A job still starting had its process running too (it may have sent
        // records): it ended with the agent, as a running one did.
        if (r.pstate == "RUNNING" || r.pstate == "STARTING") running.push_back(r.jid);
    }
    try {
        CompactJournal();
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "Cannot rewrite the job-state journal: {}", ErrorMessageText(e));
    }
    return running;
}

void JobStore::WriteRow(const std::string& jid, const std::string& pstate,
                        const std::string& stamp) {
    if (!db_) throw TvxError("job-state store is not open (it failed to open at agent start)");
    InTransaction([&] {
        Stmt upd(db_, "UPDATE jidstate SET pstate = ?, stamp = ? WHERE jid = ?");
        upd.Bind(1, pstate);
        upd.Bind(2, stamp);
        upd.Bind(3, jid);
        upd.Step();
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
    if (it != cache_.end() && it->second == pstate) return;
    cache_[jid] = pstate;
    const std::string stamp = FormatStamp(clock_());
    stamps_[jid] = stamp;
    try {
        AppendJournal(jid, pstate, stamp);
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "Fail writing jidstate to the journal\n{}", ErrorTrace(e));
    }
    try {
        WriteRow(jid, pstate, stamp);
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
