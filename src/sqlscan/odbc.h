// A small ODBC layer (unixODBC on Linux) for the connectors that reach their
// database through an ODBC driver: one connection, one statement used as the
// cursor, the table and column catalogue functions, and values read in
// bounded pieces.
#pragma once

#if defined(_WIN32)
// The ODBC headers of Windows build on its base types (windef.h only:
// windows.h would rename the agent's SendMessage).
#include <windef.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/errors.h"
#include "sqlscan/connector.h"

namespace tvx::sqlscan::odbc {

/// An ODBC failure: "[SQLSTATE] message" of the first diagnostic record.
class OdbcError : public TvxError {
public:
    explicit OdbcError(const std::string& m) : TvxError("odbc.Error", m, false) {}
};

/// The ODBC drivers installed on this computer (driver manager's list).
std::vector<std::string> InstalledDrivers();

/// Refuses a connection string that would make the driver manager load code
/// or read a file the administrator did not register: a DRIVER that is a
/// path or a library file name, or is not among `installed`, and the
/// FILEDSN and SAVEFILE keywords. Throws OdbcError.
void CheckConnectionString(const std::string& connStr, const std::vector<std::string>& installed);

class Connection;

/// The statement of a connection, used as the result cursor.
class OdbcCursor : public Cursor {
public:
    OdbcCursor(Connection& conn, int64_t maxValueBytes);
    ~OdbcCursor() override;
    void Execute(const std::string& sql) override;
    bool Next() override;
    int ColumnCount() const override { return cols_; }
    bool ColumnText(int i, std::string_view& out) override;

    /// SQLTables(all) and SQLColumns(table) as results on this cursor.
    void Tables();
    void Columns(const std::string& table);
    /// Name, SQL data type and column size of each column of the current result.
    struct ColInfo {
        std::string name;
        int sqlType = 0;
        int64_t size = 0;
    };
    std::vector<ColInfo> Describe();
    /// Column `i` as text ("" for NULL), for catalogue rows.
    std::string Text(int i);
    int64_t Int(int i);

private:
    void Reset();
    void ReadColumn(int i);
    void Check(SQLRETURN rc, const char* what);

    Connection& conn_;
    SQLHSTMT st_ = SQL_NULL_HSTMT;
    int cols_ = 0;
    int64_t maxValueBytes_;
    std::vector<std::string> values_;  // current row, read on demand
    std::vector<char> read_;           // 1 read, 2 NULL
    int nextRead_ = 0;
};

/// One ODBC connection (environment and connection handles).
class Connection {
public:
    /// Connects with the connection string, waiting at most `loginTimeout`
    /// seconds for the log-in; throws OdbcError.
    explicit Connection(const std::string& connStr, long loginTimeout = 30);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    SQLHDBC dbc() const { return dbc_; }

private:
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
};

/// "[SQLSTATE] message" of the first diagnostic of a handle.
std::string Diagnostic(SQLSMALLINT type, SQLHANDLE h);

}  // namespace tvx::sqlscan::odbc
