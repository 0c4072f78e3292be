// The interface every database connector offers to the database job.
//
// A connector reaches one kind of database (SQLite, Access, MongoDB, and the
// server databases built on the same shape). The driver (Driver)
// makes one connector per database entry per job and calls, in this order:
//
//   1. the constructor (facilities, instance): keeps both and connects by
//      calling Connect(); a connector that cannot connect throws here, with a
//      text the driver reports as the database's "connecterror";
//   2. EstimateRowCounts(): fast, possibly approximate counts per table;
//   3. EnumTableNames(): the tables to consider, in catalogue order; every
//      catalogue entry is reported "tablefound", every one left out
//      "tableskip" with the connector's reason, through facilities.reportTable;
//   4. EnumTableMap(names): table path -> value columns, filling col0names
//      and col1names (the key columns, ordinal positions 1 and 2);
//   5. per table either ScanTableQuery(), or ResumableScanQuery() for a table
//      with order keys (row stores: the driver executes the text on Cursor()
//      and reads the rows), or, for document stores
//      (IsDocumentStore()), ScanNoSQLTable(), which scans and reports itself.
//
// Rules every connector keeps:
//   - Sessions are read-only where the engine allows it; only SELECT and
//     catalogue queries are run; nothing is written to a scanned database.
//   - Identifiers taken from the database (table, schema, column names) are
//     always quoted in the engine's own dialect (QuoteIdent); no outside value
//     is ever pasted into SQL text. Catalogue look-ups by name bind the name as
//     a parameter or quote it as a literal of the dialect.
//   - Results stream: the cursor yields one row at a time and never fetches a
//     whole result; a single value is bounded by the connector (a value past
//     its bound fails the table with the client's error).
//   - Connection arguments and passwords never reach a log or a message in
//     clear (MaskConnect gives the text form that may be shown).
//   - A connector never sends progress or path records but through the
//     facilities, and never closes its own connection: the driver calls
//     CloseConnection() (before a reconnect, and at the end).
//   - A lost connection does not cost the rows already read: with order keys
//     the table goes on after its last row; without, the rows are read again
//     but neither counted again nor are their hits sent again.
//   - The stop request is polled through facilities.StopRequested() (always
//     false inside a file scan); row loops poll it on a StopBudget.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "config/cfgtree.h"

namespace tvx {
class TextScanner;
}

namespace tvx::sqlscan {

/// A connector's name for a table in a schema (for MongoDB a collection in a
/// database): "schema.table", or the table alone when there is no schema.
inline std::string TablePath(const std::string& schema, const std::string& table) {
    return schema.empty() ? table : schema + "." + table;
}

/// The driver's callbacks, handed to every connector it makes. The driver owns
/// the record and outlives its connectors; connectors keep a reference.
struct Facilities {
    /// True once the job's stop event is set; empty inside a file scan.
    std::function<bool()> stopIsSet;
    /// reportTable(table, status, reason, size, ext): a path record for the table.
    std::function<void(const std::string& table, const std::string& status,
                       const std::string& reason, std::optional<int64_t> size,
                       const std::string& ext)>
        reportTable;
    /// The text scanner: null while connecting and listing; filled in before any
    /// scan starts, so connectors read it at scan time, never at construction.
    TextScanner* textScanner = nullptr;
    /// progressFn(ostat): a progress update.
    std::function<void(const std::string& ostat)> progressFn;
    /// rowProgFn(msg, increment): rate-limited progress that also counts rows.
    std::function<void(const std::string& msg, int64_t increment)> rowProgFn;
    /// messageFn(txt, lvl, mkey, ext): a job message.
    std::function<void(const std::string& txt, int lvl, const std::string& mkey,
                       const std::string& ext)>
        messageFn;

