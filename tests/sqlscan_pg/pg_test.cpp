// The "postgresql" connector against a real PostgreSQL server that each test
// starts for itself (tests/support/pgserver.h): the catalogue rules and the
// column filter, the read-only TLS session, values in their text forms, a
// "chd_sql" job handed out by the development collector, the dbscan command
// and a server stopped in the middle of a scan.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/errors.h"
#include "sqlscan/driver.h"
#include "sqlscan/connectors/postgresql/postgresql.h"
#include "support/fsjob_run.h"
#include "support/results.h"
#include "support/pgserver.h"
#include "support/proc.h"
#include "support/keepinghits.h"
#include "support/tempdir.h"

using namespace tvx;
using namespace tvx::sqlscan;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Without the server programs a developer's machine skips; CI never does.
#define NEED_PG_SERVER()                                                                      \
    do {                                                                                      \
        if (!tvxtest::PgServer::Available()) {                                                \
            if (std::getenv("CI")) FAIL() << "PostgreSQL server programs or openssl missing"; \
            GTEST_SKIP() << "no PostgreSQL server in /usr/lib/postgresql (or no openssl)";    \
        }                                                                                     \
    } while (0)

// The copied parameters are texts, and the port assignment comes after the loop so that the number
// replaces a port text copied by it.
json ConnectOf(const tvxtest::PgServer& pg, const std::string& db = "postgres") {
    json c = json::object();
    for (const auto& [k, v] : pg.Params(db)) c[k] = v;
    c["port"] = pg.Port();  // a number, as a configuration file gives it
    return c;
}

// A TOML basic string.
std::string Toml(const std::string& s) {
    // Only the quote and the backslash are escaped, so a"b becomes "a\"b". A newline or another
    // control character would pass unchanged and break a basic string, so callers must give plain
    // one-line text.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// True when the testing printout holds the path record "[ status ]  reason  :  path"
// (fields padded for alignment; a count may follow the path).
bool HasRecord(const std::string& out, const std::string& status, const std::string& reason,
               const std::string& path) {
    // Strips spaces only, not tabs. For a text of nothing but spaces the first erase gets npos and
    // empties it, and the second then starts at npos + 1 = 0, which is valid on an empty string.
    auto trim = [](std::string x) {
        x.erase(0, x.find_first_not_of(' '));
        x.erase(x.find_last_not_of(' ') + 1);
        return x;
    };
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // The separator is looked for from the closing bracket on, so a "  :  " further left
        // cannot be taken for it. With no bracket the search starts at 0 only to keep the call
        // valid, since such a line is rejected just below.
        const auto close = line.find(" ]  ");
        const auto colon = line.find("  :  ", close == std::string::npos ? 0 : close);
        if (line.rfind("[ ", 0) != 0 || close == std::string::npos || colon == std::string::npos)
            continue;
        // 5 is the length of "  :  ". The path ends at three tabs, where a count may follow;
        // without tabs find gives npos and the whole rest is the path. It is compared untrimmed,
        // so its spacing must match exactly.
        std::string p = line.substr(colon + 5);
        p = p.substr(0, p.find("\t\t\t"));
        // 2 skips "[ " and 4 skips " ]  ". In "[ scanned ]  2  :  pgdb/x" close is 9 and colon is
        // 14, so the status is line[2..8], the reason is the one character at 13 and the path
        // starts at 19.
        if (trim(line.substr(2, close - 2)) == status &&
            trim(line.substr(close + 4, colon - close - 4)) == reason && p == path)
            return true;
    }
    return false;
}

// The lines of a printout that hold `part`.
std::string Lines(const std::string& out, const std::string& part) {
    std::istringstream in(out);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) kept += line + "\n";
    return kept;
}

// Numbers planted by Plant(), each with where it must be found.
struct Planted {
    // The digits are compared with the two ends of the masked value. ctx is database/table/column,
    // and the f fields are the names and values of the row's two key columns. An empty f1v means
    // that this value is not checked.
    std::string first6, last4, ctx, f0n, f0v, f1n, f1v;
};
// The tests compare the number of hits with the size of this list, so each card number added to
// Plant() needs an entry here, and the reverse. Column names must not hold a slash, because the
// table's path is cut off at the last one.
const std::vector<Planted> kPlanted = {
    {"411111", "1111", "pgdb/shop.orders/card", "id", "1", "customer", "alice"},
    {"555555", "4444", "pgdb/shop.orders/note", "id", "2", "customer", "bob"},
    {"378282", "0005", "pgdb/crm.events/payload", "ref", "E-1", "kind", "call"},
    {"601111", "1117", "pgdb/crm.events/doc", "ref", "E-1", "kind", "call"},
    {"401288", "1881", "pgdb/shop.amounts/pan", "id", "7", "label", "refund"},
    {"510510", "5100", "pgdb/shop.blobs/data", "id", "3", "name", "scan"},
    {"353011", "0000", "pgdb/crm.v_legacy/pan", "lref", "L-1", "src", "legacy"},
    {"601100", "9424", "pgdb/odd schema.we\"ird; tab'le/v a\"l", "k", "K;1", "v a\"l", ""},
};
// The unquoted schema and table joined by a dot, as the connector names tables. Space, double
// quote, semicolon and single quote would each break a query that pasted the name in without
// quoting.
const char* const kHostileTable = "odd schema.we\"ird; tab'le";

