#include "sqlscan/connectors/postgresql/postgresql.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "config/prefreader.h"
#include "config/errors.h"
#include "config/logging.h"
#include "config/safetext.h"
#include "sqlscan/connectorregistry.h"
#include "sqlscan/connectors/sqlite/sqlite.h"  // kDefaultMaxValueBytes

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

// One COPY text line split into its fields; escapes are undone in `scratch`
// only for fields that hold a backslash, the others point into the line.
// False when the line has another number of fields.
bool SplitCopyLine(const char* line, size_t len, int ncols, std::vector<std::string_view>& out,
                   std::vector<bool>& isNull, std::vector<std::string>& scratch) {
    if (len > 0 && line[len - 1] == '\n') --len;
    out.assign(static_cast<size_t>(ncols), {});
    isNull.assign(static_cast<size_t>(ncols), false);
    size_t start = 0;
    for (int f = 0; f < ncols; ++f) {
        const auto idx = static_cast<size_t>(f);
        const void* tab = std::memchr(line + start, '\t', len - start);
        const size_t end = tab ? static_cast<size_t>(static_cast<const char*>(tab) - line) : len;
        if ((f + 1 < ncols) != (tab != nullptr)) return false;
        std::string_view field(line + start, end - start);
        if (field == "\\N") {
            isNull[idx] = true;
        } else if (field.find('\\') == std::string_view::npos) {
            out[idx] = field;
        } else {
            std::string& d = scratch[idx];
            d.clear();
            for (size_t i = 0; i < field.size(); ++i) {
                if (field[i] != '\\' || i + 1 == field.size()) {
                    d += field[i];
                    continue;
                }
                const char e = field[++i];
                switch (e) {
                    case 'n': d += '\n'; break;
                    case 't': d += '\t'; break;
                    case 'r': d += '\r'; break;
                    case 'b': d += '\b'; break;
                    case 'f': d += '\f'; break;
                    case 'v': d += '\v'; break;
                    default: d += e;  // "\\" and any other escaped byte stand for themselves
                }
            }
            out[idx] = d;
        }
        start = end + 1;
    }
    return true;
}

/// One query at a time, read row by row in bounded memory. A query with a
/// result is described first, then read as COPY (...) TO STDOUT in text form:
/// one buffer per row straight from the socket, no result object per row.
/// Other statements run in single-row mode. Each query is one statement.
class PgCursor : public Cursor {
public:
    PgCursor(PGconn* c, int64_t maxValueBytes) : c_(c), maxValueBytes_(maxValueBytes) {}
    ~PgCursor() override { Clear(); }

    void Execute(const std::string& sql) override {
        Drop();
        ncols_ = -1;  // a new result: column types are read again
        // The description says whether there are rows to copy, and which
        // columns are bytea (COPY text does not tell them from texts).
        PGresult* d = PQprepare(c_, "", sql.c_str(), 0, nullptr);
        const bool prepared = d && PQresultStatus(d) == PGRES_COMMAND_OK;
        std::string err = prepared ? "" : (d ? PQresultErrorMessage(d) : PQerrorMessage(c_));
        PQclear(d);
        if (!prepared) Fail(c_, err);
        d = PQdescribePrepared(c_, "");
        if (!d || PQresultStatus(d) != PGRES_COMMAND_OK) {
            err = d ? PQresultErrorMessage(d) : PQerrorMessage(c_);
            PQclear(d);
            Fail(c_, err);
        }
        const int n = PQnfields(d);
        if (n > 0) Columns(d);
        PQclear(d);
        if (n > 0) {
            if (!PQsendQuery(c_, ("COPY (" + sql + ") TO STDOUT").c_str()))
                Fail(c_, PQerrorMessage(c_));
            busy_ = true;
            PGresult* r = PQgetResult(c_);
            if (r && PQresultStatus(r) == PGRES_COPY_OUT) {
                PQclear(r);
                copying_ = true;
                return;
            }
            err = r ? PQresultErrorMessage(r) : PQerrorMessage(c_);
            PQclear(r);
            DrainQuietly();
            if (err.find(kPgTooBig) != std::string::npos) TooBig(err);
            Fail(c_, err);
        }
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
        if (copying_) return NextCopied();
        if (pending_) {
            pending_ = false;
            return res_ != nullptr;
        }
        if (!busy_) return false;
        return Fetch();
    }

    int ColumnCount() const override {
        return res_ ? PQnfields(res_) : std::max(ncols_, 0);
    }

