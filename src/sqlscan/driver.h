// The database scan job "chd_sql": the driver Driver reads the
// database entries ([db.<name>] sections and the auto configuration file),
// merges each entry's preferences over the job's, connects every database
// through its connector, lists and filters the tables (table policy), scans
// the rows through the text scanner, handles lost connections (close, back-off
// wait, reconnect, rescan) and reports progress, job messages and path records.
// The same driver serves the command-line database diagnostics (testing mode:
// printing instead of sending) and the file-system scan's database file
// bridges (ScanOneFile).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/limits.h"
#include "cnc/ipc.h"
#include "cnc/messagesender.h"
#include "cnc/taskmodule.h"
#include "config/cfgtree.h"
#include "fsscan/pathreporter.h"
#include "sqlscan/connector.h"
#include "sqlscan/connectorregistry.h"
#include "textscan/textscanner.h"

namespace tvx::sqlscan {

inline const std::vector<std::string> DB_COMMANDS = {"dbdiscover", "dbconnect", "dbtables",
                                                     "dbscan", "dbcounts"};
inline constexpr int ENUM_ROW_PROGRESS_EVERY = 10;
inline constexpr int SCAN_ROW_PROGRESS_EVERY = 10000;
inline const std::vector<std::string> GEN_COMMS_ERRORS = {"08S01", "forcibly closed", "10053",
                                                          "10054", "network error"};
/// Key values are cut to this many characters.
inline constexpr size_t kKeyValueLen = 64;
/// Error texts in table records are cut to this many characters plus "...".
inline constexpr size_t kReportTextLen = 512;
/// A long value is handed to the text scanner in pieces of at most this size.
inline constexpr size_t kValuePiece = 1048576;
/// File name of the auto configuration (written by SQL Server discovery).
inline constexpr const char* kAutoConfigFile = "auto_databases.cfg";

/// Nothing is left to scan; its message is the job's start-failure text.
class SQLScannerNoDatabases : public TvxError {
public:
    explicit SQLScannerNoDatabases(const std::string& m)
        : TvxError("SQLScannerNoDatabases", m, false) {}
};

/// Reconnect timing: the first wait is 2 x first, then doubled, capped.
struct ReconnectTimings {
    double firstInterval = 5.0;  ///< doubled before the first wait: 10 s
    double maxInterval = 1260.0;
    double pollPeriod = 0.1;  ///< stop-event poll during a wait
};

struct DriverOptions {
    /// Job stop event (none: never set, as in a file scan).
    std::function<bool()> stop;
    /// Progress queue to the agent (none: progress is only logged or printed).
    std::optional<IpcQueue> upQ;
    /// The job process sets logging up ("sqlscanner.log"); the scan agent
    /// process keeps its own log file.
    bool ownLogging = true;
    /// Made for the database file bridges of a file scan: no `cmdline` needed.
    bool fileScan = false;
    ReconnectTimings timings;
    /// Where testing mode prints (standard output when null).
    std::ostream* out = nullptr;
    /// Tests: the registry to resolve connectors in (the process's when null).
    const ModuleRegistry* registry = nullptr;
    /// Tests: makes the text scanner (a plain TextScanner when empty).
    std::function<std::unique_ptr<TextScanner>(const CfgTree&)> makeTextScanner;
};

/// One database to scan.
struct DbEntry {
    std::string name;
    nlohmann::json cfg;    ///< the entry (dbtype canonical)
    nlohmann::json prefs;  ///< effective preferences
    std::unique_ptr<Connector> scanner;
    int64_t limit = 0;
    TableMap tableMap;
    bool connectFailed = false;
};

class Driver {
public:
    Driver(CfgTree allCfg, DriverOptions opts = {});
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    void ConnectDatabases();
    void Run();

    void ReportTable(const std::string& table, const std::string& status,
                     const std::string& reason = "", std::optional<int64_t> size = std::nullopt,
                     const std::string& ext = "");
    void Progress(const std::string& ostat, std::optional<double> oprog = std::nullopt,
                  const std::string& ustat = "", std::optional<double> uprog = std::nullopt,
                  const std::string& ext = "");
    void RowProgress(const std::string& msg, int64_t increment = 0);
    void Message(const std::string& txt, int lvl = msglvl::INFO, const std::string& mkey = "",
                 const std::string& ext = "");
    void MessageTotals();
    void CloseSenders();
    void CloseConnection(Connector& scanner);