    bool StopRequested() const { return stopIsSet && stopIsSet(); }
    void ReportTable(const std::string& table, const std::string& status,
                     const std::string& reason = "", std::optional<int64_t> size = std::nullopt,
                     const std::string& ext = "") const {
        if (reportTable) reportTable(table, status, reason, size, ext);
    }
    void Progress(const std::string& ostat) const {
        if (progressFn) progressFn(ostat);
    }
    void RowProgress(const std::string& msg, int64_t increment = 0) const {
        if (rowProgFn) rowProgFn(msg, increment);
    }
    void Message(const std::string& txt, int lvl = 6, const std::string& mkey = "",
                 const std::string& ext = "") const {
        if (messageFn) messageFn(txt, lvl, mkey, ext);
    }
};

/// Rows without a stop-event check at most, and the longest time between two.
inline constexpr int kStopCheckRows = 1024;
inline constexpr double kStopCheckSeconds = 0.05;

/// Says when a row loop is due to read the stop event (in a job a read on the
/// inter-process channel): after kStopCheckRows rows, or sooner once
/// kStopCheckSeconds have passed (the clock is read every 64 rows).
class StopBudget {
public:
    bool Due() {
        if (++rows_ % 64 != 0) return false;
        const auto now = std::chrono::steady_clock::now();
        if (rows_ < kStopCheckRows &&
            now - last_ < std::chrono::duration<double>(kStopCheckSeconds))
            return false;
        rows_ = 0;
        last_ = now;
        return true;
    }

private:
    int rows_ = 0;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

/// What the earlier attempts at a table read, kept across the retries after a
/// lost connection: with order keys a retry reads on after the last row; without
/// (and for document stores), it reads every row again but counts only the rows
/// past the earlier ones and does not scan a row again whose hits were sent.
struct TableResume {
    size_t orderCols = 0;              ///< order-key columns at the end of each row; 0: none
    int64_t rows = 0;                  ///< rows read and counted so far
    std::vector<std::string> lastKey;  ///< order-key texts of the last row read
    /// Digests of the rows whose hits were sent, each with how often it was seen.
    std::unordered_map<uint64_t, uint32_t> hitRows;
    bool digestsFull = false;

    /// True when a row of this digest had its hits sent and is still to be
    /// met again in this reading (it is then ticked off).
    bool Sent(uint64_t digest) {
        auto it = hitRows.find(digest);
        if (it == hitRows.end()) return false;
        if (--it->second == 0) hitRows.erase(it);
        return true;
    }
    /// Notes a row whose hits were sent; false the first time the bound
    /// leaves one out (so that it is told once).
    bool NoteSent(uint64_t digest) {
        if (hitRows.size() >= kMaxHitRowDigests && !hitRows.count(digest)) {
            const bool first = !digestsFull;
            digestsFull = true;
            return !first;
        }
        ++hitRows[digest];
        return true;
    }
};

/// What the driver knows of one database.
struct Instance {
    CfgTree allCfg;       ///< the job's whole configuration tree
    std::string db_name;  ///< entry name; a database file's base name in a file scan
    nlohmann::json prefs = nlohmann::json::object();  ///< effective preferences
    nlohmann::json cfg = nlohmann::json::object();    ///< the entry (dbtype, connect, ...)
    bool testing = false;                             ///< command-line diagnostic run
};

/// Table paths with their row counts, in catalogue order.
using RowCounts = std::vector<std::pair<std::string, int64_t>>;
/// Table paths with their value columns (ordinal order), in table order.
using TableMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

/// A forward-only result of one query on an open connection.
class Cursor {
public:
    virtual ~Cursor() = default;
    /// Runs a read-only query; the previous result is dropped.
    virtual void Execute(const std::string& sql) = 0;
    /// Advances to the next row; false after the last one.
    virtual bool Next() = 0;
    /// Columns of the current result.
    virtual int ColumnCount() const = 0;
    /// Text form of column `i` of the current row, valid until the next call
    /// on the cursor. False for NULL. Integers and exact decimals come as plain
    /// decimal digits, texts as they are, binary values as their bytes. Throws
    /// when the value has no text form.
    virtual bool ColumnText(int i, std::string_view& out) = 0;
};

class Connector {
public:
    Connector(const Facilities& facilities, Instance instance)
        : fac_(facilities), inst_(std::move(instance)) {}
    virtual ~Connector() = default;
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    /// Opens (or re-opens) the connection and its cursor, with any session
    /// set-up. Called by the constructor and by the driver after a lost
    /// connection.
    virtual void Connect() = 0;
    /// Closes the cursor, then the connection; a second call does nothing.
    virtual void CloseConnection() = 0;
    /// The open cursor, or null (document stores, closed connections).
    virtual Cursor* Cur() = 0;

