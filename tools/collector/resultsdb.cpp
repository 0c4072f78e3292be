#include "resultsdb.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <variant>

#include "config/errors.h"
#include "config/jsonconv.h"

namespace tvx::collector {

namespace {

// Run on every open, so each statement has to tolerate existing objects. IF NOT EXISTS leaves an
// existing table as it is: a column added here does not reach a database made earlier. SQLite
// treats NULLs in a unique index as distinct, so a record lacking uscookie or monocount is never
// dropped as a duplicate.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY, received TEXT NOT NULL, channel TEXT NOT NULL,
  aid TEXT, type TEXT, body TEXT, error TEXT);
CREATE TABLE IF NOT EXISTS agents (
  aid TEXT PRIMARY KEY, name TEXT, first_seen TEXT, last_seen TEXT, info TEXT);
CREATE TABLE IF NOT EXISTS job_progress (
  id INTEGER PRIMARY KEY, received TEXT NOT NULL, aid TEXT, jid TEXT,
  pstate TEXT, ostat TEXT, oprog REAL, ustat TEXT, uprog REAL, ext TEXT);
CREATE TABLE IF NOT EXISTS job_state (
  jid TEXT PRIMARY KEY, aid TEXT, pstate TEXT, updated TEXT);
CREATE TABLE IF NOT EXISTS job_messages (
  id INTEGER PRIMARY KEY, received TEXT NOT NULL, aid TEXT, jid TEXT,
  lvl INTEGER, mkey TEXT, txt TEXT, ext TEXT);
CREATE TABLE IF NOT EXISTS paths (
  id INTEGER PRIMARY KEY, received TEXT NOT NULL, aid TEXT, job TEXT, path TEXT,
  status TEXT, reason TEXT, ext TEXT, mime TEXT, magic TEXT, menc TEXT, tl TEXT,
  uscookie TEXT, monocount INTEGER, record TEXT);
CREATE TABLE IF NOT EXISTS hits (
  id INTEGER PRIMARY KEY, received TEXT NOT NULL, sealed INTEGER, opened INTEGER,
  error TEXT, aid TEXT, job TEXT, typ TEXT, subtyp INTEGER, val_masked TEXT,
  smatch TEXT, snip0 TEXT, snip1 TEXT, ctx TEXT, lineno INTEGER, start INTEGER,
  "end" INTEGER, tl TEXT, f0n TEXT, f0v TEXT, f1n TEXT, f1v TEXT, uscookie TEXT,
  monocount INTEGER);
-- A sender re-sends its last records after a lost connection: each record
-- identifier is kept once.
CREATE UNIQUE INDEX IF NOT EXISTS paths_once ON paths(uscookie, monocount);
CREATE UNIQUE INDEX IF NOT EXISTS hits_once ON hits(uscookie, monocount);
)sql";

// A bound value: NULL, integer, real or text. JSON values map naturally;
// objects and arrays are stored as their JSON text. Text is a view into the
// caller's JSON or strings (bound without a copy: every bound value outlives
// the statement's step) or, for JSON text made here, owned.
using Val = std::variant<std::monostate, std::int64_t, double, std::string_view, std::string>;

Val FromJson(const nlohmann::json* j) {
    if (!j || j->is_null()) return std::monostate{};
    if (j->is_boolean()) return std::int64_t(j->get<bool>());
    if (j->is_number_integer()) return j->get<std::int64_t>();
    if (j->is_number_unsigned()) return static_cast<double>(j->get<std::uint64_t>());
    if (j->is_number_float()) return j->get<double>();
    if (j->is_string()) return std::string_view(j->get_ref<const std::string&>());
    return json_dumps(*j);
}

// Key lookup is case-sensitive. A value that is not an object yields NULL for every key, so
// callers can store a row even for a record with no usable fields.
Val Field(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return std::monostate{};
    auto it = obj.find(key);
    return it == obj.end() ? Val{} : FromJson(&*it);
}

