#include "sqlscan/sqlscanner_postgresql.h"

#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <set>

#include "config/prefreader.h"
#include "config/errors.h"
#include "config/logging.h"
#include "config/safetext.h"

namespace tvx::sqlscan {
namespace {

using json = nlohmann::json;

const logging::Logger& Log() { return logging::GetLogger("postgres_scan"); }

constexpr Oid kByteaOid = 17;

class PgError : public TvxError {
public:
    explicit PgError(const std::string& m) : TvxError("PostgresError", m, false) {}
};

std::string TrimEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

bool HasCommsFragment(const std::string& m) {
    for (const auto& f : PG_COMMS_ERRORS)
        if (m.find(f) != std::string::npos) return true;
    return false;
}

// A lost connection does not always say so in words (a server stopped at
// once ends the session with "terminating connection due to ..."): when the
// connection is gone, the text says it, so that the driver reconnects.
[[noreturn]] void Fail(PGconn* c, std::string msg) {
    msg = TrimEnd(std::move(msg));
    if (msg.empty()) msg = "PostgreSQL query failed";
    if ((!c || PQstatus(c) == CONNECTION_BAD) && !HasCommsFragment(msg))
        msg += " (connection lost: server closed the connection unexpectedly)";
    throw PgError(msg);
}

int HexVal(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// bytea in text form is "\x" and two hex digits per byte (bytea_output is
// set to hex for the session).
void DecodeByteaHex(const char* v, int len, std::string& out) {
    out.clear();
    if (len < 2 || v[0] != '\\' || v[1] != 'x') throw PgError("bytea value not in hex form");
    out.reserve(static_cast<size_t>(len - 2) / 2);
    for (int i = 2; i + 1 < len; i += 2) {
        const int hi = HexVal(v[i]), lo = HexVal(v[i + 1]);
        if (hi < 0 || lo < 0) throw PgError("bad hex digit in a bytea value");
        out += static_cast<char>(hi * 16 + lo);
    }
}

// Notices go to the log, never to the console of a command.
void NoticeToLog(void*, const char* message) {
    LOG_DEBUG(Log(), "server notice: {}", SafeText(TrimEnd(message ? message : "")));
}

/// One query at a time, streamed row by row (single-row mode). Each query is
/// sent on the extended protocol, which takes one statement only.
class PgCursor : public Cursor {
public:
    explicit PgCursor(PGconn* c) : c_(c) {}
    ~PgCursor() override { Clear(); }

    void Execute(const std::string& sql) override {
        Drop();
        ncols_ = -1;  // a new result: column types are read again
        if (!PQsendQueryParams(c_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
            Fail(c_, PQerrorMessage(c_));
        busy_ = true;
        if (!PQsetSingleRowMode(c_)) {
            Drop();
            Fail(c_, "single-row mode refused");
        }
        // The first result says at once whether the query was accepted.
        pending_ = Fetch();
    }

    bool Next() override {
        if (pending_) {
            pending_ = false;
            return res_ != nullptr;
        }
        if (!busy_) return false;
        return Fetch();
    }

    int ColumnCount() const override { return res_ ? PQnfields(res_) : std::max(ncols_, 0); }

    bool ColumnText(int i, std::string_view& out) override {
        if (!res_ || i < 0 || i >= PQnfields(res_)) throw PgError("no such column in the result");
        if (PQgetisnull(res_, 0, i)) return false;
        const char* v = PQgetvalue(res_, 0, i);
        const int len = PQgetlength(res_, 0, i);
        if (bytea_[static_cast<size_t>(i)]) {
            std::string& b = buf_[static_cast<size_t>(i)];
            DecodeByteaHex(v, len, b);
            out = b;
        } else {
            out = std::string_view(v, static_cast<size_t>(len));
        }
        return true;
    }

    /// Column `i` of the current row as text ("" for NULL).
    std::string Text(int i) {
        std::string_view v;
        return ColumnText(i, v) ? std::string(v) : std::string();
    }
    std::optional<int64_t> Int(int i) {
        const std::string t = Text(i);
        if (t.empty()) return std::nullopt;
        try {
            return std::stoll(t);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

private:
    // Reads the next result: true with a row in res_, false at the end.
    bool Fetch() {
        Clear();
        PGresult* r = PQgetResult(c_);
        if (!r) {
            busy_ = false;
            return false;
        }
        switch (PQresultStatus(r)) {
            case PGRES_SINGLE_TUPLE:
                Take(r);
                return true;
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK:
                // The end of the rows; what follows is the end of the query.
                ncols_ = PQnfields(r);
                PQclear(r);
                DrainQuietly();
                return false;
            default: {
                std::string msg = PQresultErrorMessage(r);
                PQclear(r);
                // A lost connection may add its own text in a further result.
                while (PGresult* more = PQgetResult(c_)) {
                    const char* m = PQresultErrorMessage(more);
                    if (m && *m) msg += std::string(msg.empty() ? "" : "\n") + m;
                    PQclear(more);
                }
                busy_ = false;
                Fail(c_, msg.empty() ? PQerrorMessage(c_) : msg);
            }
        }
    }

    void Take(PGresult* r) {
        res_ = r;
        const int n = PQnfields(r);
        if (ncols_ != n) {
            bytea_.assign(static_cast<size_t>(n), false);
            buf_.assign(static_cast<size_t>(n), std::string());
            for (int i = 0; i < n; ++i) bytea_[static_cast<size_t>(i)] = PQftype(r, i) == kByteaOid;
            ncols_ = n;
        }
    }

    void DrainQuietly() {
        while (PGresult* r = PQgetResult(c_)) PQclear(r);
        busy_ = false;
    }

    // Drops a result that was not read to its end: the server is asked to
    // cancel the query, and what it had sent already is read and discarded.
    void Drop() {
        Clear();
        pending_ = false;
        if (!busy_) return;
        if (PQstatus(c_) == CONNECTION_OK) {
            if (PGcancel* cn = PQgetCancel(c_)) {
                char err[256];
                if (!PQcancel(cn, err, sizeof err)) LOG_DEBUG(Log(), "cancel refused: {}", err);
                PQfreeCancel(cn);
            }
        }
        DrainQuietly();
    }

    void Clear() {
        if (res_) PQclear(res_);
        res_ = nullptr;
    }

    PGconn* c_;
    PGresult* res_ = nullptr;
    bool busy_ = false;     // a query's results are still coming
    bool pending_ = false;  // res_ holds a row that Next() has not handed out yet
    int ncols_ = -1;
    std::vector<bool> bytea_;
    std::vector<std::string> buf_;
};

class PostgresScanner : public SQLScanner {
public:
    PostgresScanner(const Facilities& f, Instance inst) : SQLScanner(f, std::move(inst)) {
        TVX_FN();
        auto& connect = inst_.cfg["connect"];
        if (!connect.is_object()) throw TvxError("postgresql entry has no 'connect' table");
        if (!connect.contains("connect_timeout"))
            connect["connect_timeout"] = kPgDefaultConnectTimeout;
        // A server that vanished without closing the connection is noticed
        // in about two minutes instead of the system's two hours.
        for (const auto& [k, v] : kPgDefaultKeepalives)
            if (!connect.contains(k)) connect[k] = v;
        params_ = PgConnectParams(connect);
        const int64_t bv =
            prefs::Int(prefs::Under("sql_scanner", inst_.prefs), "sql_scanner", "blacklist_views");
        blacklistViews_ = bv != 0;  // -1 counts as 1
        Connect();
    }
    ~PostgresScanner() override { CloseConnection(); }

    void Connect() override {
        TVX_FN();
        CloseConnection();
        // Keywords and values go to libpq as separate arrays and the database
        // name is not expanded as a connection string: a value is only ever
        // the value of its own keyword.
        std::vector<const char*> kw, val;
        for (const auto& [k, v] : params_) {
            kw.push_back(k.c_str());
            val.push_back(v.c_str());
        }
        kw.push_back(nullptr);
        val.push_back(nullptr);
        PGconn* c = PQconnectdbParams(kw.data(), val.data(), 0);
        if (!c) throw PgError("out of memory making a PostgreSQL connection");
        if (PQstatus(c) != CONNECTION_OK) {
            std::string msg = TrimEnd(PQerrorMessage(c));
            PQfinish(c);
            throw PgError(msg.empty() ? "could not connect to the PostgreSQL server" : msg);
        }
        PQsetNoticeProcessor(c, NoticeToLog, nullptr);
        // libpq runs every statement in its own transaction (autocommit);
        // the session's transactions are read-only.
        for (const char* stmt : {kPgReadOnlySession, "SET bytea_output = 'hex'"}) {
            PGresult* r = PQexec(c, stmt);
            const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
            std::string msg = ok ? "" : (r ? PQresultErrorMessage(r) : PQerrorMessage(c));
            PQclear(r);
            if (!ok) {
                std::string shown = TrimEnd(msg);
                const bool lost = PQstatus(c) == CONNECTION_BAD;
                PQfinish(c);
                if (lost && !HasCommsFragment(shown))
                    shown += " (connection lost: server closed the connection unexpectedly)";
                throw PgError(shown);
            }
        }
        conn_ = c;
        cur_ = std::make_unique<PgCursor>(conn_);
        LOG_INFO(Log(), "connected to {} (server {}, TLS {})", inst_.db_name,
                 PQserverVersion(conn_), PQsslInUse(conn_) ? "on" : "off");
    }

    void CloseConnection() override {
        cur_.reset();
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
    }
    Cursor* Cur() override { return cur_.get(); }

    std::vector<std::string> CommsErrors() const override { return PG_COMMS_ERRORS; }

    std::optional<RowCounts> EstimateRowCounts() override {
        TVX_FN();
        PgCursor& cur = Need();
        std::vector<int64_t> oids;
        cur.Execute("select nspname,oid from pg_namespace");
        while (cur.Next()) {
            const std::string name = cur.Text(0);
            if (name == "information_schema" || name.rfind("pg_", 0) == 0)
                if (auto oid = cur.Int(1)) oids.push_back(*oid);
        }
        std::string in;
        for (int64_t o : oids) in += (in.empty() ? "" : ",") + std::to_string(o);
        if (in.empty()) in = "0";
        // bigint, not integer: a table past 2,147,483,647 rows must not fail the count.
        cur.Execute(
            "select pg_namespace.nspname,relname,reltuples::numeric::bigint from pg_class inner "
            "join pg_namespace on pg_class.relnamespace = pg_namespace.oid where relkind='r' and "
            "relnamespace not in (" +
            in + ")");
        RowCounts counts;
        while (cur.Next()) {
            if (fac_.StopRequested()) return std::nullopt;
            counts.emplace_back(cur.Text(0) + "." + cur.Text(1), cur.Int(2).value_or(-1));
        }
        return counts;
    }

    std::optional<std::vector<std::string>> EnumTableNames() override {
        TVX_FN();
        PgCursor& cur = Need();
        fac_.Progress("Listing table names - query");
        cur.Execute("SELECT table_schema,table_name,table_type FROM information_schema.tables");
        fac_.Progress("Listing table names - procesing");
        std::vector<std::string> out;
        while (cur.Next()) {
            if (fac_.StopRequested()) return std::nullopt;
            const std::string schema = cur.Text(0), name = cur.Text(1), type = cur.Text(2);
            const std::string path = schema + "." + name;
            parts_[path] = {schema, name};
            fac_.ReportTable(path, "tablefound");
            if (schema == "pg_catalog") {
                fac_.ReportTable(path, "tableskip", "pg_catalog table");
            } else if (schema == "information_schema") {
                fac_.ReportTable(path, "tableskip", "information_schema table");
            } else if (type != "BASE TABLE" && type != "VIEW") {
                fac_.ReportTable(path, "tableskip", "not 'BASE TABLE' or 'VIEW'");
            } else if (blacklistViews_ && type == "VIEW") {
                fac_.ReportTable(path, "tableskip", "not \"BASE TABLE\" (\"VIEW\" disallowed)");
            } else {
                out.push_back(path);
            }
        }
        return out;
    }

    std::optional<TableMap> EnumTableMap(const std::vector<std::string>& tableNames) override {
        TVX_FN();
        PgCursor& cur = Need();
        const std::set<std::string> wanted(tableNames.begin(), tableNames.end());
        std::map<std::string, std::vector<std::pair<int64_t, std::string>>> cols;
        cur.Execute(
            "SELECT table_schema, table_name, column_name, ordinal_position, data_type, "
            "character_maximum_length, numeric_precision, numeric_precision_radix FROM "
            "information_schema.columns");
        while (cur.Next()) {
            const std::string path = cur.Text(0) + "." + cur.Text(1);
            if (!wanted.count(path)) continue;
            const std::string col = cur.Text(2);
            const int64_t pos = cur.Int(3).value_or(0);
            if (pos == 1) col0names[path] = col;
            if (pos == 2) col1names[path] = col;
            if (PgValueColumn(cur.Text(4), cur.Int(5), cur.Int(6), cur.Int(7)))
                cols[path].emplace_back(pos, col);
        }
        TableMap map;
        for (const auto& t : tableNames) {
            auto it = cols.find(t);
            if (it == cols.end()) continue;
            std::sort(it->second.begin(), it->second.end());
            std::vector<std::string> names;
            for (auto& [pos, name] : it->second) names.push_back(std::move(name));
            map.emplace_back(t, std::move(names));
        }
        return map;
    }

    std::string ScanTableQuery(const std::string& table, const std::vector<std::string>& key_fields,
                               const std::vector<std::string>& val_fields,
                               int64_t limit) const override {
        std::string q = SelectList(key_fields, val_fields, QuoteIdentDouble);
        // Schema and table as the catalogue gave them (either may hold a dot).
        std::string schema, name;
        if (auto it = parts_.find(table); it != parts_.end()) {
            schema = it->second.first;
            name = it->second.second;
        } else {
            const auto dot = table.find('.');
            schema = dot == std::string::npos ? "" : table.substr(0, dot);
            name = dot == std::string::npos ? table : table.substr(dot + 1);
        }
        q += " FROM " + (schema.empty() ? "" : QuoteIdentDouble(schema) + ".") +
             QuoteIdentDouble(name);
        if (limit > 0) q += " LIMIT " + std::to_string(limit);
        return q;
    }

private:
    PgCursor& Need() {
        if (!cur_) throw PgError("connection already closed");
        return *cur_;
    }

    std::vector<std::pair<std::string, std::string>> params_;
    bool blacklistViews_ = true;
    PGconn* conn_ = nullptr;
    std::unique_ptr<PgCursor> cur_;
    // Table path -> (schema, table name), from the catalogue.
    std::map<std::string, std::pair<std::string, std::string>> parts_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> PgConnectParams(const json& connect) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : connect.items()) {
        std::string text;
        if (v.is_string())
            text = v.get<std::string>();
        else if (v.is_number_integer())
            text = std::to_string(v.get<int64_t>());
        else if (v.is_number_unsigned())
            text = std::to_string(v.get<uint64_t>());
        else if (v.is_number_float())
            text = std::to_string(v.get<double>());
        else if (v.is_boolean())
            text = v.get<bool>() ? "1" : "0";
        else
            throw TvxError("postgresql connect key '" + k + "' must be a text or a number");
        out.emplace_back(k, std::move(text));
    }
    return out;
}

bool PgValueColumn(const std::string& dataType, std::optional<int64_t> charMaxLen,
                   std::optional<int64_t> precision, std::optional<int64_t> radix) {
    auto in = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), dataType) != list.end();
    };
    if (in(PG_TYPES_BLACKLIST)) return false;
    if (in(PG_CHAR_TYPES) && charMaxLen && *charMaxLen < 13) return false;
    if ((dataType == "numeric" || dataType == "decimal") && precision) {
        if (radix == 10 && *precision < 13) return false;
        if (radix == 2 && *precision < 47) return false;
    }
    return true;
}

std::unique_ptr<SQLScanner> MakePostgresScanner(const Facilities& f, Instance inst) {
    return std::make_unique<PostgresScanner>(f, std::move(inst));
}

}  // namespace tvx::sqlscan
