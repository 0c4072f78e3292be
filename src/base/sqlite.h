// SQLite statements and transactions that clean up after themselves. Each
// user names itself for the error texts and chooses what a failure throws.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

namespace tvx::sqlite {

/// Throws the error of a failed call: `rc` is SQLite's result code, `what`
/// the full error text. Must not return.
using FailFn = void (*)(int rc, const std::string& what);

/// Prepared statement that finalizes itself. Error texts: "<who>: cannot
/// prepare "<sql>": <message>" and "<who>: <message> (sqlite code <rc>)".
class Statement {
public:
    Statement(sqlite3* db, const char* sql, std::string_view who, FailFn fail);
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() { return st_; }
    void BindText(int i, std::string_view v) {
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    /// True while a row is ready, false when done; a failure goes to `fail`.
    bool Step();
    /// Text of column `col` of the current row; none for NULL.
    std::optional<std::string> Text(int col);

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
    std::string_view who_;
    FailFn fail_;
};

/// Runs `sql` (no rows); a failure goes to `fail` as "<who>: "<sql>" failed:
/// <message>".
void Exec(sqlite3* db, const char* sql, std::string_view who, FailFn fail);

/// Runs `work` between BEGIN and COMMIT; anything it throws rolls back and
/// goes on.
template <class F>
void InTransaction(sqlite3* db, std::string_view who, FailFn fail, F&& work) {
    Exec(db, "BEGIN", who, fail);
    try {
        work();
        Exec(db, "COMMIT", who, fail);
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace tvx::sqlite