    /// Fast row counts; none when the stop request was seen.
    virtual std::optional<RowCounts> EstimateRowCounts() = 0;
    /// Table paths to consider; none when the stop request was seen.
    virtual std::optional<std::vector<std::string>> EnumTableNames() = 0;
    /// Value columns per table; fills col0names/col1names. None on stop.
    virtual std::optional<TableMap> EnumTableMap(const std::vector<std::string>& tableNames) = 0;

    /// The scan query: key columns then value columns, every name quoted,
    /// the first `limit` rows when `limit` > 0.
    virtual std::string ScanTableQuery(const std::string& table,
                                       const std::vector<std::string>& key_fields,
                                       const std::vector<std::string>& val_fields,
                                       int64_t limit) const = 0;

    /// The scan query of a table with order keys (orderKeys): the columns of
    /// ScanTableQuery then the order-key columns, rows in order-key order,
    /// only those after the row whose order-key texts are `after` (every row
    /// when it is empty), the first `limit` of them when `limit` > 0. The
    /// texts of `after` come from the database and go into the query only as
    /// literals of the dialect. Connectors that give no order keys never get
    /// this call.
    virtual std::string ResumableScanQuery(const std::string& table,
                                           const std::vector<std::string>& key_fields,
                                           const std::vector<std::string>& val_fields,
                                           const std::vector<std::string>& after, int64_t limit);

    /// Document stores scan whole documents themselves (ScanNoSQLTable).
    virtual bool IsDocumentStore() const { return false; }
    /// Scans one collection, feeds the text scanner and sends the final path
    /// record; returns the documents scanned, none when stopped first. A retry
    /// after a lost connection gets the same `resume` (TableResume, without
    /// order keys).
    virtual std::optional<int64_t> ScanNoSQLTable(const std::string& table, int64_t limit,
                                                  TableResume* resume = nullptr);

    /// Error text fragments that mean a lost connection (COMMS_ERRORS).
    virtual std::vector<std::string> CommsErrors() const { return {}; }

    /// Key column names by table path (ordinal positions 1 and 2).
    std::map<std::string, std::string> col0names;
    std::map<std::string, std::string> col1names;
    /// Columns that order a table's rows uniquely (its primary key, else a
    /// unique key of columns that are never NULL), by table path; filled by
    /// EnumTableMap where the connector knows them. A scan cut short by a lost
    /// connection continues after the last row it read.
    std::map<std::string, std::vector<std::string>> orderKeys;

    const Instance& instance() const { return inst_; }

protected:
    const Facilities& fac_;
    Instance inst_;
};

/// `name` in double quotes with every double quote doubled (SQL standard
/// identifier quoting, used by SQLite, Access, PostgreSQL, Oracle).
std::string QuoteIdentDouble(std::string_view name);
/// `name` in back quotes with every back quote doubled (MySQL, MariaDB).
std::string QuoteIdentBack(std::string_view name);
/// `text` as a single-quoted SQL literal, embedded single quotes doubled.
std::string QuoteLiteralSingle(std::string_view text);
/// "SELECT " and the key then the value column names, each quoted by `quote`,
/// joined by ", " (the start of every row store's scan query).
std::string SelectList(const std::vector<std::string>& key_fields,
                       const std::vector<std::string>& val_fields,
                       std::string (*quote)(std::string_view));
/// The text form of an entry for messages: every value of its `connect`
/// table (and a `connection_string`) replaced by "***".
std::string MaskedEntryText(const nlohmann::json& entry);

}  // namespace tvx::sqlscan