// Test card numbers in text, varchar, json, jsonb, numeric and bytea columns
// of three schemas, in a view and in a table with a hostile name.
void Plant(const tvxtest::PgServer& pg) {
    // ANALYZE has to stay after the inserts: the row counts checked below, such as 2 for
    // shop.orders, come from the planner's statistics. Bob's NULL card also puts a NULL in a
    // scanned column.
    pg.Exec(R"SQL(
CREATE SCHEMA shop; CREATE SCHEMA crm; CREATE SCHEMA "odd schema";
CREATE TABLE shop.orders(id bigint, customer text, card varchar(32), note text);
INSERT INTO shop.orders VALUES (1, 'alice', '4111111111111111', 'none'),
                               (2, 'bob', NULL, 'paid with 5555555555554444 today');
CREATE TABLE crm.events(ref text, kind text, payload json, doc jsonb);
INSERT INTO crm.events VALUES ('E-1', 'call', '{"card": "378282246310005"}',
                               '{"pan": "6011111111111117"}');
CREATE TABLE shop.amounts(id integer, label text, pan numeric(16,0), amount numeric(12,2));
INSERT INTO shop.amounts VALUES (7, 'refund', 4012888888881881, 1234567890.50);
CREATE TABLE shop.blobs(id bigint, name text, data bytea);
INSERT INTO shop.blobs VALUES (3, 'scan', convert_to('card 5105105105105100 end', 'UTF8'));
CREATE VIEW crm.v_legacy AS SELECT 'L-1'::text AS lref, 'legacy'::text AS src,
                                   '3530111333300000'::text AS pan;
CREATE TABLE "odd schema"."we""ird; tab'le"(k text, "v a""l" text);
INSERT INTO "odd schema"."we""ird; tab'le" VALUES ('K;1', 'x 6011000990139424');
ANALYZE;
)SQL");
}

// What one reportTable call said about one table. size is empty when the report came without a
// count.
struct Rec {
    std::string table, status, reason;
    std::optional<int64_t> size;
};

// A connector made directly, its records kept.
struct Direct {
    Facilities fac;
    std::vector<Rec> recs;
    std::unique_ptr<Connector> sc;

    Direct(const tvxtest::PgServer& pg, json prefs = json::object(),
           const std::string& db = "postgres") {
        // Set before the scanner is made, so that reports sent while it connects are kept too.
        fac.reportTable = [this](const std::string& t, const std::string& s, const std::string& r,
                                 std::optional<int64_t> n, const std::string&) {
            recs.push_back({t, s, r, n});
        };
        Instance inst;
        inst.db_name = "pgdb";
        inst.prefs = std::move(prefs);
        inst.cfg = {{"dbtype", "postgresql"}, {"connect", ConnectOf(pg, db)}};
        sc = MakePostgresScanner(fac, inst);
    }
    // Gives the first matching record or null. The pointer goes into recs, so it is good only
    // until the next report, which may make the vector reallocate.
    const Rec* Find(const std::string& t, const std::string& status) const {
        for (const auto& r : recs)
            if (r.table == t && r.status == status) return &r;
        return nullptr;
    }
    // One row of a query as texts ("<NULL>" for NULL).
    std::vector<std::string> Row(const std::string& sql) {
        // An empty vector means the query gave no row at all, which differs from a row holding
        // "<NULL>". Callers compare whole vectors, so a missing row shows up as a failure.
        Cursor* c = sc->Cur();
        c->Execute(sql);
        std::vector<std::string> out;
        if (!c->Next()) return out;
        for (int i = 0; i < c->ColumnCount(); ++i) {
            std::string_view v;
            // ColumnText returning false marks NULL, which keeps it apart from an empty text. The
            // view is copied into a string at once, before the cursor moves to another row.
            out.emplace_back(c->ColumnText(i, v) ? std::string(v) : "<NULL>");
        }
        // The rest of the result is fetched and dropped, so the next query starts with nothing
        // pending. A result left half-read is a case of its own, tested at the end of the
        // catalogue test.
        while (c->Next()) {
        }
        return out;
    }
};

