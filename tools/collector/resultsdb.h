// The collector's results database (SQLite). Tables:
//
//   messages      one row per message received on either channel: received,
//                 channel ("cmd"/"hit"), aid, type, body (command channel and
//                 path records only; never a hit body), error (why it could
//                 not be handled, else NULL)
//   agents        aid (key), name, first_seen, last_seen, info (latest
//                 AGENT_INFO body as JSON text)
//   job_progress  one row per job in a JOB_PROGRESS: received, aid, jid,
//                 pstate, ostat, oprog, ustat, uprog, ext
//   job_state     jid (key), aid, pstate, updated: the last state reported
//   job_messages  received, aid, jid, lvl, mkey, txt, ext
//   paths         one row per file_v307 record: received, aid, job, path,
//                 status, reason, ext, mime, magic, menc, tl (JSON text),
//                 uscookie, monocount, record (whole record, JSON text)
//   hits          one row per hit_C_v307 (sealed = 1) or hit_v307 (sealed = 0)
//                 record: received, sealed, opened (1 when readable), error,
//                 aid, job, typ, subtyp, val_masked, smatch, snip0, snip1,
//                 ctx, lineno, start, end, tl, f0n, f0v, f1n, f1v, uscookie,
//                 monocount. Every text of a hit is stored with card numbers
//                 masked (first six and last four digits).
//
// Times are local, "YYYY-MM-DD HH:MM:SS.ffffff". The rows of one batch share
// the time of its first row.
//
// Rows are written in batches: a transaction is opened at the first write
// and committed by Commit() (the collector calls it after a quiet round and
// every 10 ms while messages keep coming, so nothing waits longer) or after
// kMaxBatchRows rows.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "flatrecord.h"

namespace tvx::collector {

/// The values of one row, made without the database (so on any thread);
/// its text is held in one buffer.
class RowValues {
public:
    struct Cell {
        enum class Kind : std::uint8_t { Null, Int, Real, Text } kind = Kind::Null;
        std::int64_t i = 0;
        double d = 0;
        size_t off = 0, len = 0;  // Text: in text_
    };

protected:
    friend class ResultsDb;
    std::vector<Cell> cells_;
    std::string text_;
};

/// A hits row, from a masked record.
class HitRow : public RowValues {
public:
    /// `hit` must already be masked. `error` set when the record could not be read.
    HitRow(bool sealed, const nlohmann::json& hit, const std::optional<std::string>& error);
    /// The same row from a record read (and masked) by FlatRecord.
    HitRow(bool sealed, const FlatRecord& hit);
};

/// A paths row, from a path record.
class PathRow : public RowValues {
public:
    explicit PathRow(const nlohmann::json& record);
};

class ResultsDb {
public:
    /// Opens (creating when missing) the database and its tables. Throws
    /// TvxError naming the file when it cannot.
    explicit ResultsDb(const std::filesystem::path& file);
    ~ResultsDb();
    ResultsDb(const ResultsDb&) = delete;
    ResultsDb& operator=(const ResultsDb&) = delete;

    void AddMessage(const std::string& channel, const std::string& aid, const std::string& type,
                    const std::optional<std::string>& body,
                    const std::optional<std::string>& error);
    void UpsertAgent(const std::string& aid, const std::optional<nlohmann::json>& info);
    void AddJobProgress(const std::string& aid, const std::string& jid,
                        const nlohmann::json& fields);
    void AddJobMessage(const std::string& aid, const nlohmann::json& record);
    void AddPath(const PathRow& row);
    /// `hit` must already be masked. `error` set when the record could not be read.
    void AddHit(bool sealed, const nlohmann::json& hit, const std::optional<std::string>& error);
    void AddHit(const HitRow& row);

    /// Makes every row written so far durable and visible to readers.
    void Commit();

    static std::string Now();

    static constexpr int kMaxBatchRows = 2000;

private:
    void Exec(const char* sql);
    /// The prepared statement for `sql` (kept for the life of the database),
    /// inside the open batch.
    sqlite3_stmt* Prepare(const char* sql);
    void Step(sqlite3_stmt* st);
    /// Binds the receive time, then the row's cells, and steps.
    void StepRow(sqlite3_stmt* st, const RowValues& row);
    /// The receive time of the open batch (taken at its first row).
    const std::string& Received();
    sqlite3* db_ = nullptr;
    std::string file_;
    std::unordered_map<const char*, sqlite3_stmt*> stmts_;  // keyed by the literal's address
    bool inTxn_ = false;
    int batchRows_ = 0;
    std::string received_;  // empty: not taken yet in this batch
};

}  // namespace tvx::collector
