// The "sqlserver" connector. Every session and every table query reads at
// READ UNCOMMITTED: a scan never waits on, nor holds, row locks of the
// application that owns the database.
#include "sqlscan/connectors/sqlserver/sqlserver.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "base/text.h"
#include "config/logging.h"
#include "config/plat.h"
#include "config/prefreader.h"
#include "sqlscan/connectors/sqlite/sqlite.h"
#include "sqlscan/odbc.h"

namespace tvx::sqlscan {

using json = nlohmann::json;

namespace {

const logging::Logger& Log() { return logging::GetLogger("sqlserver"); }

class SqlServerConnectError : public TvxError {
public:
    explicit SqlServerConnectError(const std::string& m)
        : TvxError("SqlServerConnectError", m, false) {}
};

std::string Col(Cursor& c, int i) {
    std::string_view v;
    return c.ColumnText(i, v) ? std::string(v) : std::string();
}

// A catalogue number: none for NULL or text that is no integer.
std::optional<int64_t> ColInt(Cursor& c, int i) {
    std::string_view v;
    if (!c.ColumnText(i, v) || v.empty()) return std::nullopt;
    try {
        size_t used = 0;
        const std::string s(v);
        const int64_t n = std::stoll(s, &used);
        if (used != s.size()) return std::nullopt;
        return n;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The log-in time-out of a `connect` table, in seconds.
long LoginTimeout(const json& connect, long fallback) {
    auto it = connect.find("timeout");
    if (it == connect.end()) return fallback;
    std::optional<double> d;
    if (it->is_number()) d = it->get<double>();
    if (it->is_string()) try {
            d = std::stod(it->get<std::string>());
        } catch (const std::exception&) {
        }
    // Compared before it is converted: a huge or odd value never wraps.
    if (!d || !(*d >= 0 && *d <= 3600))
        throw SqlServerConnectError("the 'connect' entry 'timeout' must be a number of seconds "
                                    "from 0 to 3600");
    return static_cast<long>(*d);
}

}  // namespace

namespace mssql {

const char* const kRowCountsQuery =
    "SELECT SCHEMA_NAME(o.schema_id) AS schema_name, o.name AS table_name, o.type_desc, "
    "SUM(p.rows) AS row_count FROM sys.partitions p INNER JOIN sys.objects o "
    "ON p.object_id = o.object_id WHERE p.index_id IN (0, 1) AND o.type_desc = 'USER_TABLE' "
    "AND o.is_ms_shipped = 0 GROUP BY SCHEMA_NAME(o.schema_id), o.name, o.type_desc "
    "ORDER BY SCHEMA_NAME(o.schema_id), o.name";

const std::vector<std::string>& DeniedTypes() {
    static const std::vector<std::string> t = {
        "binary",   "varbinary", "image",         "bit",  "tinyint", "int",            "smallint",
        "datetime", "datetime2", "smalldatetime", "date", "time",    "datetimeoffset", "timestamp"};
    return t;
}

std::string Bracket(std::string_view name) {
    std::string out = "[";
    for (char c : name) {
        if (c == ']') out += ']';
        out += c;
    }
    return out + "]";
}

std::optional<Skip> TableSkip(const std::string& schema, const std::string& table,
                              const std::string& type, bool denyViews) {
    if (table.rfind("AA_", 0) == 0 || table.rfind("A_", 0) == 0) return Skip{"A_ AA_ table", ""};
    if (schema == "sys") return Skip{"sys schema", ""};
    if (schema == "INFORMATION_SCHEMA") return Skip{"INFORMATION_SCHEMA schema", ""};
    if (denyViews && type != "TABLE")
        return Skip{"not TABLE (VIEW disallowed)", json{{"typ", type}}.dump()};
    if (!denyViews && type != "TABLE" && type != "VIEW")
        return Skip{"not TABLE or VIEW", json{{"typ", type}}.dump()};
    return std::nullopt;
}

bool ValueColumn(const std::string& dataType, std::optional<int64_t> charMaxLen,
                 std::optional<int64_t> numericPrecision) {
    auto shortValue = [](std::optional<int64_t> n) { return n && *n != 0 && *n < 13 && *n != -1; };
    if (shortValue(charMaxLen) || shortValue(numericPrecision)) return false;
    const auto& denied = DeniedTypes();
    return std::find(denied.begin(), denied.end(), Lower(dataType)) == denied.end();
}

std::optional<std::vector<std::string>> ListTables(
    Cursor& catalogue, const json& prefs, const Facilities& fac,
    std::vector<std::pair<std::string, TableRef>>* refs) {
    const CfgTree p = prefs::Under("sql_scanner", prefs);
    const bool denyViews = prefs::Int(p, "sql_scanner", "blacklist_views") != 0;
    const int64_t cutoff = prefs::Int(p, "sql_scanner", "tables_testing_cutoff");
    fac.Progress("Enumerating tables - fetch");
    std::vector<std::string> out;
    for (int64_t row = 0; catalogue.Next(); ++row) {
        if (fac.StopRequested()) return std::nullopt;
        if (cutoff != 0 && row >= cutoff) {
            fac.Progress("Tables truncated at table cutoff " + std::to_string(cutoff) +
                         " for testing!");
            break;
        }
        const std::string schema = Col(catalogue, 1), table = Col(catalogue, 2),
                          type = Col(catalogue, 3);
        const std::string path = TablePath(schema, table);
        fac.ReportTable(path, "tablefound");
        if (auto skip = TableSkip(schema, table, type, denyViews)) {
            fac.ReportTable(path, "tableskip", skip->reason, std::nullopt, skip->ext);
            continue;
        }
        out.push_back(path);
        if (refs) refs->emplace_back(path, TableRef{schema, table});
    }
    return out;
}

std::optional<TableMap> MapColumns(Cursor& columns, const std::vector<std::string>& tables,
                                   const Facilities& fac, std::map<std::string, std::string>& col0,
                                   std::map<std::string, std::string>& col1) {
    fac.Progress("Enumerating COLUMNS - fetch & process");
    const std::unordered_set<std::string> listed(tables.begin(), tables.end());
    std::map<std::string, std::vector<std::pair<int64_t, std::string>>> cols;
    while (columns.Next()) {
        if (fac.StopRequested()) return std::nullopt;
        const std::string schema = Col(columns, 1), table = Col(columns, 2);
        std::string path = TablePath(schema, table);
        if (!listed.count(path)) {
            if (!listed.count(table)) continue;
            path = table;
        }
        const std::string name = Col(columns, 3);
        const int64_t ordinal = ColInt(columns, 4).value_or(0);
        if (ordinal == 1) col0[path] = name;
        if (ordinal == 2) col1[path] = name;
        if (ValueColumn(Col(columns, 7), ColInt(columns, 8), ColInt(columns, 10)))
            cols[path].emplace_back(ordinal, name);
    }
    TableMap map;
    for (const auto& t : tables) {
        auto it = cols.find(t);
        if (it == cols.end()) continue;
        std::stable_sort(it->second.begin(), it->second.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> names;
        for (auto& [o, n] : it->second) names.push_back(std::move(n));
        map.emplace_back(t, std::move(names));
    }
    fac.Progress("Enumerating COLUMNS - processing complete");
    return map;
}

std::string ScanQuery(const TableRef& ref, const std::vector<std::string>& key_fields,
                      const std::vector<std::string>& val_fields, int64_t limit) {
    std::string q = SelectList(key_fields, val_fields, Bracket);
    if (limit > 0) q.insert(7, "TOP " + std::to_string(limit) + " ");  // after "SELECT "
    q += " FROM ";
    if (!ref.schema.empty()) q += Bracket(ref.schema) + ".";
    return q + Bracket(ref.table);
}

std::string ConnectionString(const json& entry) {
    auto cs = entry.find("connection_string");
    if (cs == entry.end() || !cs->is_string() || cs->get<std::string>().empty())
        throw SqlServerConnectError("sqlserver entry needs a 'connection_string'");
    std::string out = cs->get<std::string>();
    auto connect = entry.find("connect");
    if (connect == entry.end() || !connect->is_object()) return out;
    for (const auto& [key, v] : connect->items()) {
        if (key == "timeout") continue;
        const bool keyOk =
            !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '_' || c == ' ';
            });
        std::string value;
        if (v.is_string())
            value = v.get<std::string>();
        else if (v.is_boolean())
            value = v.get<bool>() ? "yes" : "no";
        else if (v.is_number())
            value = v.dump();
        // Neither may end the keyword or open another one.
        if (!keyOk || !(v.is_string() || v.is_boolean() || v.is_number()) ||
            value.find_first_of(";{}") != std::string::npos)
            throw SqlServerConnectError("the 'connect' entry '" + key +
                                        "' cannot be passed to ODBC (a name of letters and "
                                        "digits, a value without ';', '{' or '}')");
        if (!out.empty() && out.back() != ';') out += ';';
        out += key + "=" + value;
    }
    return out;
}

std::string DiscoveryDriver() { return plat::WINDOWS ? "{SQL Server}" : "{FreeTDS}"; }

}  // namespace mssql

namespace {

class SqlServerScanner : public Connector {
public:
    SqlServerScanner(const Facilities& f, Instance inst) : Connector(f, std::move(inst)) {
        TVX_FN();
        connStr_ = mssql::ConnectionString(inst_.cfg);
        const auto& connect = inst_.cfg.contains("connect") ? inst_.cfg["connect"] : json();
        if (connect.is_object()) loginTimeout_ = LoginTimeout(connect, loginTimeout_);
        maxValueBytes_ = prefs::Int(prefs::Under("sql_scanner", inst_.prefs), "sql_scanner",
                                    "max_value_bytes");
        Connect();
    }
    ~SqlServerScanner() override { CloseConnection(); }