Val Text(const std::string& s) { return std::string_view(s); }
Val Opt(const std::optional<std::string>& s) { return s ? Text(*s) : Val{}; }

void BindText(sqlite3_stmt* st, int i, std::string_view s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

sqlite3_stmt* Bind(sqlite3_stmt* st, std::initializer_list<Val> vals) {
    int i = 1;
    for (const auto& v : vals) {
        if (auto n = std::get_if<std::int64_t>(&v))
            sqlite3_bind_int64(st, i, *n);
        else if (auto d = std::get_if<double>(&v))
            sqlite3_bind_double(st, i, *d);
        else if (auto sv = std::get_if<std::string_view>(&v))
            BindText(st, i, *sv);
        else if (auto s = std::get_if<std::string>(&v))
            BindText(st, i, *s);
        else
            sqlite3_bind_null(st, i);
        ++i;
    }
    return st;
}

}  // namespace

// The cache compares the pointer, not the text, so pass string literals only: a temporary buffer
// could be freed and its address reused for other SQL, which would then get the wrong statement.
sqlite3_stmt* ResultsDb::Prepare(const char* sql) {
    if (!inTxn_) {
        Exec("BEGIN");
        inTxn_ = true;
    }
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        throw TvxError(fmt::format("results database {}: cannot prepare statement: {}", file_,
                                   sqlite3_errmsg(db_)));
    stmts_.emplace(sql, st);
    return st;
}

void ResultsDb::Step(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    // Reset and cleared before the result is checked, so a cached statement is ready for its next
    // use even when this one throws, and no old value carries over into it.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE)
        throw TvxError(
            fmt::format("results database {}: write failed: {}; check the disk and that "
                        "no other program locks the file",
                        file_, sqlite3_errmsg(db_)));
    // Counts executions, not stored rows: an insert ignored as a duplicate also ends in
    // SQLITE_DONE and counts. With a limit of 2000, the 2000th execution commits and the next
    // Prepare begins a new transaction.
    if (++batchRows_ >= kMaxBatchRows) Commit();
}

void ResultsDb::Commit() {
    received_.clear();  // the next round takes a new receive time
    if (!inTxn_) return;
    inTxn_ = false;
    batchRows_ = 0;
    Exec("COMMIT");
}

ResultsDb::ResultsDb(const std::filesystem::path& file) : file_(file.string()) {
    if (sqlite3_open(file_.c_str(), &db_) != SQLITE_OK) {
        std::string err = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw TvxError(
            fmt::format("cannot open results database {}: {}; give a writable path with "
                        "--db",
                        file_, err));
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
        // WAL lets a test or a person read the tables while the collector runs.
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=NORMAL");
        // A card-dense job writes hundreds of thousands of rows: a page cache
        // that holds the growing tables and their once-only index, and
        // checkpoints of the log made seldom, spare SQLite reading back pages
        // it has just written.
        Exec("PRAGMA cache_size=-65536");
        Exec("PRAGMA wal_autocheckpoint=16384");
        Exec("PRAGMA temp_store=MEMORY");
        Exec(kSchema);
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

ResultsDb::~ResultsDb() {
    if (!db_) return;
    try {
        // Stores the last partial batch. The exception is swallowed because one leaving a
        // destructor would end the program.
        Commit();
    } catch (...) {
        // Nothing sensible to do with a failed last commit while closing.
    }
    // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while any is
    // still unfinalized.
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
}

void ResultsDb::Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // The message is allocated by SQLite, so it is copied first and then released with
        // sqlite3_free.
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw TvxError(fmt::format("results database {}: {}; give a writable SQLite file with --db",
                                   file_, msg));
    }
}

const std::string& ResultsDb::Received() {
    if (received_.empty()) received_ = Now();
    return received_;
}

