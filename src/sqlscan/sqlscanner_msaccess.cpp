// The "access" connector: an Access database file (.mdb, .accdb) through the
// ODBC driver manager. On Windows the Access drivers of ACC_DRIVERS are tried
// in order; on Linux the mdbtools ODBC driver ("MDBTools", Debian package
// odbc-mdbtools) reads the file. Nothing is written to the file.
#include "sqlscan/sqlscanner_msaccess.h"

#include <algorithm>

#include "config/prefreader.h"
#include "config/logging.h"
#include "config/plat.h"
#include "config/safetext.h"
#include "sqlscan/odbc.h"
#include "sqlscan/sqlscanner_sqlite.h"

namespace tvx::sqlscan {
namespace {

const logging::Logger& Log() { return logging::GetLogger("accessScan"); }

class AccessConnectError : public TvxError {
public:
    explicit AccessConnectError(const std::string& m) : TvxError("AccessConnectError", m, false) {}
};

// The Access types of the deny list by their ODBC type: binary, date and time,
// GUID, bit, counter and the small numbers (byte, short, long, single).
bool DeniedType(int t) {
    // Date and time types appear under two sets of codes because ODBC 2 and ODBC 3 number them
    // differently and a driver may report either. Types not listed, such as double, decimal and
    // the character types, pass here and meet only the size test in EnumTableMap.
    switch (t) {
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
        case SQL_TYPE_TIMESTAMP:
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIME:
        case SQL_TIMESTAMP:
        case SQL_DATE:
        case SQL_TIME:
        case SQL_GUID:
        case SQL_BIT:
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_REAL:
            return true;
        default:
            return false;
    }
}

class AccessScanner : public SQLScanner {
public:
    AccessScanner(const Facilities& f, Instance inst) : SQLScanner(f, std::move(inst)) {
        TVX_FN();
        const auto& connect = inst_.cfg["connect"];
        if (!connect.is_object() || !connect.contains("filename") ||
            !connect["filename"].is_string())
            throw AccessConnectError("access entry needs 'filename' in its 'connect' table");
        maxValueBytes_ = prefs::Int(prefs::Under("sql_scanner", inst_.prefs), "sql_scanner",
                                    "max_value_bytes");
        Connect();
    }
    ~AccessScanner() override { CloseConnection(); }

    // Can be called again to reopen the file: it drops the old handles, then keeps the first
    // driver for which both the connection and the cursor can be made. If none works it throws
    // with both handles empty, so Cur() returns null and Need() refuses further work.
    void Connect() override {
        TVX_FN();
        CloseConnection();
        const std::string file = inst_.cfg["connect"]["filename"].get<std::string>();
        // The path goes into a connection string: refuse what would end its value.
        if (file.find_first_of(";{}") != std::string::npos)
            throw AccessConnectError(
                "the file path holds ';', '{' or '}', which an ODBC "
                "connection string cannot carry: " +
                file);
        std::string lastError = "no driver tried";
        for (const auto& driver : AccessDriverList()) {
            try {
                conn_ = std::make_unique<odbc::Connection>("Driver=" + driver + ";DBQ=" + file);
                cur_ = std::make_unique<odbc::OdbcCursor>(*conn_, maxValueBytes_);
                LOG_DEBUG(Log(), "opened {} with {}", inst_.db_name, driver);
                return;
            } catch (const std::exception& e) {
                // The connection may have opened before the cursor failed, so both are dropped,
                // the cursor first because it was built on the connection.
                cur_.reset();
                conn_.reset();
                lastError = e.what();
            }
        }
        std::string tried;
        for (const auto& d : AccessDriverList()) tried += (tried.empty() ? "" : ", ") + d;
        throw AccessConnectError("No working ODBC drivers found for access - " + lastError +
                                 " (drivers tried: " + tried + ")");
    }

    void CloseConnection() override {
        cur_.reset();
        conn_.reset();
    }
    Cursor* Cur() override { return cur_.get(); }

    std::optional<RowCounts> EstimateRowCounts() override {
        TVX_FN();
        Need();
        std::vector<std::string> names;
        cur_->Tables();
        while (cur_->Next()) names.push_back(cur_->Text(2));
        RowCounts counts;
        for (const auto& t : names) {
            if (t.rfind("MSys", 0) == 0) continue;
            try {
                // Counted by walking the rows: the mdbtools driver has no COUNT(*).
                cur_->Execute("SELECT * FROM " + QuoteIdentDouble(t));
                int64_t n = 0;
                while (cur_->Next()) ++n;
                counts.emplace_back(t, n);
            } catch (const std::exception& e) {
                LOG_DEBUG(Log(), "no count for {}: {}", SafeText(t), SafeText(e.what()));
            }
        }
        return counts;
    }