TEST(PgConnector, CatalogueRulesColumnFilterAndQueries) {
    NEED_PG_SERVER();
    tvxtest::PgServer pg;
    Plant(pg);
    pg.Exec(R"SQL(
CREATE SCHEMA s1;
CREATE TABLE s1.rules(id bigint, code varchar(12), n12 numeric(12,2), n16 numeric(16,0),
  nfree numeric, vc12 varchar(12), vcfree varchar, i integer, b boolean, t text, by bytea,
  j json, jb jsonb, d date, ts timestamp, f double precision, r real, u uuid, c13 char(13),
  si smallint, bi bigint, iv interval);
INSERT INTO s1.rules SELECT g, 'c' || g FROM generate_series(1, 150) g;
CREATE VIEW s1.v AS SELECT id, t FROM s1.rules;
CREATE TABLE s1.flags(a integer, b boolean);
CREATE FOREIGN DATA WRAPPER nowhere; CREATE SERVER nowhere_srv FOREIGN DATA WRAPPER nowhere;
CREATE FOREIGN TABLE s1.ft(x text) SERVER nowhere_srv;
ANALYZE s1.rules;
)SQL");

    // Listing: the rules of the catalogue under each blacklist_views value.
    const std::string viewDenied = "not \"BASE TABLE\" (\"VIEW\" disallowed)";
    const std::string notTable = "not 'BASE TABLE' or 'VIEW'";
    struct Case {
        json bv;
        std::string table, reason;  // reason "" = listed
    };
    const std::vector<Case> cases = {
        {json(), "s1.v", viewDenied},
        {1, "s1.v", viewDenied},
        {-1, "s1.v", viewDenied},
        {0, "s1.v", ""},
        {1, "s1.ft", notTable},
        {0, "s1.ft", notTable},
        {0, "s1.rules", ""},
        {0, "pg_catalog.pg_class", "pg_catalog table"},
        {0, "information_schema.tables", "information_schema table"},
        {0, kHostileTable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("blacklist_views " + c.bv.dump() + ", table " + c.table);
        Direct d(pg, c.bv.is_null() ? json::object() : json{{"blacklist_views", c.bv}});
        auto names = d.sc->EnumTableNames();
        ASSERT_TRUE(names);
        EXPECT_TRUE(d.Find(c.table, "tablefound"));
        const bool listed = std::find(names->begin(), names->end(), c.table) != names->end();
        const Rec* skip = d.Find(c.table, "tableskip");
        if (c.reason.empty()) {
            EXPECT_TRUE(listed);
            EXPECT_FALSE(skip);
        } else {
            EXPECT_FALSE(listed);
            ASSERT_TRUE(skip);
            EXPECT_EQ(skip->reason, c.reason);
        }
    }

    Direct d(pg, {{"blacklist_views", 0}});
    auto names = d.sc->EnumTableNames();
    ASSERT_TRUE(names);
    auto map = d.sc->EnumTableMap(*names);
    ASSERT_TRUE(map);
    auto colsOf = [&](const std::string& t) -> const std::vector<std::string>* {
        for (const auto& [name, cols] : *map)
            if (name == t) return &cols;
        return nullptr;
    };
    // numeric(12,2), varchar(12), integer, boolean, date, real, smallint and
    // interval are left out; the rest may hold a card number.
    ASSERT_TRUE(colsOf("s1.rules"));
    EXPECT_EQ(*colsOf("s1.rules"),
              (std::vector<std::string>{"id", "n16", "nfree", "vcfree", "t", "by", "j", "jb", "ts",
                                        "f", "u", "c13", "bi"}));
    EXPECT_EQ(d.sc->col0names["s1.rules"], "id");
    EXPECT_EQ(d.sc->col1names["s1.rules"], "code");
    EXPECT_FALSE(colsOf("s1.flags")) << "a table of integer and boolean has no value column";
    ASSERT_TRUE(colsOf("s1.v"));
    EXPECT_FALSE(colsOf("pg_catalog.pg_class"));

    // The scan query: every name quoted, schema and table apart, LIMIT under topnrows.
    // A value that may be long is measured on the server; one over
    // max_value_bytes fails the query there instead of being sent.
    auto bounded = [](const std::string& c, const std::string& fail = "%") {
        std::string f = fail;
        f.replace(f.find('%'), 1,
                  "('string or blob too big: ' || octet_length(" + c + "))::bigint::text");
        return "CASE WHEN octet_length(" + c + ") > 67108864 THEN " + f + " ELSE " + c + " END";
    };
    EXPECT_EQ(d.sc->ScanTableQuery("s1.rules", {"id", "code"}, {"t", "n16", "by", "jb"}, 100),
              "SELECT \"id\", \"code\", " + bounded("\"t\"") + ", \"n16\", " +
                  bounded("\"by\"", "decode(%, 'hex')") + ", " + bounded("\"jb\"::text") +
                  " FROM \"s1\".\"rules\" LIMIT 100");
    EXPECT_EQ(d.sc->ScanTableQuery("s1.rules", {"id"}, {"n16"}, 0),
              "SELECT \"id\", \"n16\" FROM \"s1\".\"rules\"");
    const std::string q = d.sc->ScanTableQuery(kHostileTable, {"k", "v a\"l"}, {"v a\"l"}, 100);
    EXPECT_EQ(q, "SELECT \"k\", \"v a\"\"l\", " + bounded("\"v a\"\"l\"") +
                     " FROM \"odd schema\".\"we\"\"ird; tab'le\" LIMIT 100");
    EXPECT_EQ(d.Row(q),
              (std::vector<std::string>{"K;1", "x 6011000990139424", "x 6011000990139424"}));
    Cursor* cur = d.sc->Cur();
    cur->Execute(d.sc->ScanTableQuery("s1.rules", {"id"}, {"t"}, 100));
    int rows = 0;
    while (cur->Next()) ++rows;
    EXPECT_EQ(rows, 100);

    // Estimates from the planner's statistics, user tables only.
    auto counts = d.sc->EstimateRowCounts();
    ASSERT_TRUE(counts);
    std::map<std::string, int64_t> byName(counts->begin(), counts->end());
    EXPECT_EQ(byName["s1.rules"], 150);
    EXPECT_EQ(byName["shop.orders"], 2);
    EXPECT_EQ(byName.count(kHostileTable), 1u);
    for (const auto& [t, n] : byName) {
        EXPECT_NE(t.rfind("pg_", 0), 0u) << t;
        EXPECT_NE(t.rfind("information_schema.", 0), 0u) << t;
    }

    // Text forms: plain digits for numbers, bytes for bytea, text for json.
    EXPECT_EQ(d.Row("SELECT pan, amount FROM shop.amounts"),
              (std::vector<std::string>{"4012888888881881", "1234567890.50"}));
    EXPECT_EQ(d.Row("SELECT data, NULL::text FROM shop.blobs"),
              (std::vector<std::string>{"card 5105105105105100 end", "<NULL>"}));
    EXPECT_EQ(d.Row("SELECT payload, doc FROM crm.events"),
              (std::vector<std::string>{"{\"card\": \"378282246310005\"}",
                                        "{\"pan\": \"6011111111111117\"}"}));
    // Rows come as COPY text: its escapes are undone, its NULL marker is told
    // from the same text in a value, bytea from a text that looks like one.
    EXPECT_EQ(d.Row("SELECT E'a\\tb\\nc\\\\d\\re', '\\N', NULL::text, '\\x41'::text, "
                    "'\\x00095c4e'::bytea, ''"),
              (std::vector<std::string>{"a\tb\nc\\d\re", "\\N", "<NULL>", "\\x41",
                                        std::string("\0\t\\N", 4), ""}));

    // The session: read-only, over TLS since the server offers it.
    EXPECT_EQ(d.Row("SELECT current_setting('transaction_read_only'), "
                    "current_setting('default_transaction_isolation')"),
              (std::vector<std::string>{"on", "serializable"}));
    EXPECT_EQ(d.Row("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
              (std::vector<std::string>{"t"}));
    try {
        cur->Execute("CREATE TABLE s1.w(a int)");
        FAIL() << "a write went through";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("read-only transaction"), std::string::npos)
            << e.what();
    }
    // One statement per query: a second one cannot ride along.
    EXPECT_THROW(cur->Execute("SELECT 1; SET default_transaction_read_only = off"), TvxError);
    EXPECT_EQ(d.Row("SELECT current_setting('transaction_read_only')"),
              (std::vector<std::string>{"on"}));
    // A result dropped half-read leaves the session usable.
    cur->Execute("SELECT g FROM generate_series(1, 1000000) g");
    ASSERT_TRUE(cur->Next());
    EXPECT_EQ(d.Row("SELECT 'next'"), (std::vector<std::string>{"next"}));
}

// The continued query of a keyed table: the key values it goes on after come
// from the table and enter the query only as literals.
TEST(PgConnector, ContinuedQueryTakesKeyValuesOnlyAsLiterals) {
    NEED_PG_SERVER();
    tvxtest::PgServer pg;
    pg.Exec("CREATE SCHEMA r;"
            "CREATE TABLE r.t(k text PRIMARY KEY, v text);"
            "INSERT INTO r.t VALUES ('a', 'x'), (E'it''s \\\\ odd', 'y'), "
            "('z''); DROP TABLE r.t; --', 'z');"
            "CREATE TABLE r.nokey(k text, v text);"
            "CREATE TABLE r.nullable(k text UNIQUE, v text);");
    Direct d(pg);
    auto names = d.sc->EnumTableNames();
    ASSERT_TRUE(names);
    ASSERT_TRUE(d.sc->EnumTableMap(*names));
    EXPECT_EQ(d.sc->orderKeys["r.t"], std::vector<std::string>{"k"});
    EXPECT_FALSE(d.sc->orderKeys.count("r.nokey"));
    EXPECT_FALSE(d.sc->orderKeys.count("r.nullable")) << "a unique key that allows NULL orders nothing";
    auto after = [&](const std::string& key) {
        Cursor* c = d.sc->Cur();
        c->Execute(d.sc->ResumableScanQuery("r.t", {}, {"v"}, {key}, 0));
        std::string got;
        for (std::string_view v; c->Next();) got += c->ColumnText(0, v) ? std::string(v) : "-";
        return got;
    };
    EXPECT_EQ(after("a"), "yz");
    EXPECT_EQ(after("it's \\ odd"), "z");
    EXPECT_EQ(after("z'); DROP TABLE r.t; --"), "");
    EXPECT_EQ(d.Row("SELECT count(*) FROM r.t"), std::vector<std::string>{"3"});
}

TEST(PgConnector, ConnectValuesStayValuesAndPasswordsStayOut) {
    NEED_PG_SERVER();
    tvxtest::PgServer pg;
    Facilities fac;
    // Making a scanner already opens the connection, so the connection errors tested here come out
    // of make() itself.
    auto make = [&](json connect) {
        Instance inst;
        inst.db_name = "pgdb";
        inst.cfg = {{"dbtype", "postgresql"}, {"connect", std::move(connect)}};
        return MakePostgresScanner(fac, inst);
    };
    // A value holding keywords or a connection string is only a value.
    for (const std::string dbname : {"postgres' user='nobody", "postgres host=10.255.255.1",
                                     "postgresql://tvx@127.0.0.1/postgres"}) {
        json c = ConnectOf(pg);
        c["dbname"] = dbname;
        try {
            make(c);
            FAIL() << "connected to " << dbname;
        } catch (const std::exception& e) {
            // The server names the whole text as the missing database, which proves that it
            // arrived as one value. Had the host in the second text been taken as a keyword, the
            // error would concern reaching that address.
            EXPECT_NE(std::string(e.what()).find("database \"" + dbname + "\" does not exist"),
                      std::string::npos)
                << e.what();
        }
    }
    const std::string wrong = "Wrong-Secret-0042";
    json c = ConnectOf(pg);
    c["password"] = wrong;
    try {
        make(c);
        FAIL() << "connected with a wrong password";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("password authentication failed"), std::string::npos);
        // The text given as password must not occur in the error message, which may end up in
        // logs.
        EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos);
    }
    // The entry gets a bounded connect wait when it sets none.
    Instance inst;
    inst.cfg = {{"connect", ConnectOf(pg)}};
    // The key is removed in case the server's parameters carry one, so that the value checked
    // below can only be the default.
    inst.cfg["connect"].erase("connect_timeout");
    auto sc = MakePostgresScanner(fac, inst);
    // The defaults are read back from the scanner's own instance, so they have to be written into
    // its connect object and not merely passed to the library.
    EXPECT_EQ(sc->instance().cfg["connect"]["connect_timeout"], kPgDefaultConnectTimeout);
    EXPECT_EQ(sc->instance().cfg["connect"]["keepalives_idle"], 60);
    // A value that is an array has no text form as a parameter and is refused with the project's
    // own error type.
    EXPECT_THROW(PgConnectParams(json{{"port", json::array({1})}}), TvxError);
}