std::string ResultsDb::Now() {
    auto now = std::chrono::system_clock::now();
    // Keeps only the part below one second: 12345678 microseconds leave 345678, printed as six
    // digits.
    auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tmv{};
    localtime_r(&t, &tmv);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", tmv.tm_year + 1900,
                       tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, us);
}

void ResultsDb::AddMessage(const std::string& channel, const std::string& aid,
                           const std::string& type, const std::optional<std::string>& body,
                           const std::optional<std::string>& error) {
    Step(Bind(
        Prepare(
            "INSERT INTO messages(received, channel, aid, type, body, error) VALUES(?,?,?,?,?,?)"),
        {Text(Received()), Text(channel), aid.empty() ? Val{} : Text(aid), Text(type), Opt(body),
         Opt(error)}));
}

void ResultsDb::UpsertAgent(const std::string& aid, const std::optional<nlohmann::json>& info) {
    Val now = Text(Received());
    Val name{};
    Val infoText{};
    if (info) {
        infoText = json_dumps(*info);
        if (info->contains("agent")) name = Field((*info)["agent"], "name");
    }
    Step(
        Bind(Prepare("INSERT INTO agents(aid, name, first_seen, last_seen, info) VALUES(?,?,?,?,?) "
                     "ON CONFLICT(aid) DO UPDATE SET last_seen = excluded.last_seen, "
                     "name = COALESCE(excluded.name, agents.name), info = COALESCE(excluded.info, "
                     "agents.info)"),
             {Text(aid), name, now, now, infoText}));
}

void ResultsDb::AddJobProgress(const std::string& aid, const std::string& jid,
                               const nlohmann::json& f) {
    Val now = Text(Received());
    Step(Bind(
        Prepare(
            "INSERT INTO job_progress(received, aid, jid, pstate, ostat, oprog, ustat, uprog, ext) "
            "VALUES(?,?,?,?,?,?,?,?,?)"),
        {now, Text(aid), Text(jid), Field(f, "pstate"), Field(f, "ostat"), Field(f, "oprog"),
         Field(f, "ustat"), Field(f, "uprog"), Field(f, "ext")}));
    if (f.is_object() && f.contains("pstate"))
        Step(Bind(
            Prepare("INSERT INTO job_state(jid, aid, pstate, updated) VALUES(?,?,?,?) "
                    "ON CONFLICT(jid) DO UPDATE SET aid = excluded.aid, pstate = excluded.pstate, "
                    "updated = excluded.updated"),
            {Text(jid), Text(aid), Field(f, "pstate"), now}));
}

void ResultsDb::AddJobMessage(const std::string& aid, const nlohmann::json& r) {
    Step(Bind(Prepare("INSERT INTO job_messages(received, aid, jid, lvl, mkey, txt, ext) "
                      "VALUES(?,?,?,?,?,?,?)"),
              {Text(Received()), Text(aid), Field(r, "jid"), Field(r, "lvl"), Field(r, "mkey"),
               Field(r, "txt"), Field(r, "ext")}));
}

namespace {

// The values' text goes into the row's one buffer.
void FillRow(std::vector<RowValues::Cell>& cells, std::string& text, const Val* vals, size_t n) {
    auto textOf = [](const Val& v) -> std::optional<std::string_view> {
        if (auto sv = std::get_if<std::string_view>(&v)) return *sv;
        if (auto s = std::get_if<std::string>(&v)) return std::string_view(*s);
        return std::nullopt;
    };
    size_t total = 0;
    for (size_t k = 0; k < n; ++k)
        if (auto t = textOf(vals[k])) total += t->size();
    text.reserve(total);
    cells.resize(n);
    for (size_t k = 0; k < n; ++k) {
        auto& c = cells[k];
        if (auto i = std::get_if<std::int64_t>(&vals[k])) {
            c.kind = RowValues::Cell::Kind::Int;
            c.i = *i;
        } else if (auto d = std::get_if<double>(&vals[k])) {
            c.kind = RowValues::Cell::Kind::Real;
            c.d = *d;
        } else if (auto t = textOf(vals[k])) {
            c.kind = RowValues::Cell::Kind::Text;
            c.off = text.size();
            c.len = t->size();
            text.append(*t);
        }
    }
}

}  // namespace