    void Connect() override {
        TVX_FN();
        CloseConnection();
        conn_ = std::make_unique<odbc::Connection>(connStr_, static_cast<long>(loginTimeout_));
        cur_ = std::make_unique<odbc::OdbcCursor>(*conn_, maxValueBytes_);
        cur_->Execute(mssql::kReadUncommitted);
        LOG_DEBUG(Log(), "connected {}", inst_.db_name);
    }

    void CloseConnection() override {
        cur_.reset();
        conn_.reset();
    }
    Cursor* Cur() override { return cur_.get(); }

    std::vector<std::string> CommsErrors() const override { return mssql::COMMS_ERRORS; }

    std::optional<RowCounts> EstimateRowCounts() override {
        TVX_FN();
        Need();
        cur_->Execute(mssql::kRowCountsQuery);
        if (fac_.StopRequested()) return std::nullopt;
        RowCounts counts;
        while (cur_->Next())
            counts.emplace_back(TablePath(cur_->Text(0), cur_->Text(1)), cur_->Int(3));
        return counts;
    }

    std::optional<std::vector<std::string>> EnumTableNames() override {
        TVX_FN();
        Need();
        fac_.Progress("Enumerating tables - exec");
        cur_->Tables();
        if (fac_.StopRequested()) return std::nullopt;
        refs_.clear();
        return mssql::ListTables(*cur_, inst_.prefs, fac_, &refs_);
    }

