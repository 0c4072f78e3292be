#include "sqlscan/odbc.h"

#include <algorithm>

#include "base/text.h"
#include "config/plat.h"

namespace tvx::sqlscan::odbc {

std::string Diagnostic(SQLSMALLINT type, SQLHANDLE h) {
    // Both buffers start zeroed and the call terminates what it writes, so a message longer than
    // 1023 bytes comes back cut but still ends properly. Call this right after the failure: the
    // next ODBC call on the same handle replaces its records.
    SQLCHAR state[6] = {};
    SQLCHAR msg[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (h && SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len)))
        return "[" + std::string(reinterpret_cast<char*>(state)) + "] " +
               std::string(reinterpret_cast<char*>(msg));
    return "no diagnostic from the ODBC driver";
}

std::vector<std::string> InstalledDrivers() {
    std::vector<std::string> out;
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return out;
    // The driver manager wants the version set before the environment is used for anything else,
    // here and in Connection.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLCHAR desc[256], attr[1024];
    SQLSMALLINT dl = 0, al = 0;
    SQLUSMALLINT dir = SQL_FETCH_FIRST;
    while (SQL_SUCCEEDED(SQLDrivers(env, dir, desc, sizeof desc, &dl, attr, sizeof attr, &al))) {
        out.emplace_back(reinterpret_cast<char*>(desc));
        dir = SQL_FETCH_NEXT;
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return out;
}

namespace {

// Where an administrator sees the registered drivers.
std::string DriverListHint() {
    return plat::WINDOWS ? "registered with the ODBC driver manager (the ODBC Data Sources "
                           "administrator lists them)"
                         : "registered in odbcinst.ini (odbcinst -q -d lists them)";
}

bool LooksLikeLibrary(const std::string& v) {
    const std::string l = Lower(Trim(v, " \t"));
    auto ends = [&](std::string_view x) {
        return l.size() >= x.size() && l.compare(l.size() - x.size(), x.size(), x) == 0;
    };
    return l.find_first_of("/\\") != std::string::npos || ends(".so") || ends(".dll") ||
           ends(".dylib") || l.find(".so.") != std::string::npos;
}

// Keyword/value pairs of a connection string; a value may be braced, with
// "}}" standing for "}".
std::vector<std::pair<std::string, std::string>> Attributes(const std::string& s) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t eq = s.find('=', i), semi = s.find(';', i);
        if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
            if (semi == std::string::npos) break;
            i = semi + 1;
            continue;
        }
        std::string key = Lower(Trim(s.substr(i, eq - i), " \t"));
        size_t j = eq + 1;
        while (j < s.size() && s[j] == ' ') ++j;
        std::string value;
        if (j < s.size() && s[j] == '{') {
            for (++j; j < s.size(); ++j) {
                if (s[j] == '}') {
                    if (j + 1 < s.size() && s[j + 1] == '}') {
                        value += '}';
                        ++j;
                        continue;
                    }
                    ++j;
                    break;
                }
                value += s[j];
            }
            size_t end = s.find(';', j);
            i = end == std::string::npos ? s.size() : end + 1;
        } else {
            size_t end = s.find(';', j);
            value = s.substr(j, end == std::string::npos ? std::string::npos : end - j);
            i = end == std::string::npos ? s.size() : end + 1;
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace

void CheckConnectionString(const std::string& connStr, const std::vector<std::string>& installed) {
    for (const auto& [key, value] : Attributes(connStr)) {
        if (key == "filedsn" || key == "savefile")
            throw OdbcError("the connection string names a DSN file (" + key +
                            "=); name a data source (DSN=) or a registered driver (DRIVER=)");
        if (key != "driver") continue;
        if (LooksLikeLibrary(value))
            throw OdbcError(
                "the connection string names the ODBC driver by a file path or "
                "library name; name a driver " +
                DriverListHint());
        const std::string want = Lower(Trim(value, " \t"));
        if (std::none_of(installed.begin(), installed.end(),
                         [&](const std::string& d) { return Lower(d) == want; }))
            throw OdbcError("ODBC driver '" + Trim(value, " \t").substr(0, 80) + "' is not " +
                            DriverListHint());
    }
    // Whatever the driver manager's own reading of braces and blanks: no
    // driver keyword anywhere may be followed by a path.
    const std::string low = Lower(connStr);
    for (size_t at = low.find("driver"); at != std::string::npos; at = low.find("driver", at + 1)) {
        size_t k = at + 6;
        while (k < low.size() && low[k] == ' ') ++k;
        if (k >= low.size() || low[k] != '=') continue;
        size_t end = low.find_first_of(";", k + 1);
        std::string v = low.substr(k + 1, end == std::string::npos ? std::string::npos : end - k - 1);
        std::erase(v, '{');
        std::erase(v, '}');
        if (LooksLikeLibrary(v))
            throw OdbcError(
                "the connection string names the ODBC driver by a file path or "
                "library name; name a driver " +
                DriverListHint());
    }
}

Connection::Connection(const std::string& connStr, long loginTimeout) {
    // Before the driver manager sees it: it would load a named library as is.
    CheckConnectionString(connStr, InstalledDrivers());
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)))
        throw OdbcError("cannot allocate an ODBC environment");
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
        throw OdbcError("cannot allocate an ODBC connection");
    }
    // Read-only and a bounded log-in wait; drivers that ignore either still work.
    SQLSetConnectAttr(dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY),
                      0);
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(loginTimeout), 0);
    SQLSMALLINT outLen = 0;
    SQLRETURN rc = SQLDriverConnect(
        dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connStr.c_str())),
        static_cast<SQLSMALLINT>(connStr.size()), nullptr, 0, &outLen, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        // The diagnostic, never the connection string (it may hold a password).
        std::string d = Diagnostic(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
        throw OdbcError(d);
    }
}

