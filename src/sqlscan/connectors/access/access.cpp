// The "access" connector: an Access database file (.mdb, .accdb) through the
// ODBC driver manager. On Windows the Access drivers of ACC_DRIVERS are tried
// in order, in this process, with the file opened read-only; on Linux the
// mdbtools ODBC driver ("MDBTools", Debian package odbc-mdbtools) reads the
// file inside the contained converter process, which is handed the open file
// and answers the connector's catalogue requests and queries; a crash or a
// limit there ends this database with the reason. Nothing is written to the
// file.
#include "sqlscan/connectors/access/access.h"

#include <algorithm>

#if !defined(_WIN32)
// The converter's containment is built on Linux only.
#include "config/sandbox.h"
#include "convhelper/accessserve.h"
#endif

#include "config/prefreader.h"
#include "config/logging.h"
#include "config/plat.h"
#include "config/safetext.h"
#include "sqlscan/odbc.h"
#include "sqlscan/connectors/sqlite/sqlite.h"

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

// Where the connector's results come from: the table catalogue, queries and
// the description of a result's columns.
class AccessCursor : public Cursor {
public:
    virtual void Tables() = 0;
    virtual std::vector<odbc::OdbcCursor::ColInfo> Columns() = 0;
    /// Column `i` as text ("" for NULL), for catalogue rows.
    std::string Text(int i) {
        std::string_view v;
        return ColumnText(i, v) ? std::string(v) : std::string();
    }
};

#if defined(_WIN32)
// The driver manager of this process.
class DirectCursor : public AccessCursor {
public:
    DirectCursor(const std::string& connStr, int64_t maxValueBytes)
        : conn_(connStr), cur_(conn_, maxValueBytes) {}
    void Execute(const std::string& sql) override { cur_.Execute(sql); }
    void Tables() override { cur_.Tables(); }
    bool Next() override { return cur_.Next(); }
    int ColumnCount() const override { return cur_.ColumnCount(); }
    bool ColumnText(int i, std::string_view& out) override { return cur_.ColumnText(i, out); }
    std::vector<odbc::OdbcCursor::ColInfo> Columns() override { return cur_.Describe(); }

private:
    odbc::Connection conn_;
    odbc::OdbcCursor cur_;
};
#else
namespace sb = sandbox;

// The cursor of the converter process: one request at a time, its rows read
// as they are asked for (the rest of a result is read past at the next request).
class RemoteCursor : public AccessCursor {
public:
    RemoteCursor(sb::Converter& conv, int64_t maxValueBytes)
        : conv_(conv), maxValueBytes_(maxValueBytes) {}

    void Execute(const std::string& sql) override { Request(kReqQuery, sql); }
    void Tables() override { Request(kReqTables, {}); }

    bool Next() override {
        if (done_) return false;
        std::string rec;
        sb::Frame f;
        while (conv_.Next(f)) {
            switch (f.type) {
                case sb::kFrameReply:
                    rec += f.data;
                    if (rec.size() > recordBound_)
                        throw sb::ConverterError("access: a row larger than its values may be");
                    break;
                case kFrameRecordEnd:
                    if (!SplitFields(rec, values_, nulls_) || values_.size() != info_.size())
                        throw sb::ConverterError("access: malformed row from the converter");
                    return true;
                case sb::kFrameDone:
                    done_ = true;
                    values_.clear();
                    return false;
                case sb::kFrameError:
                    done_ = true;
                    throw TvxError(f.data);
                default:
                    throw sb::ConverterError("access: unexpected frame from the converter");
            }
        }
        throw sb::ConverterError("access: converter ended inside a result");
    }
    int ColumnCount() const override { return static_cast<int>(info_.size()); }
    bool ColumnText(int i, std::string_view& out) override {
        if (i < 0 || static_cast<size_t>(i) >= values_.size())
            throw TvxError("column " + std::to_string(i) + " outside the row");
        if (nulls_[static_cast<size_t>(i)]) return false;
        out = values_[static_cast<size_t>(i)];
        return true;
    }
    std::vector<odbc::OdbcCursor::ColInfo> Columns() override { return info_; }

private:
    void Request(char type, std::string_view data) {
        while (Next()) {
        }
        conv_.Send(type, data);
        done_ = false;
        info_.clear();
        values_.clear();
        sb::Frame f;
        if (!conv_.Next(f)) throw sb::ConverterError("access: converter ended before a reply");
        if (f.type == sb::kFrameError) {
            done_ = true;
            throw TvxError(f.data);
        }
        std::vector<std::string> head;
        std::vector<char> nulls;
        if (f.type != kFrameHeader || !SplitFields(f.data, head, nulls) || head.size() % 3)
            throw sb::ConverterError("access: malformed result header from the converter");
        for (size_t i = 0; i < head.size(); i += 3) {
            odbc::OdbcCursor::ColInfo c;
            c.name = head[i];
            c.sqlType = std::stoi(head[i + 1]);
            c.size = std::stoll(head[i + 2]);
            info_.push_back(std::move(c));
        }
        recordBound_ = info_.size() * (static_cast<uint64_t>(maxValueBytes_) + 5);
    }