    std::optional<TableMap> EnumTableMap(const std::vector<std::string>& tableNames) override {
        TVX_FN();
        Need();
        fac_.Progress("Enumerating COLUMNS - exec)");
        cur_->Execute(mssql::kColumnsQuery);
        if (fac_.StopRequested()) return std::nullopt;
        return mssql::MapColumns(*cur_, tableNames, fac_, col0names, col1names);
    }

    std::string ScanTableQuery(const std::string& table, const std::vector<std::string>& key_fields,
                               const std::vector<std::string>& val_fields,
                               int64_t limit) const override {
        if (!cur_) throw SqlServerConnectError("the connection to " + inst_.db_name + " is closed");
        cur_->Execute(mssql::kReadUncommitted);
        return mssql::ScanQuery(RefOf(table), key_fields, val_fields, limit);
    }

private:
    void Need() const {
        if (!cur_) throw SqlServerConnectError("the connection to " + inst_.db_name + " is closed");
    }
    // The schema and name the catalogue gave; a path never listed is split
    // at its first dot.
    mssql::TableRef RefOf(const std::string& path) const {
        for (const auto& [p, ref] : refs_)
            if (p == path) return ref;
        const auto dot = path.find('.');
        if (dot == std::string::npos) return {"", path};
        return {path.substr(0, dot), path.substr(dot + 1)};
    }

    std::string connStr_;
    int64_t loginTimeout_ = 30;
    int64_t maxValueBytes_ = kDefaultMaxValueBytes;
    std::unique_ptr<odbc::Connection> conn_;
    std::unique_ptr<odbc::OdbcCursor> cur_;
    std::vector<std::pair<std::string, mssql::TableRef>> refs_;
};

}  // namespace

ConnectorFactory LoadSqlServerConnector() {
    if (!plat::WINDOWS) {
        const auto installed = odbc::InstalledDrivers();
        if (std::find(installed.begin(), installed.end(), "FreeTDS") == installed.end())
            throw TvxError(
                "no SQL Server ODBC driver is installed: the FreeTDS driver is missing (install "
                "tdsodbc)");
    }
    return [](const Facilities& f, Instance inst) -> std::unique_ptr<Connector> {
        return std::make_unique<SqlServerScanner>(f, std::move(inst));
    };
}

// Declared here: the registry finds the connector by this alone.
const ConnectorRegistrar kRegistrar(ConnectorLoader{.name = "sqlserver",
                                                    .load = [] { return LoadSqlServerConnector(); },
                                                    .discovery = SqlServerDiscovery(),
                                                    .order = 10,
                                                    .aliases = {"sqlserver", "mssql"}});

}  // namespace tvx::sqlscan