Connection::~Connection() {
    // Children go before parents: disconnect, then the connection handle, then the environment it
    // was allocated from.
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

OdbcCursor::OdbcCursor(Connection& conn, int64_t maxValueBytes)
    : conn_(conn), maxValueBytes_(maxValueBytes) {
    Reset();
}

OdbcCursor::~OdbcCursor() {
    if (st_) SQLFreeHandle(SQL_HANDLE_STMT, st_);
}

void OdbcCursor::Check(SQLRETURN rc, const char* what) {
    // SQL_NO_DATA is not an error here: a statement may end with it when it touched no rows.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
        throw OdbcError(std::string(what) + ": " + Diagnostic(SQL_HANDLE_STMT, st_));
}

void OdbcCursor::Reset() {
    // A fresh statement for every result: some drivers (mdbtools) do not
    // recover a closed statement for a catalogue call.
    if (st_) SQLFreeHandle(SQL_HANDLE_STMT, st_);
    st_ = SQL_NULL_HSTMT;
    cols_ = 0;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn_.dbc(), &st_)))
        throw OdbcError(Diagnostic(SQL_HANDLE_DBC, conn_.dbc()));
}

void OdbcCursor::Execute(const std::string& sql) {
    Reset();
    Check(SQLExecDirect(st_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                        static_cast<SQLINTEGER>(sql.size())),
          "query");
    SQLSMALLINT n = 0;
    SQLNumResultCols(st_, &n);
    cols_ = n;
}

void OdbcCursor::Tables() {
    Reset();
    Check(SQLTables(st_, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), "SQLTables");
    SQLSMALLINT n = 0;
    SQLNumResultCols(st_, &n);
    cols_ = n;
}

void OdbcCursor::Columns(const std::string& table) {
    Reset();
    // The name is an argument of the catalogue call, never SQL text.
    Check(SQLColumns(st_, nullptr, 0, nullptr, 0,
                     reinterpret_cast<SQLCHAR*>(const_cast<char*>(table.c_str())),
                     static_cast<SQLSMALLINT>(table.size()), nullptr, 0),
          "SQLColumns");
    SQLSMALLINT n = 0;
    SQLNumResultCols(st_, &n);
    cols_ = n;
}

bool OdbcCursor::Next() {
    // A column count of 0 means there is no open result, either because nothing ran or because the
    // end was reached below. It keeps SQLFetch from being called again after the last row.
    if (cols_ == 0) return false;
    SQLRETURN rc = SQLFetch(st_);
    if (rc == SQL_NO_DATA) {
        cols_ = 0;
        return false;
    }
    Check(rc, "fetch");
    values_.assign(static_cast<size_t>(cols_), std::string());
    read_.assign(static_cast<size_t>(cols_), 0);
    nextRead_ = 0;
    return true;
}

bool OdbcCursor::ColumnText(int i, std::string_view& out) {
    if (i < 0 || i >= cols_) throw OdbcError("column " + std::to_string(i) + " out of range");
    // Many drivers hand out columns only in increasing order: read every
    // column up to `i` once and keep it for the rest of the row.
    while (nextRead_ <= i) ReadColumn(nextRead_++);
    // State 2 is NULL, which the caller sees as false, while an empty text gives true and an empty
    // view. The view points into values_ and holds until the next call of Next.
    if (read_[static_cast<size_t>(i)] == 2) return false;
    out = values_[static_cast<size_t>(i)];
    return true;
}

void OdbcCursor::ReadColumn(int i) {
    auto& v = values_[static_cast<size_t>(i)];
    v.clear();
    char buf[8192];
    // Read in pieces; keep at most maxValueBytes_ of one value.
    for (;;) {
        SQLLEN ind = 0;
        SQLRETURN rc =
            SQLGetData(st_, static_cast<SQLUSMALLINT>(i + 1), SQL_C_CHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        Check(rc, "value");
        if (ind == SQL_NULL_DATA) {
            read_[static_cast<size_t>(i)] = 2;
            return;
        }
        // A cut piece fills the buffer less its terminator. A value of 10000 bytes comes as 8191
        // (ind is 10000, not below 8192) and then 1809, where SQL_SUCCESS ends the loop.
        size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf))
                         ? sizeof buf - 1
                         : static_cast<size_t>(ind);
        if (static_cast<int64_t>(v.size() + got) > maxValueBytes_) {
            // With a bound of 10000 and a value of 20000 bytes, the second piece would make 16382,
            // so only 1809 of its bytes are added and the rest is never fetched.
            v.append(buf, static_cast<size_t>(maxValueBytes_) - v.size());
            break;
        }
        v.append(buf, got);
        if (rc == SQL_SUCCESS) break;
    }
    read_[static_cast<size_t>(i)] = 1;
}

std::vector<OdbcCursor::ColInfo> OdbcCursor::Describe() {
    std::vector<ColInfo> out;
    for (int i = 1; i <= cols_; ++i) {
        SQLCHAR name[512] = {};
        SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        Check(SQLDescribeCol(st_, static_cast<SQLUSMALLINT>(i), name, sizeof name, &nameLen, &type,
                             &size, &digits, &nullable),
              "describe");
        out.push_back({reinterpret_cast<char*>(name), type, static_cast<int64_t>(size)});
    }
    return out;
}

std::string OdbcCursor::Text(int i) {
    std::string_view v;
    return ColumnText(i, v) ? std::string(v) : std::string();
}

int64_t OdbcCursor::Int(int i) {
    // NULL, empty text, text without a leading number and numbers beyond 64 bits all give 0;
    // "12.5" gives 12.
    std::string t = Text(i);
    try {
        return t.empty() ? 0 : std::stoll(t);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace tvx::sqlscan::odbc
