// The "sqlserver" connector (SQL Server through ODBC: the system's driver
// manager on Windows, unixODBC with the FreeTDS driver elsewhere) and the
// discovery of the SQL Server instances of this computer (HostDBEnumerator),
// which can write the databases it finds into the auto configuration file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/cfgtree.h"
#include "config/errors.h"
#include "fsscan/pathreporter.h"
#include "sqlscan/connector.h"
#include "sqlscan/connectorregistry.h"

namespace tvx::sqlscan {

// ---- Connector rules --------------------------------------------------------------------

namespace mssql {

/// Data types never scanned (numbers too short for a card, dates, binaries).
const std::vector<std::string>& DeniedTypes();
/// Error fragments that mean the server went away.
inline const std::vector<std::string> COMMS_ERRORS = {"link failure", "erver does not exist"};
inline constexpr const char* kReadUncommitted = "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED";
inline constexpr const char* kColumnsQuery = "SELECT * FROM INFORMATION_SCHEMA.COLUMNS;";
/// Rows of heaps and clustered indexes of user tables, by schema and table.
extern const char* const kRowCountsQuery;

/// `name` in square brackets, every ']' doubled.
std::string Bracket(std::string_view name);

/// Why a catalogue row is left out (reason and extra text), or none.
struct Skip {
    std::string reason;
    std::string ext;
};
std::optional<Skip> TableSkip(const std::string& schema, const std::string& table,
                              const std::string& type, bool denyViews);

/// Whether a column is scanned: short texts and numbers (set, below 13, not
/// -1 = MAX) and the denied types are not.
bool ValueColumn(const std::string& dataType, std::optional<int64_t> charMaxLen,
                 std::optional<int64_t> numericPrecision);

/// Where a table lives, as the catalogue named it.
struct TableRef {
    std::string schema;
    std::string table;
};

/// Table listing over a table catalogue result (catalogue, schema, table,
/// type, remarks). Fills `refs` with the listed tables. None on stop.
std::optional<std::vector<std::string>> ListTables(Cursor& catalogue, const nlohmann::json& prefs,
                                                   const Facilities& fac,
                                                   std::vector<std::pair<std::string, TableRef>>* refs);

/// Column map over the rows of INFORMATION_SCHEMA.COLUMNS (standard column
/// order). Fills the key column maps. None on stop.
std::optional<TableMap> MapColumns(Cursor& columns, const std::vector<std::string>& tables,
                                   const Facilities& fac, std::map<std::string, std::string>& col0,
                                   std::map<std::string, std::string>& col1);

/// The scan query of a table.
std::string ScanQuery(const TableRef& ref, const std::vector<std::string>& key_fields,
                      const std::vector<std::string>& val_fields, int64_t limit);

/// The connection string of an entry: `connection_string` unchanged, then
/// every `connect` entry but "timeout" as a keyword. Throws when a key or
/// value could change the meaning of the string (';', '{', '}', '=').
std::string ConnectionString(const nlohmann::json& entry);

/// Name of the ODBC driver the discovery connects with.
std::string DiscoveryDriver();

}  // namespace mssql

/// The connector's factory; throws (unavailable) when no SQL Server ODBC driver is installed.
ConnectorFactory LoadSqlServerConnector();

// ---- Discovery ---------------------------------------------------------------------------

/// One SQL Server instance as the resolution protocol announces it.
struct SsrpInstance {
    std::string serverName;
    std::string instanceName;
    std::optional<uint16_t> tcpPort;
    std::string version;
};

/// A resolution-protocol answer that cannot be read.
class SsrpError : public TvxError {
public:
    explicit SsrpError(const std::string& m) : TvxError("SsrpError", m, false) {}
};

/// Parses one SVR_RESP datagram. Records without a usable server or instance
/// name are left out; a bad header or length throws SsrpError.
std::vector<SsrpInstance> ParseSsrpResponse(std::string_view datagram);

/// Sends CLNT_UCAST_EX to host:port and waits at most `timeout` for the
/// answer. Empty when nothing answers; SsrpError on a bad answer.
std::vector<SsrpInstance> QuerySsrp(const std::string& host, uint16_t port,
                                    std::chrono::milliseconds timeout);

/// Instance -> database names, in discovery order.
using InstanceDatabases = std::vector<std::pair<std::string, std::vector<std::string>>>;

using DiscoverProgress = std::function<void(const std::string&)>;

struct DiscoverOptions {
    /// Where the resolution protocol is asked (the local host by default).
    std::string host = "127.0.0.1";
    uint16_t port = 1434;
    std::chrono::milliseconds timeout{1000};
    /// Log-in wait of each instance connection, seconds.
    int loginTimeout = 10;
    /// Testing printout of the own path reporter (standard output when null).
    std::ostream* out = nullptr;
    /// Read from `[sql_scanner]`: discover_host, discover_port, discover_timeout.
    static DiscoverOptions FromConfig(const CfgTree& cfg);
};

/// The five statuses of discovery path records.
const std::vector<std::string>& DiscoveryStatuses();

class HostDBEnumerator : public DbDiscovery {
public:
    HostDBEnumerator(const CfgTree& allCfg, DiscoverProgress progress,
                     PathReporter* pathRep = nullptr, DiscoverOptions opts = {});
    ~HostDBEnumerator() override;
    HostDBEnumerator(const HostDBEnumerator&) = delete;
    HostDBEnumerator& operator=(const HostDBEnumerator&) = delete;

    std::vector<std::string> EnumInstances();
    InstanceDatabases EnumDatabases();
    std::vector<std::string> EnumReadOnly() override;
    std::vector<std::string> EnumAndUpdateConfig() override;
    std::vector<std::string> UpdateCfg();

    const std::string engine = "MSSQL";
    const std::vector<std::string>& instances() const { return instances_; }

protected:
    /// What the instances answered: TCP port per instance, databases per instance.
    std::map<std::string, uint16_t> ports_;
    InstanceDatabases databases_;

private:
    void InitPathRep();
    void Report(const std::string& path, const std::string& status, const std::string& reason,
                const nlohmann::json& ext = "");
    std::string ConnectionStringFor(const std::string& instance, const std::string& db) const;

    CfgTree allCfg_;
    DiscoverProgress progress_;
    DiscoverOptions opts_;
    PathReporter* pathRep_;
    std::unique_ptr<PathReporter> ownPathRep_;
    std::vector<std::string> instances_;
};

/// The discovery factory of the registry: options from the configuration.
DiscoveryFactory SqlServerDiscovery();

/// The JSON text of the auto configuration file: four-space indent, keys
/// sorted at every level, ": " after keys, non-ASCII as \u escapes.
std::string AutoConfigText(const nlohmann::json& entries);

/// Writes the auto configuration file into the data folder (0600, replaced
/// in one step, never through a link).
void WriteAutoConfig(const CfgTree& cfg, const nlohmann::json& entries);

}  // namespace tvx::sqlscan