    std::optional<std::vector<std::string>> EnumTableNames() override {
        TVX_FN();
        Need();
        int64_t bv = prefs::Int(prefs::Under("sql_scanner", inst_.prefs), "sql_scanner", "blacklist_views");
        const bool denyViews = bv != 0;
        std::vector<std::pair<std::string, std::string>> rows;
        cur_->Tables();
        while (cur_->Next()) rows.emplace_back(cur_->Text(2), cur_->Text(3));
        std::vector<std::string> out;
        for (auto [name, type] : rows) {
            fac_.ReportTable(name, "tablefound");
            // Access reserves the MSys prefix for its own tables, whatever
            // type a driver lists them under.
            if (name.rfind("MSys", 0) == 0) type = "SYSTEM TABLE";
            if (denyViews && type != "TABLE") {
                fac_.ReportTable(name, "tableskip", "not TABLE (VIEW disallowed)");
            } else if (!denyViews && type != "TABLE" && type != "VIEW") {
                fac_.ReportTable(name, "tableskip", "not TABLE or VIEW");
            } else {
                out.push_back(name);
            }
        }
        return out;
    }

    std::optional<TableMap> EnumTableMap(const std::vector<std::string>& tableNames) override {
        TVX_FN();
        Need();
        TableMap map;
        for (const auto& table : tableNames) {
            // The columns as the driver describes a query's result: the same in
            // every driver (the mdbtools column catalogue is not).
            cur_->Execute("SELECT TOP 1 * FROM " + QuoteIdentDouble(table));
            // Read while the result is open; the loop after it uses up the one row, if there is
            // one, whose values are not needed.
            const auto info = cur_->Describe();
            while (cur_->Next()) {
            }
            std::vector<std::string> cols;
            for (size_t i = 0; i < info.size(); ++i) {
                // The first two names are recorded before the filter, so they are known even for
                // columns or tables that the filter then drops.
                if (i == 0) col0names[table] = info[i].name;
                if (i == 1) col1names[table] = info[i].name;
                // A text column of 12 characters is dropped and one of 13 is kept.
                if (DeniedType(info[i].sqlType) || info[i].size < 13) continue;
                cols.push_back(info[i].name);
            }
            if (!cols.empty()) map.emplace_back(table, std::move(cols));
        }
        return map;
    }

    std::string ScanTableQuery(const std::string& table, const std::vector<std::string>& key_fields,
                               const std::vector<std::string>& val_fields,
                               int64_t limit) const override {
        // Keys come before values, and the result's columns follow that order. Key ID, value
        // Notes, table Items and limit 5 give SELECT TOP 5 ID, Notes FROM Items, with each name
        // quoted. A limit of 0 or less reads all rows. At least one field is needed for a valid
        // statement.
        std::string q = "SELECT ";
        if (limit > 0) q += "TOP " + std::to_string(limit) + " ";
        bool first = true;
        for (const auto* list : {&key_fields, &val_fields})
            for (const auto& c : *list) {
                q += (first ? "" : ", ") + QuoteIdentDouble(c);
                first = false;
            }
        return q + " FROM " + QuoteIdentDouble(table);
    }

private:
    void Need() {
        if (!cur_) throw AccessConnectError("the database file is not open");
    }

    // Declared before the cursor so that it is destroyed after it.
    std::unique_ptr<odbc::Connection> conn_;
    std::unique_ptr<odbc::OdbcCursor> cur_;
    int64_t maxValueBytes_ = kDefaultMaxValueBytes;
};

}  // namespace

// Each entry is placed as it stands after "Driver=" in the connection string, so names with
// special characters carry their own braces. Outside Windows, LoadAccessConnector also compares
// the entries with the installed names by exact match.
std::vector<std::string> AccessDriverList() {
    if (plat::WINDOWS)
        return {"{Microsoft Access Driver (*.mdb, *.accdb)}", "{Microsoft Access Driver (*.mdb)}",
                "{Microsoft.ACE.OLEDB.12.0}"};
    return {"MDBTools"};
}

ConnectorFactory LoadAccessConnector() {
    // Only outside Windows is the driver looked up here; on Windows an absent driver first shows
    // when Connect fails.
    if (!plat::WINDOWS) {
        const auto installed = odbc::InstalledDrivers();
        bool any = false;
        for (const auto& d : AccessDriverList())
            any = any || std::find(installed.begin(), installed.end(), d) != installed.end();
        if (!any)
            throw TvxError(
                "no Access ODBC driver is installed: the MDBTools driver is missing (install "
                "odbc-mdbtools)");
    }
    return [](const Facilities& f, Instance inst) -> std::unique_ptr<SQLScanner> {
        return std::make_unique<AccessScanner>(f, std::move(inst));
    };
}

}  // namespace tvx::sqlscan