PathRow::PathRow(const nlohmann::json& r) {
    const Val vals[] = {Field(r, "aid"),    Field(r, "job"),      Field(r, "path"),
                        Field(r, "status"), Field(r, "reason"),   Field(r, "ext"),
                        Field(r, "mime"),   Field(r, "magic"),    Field(r, "menc"),
                        Field(r, "TL"),     Field(r, "uscookie"), Field(r, "monocount"),
                        json_dumps(r)};
    FillRow(cells_, text_, vals, std::size(vals));
}

void ResultsDb::AddPath(const PathRow& row) {
    StepRow(Prepare("INSERT OR IGNORE INTO paths(received, aid, job, path, status, reason, ext, "
                    "mime, magic, menc, tl, uscookie, monocount, record) "
                    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
            row);
}

// The record fields of a hits row, in column order after sealed, opened and
// error.
constexpr const char* kHitFields[] = {"aid",    "job",      "typ",  "subtyp", "val",  "smatch",
                                      "snip0",  "snip1",    "ctx",  "lineno", "start", "end",
                                      "TL",     "f0n",      "f0v",  "f1n",    "f1v",   "uscookie",
                                      "monocount"};
constexpr size_t kHitCells = 3 + std::size(kHitFields);

HitRow::HitRow(bool sealed, const nlohmann::json& h, const std::optional<std::string>& error) {
    Val vals[kHitCells] = {std::int64_t(sealed), std::int64_t(!error), Opt(error)};
    for (size_t k = 0; k < std::size(kHitFields); ++k) vals[3 + k] = Field(h, kHitFields[k]);
    FillRow(cells_, text_, vals, kHitCells);
}

HitRow::HitRow(bool sealed, const FlatRecord& h) {
    Val vals[kHitCells] = {std::int64_t(sealed), std::int64_t(1), Val{}};
    for (size_t k = 0; k < std::size(kHitFields); ++k) {
        const FlatRecord::Value* v = h.Find(kHitFields[k]);
        if (!v || v->kind == FlatRecord::Value::Kind::Null) continue;
        if (v->kind == FlatRecord::Value::Kind::Text)
            vals[3 + k] = v->text;
        else
            vals[3 + k] = v->i;
    }
    FillRow(cells_, text_, vals, kHitCells);
}

void ResultsDb::AddHit(bool sealed, const nlohmann::json& h,
                       const std::optional<std::string>& error) {
    AddHit(HitRow(sealed, h, error));
}

void ResultsDb::AddHit(const HitRow& row) {
    StepRow(Prepare("INSERT OR IGNORE INTO hits(received, sealed, opened, error, aid, job, typ, "
                    "subtyp, val_masked, smatch, snip0, snip1, ctx, lineno, start, \"end\", tl, "
                    "f0n, f0v, f1n, f1v, uscookie, monocount) "
                    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
            row);
}

void ResultsDb::StepRow(sqlite3_stmt* st, const RowValues& row) {
    BindText(st, 1, Received());
    for (size_t k = 0; k < row.cells_.size(); ++k) {
        const auto& c = row.cells_[k];
        const int i = static_cast<int>(k) + 2;
        switch (c.kind) {
            case RowValues::Cell::Kind::Int:
                sqlite3_bind_int64(st, i, c.i);
                break;
            case RowValues::Cell::Kind::Real:
                sqlite3_bind_double(st, i, c.d);
                break;
            case RowValues::Cell::Kind::Text:
                BindText(st, i, std::string_view(row.text_).substr(c.off, c.len));
                break;
            case RowValues::Cell::Kind::Null:
                sqlite3_bind_null(st, i);
                break;
        }
    }
    Step(st);
}

}  // namespace tvx::collector
