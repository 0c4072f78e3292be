#include "sqlscan/connectors/sqlite/sqlite.h"

#include <sqlite3.h>

#include <cstdio>

#include "config/prefreader.h"
#include "config/errors.h"
#include "config/logging.h"
#include "sqlscan/connectorregistry.h"

namespace tvx::sqlscan {
namespace {

const logging::Logger& Log() { return logging::GetLogger("sqlitescan"); }

class SqliteError : public TvxError {
public:
    explicit SqliteError(const std::string& message) : TvxError("sqlite3.Error", message, false) {}
};

class SqliteCursor : public Cursor {
public:
    explicit SqliteCursor(sqlite3* db) : db_(db) {}
    ~SqliteCursor() override { Reset(); }

    void Execute(const std::string& sql) override {
        Reset();
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st_, &tail) !=
            SQLITE_OK)
            throw SqliteError(sqlite3_errmsg(db_));
        // Only statements that read: SELECT and the catalogue pragmas.
        if (!st_ || !sqlite3_stmt_readonly(st_)) {
            Reset();
            throw SqliteError("refusing a statement that would change the database");
        }
    }
    bool Next() override {
        if (!st_) return false;
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) {
            Reset();
            return false;
        }
        std::string msg = sqlite3_errmsg(db_);
        Reset();
        throw SqliteError(msg);
    }
    int ColumnCount() const override { return st_ ? sqlite3_column_count(st_) : 0; }
    bool ColumnText(int i, std::string_view& out) override {
        switch (sqlite3_column_type(st_, i)) {
            case SQLITE_NULL:
                return false;
            case SQLITE_BLOB: {
                const void* p = sqlite3_column_blob(st_, i);
                out = std::string_view(static_cast<const char*>(p),
                                       static_cast<size_t>(sqlite3_column_bytes(st_, i)));
                return true;
            }
            default: {
                // Integers come as decimal digits, reals in SQLite's own text form.
                const unsigned char* p = sqlite3_column_text(st_, i);
                if (!p) throw SqliteError(sqlite3_errmsg(db_));
                out = std::string_view(reinterpret_cast<const char*>(p),
                                       static_cast<size_t>(sqlite3_column_bytes(st_, i)));
                return true;
            }
        }
    }
    /// Column `i` as text, for the connector's own catalogue queries.
    std::string Text(int i) {
        std::string_view v;
        return ColumnText(i, v) ? std::string(v) : std::string();
    }
    int64_t Int(int i) { return sqlite3_column_int64(st_, i); }
    void Reset() {
        if (st_) sqlite3_finalize(st_);
        st_ = nullptr;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

class SqliteScanner : public Connector {
public:
    SqliteScanner(const Facilities& f, Instance inst) : Connector(f, std::move(inst)) {
        TVX_FN();
        auto& connect = inst_.cfg["connect"];
        if (!connect.is_object()) throw TvxError("sqlite entry has no 'connect' table");
        if (!connect.contains("filename") || !connect["filename"].is_string())
            throw TvxError("sqlite entry needs 'filename' in its 'connect' table");
        if (!connect.contains("flags")) connect["flags"] = SQLITE_OPEN_READONLY;
        maxValueBytes_ = prefs::Int(prefs::Under("sql_scanner", inst_.prefs), "sql_scanner",
                                    "max_value_bytes");
        Connect();
    }
    ~SqliteScanner() override { CloseConnection(); }

    void Connect() override {
        TVX_FN();
        CloseConnection();
        const auto& connect = inst_.cfg["connect"];
        const std::string file = connect["filename"].get<std::string>();
        // Whatever the entry asks for, the file is only ever read: the
        // read-write and create flags are taken away and URI names are used so
        // that the immutable mark applies (no lock on a live database).
        int flags = connect["flags"].is_number_integer() ? connect["flags"].get<int>()
                                                         : SQLITE_OPEN_READONLY;
        flags &= ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        std::string vfs = connect.value("vfs", std::string());
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(SqliteReadOnlyUri(file).c_str(), &db, flags,
                                       vfs.empty() ? nullptr : vfs.c_str());
        if (rc != SQLITE_OK) {
            std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            sqlite3_close(db);
            throw SqliteError("unable to open database file " + file + ": " + msg);
        }
        db_ = db;
        sqlite3_extended_result_codes(db_, 1);
        // Bounds the memory one value may take (checked by SQLite on read).
        if (maxValueBytes_ > 0)
            sqlite3_limit(db_, SQLITE_LIMIT_LENGTH,
                          static_cast<int>(std::min<int64_t>(maxValueBytes_, 0x7fffffff)));
        cur_ = std::make_unique<SqliteCursor>(db_);
        LOG_DEBUG(Log(), "opened {} read-only", inst_.db_name);
    }

    void CloseConnection() override {
        cur_.reset();
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    Cursor* Cur() override { return cur_.get(); }

    std::vector<std::string> CommsErrors() const override { return {"is locked"}; }

    std::vector<std::string> CatalogueNames() {
        Need();
        std::vector<std::string> names;
        cur_->Execute("SELECT name from sqlite_master WHERE type='table'");
        while (cur_->Next()) names.push_back(cur_->Text(0));
        return names;
    }

    std::optional<RowCounts> EstimateRowCounts() override {
        TVX_FN();
        RowCounts counts;
        for (const auto& name : CatalogueNames()) {
            if (name.rfind("sqlite_", 0) == 0) continue;
            cur_->Execute("SELECT COUNT(*) FROM " + QuoteIdentDouble(name));
            if (cur_->Next()) counts.emplace_back(name, cur_->Int(0));
            cur_->Reset();
        }
        return counts;
    }

    std::optional<std::vector<std::string>> EnumTableNames() override {
        TVX_FN();
        std::vector<std::string> out;
        for (const auto& name : CatalogueNames()) {
            fac_.ReportTable(name, "tablefound");
            if (name.rfind("sqlite_", 0) == 0) {
                fac_.ReportTable(name, "tableskip", "sqlite_ sys table");
                continue;
            }
            out.push_back(name);
        }
        return out;
    }

    std::optional<TableMap> EnumTableMap(const std::vector<std::string>& tableNames) override {
        TVX_FN();
        Need();
        TableMap map;
        for (const auto& table : tableNames) {
            cur_->Execute("PRAGMA table_info(" + QuoteLiteralSingle(table) + ")");
            std::vector<std::string> cols;
            while (cur_->Next()) {
                const int64_t cid = cur_->Int(0);
                std::string name = cur_->Text(1);
                if (cid == 0) col0names[table] = name;
                if (cid == 1) col1names[table] = name;
                cols.push_back(std::move(name));
            }
            // No column filter: SQLite stores any value in any column.
            if (!cols.empty()) map.emplace_back(table, std::move(cols));
        }
        return map;
    }

    std::string ScanTableQuery(const std::string& table, const std::vector<std::string>& key_fields,
                               const std::vector<std::string>& val_fields,
                               int64_t limit) const override {
        std::string q = SelectList(key_fields, val_fields, QuoteIdentDouble);
        q += " FROM " + QuoteIdentDouble(table);
        if (limit > 0) q += " LIMIT " + std::to_string(limit);
        return q;
    }

private:
    void Need() {
        if (!cur_) throw SqliteError("Cannot operate on a closed database.");
    }

    sqlite3* db_ = nullptr;
    std::unique_ptr<SqliteCursor> cur_;
    int64_t maxValueBytes_ = kDefaultMaxValueBytes;
};

}  // namespace

std::string SqliteReadOnlyUri(const std::string& path) {
    std::string out = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out + "?mode=ro&immutable=1";
}

std::unique_ptr<Connector> MakeSqliteScanner(const Facilities& f, Instance inst) {
    return std::make_unique<SqliteScanner>(f, std::move(inst));
}

// Declared here: the registry finds the connector by this alone.
const ConnectorRegistrar kRegistrar(ConnectorLoader{
    .name = "sqlite",
    .load = [] { return ConnectorFactory(MakeSqliteScanner); },
    .order = 70,
    .aliases = {"sqlite3"},
    .bridge = {"ZScanSqliteFileBridge", {.mime = {"application/vnd.sqlite3"}}}});

}  // namespace tvx::sqlscan