    sb::Converter& conv_;
    int64_t maxValueBytes_;
    bool done_ = true;
    std::vector<odbc::OdbcCursor::ColInfo> info_;
    std::vector<std::string> values_;
    std::vector<char> nulls_;
    uint64_t recordBound_ = 0;
};
#endif

class AccessScanner : public Connector {
public:
    AccessScanner(const Facilities& f, Instance inst) : Connector(f, std::move(inst)) {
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
#if defined(_WIN32)
        for (const auto& driver : AccessDriverList()) {
            try {
                // The Access drivers' own read-only switch, beside the driver
                // manager's read-only access mode.
                cur_ = std::make_unique<DirectCursor>(
                    "Driver=" + driver + ";DBQ=" + file + ";ReadOnly=1;Exclusive=0",
                    maxValueBytes_);
                LOG_DEBUG(Log(), "opened {} with {}", inst_.db_name, driver);
                return;
            } catch (const std::exception& e) {
                cur_.reset();
                lastError = e.what();
            }
        }
#else
        sb::UniqueInput input(file);
        for (const auto& driver : AccessDriverList()) {
            try {
                conv_ = std::make_unique<sb::Converter>(
                    "access", input.handle(), sb::LimitsFrom(inst_.allCfg),
                    std::vector<std::string>{driver, std::to_string(maxValueBytes_)}, true);
                // The first reply says whether the driver opened the file.
                sb::Frame f;
                if (!conv_->Next(f)) throw sb::ConverterError("access: converter ended at start");
                if (f.type == sb::kFrameError) throw TvxError(f.data);
                cur_ = std::make_unique<RemoteCursor>(*conv_, maxValueBytes_);
                LOG_DEBUG(Log(), "opened {} with {}", inst_.db_name, driver);
                return;
            } catch (const sb::ConverterError&) {
                // The driver crashed or hit a limit on this file: no other try.
                cur_.reset();
                conv_.reset();
                throw;
            } catch (const std::exception& e) {
                cur_.reset();
                conv_.reset();
                lastError = e.what();
            }
        }
#endif
        std::string tried;
        for (const auto& d : AccessDriverList()) tried += (tried.empty() ? "" : ", ") + d;
        throw AccessConnectError("No working ODBC drivers found for access - " + lastError +
                                 " (drivers tried: " + tried + ")");
    }

    void CloseConnection() override {
        cur_.reset();
#if !defined(_WIN32)
        conv_.reset();
#endif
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
            const auto info = cur_->Columns();
            while (cur_->Next()) {
            }
            std::vector<std::string> cols;
            for (size_t i = 0; i < info.size(); ++i) {
                if (i == 0) col0names[table] = info[i].name;
                if (i == 1) col1names[table] = info[i].name;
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

#if !defined(_WIN32)
    std::unique_ptr<sb::Converter> conv_;
#endif
    std::unique_ptr<AccessCursor> cur_;
    int64_t maxValueBytes_ = kDefaultMaxValueBytes;
};

}  // namespace

std::vector<std::string> AccessDriverList() {
    if (plat::WINDOWS)
        return {"{Microsoft Access Driver (*.mdb, *.accdb)}", "{Microsoft Access Driver (*.mdb)}",
                "{Microsoft.ACE.OLEDB.12.0}"};
    return {"MDBTools"};
}

ConnectorFactory LoadAccessConnector() {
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
    return [](const Facilities& f, Instance inst) -> std::unique_ptr<Connector> {
        return std::make_unique<AccessScanner>(f, std::move(inst));
    };
}

// Declared here: the registry finds the connector by this alone.
const ConnectorRegistrar kRegistrar(ConnectorLoader{
    .name = "access",
    .load = [] { return LoadAccessConnector(); },
    .order = 60,
    .aliases = {"msaccess"},
    .bridge = {"ZScanAccessFileBridge",
               {.mime = {"application/x-msaccess"}, .extensions = {".accdb"}}}});

}  // namespace tvx::sqlscan