// The server is stopped at once in the middle of a table and started again a
// moment later: the driver waits with back-off, reconnects, scans the table
// again from its start, and the new session is read-only again.
TEST(PgReconnect, ServerStoppedMidScanIsReconnectedAndTheScanFinishes) {
    NEED_PG_SERVER();
    tvxtest::PgServer pg;
    // Larger than what the socket buffers hold, so the server is still sending.
    pg.Exec(
        "CREATE SCHEMA s; CREATE TABLE s.big(id bigint, who text, note text);"
        "INSERT INTO s.big SELECT g, 'customer ' || g, 'order shipped to warehouse ' || g || "
        "' on the usual route' FROM generate_series(1, 300000) g;"
        "UPDATE s.big SET note = 'card 4111111111111111' WHERE id = 250000; ANALYZE s.big;");
    tvxtest::TempDir dir{"pgreconnect"};
    std::ostringstream out;
    CfgTree cfg =
        json{{"agent", {{"server", "127.0.0.1"}, {"agent_id", "0123456789abcdef0123456789abcdef"}}},
             {"dirs",
              {{"data", dir.path().string()}, {"app", TVX_BIN_DIR}, {"log", dir.path().string()}}},
             {"logging", {{"file_enable", false}, {"master_level", "CRITICAL"}}},
             {"job", {{"job_name", "T1"}, {"testing", true}}},
             {"PARMS", {{"cmdline", "dbscan"}}},
             {"sql_scanner", json::object()},
             {"db", {{"pgdb", {{"dbtype", "pg"}, {"connect", ConnectOf(pg)}}}}}};
    Driver* dp = nullptr;
    bool stopped = false, restarted = false;
    int64_t lastCount = -1;
    int idlePolls = 0;
    DriverOptions o;
    o.out = &out;
    o.ownLogging = false;
    o.timings.firstInterval = 0.25;  // waits of 0.5, 1, 2, ... seconds
    // The stop event is polled after every row and every 0.1 s of a reconnect
    // wait. The server goes away after 5,000 rows; it comes back only in the
    // second wait (ten polls without a new row), so the first reconnect fails.
    o.stop = [&] {
        if (!dp) return false;
        const int64_t n = dp->overallProgressCnt();
        if (!stopped && n >= 5000) {
            stopped = true;
            pg.Stop();
        } else if (stopped && !restarted) {
            idlePolls = n == lastCount ? idlePolls + 1 : 0;
            if (idlePolls >= 8) {
                restarted = true;
                try {
                    pg.Start();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            }
        }
        lastCount = n;
        return false;
    };
    auto d = std::make_unique<Driver>(cfg, std::move(o));
    dp = d.get();
    d->ConnectDatabases();
    d->Run();
    const std::string s = out.str();
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(restarted);
    EXPECT_NE(s.find("Comms error scanning pgdb/s.big"), std::string::npos);
    EXPECT_NE(s.find("waiting 0 to reconnect database pgdb/s.big"), std::string::npos);
    EXPECT_NE(s.find("Comms error reconnecting table pgdb/s.big"), std::string::npos)
        << "the first attempt fails while the server is down";
    EXPECT_NE(s.find("Scan pgdb/s.big (retry scan)"), std::string::npos);
    EXPECT_TRUE(HasRecord(s, "scanned", "300,000", "pgdb/s.big"));
    EXPECT_EQ(s.find("fileerror"), std::string::npos)
        << s.substr(s.find("Comms error scanning"), 3000) << "\n"
        << pg.Log();
    EXPECT_NE(s.find("Scan Complete"), std::string::npos);
    EXPECT_EQ(d->textScanner()->hit_cnt(), 1);

    // The session made by the reconnect reads only.
    Connector& sc = *d->databases().at(0).scanner;
    try {
        sc.Cur()->Execute("INSERT INTO s.big VALUES (0, 'x', 'y')");
        FAIL() << "a write went through after the reconnect";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("read-only transaction"), std::string::npos)
            << e.what();
    }
}

