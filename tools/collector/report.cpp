#include "report.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "collector.h"
#include "config/errors.h"
#include "issuers.h"
#include "panmask.h"

namespace tvx::collector {

namespace {

using nlohmann::json;

// Statuses that mean a path was not scanned completely.
const std::set<std::string> kErrorStatuses = {
    "agenterror",  "fileerror", "tlerror",      "peekerror",   "pluginerror",
    "foldererror", "walkerror", "connecterror", "listdberror", "partial"};
constexpr int kErrorLevel = 3;  // job messages EMERG (0) .. ERR (3) count as errors

// Read-only view of a results database.
class Db {
public:
    explicit Db(const std::string& file) : file_(file) {
        sqlite3* h = nullptr;
        // Opening read-only also makes a missing file an error; SQLite's default open mode would
        // create an empty database instead.
        int rc = sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
        h_.reset(h);  // closed on every way out, a throwing constructor included
        if (rc != SQLITE_OK) {
            // SQLite normally returns a handle even when opening fails, and the message is read
            // from it. A null handle means that there was no memory for one.
            std::string err = h ? sqlite3_errmsg(h) : "out of memory";
            throw TvxError(
                fmt::format("cannot open results database {}: {}; give the file the "
                            "collector wrote with --db",
                            file, err));
        }
        // Waits up to five seconds for a lock, so a database that is being written to does not
        // fail the report at once.
        sqlite3_busy_timeout(h_.get(), 5000);
        // A file that is not a results database says so instead of a bare SQL error.
        auto t = Rows(
            "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
            "('hits', 'paths', 'job_state', 'job_progress', 'job_messages', 'agents')",
            {});
        // Cells are texts, hence "6". Table names are unique within the schema, so a count of six
        // means that each of the listed tables exists.
        if (t.empty() || t[0][0] != "6")
            throw TvxError(
                fmt::format("{} is not a results database of tarvex-collector (its "
                            "tables are missing)",
                            file));
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Rows as text cells ("" for NULL), `args` bound as texts in order.
    std::vector<std::vector<std::string>> Rows(const std::string& sql,
                                               const std::vector<std::string>& args) {
        sqlite3_stmt* st = nullptr;
        // A failed prepare leaves the statement null, so throwing here leaks nothing.
        if (sqlite3_prepare_v2(h_.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw TvxError(fmt::format("results database {}: {}", file_, sqlite3_errmsg(h_.get())));
        // SQLite numbers parameters from 1, so args[0] goes to the first "?". SQLITE_TRANSIENT
        // makes SQLite take its own copy of each text.
        for (size_t i = 0; i < args.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(),
                              static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
        std::vector<std::vector<std::string>> out;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<std::string> r;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                auto t = sqlite3_column_text(st, c);
                r.push_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            out.push_back(std::move(r));
        }
        // The message is copied first and thrown only after sqlite3_finalize. A statement left
        // open would make sqlite3_close refuse to close the connection.
        std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(h_.get());
        sqlite3_finalize(st);
        if (!err.empty()) throw TvxError(fmt::format("results database {}: {}", file_, err));
        return out;
    }

private:
    // sqlite3_close accepts null, and the handle starts out null, so destruction works at any
    // stage of construction.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> h_{nullptr, sqlite3_close};
    std::string file_;
};

// One opened hit. Either path is filled, or the database, table, column and key fields are;
// key1Name is non-empty exactly for the second kind, and Where relies on that.
struct Finding {
    std::string job, time, aid, agentName, kind, subtype, brand, number, path, database, table,
        column, key1Name, key1Value, key2Name, key2Value, line;
};

// One trouble entry of a job. It may come from a path record, a job message or an unopened hit;
// the last two have no path and put a describing text in status.
struct ErrorItem {
    std::string time, aid, path, status, reason;
};

// Totals for one job. statuses holds each path status with its count, pathRecords is the sum of
// those counts, and findings counts opened hits only.
struct JobSummary {
    std::string jid, state, stateText;
    std::vector<std::pair<std::string, long>> statuses;
    long pathRecords = 0;
    long findings = 0;
    std::vector<ErrorItem> errors;
};

// Loads opened hits, ordered by job and then by id. The LEFT JOIN keeps hits whose agent has no
// row in agents; COALESCE turns the missing name into an empty text. The r[n] indexes below follow
// the SELECT list, so a column added in the middle shifts them all.
std::vector<Finding> LoadFindings(Db& db, const std::optional<std::string>& jid) {
    std::string sql =
        "SELECT h.job, h.received, h.aid, COALESCE(a.name, ''), h.typ, h.subtyp, h.val_masked, "
        "h.smatch, h.ctx, h.lineno, h.f0n, h.f0v, h.f1n, h.f1v FROM hits h "
        "LEFT JOIN agents a ON a.aid = h.aid WHERE h.opened = 1";
    std::vector<std::string> args;
    // The job name is bound as a parameter, so a quote in it cannot break the statement.
    if (jid) {
        sql += " AND h.job = ?";
        args.push_back(*jid);
    }
    sql += " ORDER BY h.job, h.id";
    std::vector<Finding> out;
    for (auto& r : db.Rows(sql, args)) {
        Finding f;
        f.job = r[0];
        f.time = r[1];
        f.aid = r[2];
        f.agentName = r[3];
        f.kind = r[4];
        f.subtype = r[5];
        // val_masked is preferred and smatch is the fallback. The number must be set before
        // BrandOf reads it.
        f.number = r[6].empty() ? r[7] : r[6];
        f.brand = BrandOf(f.number);
        // The subtype names the brand only when no issuer range matched.
        if (f.brand.empty())
            f.brand = f.subtype == "2" ? "custom BIN" : f.subtype == "1" ? "proprietary" : "";
        f.line = r[9];
        // The first key's name tells the two kinds of hit apart; without it, ctx is taken as a
        // path.
        if (!r[10].empty()) {
            // Database hit: ctx is database/table/column (the table may hold
            // '/'), or database/collection for a document store.
            const std::string& ctx = r[8];
            // Splitting at the first and last slash lets the table keep its own: "shop/a/b/pan"
            // has slashes at 4, 6 and 8 and gives database "shop", table "a/b" and column "pan".
            auto first = ctx.find('/'), last = ctx.rfind('/');
            if (first == std::string::npos) {
                f.table = ctx;
            } else if (last == first) {
                // A single slash means that there is no column: "shop/orders" gives database
                // "shop" and table "orders".
                f.database = ctx.substr(0, first);
                f.table = ctx.substr(first + 1);
            } else {
                f.database = ctx.substr(0, first);
                f.table = ctx.substr(first + 1, last - first - 1);
                f.column = ctx.substr(last + 1);
            }
            f.key1Name = r[10];
            f.key1Value = r[11];
            f.key2Name = r[12];
            f.key2Value = r[13];
        } else {
            f.path = r[8];
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Builds one summary per job, sorted by identifier. An unknown jid throws, so a mistyped --job is
// reported instead of giving an empty report.
std::vector<JobSummary> LoadSummaries(Db& db, const std::optional<std::string>& jid) {
    std::vector<std::string> jids;
    // UNION drops duplicates, so a job found in several tables is listed once. Rows without a job
    // are left out here; unopened hits among them are picked up at the end.
    for (auto& r : db.Rows("SELECT jid FROM job_state UNION SELECT job FROM hits WHERE job IS NOT "
                           "NULL UNION SELECT job FROM paths WHERE job IS NOT NULL ORDER BY 1",
                           {}))
        if (!jid || r[0] == *jid) jids.push_back(r[0]);
    // Lists the jobs that have a state record, to help the user correct the name.
    if (jid && jids.empty()) {
        std::string known;
        for (auto& r : db.Rows("SELECT jid FROM job_state ORDER BY 1", {}))
            known += (known.empty() ? "" : ", ") + r[0];
        throw TvxError(
            fmt::format("job {} is not in {}{}", *jid, "the results database",
                        known.empty() ? " (it holds no jobs)" : " (jobs: " + known + ")"));
    }
    std::vector<JobSummary> out;
    for (const auto& j : jids) {
        JobSummary s;
        s.jid = j;
        auto st = db.Rows("SELECT pstate FROM job_state WHERE jid = ?", {j});
        if (!st.empty()) s.state = st[0][0];
        // The newest non-empty text wins, so a later report without text does not erase it.
        auto os = db.Rows(
            "SELECT ostat FROM job_progress WHERE jid = ? AND ostat <> '' ORDER BY id "
            "DESC LIMIT 1",
            {j});
        if (!os.empty()) s.stateText = os[0][0];
        for (auto& r : db.Rows("SELECT status, count(*) FROM paths WHERE job = ? GROUP BY status "
                               "ORDER BY status",
                               {j})) {
            s.statuses.emplace_back(r[0], std::stol(r[1]));
            s.pathRecords += std::stol(r[1]);
        }
        // count(*) yields one row even when nothing matches, so [0][0] exists.
        s.findings =
            std::stol(db.Rows("SELECT count(*) FROM hits WHERE job = ? AND opened = 1", {j})[0][0]);
        // Errors are gathered in three passes: paths, job messages, then unopened hits. They are
        // in id order within a pass, not across passes. Lowercasing the status first makes the
        // lookup ignore case, and these records are still part of the status counts above.
        for (auto& r :
             db.Rows("SELECT received, aid, path, status, reason FROM paths WHERE job = ? "
                     "ORDER BY id",
                     {j}))
            if (kErrorStatuses.count(Lower(r[3])))
                s.errors.push_back({r[0], r[1], r[2], r[3], r[4]});
        // A message has no path. Its key, when present, is added to the status, and its text
        // becomes the reason.
        for (auto& r :
             db.Rows("SELECT received, aid, mkey, txt FROM job_messages WHERE jid = ? AND "
                     "lvl <= ? ORDER BY id",
                     {j, std::to_string(kErrorLevel)}))
            s.errors.push_back(
                {r[0], r[1], "", "job message" + (r[2].empty() ? "" : " " + r[2]), r[3]});
        for (auto& r : db.Rows("SELECT received, aid, error FROM hits WHERE job = ? AND opened = 0 "
                               "ORDER BY id",
                               {j}))
            s.errors.push_back({r[0], r[1], "", "hit not opened", r[2]});
        out.push_back(std::move(s));
    }
    // Hits that could not be opened carry no job name; they still count.
    if (!jid) {
        // This group is skipped with --job, because nothing ties these hits to the requested job.
        // Its state stays empty and its counts stay zero; only errors are filled.
        auto orphans = db.Rows(
            "SELECT received, aid, error FROM hits WHERE opened = 0 AND job IS "
            "NULL ORDER BY id",
            {});
        if (!orphans.empty()) {
            JobSummary s;
            s.jid = "(unknown job)";
            for (auto& r : orphans) s.errors.push_back({r[0], r[1], "", "hit not opened", r[2]});
            out.push_back(std::move(s));
        }
    }
    return out;
}

// ---- output --------------------------------------------------------------------------------

std::string Seconds(const std::string& t) { return t.substr(0, std::min<size_t>(t.size(), 19)); }

// The short identifier serves the table only and need not be unique; CSV and JSON carry the full
// one.
std::string AgentLabel(const std::string& aid, const std::string& name) {
    if (!name.empty()) return name;
    return aid.size() > 8 ? aid.substr(0, 8) : aid;
}

// Gives the path for a file hit. For a database hit it joins the non-empty parts and adds the
// keys, as in "shop/orders/pan [id=17, region=2]".
std::string Where(const Finding& f) {
    if (f.path.size() || f.key1Name.empty()) return f.path;
    std::string w;
    for (const auto* part : {&f.database, &f.table, &f.column})
        if (!part->empty()) w += (w.empty() ? "" : "/") + *part;
    w += " [" + f.key1Name + "=" + f.key1Value;
    if (!f.key2Name.empty()) w += ", " + f.key2Name + "=" + f.key2Value;
    return w + "]";
}

// Plain text of one cell: masked, one line.
std::string Flat(const std::string& s) {
    std::string m = MaskPans(s);
    // Each break or tab becomes one blank, so a cell cannot split its row and keeps its length.
    for (auto& c : m)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return m;
}

// Works in two passes over the rows: the first flattens and measures the cells, the second pads
// and prints them. The header is row 0, so its titles count towards the widths too.
void WriteTable(std::ostream& out, const std::vector<Finding>& fs,
                const std::vector<JobSummary>& sums) {
    out << "Findings (" << fs.size() << "; card numbers masked)\n";
    if (!fs.empty()) {
        std::vector<std::vector<std::string>> rows = {
            {"TIME", "AGENT", "JOB", "KIND", "BRAND", "NUMBER", "LINE", "WHERE"}};
        for (const auto& f : fs)
            rows.push_back({Seconds(f.time), AgentLabel(f.aid, f.agentName), f.job, f.kind, f.brand,
                            f.number, f.line, Where(f)});
        std::vector<size_t> w(rows[0].size(), 0);
        for (auto& r : rows)
            for (size_t i = 0; i < r.size(); ++i) {
                // The flattened text is stored back, so the text measured is the text printed.
                // Widths are counted in bytes.
                r[i] = Flat(r[i]);
                w[i] = std::max(w[i], r[i].size());
            }
        for (const auto& r : rows) {
            std::string line = " ";
            // The last column is not padded, which avoids trailing blanks after the location.
            for (size_t i = 0; i < r.size(); ++i)
                line += " " + (i + 1 < r.size() ? fmt::format("{:<{}}", r[i], w[i]) : r[i]);
            out << line << "\n";
        }
    }
    for (const auto& s : sums) {
        out << "\nJob " << Flat(s.jid) << ": " << (s.state.empty() ? "(no state)" : Flat(s.state))
            << (s.stateText.empty() ? "" : " - " + Flat(s.stateText)) << "; " << s.findings
            << " findings, " << s.pathRecords << " path records, " << s.errors.size()
            << " errors\n";
        if (!s.statuses.empty()) {
            out << "  Path statuses:";
            {
                // The separator changes after the first entry, so no comma leads or trails.
                const char* sep = " ";
                for (const auto& [st, n] : s.statuses) {
                    out << sep << Flat(st) << " " << n;
                    sep = ", ";
                }
            }
            out << "\n";
        }
        if (!s.errors.empty()) {
            out << "  Errors:\n";
            for (const auto& e : s.errors)
                out << "    [" << Flat(e.status) << "] " << Flat(e.path)
                    << (e.path.empty() ? "" : "  ") << Flat(e.reason) << "\n";
        }
    }
}

// One CSV field: masked, quoted when needed, and never read as a formula by
// a spreadsheet (a path may begin with '=').
std::string CsvField(const std::string& s) {
    std::string m = MaskPans(s);
    // The apostrophe is added before quoting: "=a,b" becomes "'=a,b" inside the quotes. After
    // quoting, the first character would be the quote mark and this test would miss the sign.
    if (!m.empty() && std::string_view("=+-@\t\r").find(m[0]) != std::string_view::npos)
        m = "'" + m;
    if (m.find_first_of(",\"\r\n") == std::string::npos) return m;
    std::string q = "\"";
    for (char c : m) {
        // A quote mark inside a quoted field is written twice, as CSV readers expect.
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

// This order drives both the header and CsvRow. A cell whose key is not listed here is dropped
// without a message, so a new field needs an entry.
const std::vector<std::string> kCsvColumns = {
    "record",     "job",       "time",       "agent",    "agent_name", "kind",   "subtype",
    "brand",      "number",    "path",       "database", "table",      "column", "key1_name",
    "key1_value", "key2_name", "key2_value", "line",     "status",     "count",  "reason"};

// Writes one row with all 21 columns. A missing cell leaves its field empty, so the different
// record kinds share one header.
void CsvRow(std::ostream& out, const std::map<std::string, std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < kCsvColumns.size(); ++i) {
        auto it = cells.find(kCsvColumns[i]);
        if (i) line += ',';
        if (it != cells.end()) line += CsvField(it->second);
    }
    out << line << "\r\n";
}

// The keys double as CSV column names and JSON member names, so renaming one changes both formats
// and must be matched in kCsvColumns.
std::map<std::string, std::string> FindingCells(const Finding& f) {
    return {{"record", "hit"},
            {"job", f.job},
            {"time", f.time},
            {"agent", f.aid},
            {"agent_name", f.agentName},
            {"kind", f.kind},
            {"subtype", f.subtype},
            {"brand", f.brand},
            {"number", f.number},
            {"path", f.path},
            {"database", f.database},
            {"table", f.table},
            {"column", f.column},
            {"key1_name", f.key1Name},
            {"key1_value", f.key1Value},
            {"key2_name", f.key2Name},
            {"key2_value", f.key2Value},
            {"line", f.line}};
}

// Writes all hits first, then for each job a "job" row followed by its "status" and "error" rows.
// Readers tell the kinds apart by the "record" column.
void WriteCsv(std::ostream& out, const std::vector<Finding>& fs,
              const std::vector<JobSummary>& sums) {
    std::string header;
    for (const auto& c : kCsvColumns) header += (header.empty() ? "" : ",") + c;
    out << header << "\r\n";
    for (const auto& f : fs) CsvRow(out, FindingCells(f));
    for (const auto& s : sums) {
        // The job row reuses shared columns: status holds the job state, count the number of
        // findings and reason the state text.
        CsvRow(out, {{"record", "job"},
                     {"job", s.jid},
                     {"status", s.state},
                     {"count", std::to_string(s.findings)},
                     {"reason", s.stateText}});
        for (const auto& [st, n] : s.statuses)
            CsvRow(out, {{"record", "status"},
                         {"job", s.jid},
                         {"status", st},
                         {"count", std::to_string(n)}});
        for (const auto& e : s.errors)
            CsvRow(out, {{"record", "error"},
                         {"job", s.jid},
                         {"time", e.time},
                         {"agent", e.aid},
                         {"path", e.path},
                         {"status", e.status},
                         {"reason", e.reason}});
    }
}

// dump without an indent escapes line breaks inside texts, so each object stays on one line.
void JsonLine(std::ostream& out, const json& j) { out << MaskPansInJson(j).dump() << "\n"; }

// Writes one object per finding, then one "summary" object per job that holds what CSV spreads
// over several rows.
void WriteJson(std::ostream& out, const std::vector<Finding>& fs,
               const std::vector<JobSummary>& sums) {
    for (const auto& f : fs) {
        json j = json::object();
        // Empty cells are left out of a finding, so a reader must treat a missing member as empty.
        // Summaries keep their members even when empty.
        for (const auto& [k, v] : FindingCells(f))
            if (!v.empty()) j[k] = v;
        // Replaces the text set by the loop with a number. The empty check is needed because
        // std::stoi and std::stol throw on empty text.
        if (!f.subtype.empty()) j["subtype"] = std::stoi(f.subtype);
        if (!f.line.empty()) j["line"] = std::stol(f.line);
        JsonLine(out, j);
    }
    for (const auto& s : sums) {
        json statuses = json::object();
        for (const auto& [st, n] : s.statuses) statuses[st] = n;
        json errors = json::array();
        for (const auto& e : s.errors)
            errors.push_back(json{{"time", e.time},
                                  {"agent", e.aid},
                                  {"path", e.path},
                                  {"status", e.status},
                                  {"reason", e.reason}});
        JsonLine(out, json{{"record", "summary"},
                           {"job", s.jid},
                           {"state", s.state},
                           {"state_text", s.stateText},
                           {"findings", s.findings},
                           {"path_records", s.pathRecords},
                           {"statuses", statuses},
                           {"errors", errors}});
    }
}

}  // namespace

// Finds the brand from the length and the leading digits, so it works on masked numbers:
// "411111******1111" gives prefix "411111" and length 16. Returns an empty text when the length is
// outside 13 to 19, no leading digit is known or no range fits.
std::string BrandOf(const std::string& number) {
    // Positions of the number (digits and mask stars), up to the track-2
    // field separator; the known prefix is the digits before the first star.
    std::string prefix;
    int length = 0;
    bool masked = false;
    for (char c : number) {
        if (c >= '0' && c <= '9') {
            // Digits after the first star count towards the length only; they are not next to the
            // known prefix.
            if (!masked) prefix += c;
            ++length;
        } else if (c == '*') {
            masked = true;
            ++length;
        } else if (c == '=' || c == 'D' || (length > 0 && c == '?')) {
            // '=' and 'D' end the scan even before a digit, '?' only once the number has begun.
            break;
        } else if (length > 0 && c != ' ' && c != '-' && c != '_' && c != '\0') {
            // Blanks, hyphens, '_' and NUL are stepped over. Another character ends the number
            // once it has begun; before that it is skipped, such as a leading ';'.
            break;
        }
    }
    // The upper limit also keeps the shift below within 32 bits, and the prefix check keeps
    // std::stoul from being given an empty text.
    if (length < 13 || length > 19 || prefix.empty()) return "";
    size_t count = 0;
    const corva::IssuerRange* table = corva::IssuerTable(&count);
    const corva::IssuerRange* best = nullptr;
    for (size_t i = 0; i < count; ++i) {
        const auto& r = table[i];
        // lengths is a bit set indexed by number length: a 16-digit number needs bit 16.
        if (!(r.lengths & (1u << length))) continue;
        // Compare as many prefix digits as are known.
        int k = std::min<int>(r.digits, static_cast<int>(prefix.size()));
        uint32_t p = static_cast<uint32_t>(std::stoul(prefix.substr(0, k)));
        uint32_t lo = r.lo, hi = r.hi;
        // Cuts both bounds to the known digits. With prefix "2221" and a six-digit range 222100 to
        // 272099, k is 4, the bounds become 2221 and 2720, and the range matches.
        for (int d = r.digits; d > k; --d) {
            lo /= 10;
            hi /= 10;
        }
        // The range with the most digits wins, so a narrow one beats a broad one that also fits.
        // On a tie the earlier table entry stays.
        if (p >= lo && p <= hi && (!best || r.digits > best->digits)) best = &r;
    }
    return best ? best->brand : "";
}

std::string ReportUsage() {
    return R"(usage: tarvex-collector report --db RESULTS.db [--job JID] [--format table|csv|json]

Prints the findings of a results database (card numbers masked: first six and
last four digits) with their kind, brand, path or database/table/column and
key fields, agent and time, then per job its state, path statuses and errors.

  --db FILE        results database written by the collector (read only)
  --job JID        only this job
  --format FORMAT  table (default), csv (one header, a "record" column:
                   hit, job, status, error) or json (one object per line)
  -h, --help       this text
)";
}

// Returns nothing as soon as help is reached, even without --db, but a bad option before it still
// throws. When an option is repeated, its last value counts.
std::optional<ReportOptions> ParseReportArgs(const std::vector<std::string>& args) {
    ReportOptions o;
    bool haveDb = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i past the value so that the loop does not read it as an option. The next word is
        // taken whatever it looks like, even when it starts with dashes.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        if (a == "-h" || a == "--help") return std::nullopt;
        if (a == "--db") {
            o.dbFile = value();
            haveDb = true;
        } else if (a == "--job") {
            o.jid = value();
        } else if (a == "--format") {
            const std::string& f = value();
            if (f == "table")
                o.format = ReportFormat::Table;
            else if (f == "csv")
                o.format = ReportFormat::Csv;
            else if (f == "json")
                o.format = ReportFormat::Json;
            else
                throw UsageError("--format takes table, csv or json, not '" + f + "'");
        } else {
            throw UsageError("unknown report option '" + a + "'");
        }
    }
    if (!haveDb) throw UsageError("report needs --db RESULTS.db");
    return o;
}

void WriteReport(const ReportOptions& opts, std::ostream& out) {
    Db db(opts.dbFile);
    // Summaries are loaded first because they reject an unknown job; LoadFindings would simply
    // return no rows for it.
    auto sums = LoadSummaries(db, opts.jid);
    auto fs = LoadFindings(db, opts.jid);
    switch (opts.format) {
        case ReportFormat::Table:
            WriteTable(out, fs, sums);
            break;
        case ReportFormat::Csv:
            WriteCsv(out, fs, sums);
            break;
        case ReportFormat::Json:
            WriteJson(out, fs, sums);
            break;
    }
    out.flush();
}

// Returns 0 for a report or the help text, 2 for a bad command line and 1 when the report fails.
// Exceptions derived from std::exception are turned into a message on err.
int RunReportCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::optional<ReportOptions> opts;
    try {
        opts = ParseReportArgs(args);
    } catch (const UsageError& e) {
        err << "tarvex-collector report: " << e.what() << "\n\n" << ReportUsage();
        return 2;
    }
    if (!opts) {
        out << ReportUsage();
        return 0;
    }
    try {
        WriteReport(*opts, out);
        return 0;
    } catch (const std::exception& e) {
        // The message may quote a file or job name that contains a long digit run, so it is masked
        // as well.
        err << "tarvex-collector report: " << MaskPans(e.what()) << "\n";
        return 1;
    }
}

}  // namespace tvx::collector
