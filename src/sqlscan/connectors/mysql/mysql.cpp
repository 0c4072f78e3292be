#include "sqlscan/connectors/mysql/mysql.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "config/errors.h"
#include "config/logging.h"
#include "config/prefreader.h"
#include "sqlscan/connectors/sqlite/sqlite.h"  // kDefaultMaxValueBytes

namespace tvx::sqlscan {

using json = nlohmann::json;

namespace {

const logging::Logger& Log() { return logging::GetLogger("mysqlscan"); }

class MysqlError : public TvxError {
public:
    explicit MysqlError(const std::string& m) : TvxError("MySQLError", m, false) {}
};

// "2013 (HY000): Lost connection to server during query": the number and the
// SQL state stay in the text so that the lost-connection fragments match.
std::string ClientError(MYSQL* m) {
    return fmt::format("{} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

// Waits are bounded even when the entry says nothing.
constexpr unsigned kDefaultConnectTimeout = 10;
constexpr unsigned kDefaultReadTimeout = 3600;
constexpr unsigned kDefaultWriteTimeout = 600;

// The statements the scan may run: reads and catalogue look-ups only.
bool IsReadStatement(std::string_view sql) {
    size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    size_t j = i;
    while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
    const std::string word = Lower(std::string(sql.substr(i, j - i)));
    return word == "select" || word == "describe" || word == "show";
}

// A streamed result: one row at a time from the server, never the whole result.
class MysqlCursor : public Cursor {
public:
    MysqlCursor(MYSQL* m, unsigned long maxRow) : m_(m), maxRow_(maxRow) {}
    ~MysqlCursor() override { Reset(); }

    void Execute(const std::string& sql) override {
        Reset();
        if (!IsReadStatement(sql))
            throw MysqlError("refusing a statement that would change the database");
        if (mysql_real_query(m_, sql.data(), sql.size()) != 0) throw MysqlError(ClientError(m_));
        res_ = mysql_use_result(m_);
        if (!res_) {
            if (mysql_errno(m_) != 0) throw MysqlError(ClientError(m_));
            return;  // a statement without a result
        }
        ncols_ = static_cast<int>(mysql_num_fields(res_));
    }
    bool Next() override {
        if (!res_) return false;
        row_ = mysql_fetch_row(res_);
        if (row_) {
            lens_ = mysql_fetch_lengths(res_);
            return true;
        }
        // The end of the rows or a failure (lost connection, value too long).
        const bool failed = mysql_errno(m_) != 0;
        std::string err = failed ? ClientError(m_) : std::string();
        // The client drops the connection, with this same error, when a row
        // is longer than the bound it was given.
        if (mysql_errno(m_) == CR_SERVER_LOST)
            err += fmt::format(" (or a row longer than the bound of {} bytes, max_value_bytes)",
                               maxRow_);
        Reset();
        if (failed) throw MysqlError(err);
        return false;
    }
    int ColumnCount() const override { return res_ ? ncols_ : 0; }
    bool ColumnText(int i, std::string_view& out) override {
        if (!row_ || i < 0 || i >= ncols_) throw MysqlError("no such column in the current row");
        if (!row_[i]) return false;
        out = std::string_view(row_[i], lens_[i]);
        return true;
    }
    std::string Text(int i) {
        std::string_view v;
        return ColumnText(i, v) ? std::string(v) : std::string();
    }
    /// All rows of the current result as texts (catalogue queries).
    std::vector<std::vector<std::optional<std::string>>> All() {
        std::vector<std::vector<std::optional<std::string>>> rows;
        while (Next()) {
            auto& r = rows.emplace_back();
            for (int i = 0; i < ncols_; ++i) {
                std::string_view v;
                if (ColumnText(i, v))
                    r.emplace_back(std::string(v));
                else
                    r.emplace_back(std::nullopt);
            }
        }
        return rows;
    }
    /// Drops the result; an unfinished one is read to its end first (the
    /// protocol has no other way to keep the connection usable).
    void Reset() {
        if (res_) mysql_free_result(res_);
        res_ = nullptr;
        row_ = nullptr;
        lens_ = nullptr;
        ncols_ = 0;
    }
    /// True while rows of a streamed result are still waiting on the socket.
    bool Unfinished() const { return res_ != nullptr; }

private:
    MYSQL* m_;
    unsigned long maxRow_;
    MYSQL_RES* res_ = nullptr;
    MYSQL_ROW row_ = nullptr;
    unsigned long* lens_ = nullptr;
    int ncols_ = 0;
};

// Connect arguments, checked one by one; the message names the key, never its value.
struct ConnectArgs {
    std::string host, user, password, database, unixSocket, charset = "utf8mb4";
    bool hasHost = false, hasUser = false, hasPassword = false, hasDatabase = false,
         hasSocket = false;
    unsigned port = 0;
    unsigned connectTimeout = kDefaultConnectTimeout, readTimeout = kDefaultReadTimeout,
             writeTimeout = kDefaultWriteTimeout;
    bool compress = false;
    std::string sslMode = "PREFERRED";
    std::string sslCa, sslCapath, sslCert, sslKey, sslCipher;
};

std::string TextArg(const std::string& key, const json& v) {
    if (!v.is_string()) throw MysqlError("connect argument '" + key + "' must be a text");
    return v.get<std::string>();
}

unsigned NumberArg(const std::string& key, const json& v, unsigned max) {
    int64_t n = -1;
    if (v.is_number_integer()) {
        n = v.get<int64_t>();
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc() || p != s.data() + s.size()) n = -1;
    }
    if (n < 0 || n > static_cast<int64_t>(max))
        throw MysqlError(
            fmt::format("connect argument '{}' must be a whole number from 0 to {}", key, max));
    return static_cast<unsigned>(n);
}

ConnectArgs ParseConnect(const json& c) {
    ConnectArgs a;
    if (!c.is_object()) throw MysqlError("mysql entry has no 'connect' table");
    for (const auto& [key, v] : c.items()) {
        if (key == "host") {
            a.host = TextArg(key, v);
            a.hasHost = true;
        } else if (key == "port") {
            a.port = NumberArg(key, v, 65535);
        } else if (key == "user") {
            a.user = TextArg(key, v);
            a.hasUser = true;
        } else if (key == "password" || key == "passwd") {
            a.password = TextArg(key, v);
            a.hasPassword = true;
        } else if (key == "database" || key == "db") {
            a.database = TextArg(key, v);
            a.hasDatabase = true;
        } else if (key == "unix_socket") {
            a.unixSocket = TextArg(key, v);
            a.hasSocket = true;
        } else if (key == "charset") {
            a.charset = TextArg(key, v);
        } else if (key == "connect_timeout") {
            a.connectTimeout = NumberArg(key, v, 3600);
        } else if (key == "read_timeout") {
            a.readTimeout = NumberArg(key, v, 86400);
        } else if (key == "write_timeout") {
            a.writeTimeout = NumberArg(key, v, 86400);
        } else if (key == "compress") {
            if (!v.is_boolean())
                throw MysqlError("connect argument 'compress' must be true or false");
            a.compress = v.get<bool>();
        } else if (key == "ssl_mode") {
            a.sslMode = TextArg(key, v);
            std::transform(a.sslMode.begin(), a.sslMode.end(), a.sslMode.begin(),
                           [](unsigned char ch) { return std::toupper(ch); });
            static const char* modes[] = {"DISABLED", "PREFERRED", "REQUIRED", "VERIFY_CA",
                                          "VERIFY_IDENTITY"};
            if (std::none_of(std::begin(modes), std::end(modes),
                             [&](const char* m) { return a.sslMode == m; }))
                throw MysqlError(
                    "connect argument 'ssl_mode' must be one of DISABLED, PREFERRED, REQUIRED, "
                    "VERIFY_CA, VERIFY_IDENTITY");
        } else if (key == "ssl_ca") {
            a.sslCa = TextArg(key, v);
        } else if (key == "ssl_capath") {
            a.sslCapath = TextArg(key, v);
        } else if (key == "ssl_cert") {
            a.sslCert = TextArg(key, v);
        } else if (key == "ssl_key") {
            a.sslKey = TextArg(key, v);
        } else if (key == "ssl_cipher") {
            a.sslCipher = TextArg(key, v);
        } else {
            throw MysqlError("unknown connect argument '" + key + "' (the mysql connector takes " +
                             fmt::format("{}", fmt::join(MysqlConnectKeys(), ", ")) + ")");
        }
    }
    return a;
}

class MysqlScanner : public Connector {
public:
    MysqlScanner(const Facilities& f, Instance inst) : Connector(f, std::move(inst)) {
        TVX_FN();
        args_ = ParseConnect(inst_.cfg.contains("connect") ? inst_.cfg["connect"] : json());
        maxValueBytes_ = prefs::Int(prefs::Under("sql_scanner", inst_.prefs), "sql_scanner",
                                    "max_value_bytes");
        Connect();
    }
    ~MysqlScanner() override { CloseConnection(); }

    void Connect() override {
        TVX_FN();
        CloseConnection();
        MYSQL* m = mysql_init(nullptr);
        if (!m) throw MysqlError("out of memory making a client handle");
        try {
            SetOptions(m);
            const char* host = args_.hasHost ? args_.host.c_str() : nullptr;
            const char* socket = args_.hasSocket ? args_.unixSocket.c_str() : nullptr;
            if (!mysql_real_connect(m, host, args_.hasUser ? args_.user.c_str() : nullptr,
                                    args_.hasPassword ? args_.password.c_str() : nullptr,
                                    args_.hasDatabase ? args_.database.c_str() : nullptr,
                                    args_.port, socket, 0))
                throw MysqlError(ClientError(m));
            const char* cipher = mysql_get_ssl_cipher(m);
            if (!cipher && args_.sslMode != "DISABLED" && args_.sslMode != "PREFERRED")
                throw MysqlError("the server does not offer TLS (ssl_mode " + args_.sslMode + ")");
            // Every session, the first and every one after a reconnect, reads
            // only: no write is possible, and rows are read without a snapshot
            // or any lock beyond what a plain read takes. The server's wait for
            // a slow reader is raised so a throttled job keeps its stream.
            for (const char* s :
                 {"SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED",
                  "SET SESSION TRANSACTION READ ONLY", "SET SESSION net_write_timeout = 600"})
                if (mysql_query(m, s) != 0) throw MysqlError(ClientError(m));
            LOG_DEBUG(Log(), "connected {} (server {}, {})", inst_.db_name,
                      mysql_get_server_info(m), cipher ? cipher : "no TLS");
        } catch (...) {
            mysql_close(m);
            throw;
        }
        conn_ = m;
        cur_ = std::make_unique<MysqlCursor>(conn_, MaxPacket());
    }

    void CloseConnection() override {
        if (cur_ && cur_->Unfinished() && conn_) {
            // Rows still on the way (a stopped scan): cut the socket first so
            // the result is dropped without reading the rest of the table.
            mariadb_cancel(conn_);
        }
        cur_.reset();
        if (conn_) mysql_close(conn_);
        conn_ = nullptr;
    }
    Cursor* Cur() override { return cur_.get(); }

    std::vector<std::string> CommsErrors() const override {
        return {"ost connection to", "gone away"};
    }

    std::optional<RowCounts> EstimateRowCounts() override {
        TVX_FN();
        Need();
        cur_->Execute(
            "SELECT table_schema, table_name, table_rows FROM  information_schema.tables");
        RowCounts counts;
        for (const auto& r : cur_->All()) {
            if (!r[0] || !r[1] || !r[2]) continue;
            int64_t n = 0;
            auto [p, ec] = std::from_chars(r[2]->data(), r[2]->data() + r[2]->size(), n);
            if (ec != std::errc()) continue;
            counts.emplace_back(TablePath(*r[0], *r[1]), n);
        }
        return counts;
    }

    std::optional<std::vector<std::string>> EnumTableNames() override {
        TVX_FN();
        Need();
        fac_.Progress("Enumerating tables");
        cur_->Execute("SELECT table_schema, table_name FROM information_schema.tables");
        const auto rows = cur_->All();
        if (fac_.StopRequested()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& r : rows) {
            const std::string schema = r[0].value_or(""), name = r[1].value_or("");
            const std::string path = TablePath(schema, name);
            parts_[path] = {schema, name};
            fac_.ReportTable(path, "tablefound");
            if (schema == "information_schema") {
                fac_.ReportTable(path, "tableskip", "information_schema schema");
                continue;
            }
            out.push_back(path);
        }
        return out;
    }

    std::optional<TableMap> EnumTableMap(const std::vector<std::string>& tableNames) override {
        TVX_FN();
        Need();
        fac_.Progress("Enumerating Tables & Columns");
        TableMap map;
        for (const auto& table : tableNames) {
            cur_->Execute("DESCRIBE " + QuotedTable(table));
            const auto rows = cur_->All();
            if (fac_.StopRequested()) return std::nullopt;
            std::vector<std::string> cols;
            std::map<std::string, std::string> types;
            for (size_t i = 0; i < rows.size(); ++i) {
                const std::string field = rows[i][0].value_or("");
                if (i == 0) col0names[table] = field;
                if (i == 1) col1names[table] = field;
                if (rows[i].size() > 1) types[field] = Lower(rows[i][1].value_or(""));
                if (rows[i].size() > 1 && MysqlIsValueColumn(rows[i][1].value_or("")))
                    cols.push_back(field);
            }
            if (!cols.empty()) {
                ReadOrderKey(table, types);
                map.emplace_back(table, std::move(cols));
            }
        }
        fac_.Progress("Enumeration Complete");
        return map;
    }

    std::string ScanTableQuery(const std::string& table, const std::vector<std::string>& key_fields,
                               const std::vector<std::string>& val_fields,
                               int64_t limit) const override {
        std::string q = SelectList(key_fields, val_fields, QuoteIdentBack);
        q += " FROM " + QuotedTable(table);
        if (limit > 0) q += " LIMIT " + std::to_string(limit);
        return q;
    }

    std::string ResumableScanQuery(const std::string& table,
                                   const std::vector<std::string>& key_fields,
                                   const std::vector<std::string>& val_fields,
                                   const std::vector<std::string>& after, int64_t limit) override {
        const std::vector<std::string>& order = orderKeys.at(table);
        const std::vector<KeyKind>& kinds = keyKinds_.at(table);
        std::vector<std::string> cols = val_fields;
        cols.insert(cols.end(), order.begin(), order.end());
        std::string q = SelectList(key_fields, cols, QuoteIdentBack) + " FROM " + QuotedTable(table);
        std::string by;
        for (const auto& c : order) by += (by.empty() ? "" : ", ") + QuoteIdentBack(c);
        if (!after.empty()) {
            if (after.size() != order.size())
                throw MysqlError("order-key values do not match the key");
            std::string vals;
            for (size_t i = 0; i < after.size(); ++i)
                vals += (i ? ", " : "") + Literal(after[i], kinds[i]);
            q += " WHERE (" + by + ") > (" + vals + ")";
        }
        q += " ORDER BY " + by;
        if (limit > 0) q += " LIMIT " + std::to_string(limit);
        return q;
    }

private:
    // How an order-key value is written back into a query.
    enum class KeyKind { Number, Text, Bytes };

    // A number column compared with a quoted text compares as floating point
    // (wrong past 2^53): numbers go unquoted once checked to be plain numbers;
    // binary values as hexadecimal; texts escaped for the connection.
    std::string Literal(const std::string& v, KeyKind kind) const {
        if (kind == KeyKind::Number) {
            size_t i = v.size() > 1 && v[0] == '-' ? 1 : 0;
            bool ok = i < v.size(), dot = false;
            for (; ok && i < v.size(); ++i)
                if (v[i] == '.' && !dot && i + 1 < v.size())
                    dot = true;
                else
                    ok = std::isdigit(static_cast<unsigned char>(v[i])) != 0;
            if (!ok) throw MysqlError("an order-key value of a number column is not a number");
            return v;
        }
        if (kind == KeyKind::Bytes) {
            static const char* hex = "0123456789ABCDEF";
            std::string out = "X'";
            for (unsigned char c : v) {
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            return out + "'";
        }
        if (!conn_) throw MysqlError("the connection to the server is closed");
        std::string buf(v.size() * 2 + 1, '\0');
        const unsigned long n = mysql_real_escape_string(conn_, buf.data(), v.data(), v.size());
        if (n == static_cast<unsigned long>(-1)) throw MysqlError(ClientError(conn_));
        buf.resize(n);
        return "'" + buf + "'";
    }

    // The order key of a table: its primary key, else the first unique key
    // over whole columns that are never NULL, of types whose text form reads
    // back to the same value and sorts as the column does (no floating point,
    // enum, set, bit or large objects).
    void ReadOrderKey(const std::string& table, const std::map<std::string, std::string>& types) {
        cur_->Execute("SHOW KEYS FROM " + QuotedTable(table));
        const auto rows = cur_->All();
        std::string name;
        std::vector<std::string> cols;
        std::vector<KeyKind> kinds;
        bool usable = false;
        auto finish = [&] {
            if (usable && !cols.empty() && !orderKeys.count(table)) {
                orderKeys[table] = cols;
                keyKinds_[table] = kinds;
            }
        };
        for (const auto& r : rows) {
            if (r.size() < 10) return;
            const std::string key = r[2].value_or("");
            if (key != name) {
                finish();
                name = key;
                cols.clear();
                kinds.clear();
                usable = r[1].value_or("1") == "0";
            }
            const std::string col = r[4].value_or("");
            auto t = types.find(col);
            std::optional<KeyKind> kind = t == types.end() ? std::nullopt : KeyKindOf(t->second);
            if (!kind || r[7] || r[9].value_or("") == "YES") usable = false;
            cols.push_back(col);
            kinds.push_back(kind.value_or(KeyKind::Text));
        }
        finish();
    }

    static std::optional<KeyKind> KeyKindOf(const std::string& type) {
        auto starts = [&](const char* p) { return type.rfind(p, 0) == 0; };
        for (const char* p : {"tinyint", "smallint", "mediumint", "int", "bigint", "decimal",
                              "numeric", "year"})
            if (starts(p)) return KeyKind::Number;
        for (const char* p : {"binary", "varbinary"})
            if (starts(p)) return KeyKind::Bytes;
        for (const char* p : {"char", "varchar", "date", "datetime", "timestamp", "time"})
            if (starts(p)) return KeyKind::Text;
        return std::nullopt;
    }

    void SetOptions(MYSQL* m) const {
        auto opt = [&](mysql_option o, const void* v) {
            if (mysql_optionsv(m, o, v) != 0)
                throw MysqlError(fmt::format("client option {} refused", static_cast<int>(o)));
        };
        opt(MYSQL_OPT_CONNECT_TIMEOUT, &args_.connectTimeout);
        opt(MYSQL_OPT_READ_TIMEOUT, &args_.readTimeout);
        opt(MYSQL_OPT_WRITE_TIMEOUT, &args_.writeTimeout);
        opt(MYSQL_SET_CHARSET_NAME, args_.charset.c_str());
        // A server never gets to read a file of this computer.
        const unsigned noLocalInfile = 0;
        opt(MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
        // One row (and so one value) is bounded: a larger one fails the table.
        const unsigned long maxPacket = MaxPacket();
        opt(MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
        if (args_.compress) opt(MYSQL_OPT_COMPRESS, nullptr);
        if (args_.sslMode != "DISABLED") {
            // Asking for TLS makes the client use it whenever the server offers
            // it; without a certificate check it still connects to a server
            // that offers none (REQUIRED and up are checked after connecting).
            const my_bool on = 1;
            opt(MYSQL_OPT_SSL_ENFORCE, &on);
            auto path = [&](mysql_option o, const std::string& v) {
                if (!v.empty()) opt(o, v.c_str());
            };
            path(MYSQL_OPT_SSL_CA, args_.sslCa);
            path(MYSQL_OPT_SSL_CAPATH, args_.sslCapath);
            path(MYSQL_OPT_SSL_CERT, args_.sslCert);
            path(MYSQL_OPT_SSL_KEY, args_.sslKey);
            path(MYSQL_OPT_SSL_CIPHER, args_.sslCipher);
            const my_bool verify =
                args_.sslMode == "VERIFY_CA" || args_.sslMode == "VERIFY_IDENTITY";
            opt(MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        }
    }

    // The client's packet bound: 1 MiB to 1 GiB.
    unsigned long MaxPacket() const {
        return static_cast<unsigned long>(
            std::min<int64_t>(std::max<int64_t>(maxValueBytes_, 1 << 20), 1LL << 30));
    }

    // Schema and table name of a path, each quoted; the names seen in the
    // catalogue are kept because either may contain a dot.
    std::string QuotedTable(const std::string& path) const {
        auto it = parts_.find(path);
        std::pair<std::string, std::string> p;
        if (it != parts_.end()) {
            p = it->second;
        } else {
            const size_t dot = path.find('.');
            p = dot == std::string::npos
                    ? std::make_pair(std::string(), path)
                    : std::make_pair(path.substr(0, dot), path.substr(dot + 1));
        }
        return p.first.empty() ? QuoteIdentBack(p.second)
                               : QuoteIdentBack(p.first) + "." + QuoteIdentBack(p.second);
    }

    void Need() const {
        if (!cur_) throw MysqlError("the connection to the server is closed");
    }

    ConnectArgs args_;
    int64_t maxValueBytes_ = kDefaultMaxValueBytes;
    MYSQL* conn_ = nullptr;
    std::unique_ptr<MysqlCursor> cur_;
    std::map<std::string, std::pair<std::string, std::string>> parts_;
    std::map<std::string, std::vector<KeyKind>> keyKinds_;
};

}  // namespace

bool MysqlIsValueColumn(std::string_view type) {
    std::vector<std::string> runs;
    std::string cur;
    for (char c : type) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80 && std::isalnum(u)) {
            cur += c;
        } else if (!cur.empty()) {
            runs.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) runs.push_back(std::move(cur));
    if (runs.empty()) return false;
    if (runs.size() >= 2) {
        const std::string& r = runs[1];
        if (!std::all_of(r.begin(), r.end(), [](unsigned char c) { return std::isdigit(c); }))
            return true;
        unsigned n = 0;
        for (char c : r)
            if ((n = n * 10 + static_cast<unsigned>(c - '0')) >= 13) return true;
        return false;
    }
    const std::string l = Lower(runs[0]);
    return std::find(MYSQL_OK_COL_TYPES.begin(), MYSQL_OK_COL_TYPES.end(), l) !=
           MYSQL_OK_COL_TYPES.end();
}

const std::vector<std::string>& MysqlConnectKeys() {
    static const std::vector<std::string> keys = {
        "host",      "port",        "user",    "password",        "passwd",       "database",
        "db",        "unix_socket", "charset", "connect_timeout", "read_timeout", "write_timeout",
        "compress",  "ssl_mode",    "ssl_ca",  "ssl_capath",      "ssl_cert",     "ssl_key",
        "ssl_cipher"};
    return keys;
}

ConnectorFactory LoadMysqlConnector() {
    static std::once_flag once;
    static int rc = 0;
    std::call_once(once, [] { rc = mysql_library_init(0, nullptr, nullptr); });
    if (rc != 0) throw TvxError("the MySQL/MariaDB client library did not initialise");
    return [](const Facilities& f, Instance inst) -> std::unique_ptr<Connector> {
        return std::make_unique<MysqlScanner>(f, std::move(inst));
    };
}

// Declared here: the registry finds the connector by this alone.
const ConnectorRegistrar kRegistrar(ConnectorLoader{
    .name = "mysql",
    .load = [] { return LoadMysqlConnector(); },
    .order = 30,
    .aliases = {"maria", "mariadb", "myisam", "innodb"}});

}  // namespace tvx::sqlscan