using tvxtest::ReadTree;
using tvxtest::Rows;

using tvxtest::KeepingTextScanner;

// A value over max_value_bytes fails its table with "too big"; the server sends
// only its first bytes or characters. A value of exactly the bound and other
// tables are scanned.
TEST(PgValueBound, ValueOverTheBoundFailsOnlyItsTable) {
    NEED_PG_SERVER();
    tvxtest::PgServer pg;
    pg.Exec("CREATE SCHEMA s;"
            "CREATE TABLE s.t_text(id int, v text); CREATE TABLE s.t_bytea(id int, v bytea);"
            "CREATE TABLE s.t_json(id int, v jsonb); CREATE TABLE s.ok(id int, v varchar(100), "
            "w text);"
            "INSERT INTO s.t_text VALUES (1, repeat('x', 5000));"
            "INSERT INTO s.t_bytea VALUES (1, convert_to(repeat('y', 5000), 'UTF8'));"
            "INSERT INTO s.t_json VALUES (1, jsonb_build_object('a', repeat('z', 5000)));"
            "CREATE TABLE s.t_wide(id int, v text);"
            "INSERT INTO s.t_wide VALUES (1, repeat('\u00e9', 600));"  // 600 characters, 1,200 bytes
            "INSERT INTO s.ok VALUES (1, 'card 4111111111111111', repeat('w', 1000));");
    tvxtest::TempDir dir{"pgbound"};
    std::ostringstream out;
    CfgTree cfg = json{
        {"agent", {{"server", "127.0.0.1"}, {"agent_id", "0123456789abcdef0123456789abcdef"}}},
        {"dirs", {{"data", dir.path().string()}, {"app", TVX_BIN_DIR}, {"log", dir.path().string()}}},
        {"logging", {{"file_enable", false}, {"master_level", "CRITICAL"}}},
        {"job", {{"job_name", "T1"}, {"testing", true}}},
        {"PARMS", {{"cmdline", "dbscan"}}},
        {"sql_scanner", {{"only_table_starts", {"s."}}}},
        {"db",
         {{"pgdb", {{"dbtype", "pg"}, {"max_value_bytes", 1000}, {"connect", ConnectOf(pg)}}}}}};
    DriverOptions o;
    o.out = &out;
    o.ownLogging = false;
    Driver d(cfg, std::move(o));
    d.ConnectDatabases();
    d.Run();
    const std::string s = out.str();
    for (const char* t : {"s.t_text", "s.t_bytea", "s.t_json", "s.t_wide"}) {
        const std::string lines = Lines(s, "pgdb/" + std::string(t));
        EXPECT_NE(lines.find("fileerror"), std::string::npos) << lines;
        EXPECT_NE(lines.find("string or blob too big: a value of "), std::string::npos) << lines;
    }
    EXPECT_TRUE(HasRecord(s, "scanned", "1", "pgdb/s.ok")) << Lines(s, "s.ok");
    EXPECT_EQ(d.textScanner()->hit_cnt(), 1);
}