    bool ColumnText(int i, std::string_view& out) override {
        if ((!res_ && !line_) || i < 0 || i >= ColumnCount())
            throw PgError("no such column in the result");
        const auto idx = static_cast<size_t>(i);
        std::string_view v;
        if (line_) {
            if (null_[idx]) return false;
            v = fields_[idx];
        } else {
            if (PQgetisnull(res_, 0, i)) return false;
            v = std::string_view(PQgetvalue(res_, 0, i), static_cast<size_t>(PQgetlength(res_, 0, i)));
        }
        if (bytea_[idx]) {
            std::string& b = buf_[idx];
            DecodeByteaHex(v.data(), static_cast<int>(v.size()), b);
            out = b;
        } else {
            out = v;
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
    // Column types of a result or a description.
    void Columns(const PGresult* r) {
        const int n = PQnfields(r);
        bytea_.assign(static_cast<size_t>(n), false);
        buf_.assign(static_cast<size_t>(n), std::string());
        scratch_.assign(static_cast<size_t>(n), std::string());
        for (int i = 0; i < n; ++i) bytea_[static_cast<size_t>(i)] = PQftype(r, i) == kByteaOid;
        ncols_ = n;
    }

    // The server's error of a value over the bound names its length.
    [[noreturn]] void TooBig(const std::string& serverError = "") {
        Drop();
        std::string size;
        if (auto at = serverError.find(kPgTooBig); at != std::string::npos)
            for (at += std::strlen(kPgTooBig); at < serverError.size() &&
                                               std::isdigit(static_cast<unsigned char>(serverError[at]));
                 ++at)
                size += serverError[at];
        throw PgError(fmt::format("string or blob too big: a value {}is longer than {} bytes "
                                  "(max_value_bytes)",
                                  size.empty() ? "" : "of " + size + " bytes ", maxValueBytes_));
    }

    // The next line of a COPY: true with a row, false at the end.
    bool NextCopied() {
        Clear();
        char* line = nullptr;
        const int len = PQgetCopyData(c_, &line, 0);
        if (len > 0) {
            line_ = line;
            if (!SplitCopyLine(line, static_cast<size_t>(len), ncols_, fields_, null_, scratch_)) {
                Drop();
                throw PgError("a COPY row with another number of columns than its query");
            }
            // No value can be longer than its line (escapes only lengthen).
            if (len > maxValueBytes_)
                for (size_t i = 0; i < fields_.size(); ++i) {
                    const size_t n = fields_[i].size();  // bytea: "\x" and two digits a byte
                    if (!null_[i] && static_cast<int64_t>(bytea_[i] && n >= 2 ? (n - 2) / 2 : n) >
                                         maxValueBytes_)
                        TooBig();
                }
            return true;
        }
        copying_ = false;
        std::string err = len == -2 ? PQerrorMessage(c_) : "";
        // The end of the copy; what follows is the end of the query.
        while (PGresult* r = PQgetResult(c_)) {
            if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                const char* m = PQresultErrorMessage(r);
                if (m && *m) err += std::string(err.empty() ? "" : "\n") + m;
            }
            PQclear(r);
        }
        busy_ = false;
        if (err.find(kPgTooBig) != std::string::npos) TooBig(err);
        if (!err.empty() || PQstatus(c_) == CONNECTION_BAD) Fail(c_, err);
        return false;
    }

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
                res_ = r;
                if (ncols_ != PQnfields(r)) Columns(r);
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

    void DrainQuietly() {
        if (copying_) {
            char* line = nullptr;
            while (PQgetCopyData(c_, &line, 0) > 0) PQfreemem(line);
            copying_ = false;
        }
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
        if (line_) PQfreemem(line_);
        line_ = nullptr;
    }

    PGconn* c_;
    int64_t maxValueBytes_;  // a COPY row holding a longer value fails
    PGresult* res_ = nullptr;
    bool busy_ = false;     // a query's results are still coming
    bool pending_ = false;  // res_ holds a row that Next() has not handed out yet
    bool copying_ = false;  // rows come as COPY lines
    char* line_ = nullptr;  // the current COPY line
    std::vector<std::string_view> fields_;
    std::vector<bool> null_;
    std::vector<std::string> scratch_;  // fields with escapes, undone
    int ncols_ = -1;
    std::vector<bool> bytea_;
    std::vector<std::string> buf_;
};

class PostgresScanner : public Connector {
public:
    PostgresScanner(const Facilities& f, Instance inst) : Connector(f, std::move(inst)) {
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
        maxValueBytes_ = prefs::Int(prefs::Under("sql_scanner", inst_.prefs), "sql_scanner",
                                    "max_value_bytes");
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
        // A scan reads every row once: compiling its expressions (JIT, from
        // PostgreSQL 11) costs more than it saves.
        std::vector<const char*> stmts = {kPgReadOnlySession, "SET bytea_output = 'hex'"};
        if (PQserverVersion(c) >= 110000) stmts.push_back("SET jit = off");
        for (const char* stmt : stmts) {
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
        cur_ = std::make_unique<PgCursor>(conn_, maxValueBytes_);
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
            counts.emplace_back(TablePath(cur.Text(0), cur.Text(1)), cur.Int(2).value_or(-1));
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
            const std::string path = TablePath(schema, name);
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
            const std::string path = TablePath(cur.Text(0), cur.Text(1));
            if (!wanted.count(path)) continue;
            const std::string col = cur.Text(2);
            const int64_t pos = cur.Int(3).value_or(0);
            if (pos == 1) col0names[path] = col;
            if (pos == 2) col1names[path] = col;
            if (PgValueColumn(cur.Text(4), cur.Int(5), cur.Int(6), cur.Int(7))) {
                cols[path].emplace_back(pos, col);
                if (auto how = BoundOf(cur.Text(4), cur.Int(5))) bounded_[path][col] = *how;
            }
        }
        ReadOrderKeys(cur, wanted);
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
        std::string q = BoundedSelect(table, key_fields, val_fields, {}) + " FROM " +
                        QuotedTable(table);
        if (limit > 0) q += " LIMIT " + std::to_string(limit);
        return q;
    }

