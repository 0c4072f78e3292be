// The job-state store: the last state of every job the agent has reported,
// kept in a small SQLite file so that a finished job is never run twice and a
// job that was running when the agent stopped is reported as ended.
//
// Beside the file, an append-only journal ("agent_<id>.jnl", one JSON line
// per state change, synced to disk before the store is written) lets a
// store that is damaged or emptied be rebuilt at start: a damaged file is
// set aside ("<name>.corrupt-<time>") and a fresh one takes the journal's
// states. The journal is rewritten compactly at every start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"

struct sqlite3;

namespace tvx {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

/// States after which a job is never run again.
bool IsFinalJobState(const std::string& pstate);

/// Rows age out when their stamp is older than this (9 weeks).
inline constexpr std::chrono::hours kJidStateMaxAge{24 * 63};

/// Local time as "YYYY-MM-DD HH:MM:SS.ffffff" (the stored form of `stamp`).
std::string FormatStamp(std::chrono::system_clock::time_point t);
/// Reverse of FormatStamp; none for text that is not in that form.
std::optional<std::chrono::system_clock::time_point> ParseStamp(const std::string& text);

/// SQLite file "agent_<id>.db" with table "jidstate", and the cache of the
/// last state written for each job (kept equal to the file).
class JobStore {
public:
    explicit JobStore(WallClock clock = nullptr);
    ~JobStore();
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    /// File name of the store for an agent identifier.
    static std::string FileName(const std::string& agentId);

    /// Opens (creating when missing) the store and its journal in `folder`
    /// and checks the store's integrity; a damaged store is set aside and
    /// made afresh (Load then fills it from the journal). Throws TvxError
    /// when either cannot be had.
    void Open(const std::filesystem::path& folder, const std::string& agentId);
    bool IsOpen() const { return db_ != nullptr; }
    const std::filesystem::path& Path() const { return path_; }
    const std::filesystem::path& JournalPath() const { return journalPath_; }
    /// Where a damaged store was set aside at Open (empty when it was sound).
    const std::filesystem::path& SetAsidePath() const { return asidePath_; }

    /// Reads every row into the cache, then the journal: a job's newer state
    /// there (or one the store lacks) wins and is written to the store. Rows
    /// whose stamp is more than 63 days old are deleted and skipped. Returns
    /// the jobs stored as "RUNNING" or "STARTING" (the cache holds that state
    /// until the caller reports them ended). Throws TvxError when the store
    /// cannot be read.
    std::vector<std::string> Load();

    /// Stores a state change (UpdateJidStateDB): journal first, then the
    /// store. Does nothing when the cache already holds this state. The cache
    /// takes the new state first; a write failure is logged and not retried.
    void Update(const std::string& jid, const std::string& pstate);

    /// Last state written for a job, if any.
    std::optional<std::string> Cached(const std::string& jid) const;
    const std::map<std::string, std::string>& Cache() const { return cache_; }

private:
    void OpenDb();
    void CloseDb();
    /// Empty when the open store is sound, else what is wrong with it.
    std::string IntegrityProblem();
    void AppendJournal(const std::string& jid, const std::string& pstate, const std::string& stamp);
    /// The journal's last state and stamp of each job (unreadable lines skipped).
    std::map<std::string, std::pair<std::string, std::string>> ReadJournal();
    /// Rewrites the journal with the cache's states (a new file put in place).
    void CompactJournal();
    void Exec(const char* sql);
    /// Runs `body` between BEGIN and COMMIT; rolls back when it throws.
    void InTransaction(const std::function<void()>& body);
    void WriteRow(const std::string& jid, const std::string& pstate, const std::string& stamp);
    void DeleteRow(const std::string& jid);

    WallClock clock_;
    sqlite3* db_ = nullptr;
    std::filesystem::path path_, journalPath_, asidePath_;
    platform::Handle journal_;
    std::map<std::string, std::string> cache_;
    std::map<std::string, std::string> stamps_;  // stamp of each cached state
};

}  // namespace tvx