// A backend terminated in the middle of a table: with a primary key, with a
// two-column unique key and without any key, every planted number is reported
// once and every row counted once.
TEST(PgReconnect, BackendTerminatedMidTableCountsEveryRowAndHitOnce) {
    NEED_PG_SERVER();
    tvxtest::PgServer pg;
    // 300,000 rows, more than the socket buffers hold, a number in every 1,000th.
    const std::string rows =
        " SELECT g, 'customer ' || g, CASE WHEN g % 1000 = 0 THEN 'card 4111111111111111' "
        "ELSE 'order shipped to warehouse ' || g || ' on the usual route' END "
        "FROM generate_series(1, 300000) g;";
    pg.Exec("CREATE SCHEMA s;"
            "CREATE TABLE s.pk(id bigint PRIMARY KEY, who text, note text);"
            "INSERT INTO s.pk" + rows +
            "CREATE TABLE s.uk(region text NOT NULL, seq bigint NOT NULL, note text, "
            "UNIQUE (region, seq));"
            "INSERT INTO s.uk SELECT 'r' || (g % 7), g, note FROM (" + rows.substr(0, rows.size() - 1) +
            ") x(g, who, note);"
            "CREATE TABLE s.nokey(id bigint, who text, note text);"
            "INSERT INTO s.nokey" + rows + "ANALYZE;");
    struct Case {
        const char* table;
        bool continued;  // read on after the last row instead of again
    } cases[] = {{"s.pk", true}, {"s.uk", true}, {"s.nokey", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        tvxtest::TempDir dir{"pgterm"};
        std::ostringstream out;
        CfgTree cfg = json{
            {"agent", {{"server", "127.0.0.1"}, {"agent_id", "0123456789abcdef0123456789abcdef"}}},
            {"dirs",
             {{"data", dir.path().string()}, {"app", TVX_BIN_DIR}, {"log", dir.path().string()}}},
            {"logging", {{"file_enable", false}, {"master_level", "CRITICAL"}}},
            {"job", {{"job_name", "T1"}, {"testing", true}}},
            {"PARMS", {{"cmdline", "dbscan"}}},
            {"sql_scanner", {{"only_tables", {c.table}}}},
            {"db", {{"pgdb", {{"dbtype", "pg"}, {"connect", ConnectOf(pg)}}}}}};
        Driver* dp = nullptr;
        KeepingTextScanner* keep = nullptr;
        bool killed = false;
        DriverOptions o;
        o.out = &out;
        o.ownLogging = false;
        o.timings.firstInterval = 0.05;
        o.makeTextScanner = [&](const CfgTree& t) {
            auto ts = std::make_unique<KeepingTextScanner>(t, true);
            keep = ts.get();
            return std::unique_ptr<TextScanner>(std::move(ts));
        };
        o.stop = [&] {
            if (dp && !killed && dp->overallProgressCnt() >= 100000) {
                killed = true;
                pg.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> "
                        "pg_backend_pid() AND backend_type = 'client backend'");
            }
            return false;
        };
        auto d = std::make_unique<Driver>(cfg, std::move(o));
        dp = d.get();
        d->ConnectDatabases();
        d->Run();
        const std::string s = out.str();
        ASSERT_TRUE(killed) << Lines(s, c.table);
        ASSERT_NE(s.find("Comms error scanning pgdb/" + std::string(c.table)), std::string::npos)
            << "the backend was not terminated mid-table";
        EXPECT_EQ(s.find("(continued after ") != std::string::npos, c.continued) << Lines(s, "Query: ");
        EXPECT_TRUE(HasRecord(s, "scanned", "300,000", "pgdb/" + std::string(c.table)))
            << Lines(s, "pgdb/" + std::string(c.table));
        EXPECT_EQ(d->overallProgressCnt(), 300000);
        ASSERT_TRUE(keep);
        std::map<std::string, int> seen;
        for (const auto& h : keep->hits)
            ++seen[h["f0v"].get<std::string>() + "/" + h["f1v"].get<std::string>()];
        EXPECT_EQ(keep->hits.size(), 300u);
        EXPECT_EQ(seen.size(), 300u) << "a planted number was reported twice or not at all";
    }
}


