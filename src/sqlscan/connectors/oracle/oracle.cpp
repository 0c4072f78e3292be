#include "sqlscan/connectors/oracle/oracle.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>

#include "config/prefreader.h"
#include "config/errors.h"
#include "config/logging.h"
#include "sqlscan/connectors/sqlite/sqlite.h"

namespace tvx::sqlscan {
namespace {

const logging::Logger& Log() { return logging::GetLogger("oraclescan"); }

bool In(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

std::optional<int64_t> ParseInt(std::string_view s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Column i of the current row; none for NULL.
std::optional<std::string> Col(Cursor& cur, int i) {
    std::string_view v;
    if (!cur.ColumnText(i, v)) return std::nullopt;
    return std::string(v);
}
std::string Text(Cursor& cur, int i) { return Col(cur, i).value_or(""); }
std::optional<int64_t> Int(Cursor& cur, int i) {
    auto t = Col(cur, i);
    return t ? ParseInt(*t) : std::nullopt;
}

// One descriptor value: anything that could open, close or assign inside the
// descriptor is refused rather than escaped (the syntax has no escape).
std::string DescriptorValue(const nlohmann::json& parts, const char* key) {
    const auto& v = parts[key];
    std::string s;
    if (v.is_string())
        s = v.get<std::string>();
    else if (v.is_number_integer())
        s = std::to_string(v.get<int64_t>());
    else
        throw TvxError(std::string("connect descriptor part '") + key +
                       "' must be a text or a whole number");
    if (s.empty()) throw TvxError(std::string("connect descriptor part '") + key + "' is empty");
    for (unsigned char c : s)
        if (c < 0x21 || c == 0x7f || c == '(' || c == ')' || c == '=' || c == '"' || c == '\'' ||
            c == '\\')
            throw TvxError(std::string("connect descriptor part '") + key +
                           "' holds a character that is not allowed (spaces, control "
                           "characters, parentheses, '=', quotes, backslash)");
    return s;
}

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

class OracleScanner : public Connector {
public:
    OracleScanner(const Facilities& f, Instance inst, const std::shared_ptr<OracleClient>& direct,
                  const OracleClientLoader& instantLoader)
        : Connector(f, std::move(inst)) {
        TVX_FN();
        auto& cfg = inst_.cfg;
        if (!cfg.contains("connect") || !cfg["connect"].is_object())
            throw TvxError("oracle entry has no 'connect' table");
        // Only the boolean true asks for the Instant Client; 1 or "yes" do not.
        const bool instant = cfg.contains("use_instant_client") &&
                             cfg["use_instant_client"].is_boolean() &&
                             cfg["use_instant_client"].get<bool>();
        if (instant) {
            std::string dir;
            if (cfg.contains("instant_client_dir")) {
                if (!cfg["instant_client_dir"].is_string())
                    throw TvxError("'instant_client_dir' must be a folder name");
                dir = cfg["instant_client_dir"].get<std::string>();
            }
            client_ = instantLoader(dir);
            LOG_DEBUG(Log(), "{}: Instant Client loaded from {}", inst_.db_name,
                      dir.empty() ? std::string("the system search") : dir);
        } else {
            client_ = direct;
        }
        if (!client_) throw TvxError("no Oracle client");
        maxValueBytes_ = prefs::Int(prefs::Under("sql_scanner", inst_.prefs), "sql_scanner",
                                    "max_value_bytes");
        if (maxValueBytes_ <= 0) maxValueBytes_ = kDefaultMaxValueBytes;
        auto& connect = cfg["connect"];
        for (const auto& [k, v] : connect.items()) {
            if (k != "user" && k != "password" && k != "dsn")
                throw TvxError("connect argument '" + k +
                               "' is not taken (user, password and dsn are)");
            if (k != "dsn" && !v.is_string())
                throw TvxError("connect argument '" + k + "' must be a text");
        }
        // Built once: every later connect (and reconnect) uses the same text.
        if (connect.contains("dsn") && connect["dsn"].is_object())
            connect["dsn"] = MakeOracleConnectDescriptor(connect["dsn"]);
        if (connect.contains("dsn") && !connect["dsn"].is_string())
            throw TvxError("connect argument 'dsn' must be a text or a table of descriptor parts");
        Connect();
    }
    ~OracleScanner() override { CloseConnection(); }

    void Connect() override {
        TVX_FN();
        CloseConnection();
        const auto& connect = inst_.cfg["connect"];
        OracleConnectArgs args;
        args.user = connect.value("user", std::string());
        args.password = connect.value("password", std::string());
        args.dsn = connect.value("dsn", std::string());
        conn_ = client_->Connect(args);
        cur_ = conn_->OpenCursor(maxValueBytes_);
        LOG_DEBUG(Log(), "connected {}", inst_.db_name);
    }

    void CloseConnection() override {
        cur_.reset();
        conn_.reset();
    }
    Cursor* Cur() override { return cur_.get(); }

    std::vector<std::string> CommsErrors() const override { return oracle::COMMS_ERRORS; }

    std::optional<RowCounts> EstimateRowCounts() override {
        TVX_FN();
        std::string sql = "SELECT owner,table_name,num_rows FROM all_tables where owner not in (";
        for (size_t i = 0; i < oracle::TABLE_OWNER_BLACKLIST.size(); ++i)
            sql += (i ? "," : "") + QuoteLiteralSingle(oracle::TABLE_OWNER_BLACKLIST[i]);
        sql += ")";
        Cursor& cur = Need();
        cur.Execute(sql);
        RowCounts counts;
        while (cur.Next()) {
            if (fac_.StopRequested()) return std::nullopt;
            // Never analysed (NULL) or analysed empty: left out.
            const auto n = Int(cur, 2);
            if (!n || *n == 0) continue;
            counts.emplace_back(TablePath(Text(cur, 0), Text(cur, 1)), *n);
        }
        return counts;
    }

    std::optional<std::vector<std::string>> EnumTableNames() override {
        TVX_FN();
        Cursor& cur = Need();
        fac_.Progress("Listing table names - query");
        cur.Execute("SELECT owner,table_name FROM all_tables");
        fac_.Progress("Listing table names - procesing");
        std::vector<std::string> out;
        while (cur.Next()) {
            if (fac_.StopRequested()) return std::nullopt;
            std::string owner = Text(cur, 0), table = Text(cur, 1);
            const std::string path = TablePath(owner, table);
            fac_.ReportTable(path, "tablefound");
            if (!inst_.testing) fac_.RowProgress("Listing table names - " + path);
            if (In(oracle::TABLE_OWNER_BLACKLIST, owner)) {
                fac_.ReportTable(path, "tableskip", "owner blacklist");
            } else if (table.rfind("SYS_IOT_OVER_", 0) == 0) {
                fac_.ReportTable(path, "tableskip", "sys_iot_over_*");
            } else {
                parts_[path] = {std::move(owner), std::move(table)};
                out.push_back(path);
            }
        }
        return out;
    }

    std::optional<TableMap> EnumTableMap(const std::vector<std::string>& tableNames) override {
        TVX_FN();
        Cursor& cur = Need();
        fac_.Progress("Listing table columns - query");
        cur.Execute(
            "SELECT owner,table_name,column_name,data_type,data_precision,column_id,char_length "
            "FROM ALL_TAB_COLS WHERE OWNER != 'SYS' ORDER BY owner,table_name,column_id");
        const std::set<std::string> wanted(tableNames.begin(), tableNames.end());
        std::unordered_map<std::string, std::vector<std::string>> cols;
        while (cur.Next()) {
            if (fac_.StopRequested()) return std::nullopt;
            std::string owner = Text(cur, 0), table = Text(cur, 1);
            const std::string path = TablePath(owner, table);
            if (!wanted.count(path)) continue;
            parts_.try_emplace(path, std::move(owner), std::move(table));
            std::string column = Text(cur, 2);
            const auto id = Int(cur, 5);
            if (id == 1) col0names[path] = column;
            if (id == 2) col1names[path] = column;
            if (!OracleValueColumn(Text(cur, 3), Int(cur, 4), Int(cur, 6))) continue;
            fac_.RowProgress("Listing table columns - " + path + " / " + column);
            cols[path].push_back(std::move(column));
        }
        TableMap map;
        for (const auto& t : tableNames) {
            auto it = cols.find(t);
            if (it != cols.end()) map.emplace_back(t, std::move(it->second));
        }
        fac_.Progress("Listing COLUMNS - processing complete");
        return map;
    }

    std::string ScanTableQuery(const std::string& table, const std::vector<std::string>& key_fields,
                               const std::vector<std::string>& val_fields,
                               int64_t limit) const override {
        std::string q = SelectList(key_fields, val_fields, QuoteIdentDouble);
        // Owner and table quoted apart: a dot inside either stays part of the name.
        auto it = parts_.find(table);
        std::string owner, name;
        if (it != parts_.end()) {
            owner = it->second.first;
            name = it->second.second;
        } else {
            const auto dot = table.find('.');
            owner = table.substr(0, dot);
            name = dot == std::string::npos ? std::string() : table.substr(dot + 1);
        }
        q += " FROM " + QuoteIdentDouble(owner) + "." + QuoteIdentDouble(name);
        if (limit > 0) q += " WHERE rownum <= " + std::to_string(limit);
        return q;
    }

private:
    Cursor& Need() {
        if (!cur_) throw TvxError("connection was closed: no open session");
        return *cur_;
    }

    std::shared_ptr<OracleClient> client_;
    std::unique_ptr<OracleConnection> conn_;
    std::unique_ptr<Cursor> cur_;
    int64_t maxValueBytes_ = kDefaultMaxValueBytes;
    // Table path -> (owner, table name) as the catalogue gave them.
    std::unordered_map<std::string, std::pair<std::string, std::string>> parts_;
};

}  // namespace

std::string MakeOracleConnectDescriptor(const nlohmann::json& parts) {
    if (!parts.is_object()) throw TvxError("connect descriptor parts must be a table");
    static const std::vector<std::string> known = {
        "host",   "port",          "sid",    "service_name", "protocol",
        "server", "instance_name", "region", "sharding_key", "super_sharding_key"};
    for (const auto& [k, v] : parts.items())
        if (!In(known, k)) throw TvxError("connect descriptor part '" + k + "' is not known");
    if (!parts.contains("host")) throw TvxError("connect descriptor needs 'host'");
    const bool sid = parts.contains("sid"), service = parts.contains("service_name");
    if (sid == service) throw TvxError("connect descriptor needs one of 'sid' and 'service_name'");

    std::string port = "1521";
    if (parts.contains("port")) {
        port = DescriptorValue(parts, "port");
        const auto n = ParseInt(port);
        if (!n || *n < 1 || *n > 65535)
            throw TvxError("connect descriptor part 'port' must be a port number");
        port = std::to_string(*n);
    }
    std::string protocol = "TCP";
    if (parts.contains("protocol")) {
        protocol = Upper(DescriptorValue(parts, "protocol"));
        if (protocol != "TCP" && protocol != "TCPS")
            throw TvxError("connect descriptor part 'protocol' must be TCP or TCPS");
    }
    std::string d = "(DESCRIPTION=(ADDRESS=(PROTOCOL=" + protocol +
                    ")(HOST=" + DescriptorValue(parts, "host") + ")(PORT=" + port +
                    "))(CONNECT_DATA=";
    d += sid ? "(SID=" + DescriptorValue(parts, "sid") + ")"
             : "(SERVICE_NAME=" + DescriptorValue(parts, "service_name") + ")";
    if (parts.contains("server")) {
        const std::string server = Upper(DescriptorValue(parts, "server"));
        if (server != "DEDICATED" && server != "SHARED" && server != "POOLED")
            throw TvxError("connect descriptor part 'server' must be DEDICATED, SHARED or POOLED");
        d += "(SERVER=" + server + ")";
    }
    for (const char* k : {"instance_name", "region", "sharding_key", "super_sharding_key"})
        if (parts.contains(k)) d += "(" + Upper(k) + "=" + DescriptorValue(parts, k) + ")";
    return d + "))";
}

bool OracleValueColumn(const std::string& dataType, std::optional<int64_t> dataPrecision,
                       std::optional<int64_t> charLength) {
    // TIMESTAMP(6) WITH TIME ZONE -> TIMESTAMP WITH TIME ZONE
    std::string bare;
    for (char c : dataType)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '(' && c != ')') bare += c;
    if (In(oracle::TYPES_BLACKLIST, bare)) return false;
    if (In(oracle::CHAR_TYPES, dataType) && charLength && *charLength < 13) return false;
    if (dataPrecision && *dataPrecision < 13) return false;
    return true;
}

std::string OracleClientErrorText(int code, const std::string& message) {
    // Errors after which the session cannot be used again.
    static const std::set<int> dead = {22,    28,    31,    45,    378,   602,   603,  609,  1012,
                                       1041,  1043,  1089,  1092,  2396,  3113,  3114, 3122, 3135,
                                       12153, 12537, 12547, 12570, 12583, 27146, 28511};
    if (dead.count(code))
        return "connection was closed by ORA-" + std::to_string(code) + ": " + message;
    return message;
}

ConnectorFactory OracleConnectorFactory(std::shared_ptr<OracleClient> direct,
                                        OracleClientLoader instantLoader) {
    return [direct = std::move(direct), instantLoader = std::move(instantLoader)](
               const Facilities& f, Instance inst) -> std::unique_ptr<Connector> {
        return std::make_unique<OracleScanner>(f, std::move(inst), direct, instantLoader);
    };
}

ConnectorFactory LoadOracleConnector() {
    return OracleConnectorFactory(LoadOracleClient(""), LoadOracleClient);
}

// Declared here: the registry finds the connector by this alone.
const ConnectorRegistrar kRegistrar(ConnectorLoader{
    .name = "oracle", .load = [] { return LoadOracleConnector(); }, .order = 20});

}  // namespace tvx::sqlscan