    std::string ResumableScanQuery(const std::string& table,
                                   const std::vector<std::string>& key_fields,
                                   const std::vector<std::string>& val_fields,
                                   const std::vector<std::string>& after, int64_t limit) override {
        const std::vector<std::string>& order = orderKeys.at(table);
        std::string q = BoundedSelect(table, key_fields, val_fields, order) + " FROM " +
                        QuotedTable(table);
        std::string cols, by;
        for (size_t i = 0; i < order.size(); ++i) {
            cols += (i ? ", " : "") + QuoteIdentDouble(order[i]);
            // By position: the same name may stand in the list more than once.
            by += (i ? ", " : "") + std::to_string(key_fields.size() + val_fields.size() + i + 1);
        }
        if (!after.empty()) {
            if (after.size() != order.size()) throw PgError("order-key values do not match the key");
            std::string vals;
            for (const auto& v : after) vals += (vals.empty() ? "" : ", ") + Literal(v);
            // An untyped literal takes the type of the column it is compared with.
            q += " WHERE (" + cols + ") > (" + vals + ")";
        }
        q += " ORDER BY " + by;
        if (limit > 0) q += " LIMIT " + std::to_string(limit);
        return q;
    }

private:
    // How a value of a column of unbounded length is bounded on the server.
    enum class Bound { Bytes, Text, TextForm };

    // Columns whose values may be longer than max_value_bytes.
    std::optional<Bound> BoundOf(const std::string& type, std::optional<int64_t> charMaxLen) const {
        if (type == "bytea") return Bound::Bytes;
        // A declared length of n characters takes at most 4n bytes.
        if ((type == "text" || type == "character varying" || type == "character") &&
            (!charMaxLen || *charMaxLen > maxValueBytes_ / 4))
            return Bound::Text;
        // The text form of these is what the server sends of them anyway.
        if (type == "json" || type == "jsonb" || type == "xml" || type == "ARRAY" ||
            type == "USER-DEFINED")
            return Bound::TextForm;
        return std::nullopt;
    }

    // The value's length is taken on the server (octet_length reads only a
    // stored value's header); one longer than max_value_bytes makes the query
    // fail with kPgTooBig in the server's error (a text that is no number cast
    // to one: an error of that row, not of the plan), so it is never sent.
    std::string BoundedValue(const std::string& col, Bound b) const {
        const std::string v = b == Bound::TextForm ? col + "::text" : col;
        std::string fail = "('" + std::string(kPgTooBig) + "' || octet_length(" + v +
                           "))::bigint::text";
        if (b == Bound::Bytes) fail = "decode(" + fail + ", 'hex')";
        return "CASE WHEN octet_length(" + v + ") > " + std::to_string(maxValueBytes_) +
               " THEN " + fail + " ELSE " + v + " END";
    }