// Views are allowed because one of the planted numbers sits in crm.v_legacy. The connect table
// stays on one line, as a TOML inline table requires, and user and password are escaped through
// Toml(). The text ends with a newline so that another section can follow.
std::string DbSection(const tvxtest::PgServer& pg) {
    return "[db.pgdb]\ndbtype = \"postgres\"\nblacklist_views = 0\nconnect = { host = "
           "\"127.0.0.1\", port = " +
           std::to_string(pg.Port()) + ", user = " + Toml(pg.User()) +
           ", password = " + Toml(pg.Password()) + ", dbname = \"postgres\" }\n";
}

// The whole road: the collector hands a "chd_sql" job to the agent, which
// scans the PostgreSQL database; the collector opens the sealed hits.
TEST(PgJobFromCollector, FindsEveryPlantedNumberWithItsKeys) {
    NEED_PG_SERVER();
    tvxtest::PgServer pg;
    Plant(pg);
    tvxtest::TempDir dir{"pgcol"};
    tvxtest::FsJobRun run(dir.path());
    const json jobs = {{"pg1",
                        {{"jid", "pg1"},
                         {"tmod", "chd_sql"},
                         {"start", "now-60"},
                         {"end", "now+3600"},
                         {"prefs",
                          {{"path_reporter",
                            {{"allowed_statuses",
                              {"connected", "connecterror", "tablefound", "tableskip", "tableok",
                               "scanned", "partial", "fileerror"}}}}}},
                         {"parms", {{"cmdline", "dbscan"}}}}}};
    ASSERT_TRUE(
        run.StartCollectorWithJobs(std::string(TVX_BIN_DIR) + "/tarvex-collector", jobs.dump()))
        << run.CollectorOutput();
    const fs::path root = dir.path() / "root";
    std::ofstream(dir.path() / "tarvexagent.cfg")
        << run.AgentConfig("root = \"" + root.string() + "\"\ntemp = \"" +
                           (dir.path() / "temp").string() + "\"")
        << DbSection(pg);
    const bool ended =
        run.RunAgent({TVX_AGENT_EXE, "run"},
                     {{"TARVEX_AGENT_CFG", (dir.path() / "tarvexagent.cfg").string()}}, 120);
    ASSERT_TRUE(ended) << "the job did not end\n" << run.AgentOutput();

    const fs::path results = run.Db();
    EXPECT_EQ(Rows(results, "select pstate from job_state where jid = 'pg1'"),
              (std::vector<std::vector<std::string>>{{"DONE"}}));
    const auto hits =
        Rows(results, "select ctx, f0n, f0v, f1n, f1v, val_masked from hits where opened = 1");
    EXPECT_EQ(hits.size(), kPlanted.size()) << run.CollectorOutput();
    for (const auto& p : kPlanted) {
        SCOPED_TRACE(p.ctx);
        const std::vector<std::string>* found = nullptr;
        for (const auto& h : hits)
            if (h[0] == p.ctx && h[5].substr(0, 6) == p.first6 &&
                h[5].substr(h[5].size() - 4) == p.last4)
                found = &h;
        ASSERT_TRUE(found);
        EXPECT_EQ((*found)[1], p.f0n);
        EXPECT_EQ((*found)[2], p.f0v);
        EXPECT_EQ((*found)[3], p.f1n);
        // The collector masks a card number that a key value holds.
        if (!p.f1v.empty()) {
            EXPECT_EQ((*found)[4], p.f1v);
        }
    }
    auto status = [&](const std::string& path) {
        std::string s;
        for (const auto& r : Rows(results, "select status from paths where path = " +
                                               QuoteLiteralSingle(path) + " order by id"))
            s += r[0] + " ";
        return s;
    };
    EXPECT_EQ(status("pgdb"), "connected ");
    for (const char* t : {"pgdb/shop.orders", "pgdb/crm.events", "pgdb/crm.v_legacy",
                          "pgdb/odd schema.we\"ird; tab'le"})
        EXPECT_EQ(status(t), "tablefound tableok scanned ") << t;
    EXPECT_EQ(status("pgdb/pg_catalog.pg_class"), "tablefound tableskip ");
    // The password went nowhere: not to the messages, not to the agent's files.
    for (const auto& r : Rows(results, "select txt || ' ' || coalesce(ext, '') from job_messages"))
        EXPECT_EQ(r[0].find(pg.Password()), std::string::npos) << r[0];
    EXPECT_EQ(ReadTree(root).find(pg.Password()), std::string::npos);
    EXPECT_EQ(run.AgentOutput().find(pg.Password()), std::string::npos);
}