    /// The table policy (deny and allow lists of the job's sql_scanner prefs).
    std::vector<std::string> PolicyFilterTableNames(const std::vector<std::string>& tableNames,
                                                    const std::string& dbName, bool filedb = false);
    /// Scans the rows of the query executed on the scanner's cursor.
    int64_t ScanTableRows(Connector& scanner, const std::string& dbname, const std::string& table,
                          const std::vector<std::string>& fields, const std::string& f0n,
                          const std::string& f1n, int64_t limit, const nlohmann::json& TL = nullptr,
                          TableResume* resume = nullptr);
    bool ErrorLooksLikeCommsError(const std::string& stre) const;
    /// True: the table is done; false: reconnected, scan it again.
    bool HandleScanTableError(const std::exception& exc, Connector& scanner,
                              const std::string& dbname, const std::string& table);
    /// Scans one Access or SQLite file met by a file scan: `file_path` is
    /// opened (the file itself or the engine's temporary copy of a nested
    /// one), its tables are reported under `display_path`. Errors go to the caller.
    void ScanOneFile(const std::string& file_db_type, const std::string& file_path,
                     const std::string& display_path, const nlohmann::json& TLinfo);
    /// The count listing of "dbcounts".
    void DoDBCounts();
    /// "dbdiscover": every connector that offers a discovery runs it.
    void DoDBDiscover();
    /// Runs one discovery from the command line and prints its result.
    void CommandlineEnumDiscover(DbDiscovery& dbe);

    bool StopSet() const { return opts_.stop && opts_.stop(); }
    bool testing() const { return testing_; }
    const std::string& cmd() const { return cmd_; }
    std::vector<DbEntry>& databases() { return dbs_; }
    int64_t overallProgressTotal() const { return overallProgressTotal_; }
    int64_t overallProgressCnt() const { return overallProgressCnt_; }
    TextScanner* textScanner() const { return textScanner_.get(); }
    Facilities& facilities() { return fac_; }
    std::set<std::string>& commsErrors() { return commsErrors_; }

private:
    std::ostream& Out() const;
    void ScanTable(DbEntry& db, const std::string& table, const std::vector<std::string>& cols);
    void EnsureTextScanner();
    /// The fields every hit of a table carries, with the ones each value sets.
    struct RowHitFields {
        const nlohmann::json& fields;
        std::string &ctx, &f0v, &f1v;
    };
    /// Scans the value columns of the cursor's row (after `nkeys` key columns,
    /// one per ctx) with the row's key values; returns the hits.
    int ScanRowValues(Cursor& cur, int nkeys, const std::vector<std::string>& ctxs,
                      RowHitFields& row);

    CfgTree allCfg_;
    DriverOptions opts_;
    const ModuleRegistry& registry_;
    bool testing_ = false;
    int rowProgressEvery_ = ENUM_ROW_PROGRESS_EVERY;
    int rowTick_ = 0;
    nlohmann::json cfg_;    // the job's sql_scanner preferences
    nlohmann::json parms_;  // PARMS
    std::string cmd_;
    std::string jobName_;
    std::set<std::string> commsErrors_;
    double retry_interval_ = 0;
    std::string last_error_path_;
    int64_t overallProgressTotal_ = 0;
    int64_t overallProgressCnt_ = 0;
    std::unique_ptr<MessageSender> messageSender_;
    std::unique_ptr<PathReporter> pathRep_;
    std::unique_ptr<TextScanner> textScanner_;
    double lingerTime_ = kDefaultDoneFlushWait;
    Facilities fac_;
    std::vector<DbEntry> dbs_;
    std::string tablePathDBName_;
    bool sendersClosed_ = false;
};

/// The task module "chd_sql".
class SQLScanModule : public TaskModule {
public:
    std::string FriendlyInfo() const override { return "No databases."; }
    std::optional<nlohmann::json> TaskInfo() const override { return nlohmann::json::object(); }

protected:
    bool Start(TaskArgs& a) override;
    void Run(TaskArgs& a) override;
    bool Stop(TaskArgs& a) override;
    std::string RunName() const override { return "sqlscanner"; }
    std::string LoggerName() const override { return "sqlscan"; }

private:
    std::unique_ptr<Driver> driver_;
    bool ran_ = false;
};

/// The job built for a database command word (run-job mode): JSON text.
/// `argv` is the command line (program first). Throws on a command line of
/// exactly four words (connection strings are not taken from it).
std::string StashedJobForTestCommand(const std::string& cmd, const std::vector<std::string>& argv);

/// The entries of the auto configuration file in the data folder, or an
/// empty object when it is missing or unreadable (never read through a link).
nlohmann::json ReadAutoConfig(const CfgTree& cfg);

/// Scans one value; a long one in pieces of at most `piece` bytes, each
/// ending where no number is cut (TextPieceCut). Returns the hits found.
int ScanInPieces(TextScanner& ts, std::string_view value, const nlohmann::json& fields,
                 size_t piece = kValuePiece);

/// A heading: "\n" + msg + "\n" + a line of "=" as long as msg.
std::string Hdr(const std::string& msg);

}  // namespace tvx::sqlscan