    // The select list of a scan: keys, values (BoundedValue where needed), order keys.
    std::string BoundedSelect(const std::string& table, const std::vector<std::string>& keys,
                              const std::vector<std::string>& vals,
                              const std::vector<std::string>& order) const {
        const auto b = bounded_.find(table);
        std::string q = "SELECT ";
        auto add = [&](const std::string& e) { q += (q.size() > 7 ? ", " : "") + e; };
        for (const auto& k : keys) add(QuoteIdentDouble(k));
        for (const auto& v : vals) {
            const Bound* how = nullptr;
            if (b != bounded_.end())
                if (auto it = b->second.find(v); it != b->second.end()) how = &it->second;
            // No alias: an output name could make ORDER BY ambiguous.
            add(how ? BoundedValue(QuoteIdentDouble(v), *how) : QuoteIdentDouble(v));
        }
        for (const auto& k : order) add(QuoteIdentDouble(k));
        return q;
    }

    // Schema and table as the catalogue gave them (either may hold a dot), quoted.
    std::string QuotedTable(const std::string& table) const {
        std::string schema, name;
        if (auto it = parts_.find(table); it != parts_.end()) {
            schema = it->second.first;
            name = it->second.second;
        } else {
            const auto dot = table.find('.');
            schema = dot == std::string::npos ? "" : table.substr(0, dot);
            name = dot == std::string::npos ? table : table.substr(dot + 1);
        }
        return (schema.empty() ? "" : QuoteIdentDouble(schema) + ".") + QuoteIdentDouble(name);
    }

    // A text as a literal of the server's dialect (libpq escapes it for the
    // connection's encoding and quoting rules).
    std::string Literal(const std::string& v) const {
        if (!conn_) throw PgError("connection already closed");
        char* lit = PQescapeLiteral(conn_, v.data(), v.size());
        if (!lit) Fail(conn_, PQerrorMessage(conn_));
        std::string out(lit);
        PQfreemem(lit);
        return out;
    }

    // The order keys of the wanted tables: the primary key, else the first
    // unique index over plain columns that are never NULL. Partial and
    // expression indexes order nothing whole; bytea keys are left out (their
    // text is the decoded bytes, not a literal).
    void ReadOrderKeys(PgCursor& cur, const std::set<std::string>& wanted) {
        cur.Execute(
            "SELECT n.nspname, c.relname, i.indexrelid, a.attname, a.attnotnull, "
            "a.atttypid = 17 FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
            "JOIN pg_namespace n ON n.oid = c.relnamespace "
            "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
            "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum "
            "WHERE i.indisunique AND i.indisvalid AND i.indpred IS NULL AND i.indexprs IS NULL "
            "AND k.ord <= i.indnkeyatts "
            "ORDER BY n.nspname, c.relname, i.indisprimary DESC, i.indexrelid, k.ord");
        struct Index {
            std::string id;
            std::vector<std::string> cols;
            bool usable = true;
        };
        std::map<std::string, std::vector<Index>> byTable;
        while (cur.Next()) {
            const std::string path = TablePath(cur.Text(0), cur.Text(1));
            if (!wanted.count(path)) continue;
            auto& list = byTable[path];
            const std::string id = cur.Text(2);
            if (list.empty() || list.back().id != id) list.push_back({id, {}, true});
            list.back().cols.push_back(cur.Text(3));
            if (cur.Text(4) != "t" || cur.Text(5) == "t") list.back().usable = false;
        }
        for (auto& [path, list] : byTable)
            for (auto& ix : list)
                if (ix.usable) {
                    orderKeys[path] = std::move(ix.cols);
                    break;
                }
    }

    PgCursor& Need() {
        if (!cur_) throw PgError("connection already closed");
        return *cur_;
    }

    std::vector<std::pair<std::string, std::string>> params_;
    bool blacklistViews_ = true;
    int64_t maxValueBytes_ = kDefaultMaxValueBytes;
    // Table path -> value column -> how it is bounded.
    std::map<std::string, std::map<std::string, Bound>> bounded_;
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

std::unique_ptr<Connector> MakePostgresScanner(const Facilities& f, Instance inst) {
    return std::make_unique<PostgresScanner>(f, std::move(inst));
}

// Declared here: the registry finds the connector by this alone.
const ConnectorRegistrar kRegistrar(ConnectorLoader{
    .name = "postgresql",
    .load = [] { return ConnectorFactory(MakePostgresScanner); },
    .order = 40,
    .aliases = {"postgres", "pg"}});

}  // namespace tvx::sqlscan