// "tarvexagent dbscan <name>" against a configuration file.
TEST(PgCommandLine, DbscanAndDbtablesOfOneEntry) {
    NEED_PG_SERVER();
    tvxtest::PgServer pg;
    Plant(pg);
    tvxtest::TempDir dir{"pgcmd"};
    const fs::path cfgFile = dir.path() / "tarvexagent.cfg";
    std::ofstream(cfgFile) << "[agent]\nserver = \"127.0.0.1\"\n[dirs]\nroot = \""
                           << (dir.path() / "var").string() << "\"\ntemp = \""
                           << (dir.path() / "tmp").string()
                           << "\"\n[logging]\nmaster_level = \"WARNING\"\n"
                           << DbSection(pg)
                           << "[db.other]\ndbtype = \"pg\"\nconnect = { host = \"127.0.0.1\", "
                              "port = 1, connect_timeout = 2 }\n";
    auto cmd = [&](std::vector<std::string> words) {
        words.insert(words.begin(), TVX_AGENT_EXE);
        return tvxtest::RunProcess(words, {{"TARVEX_AGENT_CFG", cfgFile.string()}}, 120);
    };
    auto r = cmd({"dbscan", "pgdb"});
    EXPECT_NE(r.out.find("Query: SELECT \"k\", \"v a\"\"l\", CASE WHEN octet_length(\"k\") > "
                         "67108864 THEN "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" ELSE \"v a\"\"l\" END FROM \"odd schema\".\"we\"\"ird; tab'le\" LIMIT 100"),
              std::string::npos);
    for (const auto& p : kPlanted) {
        const std::string path = p.ctx.substr(0, p.ctx.rfind('/'));
        EXPECT_TRUE(HasRecord(r.out, "scanned", path == "pgdb/shop.orders" ? "2" : "1", path))
            << path;
    }
    EXPECT_NE(r.out.find("[ Message      ]    " + std::to_string(kPlanted.size()) + " hits found"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("other"), std::string::npos) << "only the named entry";
    for (const char* card : {"4111111111111111", "378282246310005", "6011000990139424"})
        EXPECT_EQ(r.out.find(card), std::string::npos);
    EXPECT_EQ(r.out.find(pg.Password()), std::string::npos);

    r = cmd({"dbtables"});
    EXPECT_NE(r.out.find("connecterror"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(":  other"), std::string::npos);
    EXPECT_TRUE(HasRecord(r.out, "tableok", "2", "pgdb/shop.orders")) << r.out;
    EXPECT_TRUE(HasRecord(r.out, "tableok", "0", "pgdb/crm.v_legacy"))
        << "views allowed, not counted";
    EXPECT_TRUE(HasRecord(r.out, "tableskip", "pg_catalog table", "pgdb/pg_catalog.pg_class"));
    EXPECT_NE(r.out.find("Operation Complete"), std::string::npos);
    EXPECT_EQ(r.out.find(pg.Password()), std::string::npos);
}

}  // namespace
