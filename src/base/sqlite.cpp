#include "base/sqlite.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tvx::sqlite {

namespace {

[[noreturn]] void Fail(FailFn fail, int rc, const std::string& what) {
    fail(rc, what);
    throw std::logic_error("sqlite failure handler returned: " + what);
}

}  // namespace

Statement::Statement(sqlite3* db, const char* sql, std::string_view who, FailFn fail)
    : db_(db), who_(who), fail_(fail) {
    if (int rc = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); rc != SQLITE_OK) {
        sqlite3_finalize(st_);
        Fail(fail_, rc,
             fmt::format("{}: cannot prepare \"{}\": {}", who_, sql, sqlite3_errmsg(db)));
    }
}

bool Statement::Step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(fail_, rc, fmt::format("{}: {} (sqlite code {})", who_, sqlite3_errmsg(db_), rc));
}

std::optional<std::string> Statement::Text(int col) {
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::nullopt;
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

void Exec(sqlite3* db, const char* sql, std::string_view who, FailFn fail) {
    char* err = nullptr;
    if (int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        Fail(fail, rc, fmt::format("{}: \"{}\" failed: {}", who, sql, msg));
    }
}

}  // namespace tvx::sqlite
