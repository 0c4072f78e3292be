// The mysql connector against real MariaDB servers started by the tests: test
// card numbers planted in several schemas, in text, varchar, JSON and numeric
// columns, in a view and in a table with a hostile name; a "chd_sql" job handed
// out by the development collector, `dbscan` from the command line, a server
// that goes away in the middle of a table, TLS and the session's read-only
// state. The column type rule and the connect arguments need no server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/errors.h"
#include "sqlscan/driver.h"
#include "sqlscan/connectors/mysql/mysql.h"
#include "support/fsjob_run.h"
#include "support/results.h"
#include "support/mariadbserver.h"
#include "support/proc.h"
#include "support/keepinghits.h"
#include "support/tempdir.h"

using namespace tvx;
using namespace tvx::sqlscan;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The command-line test looks for this account name spelled out in the server's "Access denied"
// text, so a new name has to be changed there too.
const char* const kUser = "scanner";
// The tests search output, files, error texts and the collector's tables for this exact text to
// prove that it does not leak. It must stay distinctive, and free of quotes and backslashes,
// because it is pasted unescaped into SQL and TOML.
const char* const kPassword = "Sc4n-pass-w0rd";
// A table name no unquoted statement survives.
const char* const kHostile = "we`ird; ta'ble \"x";

// Starts `srv`, or tells why the test cannot run: a missing server skips only
// outside CI.
#define START_SERVER_OR_SKIP(srv)                                                \
    do {                                                                         \
        if (!tvxtest::MariaDbServer::Installed() && !std::getenv("CI"))          \
            GTEST_SKIP() << "mariadbd and mariadb-install-db are not installed"; \
        ASSERT_TRUE((srv).Start()) << (srv).Error();                             \
    } while (0)

// Quotes a text for the SQLite queries on the collector's results. The hostile table name holds a
// single quote, which would otherwise end the literal early.
std::string Lit(const std::string& s) { return QuoteLiteralSingle(s); }

// The planted rows. Returns the statements (as root).
std::vector<std::string> PlantStatements() {
    // The backtick inside the name must be doubled when quoted, giving `we``ird; ta'ble "x`. The
    // command-line test expects the same form in the scanner's own query.
    const std::string hostile = "`crm`." + QuoteIdentBack(kHostile);
    return {
        "CREATE DATABASE shop",
        "CREATE DATABASE crm",
        "CREATE DATABASE archive",
        "CREATE TABLE shop.orders (id INT PRIMARY KEY, customer VARCHAR(40), card VARCHAR(32), "
        "note TEXT, meta JSON)",
        "INSERT INTO shop.orders VALUES (1, 'alice', '4111111111111111', NULL, NULL), "
        "(2, 'bob', NULL, 'paid with 5555555555554444 today', NULL), "
        "(3, 'carol', NULL, NULL, '{\"pan\": \"378282246310005\"}')",
        "CREATE VIEW shop.first_order AS SELECT id, customer, card FROM shop.orders WHERE id = 1",
        "CREATE TABLE crm.ledger (acct BIGINT PRIMARY KEY, ref CHAR(8), amount DECIMAL(19,0), "
        "n2 BIGINT)",
        "INSERT INTO crm.ledger VALUES (1, 'R1', 6011111111111117, NULL), "
        "(2, 'R2', NULL, 4012888888881881)",
        "CREATE TABLE " + hostile + " (`k ey` INT, `na;me` VARCHAR(20), `v``al` TEXT)",
        "INSERT INTO " + hostile + " VALUES (7, 'dave', 'ref 3530111333300000 end')",
        // No column can hold a card number here.
        "CREATE TABLE crm.small (id INT, code VARCHAR(12), at DATETIME)",
        "INSERT INTO crm.small VALUES (1, '411111111111', NOW())",
        "CREATE TABLE archive.notes (id INT, body MEDIUMTEXT)",
        "INSERT INTO archive.notes VALUES (1, 'tracking 5105105105105100')",
        std::string("CREATE USER '") + kUser + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword + "'",
        std::string("GRANT SELECT, EXECUTE ON *.* TO '") + kUser + "'@'127.0.0.1'",
    };
}

// One row of the result query: the place as entry/schema.table/column, two key columns as name and
// value pairs, and the masked number. The fields follow the order of the select list, which the
// collector test relies on when it builds the rows to compare.
struct Expected {
    std::string ctx, f0n, f0v, f1n, f1v, masked;
};

// Every planted number with the key columns of its row (as the collector
// stores them: a number in a key value is masked there too).
const std::vector<Expected>& ExpectedHits() {
    // Kept in the byte order of ctx, because the rows are compared one by one with a query that
    // says "order by ctx"; a new entry must go in its sorted place. Masking keeps the first six
    // and last four digits, so the 15-digit 378282246310005 has five stars where a 16-digit number
    // has six. The card of order 1 appears twice, through the table and through the view.
    static const std::vector<Expected> hits = {
        {"db1/archive.notes/body", "id", "1", "body", "tracking 510510******5100",
         "510510******5100"},
        {"db1/crm.ledger/amount", "acct", "1", "ref", "R1", "601111******1117"},
        {"db1/crm.ledger/n2", "acct", "2", "ref", "R2", "401288******1881"},
        {std::string("db1/crm.") + kHostile + "/v`al", "k ey", "7", "na;me", "dave",
         "353011******0000"},
        {"db1/shop.first_order/card", "id", "1", "customer", "alice", "411111******1111"},
        {"db1/shop.orders/card", "id", "1", "customer", "alice", "411111******1111"},
        {"db1/shop.orders/meta", "id", "3", "customer", "carol", "378282*****0005"},
        {"db1/shop.orders/note", "id", "2", "customer", "bob", "555555******4444"},
    };
    return hits;
}

using tvxtest::ReadTree;
using tvxtest::Rows;

// A path record printed in testing mode: "[ status ]  reason  :  path" (the
// reason of a finished table is its row count).
bool Printed(const std::string& out, const std::string& status, const std::string& reason,
             const std::string& path) {
    // Also works on a text of blanks only: the first erase empties it, and npos + 1 wraps to 0,
    // which is a valid position in an empty string.
    auto trim = [](std::string x) {
        x.erase(0, x.find_first_not_of(' '));
        x.erase(x.find_last_not_of(' ') + 1);
        return x;
    };
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // The search for the colon starts at the closing bracket, so nothing inside the status
        // field can be taken for the separator. If the bracket is missing, the second search
        // starts at npos and finds nothing either.
        const size_t close = line.find(" ]  "), colon = line.find("  :  ", close);
        // This check must come before the substr calls, which compute their positions from both
        // finds.
        if (line.rfind("[ ", 0) != 0 || close == std::string::npos || colon == std::string::npos)
            continue;
        std::string p = line.substr(colon + 5);
        // Drops whatever follows three tabs after the path. Without tabs, find gives npos and the
        // whole rest of the line is kept.
        p = p.substr(0, p.find("\t\t\t"));
        // For "[ scanned ]  3  :  m/bulky.b" close is 9 and colon is 14: the status is the 7
        // characters from 2, the reason is the 1 character from 13, and the path starts at 19.
        // Trimming removes the padding that aligns the columns.
        if (trim(line.substr(2, close - 2)) == status &&
            trim(line.substr(close + 4, colon - close - 4)) == reason && p == path)
            return true;
    }
    return false;
}

// One server with the planted data for the tests that only read it.
class MysqlPlanted : public ::testing::Test {
protected:
    // Stays null when the server programs are not installed, which SetUp turns into a skip. The
    // tests of this suite share the one server, so a test that adds schemas has to drop them
    // again.
    static inline std::unique_ptr<tvxtest::MariaDbServer> srv;
    // Carries a failed start or a failed statement from the suite's setup to SetUp, where each
    // test then fails with the text. Empty means that the data is in place.
    static inline std::string setupError;

    // Runs once before the first test of the suite. With CI set, a missing installation does not
    // return early, so it shows up as a failed start instead of a skip.
    static void SetUpTestSuite() {
        if (!tvxtest::MariaDbServer::Installed() && !std::getenv("CI")) return;
        srv = std::make_unique<tvxtest::MariaDbServer>();
        if (!srv->Start()) {
            setupError = srv->Error();
            return;
        }
        setupError = srv->Exec(PlantStatements());
        // Row estimates of InnoDB tables come from their statistics.
        if (setupError.empty())
            setupError = srv->Exec({"ANALYZE TABLE shop.orders, crm.ledger, archive.notes"});
    }
    static void TearDownTestSuite() { srv.reset(); }

    // The null check comes first: with no server setupError is empty as well, and the test would
    // go on to dereference srv.
    void SetUp() override {
        if (!srv) GTEST_SKIP() << "mariadbd and mariadb-install-db are not installed";
        ASSERT_EQ(setupError, "");
    }

    // An inline TOML table for a "connect" key. The port is known only once the server runs, so
    // this may be called only after SetUp has passed.
    static std::string ConnectToml() {
        return "{ host = \"127.0.0.1\", port = " + std::to_string(srv->Port()) + ", user = \"" +
               kUser + "\", password = \"" + kPassword + "\" }";
    }
};

// Runs the whole chain: the collector hands out the job, the agent takes the database entry from
// its own configuration and scans, and the checks read what arrived in the collector's database.
TEST_F(MysqlPlanted, CollectorJobFindsEveryPlantedNumberWithItsKeys) {
    tvxtest::TempDir dir{"myjob"};
    tvxtest::FsJobRun run(dir.path());
    run.WriteJob("my1", "chd_sql",
                 {"connected", "connecterror", "tablefound", "tableskip", "tableok", "scanned",
                  "partial", "fileerror"},
                 {{"cmdline", "dbscan"}});
    ASSERT_TRUE(run.StartCollectorJobs(std::string(TVX_BIN_DIR) + "/tarvex-collector",
                                       {"--exit-after-quiet", "120"}))
        << run.CollectorOutput();
    const fs::path cfg = dir.path() / "tarvexagent.cfg";
    // The credentials stand only in the agent's configuration, not in the job. The tests spell
    // dbtype as "mariadb", "MariaDB" and "mysql", and each spelling must lead to the same
    // connector.
    std::ofstream(cfg) << run.AgentConfig("root = \"" + (dir.path() / "root").string() +
                                          "\"\ntemp = \"" + (dir.path() / "temp").string() + "\"")
                       << "[db.db1]\ndbtype = \"mariadb\"\nconnect = " << ConnectToml() << "\n";
    ASSERT_TRUE(run.RunAgent({TVX_AGENT_EXE, "run"}, {{"TARVEX_AGENT_CFG", cfg.string()}}, 180))
        << run.AgentOutput() << run.CollectorOutput();

    EXPECT_EQ(Rows(run.Db(), "select pstate from job_state where jid = 'my1'"),
              (std::vector<std::vector<std::string>>{{"DONE"}}));
    // The server's own schemas are scanned too, but their content is not planted and may differ
    // between servers, so hits from there are left out of the comparison.
    const auto hits = Rows(run.Db(),
                           "select ctx, f0n, f0v, f1n, f1v, val_masked from hits where opened = 1 "
                           "and ctx not like 'db1/mysql.%' and ctx not like 'db1/sys.%' "
                           "order by ctx");
    std::vector<std::vector<std::string>> want;
    for (const auto& e : ExpectedHits())
        want.push_back({e.ctx, e.f0n, e.f0v, e.f1n, e.f1v, e.masked});
    // Comparing the complete lists makes a missing, an additional or a doubled hit fail, not just
    // a wrong one.
    EXPECT_EQ(hits, want) << run.CollectorOutput();
    EXPECT_EQ(Rows(run.Db(), "select count(*) from hits where opened = 0"),
              (std::vector<std::vector<std::string>>{{"0"}}));

    // Joins the records of one path in the order they were stored, each as "status(reason) " with
    // the brackets left out when there is no reason. The expected texts therefore also fix the
    // order of events, and each ends with a blank.
    auto statuses = [&](const std::string& path) {
        std::string s;
        for (const auto& r : Rows(run.Db(), "select status, reason from paths where path = " +
                                                Lit(path) + " order by id"))
            s += r[0] + (r[1].empty() ? "" : "(" + r[1] + ")") + " ";
        return s;
    };
    EXPECT_EQ(statuses("db1"), "connected(Connect OK) ");
    // Here the finished table has no reason text, unlike the printed records of the command line,
    // where the row count stands in that place.
    EXPECT_EQ(statuses("db1/shop.orders"), "tablefound tableok scanned ");
    EXPECT_EQ(statuses("db1/shop.first_order"), "tablefound tableok scanned ");
    EXPECT_EQ(statuses(std::string("db1/crm.") + kHostile), "tablefound tableok scanned ");
    // INT, VARCHAR(12) and DATETIME all fall short of 13 digits, so the table is skipped before
    // its rows are read.
    EXPECT_EQ(statuses("db1/crm.small"), "tablefound tableskip(no usable columns) ");
    EXPECT_EQ(statuses("db1/information_schema.TABLES"),
              "tablefound tableskip(information_schema schema) ");
    // The server's own schemas are listed and scanned like any other.
    EXPECT_EQ(statuses("db1/mysql.db"), "tablefound tableok scanned ");
    EXPECT_FALSE(Rows(run.Db(),
                      "select 1 from paths where path like 'db1/sys.%' and status = "
                      "'tableok'")
                     .empty());
    // The estimate of an analysed table is its row count.
    EXPECT_EQ(Rows(run.Db(),
                   "select json_extract(tl, '$.fsize') from paths where path = "
                   "'db1/shop.orders' and status in ('tableok', 'scanned')"),
              (std::vector<std::vector<std::string>>{{"3"}, {"3"}}));
    // No password in anything the job wrote or sent.
    EXPECT_EQ(ReadTree(dir.path() / "root").find(kPassword), std::string::npos);
    // Looks in both text columns of the job's messages, since an error text could carry connect
    // arguments along.
    EXPECT_EQ(Rows(run.Db(), std::string("select 1 from job_messages where txt like '%") +
                                 kPassword + "%' or ext like '%" + kPassword + "%'")
                  .size(),
              0u);
}

TEST_F(MysqlPlanted, DbscanFromTheCommandLine) {
    tvxtest::TempDir dir{"mycmd"};
    const fs::path cfg = dir.path() / "tarvexagent.cfg";
    std::ofstream(cfg)
        << "[agent]\nserver = \"127.0.0.1\"\n[dirs]\nroot = \"" << (dir.path() / "var").string()
        << "\"\ntemp = \"" << (dir.path() / "tmp").string()
        << "\"\n[logging]\nmaster_level = \"DEBUG\"\n"
        << "[sql_scanner]\nonly_table_starts = [\"shop.\", \"crm.\", \"archive.\"]\n"
        << "[db.shop]\ndbtype = \"MariaDB\"\nconnect = " << ConnectToml() << "\n"
        << "[db.broken]\ndbtype = \"mysql\"\nconnect = { host = \"127.0.0.1\", port = "
        << srv->Port() << ", user = \"" << kUser << "\", password = \"wrong-secret-pw\" }\n";
    auto r =
        tvxtest::RunProcess({TVX_AGENT_EXE, "dbscan"}, {{"TARVEX_AGENT_CFG", cfg.string()}}, 120);
    const std::string& o = r.out;
    EXPECT_NE(o.find("Access denied for user 'scanner'"), std::string::npos) << o;
    // A table with a primary key is read in key order (a lost connection
    // continues after the last row), its key at the end of each row.
    EXPECT_NE(o.find("Query: SELECT `id`, `customer`, `customer`, `card`, `note`, `meta`, `id` "
                     "FROM `shop`.`orders` ORDER BY `id` LIMIT 100"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("Query: SELECT `k ey`, `na;me`, `na;me`, `v``al` FROM `crm`.`we``ird; "
                     "ta'ble \"x` LIMIT 100"),
              std::string::npos);
    EXPECT_NE(o.find("Query: SELECT `acct`, `ref`, `acct`, `amount`, `n2`, `acct` FROM "
                     "`crm`.`ledger` ORDER BY `acct` LIMIT 100"),
              std::string::npos);
    const std::pair<std::string, const char*> scanned[] = {{"shop.orders", "3"},
                                                           {"shop.first_order", "1"},
                                                           {"crm.ledger", "2"},
                                                           {"archive.notes", "1"},
                                                           {std::string("crm.") + kHostile, "1"}};
    for (const auto& [t, n] : scanned) EXPECT_TRUE(Printed(o, "scanned", n, "shop/" + t)) << t;
    EXPECT_NE(o.find("information_schema schema  :  shop/information_schema."), std::string::npos);
    EXPECT_NE(o.find("not in user allowlists  :  shop/mysql.user"), std::string::npos);
    EXPECT_NE(o.find("[ Message      ]    8 hits found"), std::string::npos);
    EXPECT_EQ(o.find("4111111111111111"), std::string::npos);
    EXPECT_EQ(o.find(kPassword), std::string::npos);
    EXPECT_EQ(o.find("wrong-secret-pw"), std::string::npos);
    EXPECT_EQ(ReadTree(dir.path() / "var").find(kPassword), std::string::npos);
}

// The driver in this process, printing its records.
struct InProcess {
    std::ostringstream out;
    CfgTree cfg;
    explicit InProcess(const fs::path& dir, json entry, json prefs = json::object()) {
        cfg = json{
            {"agent", {{"server", "127.0.0.1"}, {"agent_id", "0123456789abcdef0123456789abcdef"}}},
            {"dirs", {{"data", dir.string()}, {"app", TVX_BIN_DIR}, {"log", dir.string()}}},
            {"logging", {{"file_enable", false}, {"master_level", "CRITICAL"}}},
            {"job", {{"job_name", "T1"}, {"testing", true}}},
            {"PARMS", {{"cmdline", "dbscan"}}},
            {"sql_scanner", prefs},
            {"db", {{"m", entry}}}};
    }
    std::unique_ptr<Driver> MakeDriver(DriverOptions o = {}) {
        o.out = &out;
        o.ownLogging = false;
        return std::make_unique<Driver>(cfg, std::move(o));
    }
};

// Keys in extra replace the defaults or are added to them: {"ssl_mode": "disabled"} gives the
// usual four arguments plus the mode.
json Entry(int port, json extra = json::object()) {
    json c = {{"host", "127.0.0.1"}, {"port", port}, {"user", kUser}, {"password", kPassword}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return {{"dbtype", "mysql"}, {"connect", c}};
}

// Session settings seen through the connector's own connection.
std::string SessionValue(Connector& sc, const std::string& query) {
    sc.Cur()->Execute(query);
    std::string v;
    std::string_view t;
    if (sc.Cur()->Next() && sc.Cur()->ColumnText(sc.Cur()->ColumnCount() - 1, t)) v = t;
    while (sc.Cur()->Next()) {
    }
    return v;
}

TEST_F(MysqlPlanted, SessionIsReadOnlyAndAValueOverTheBoundFailsOnlyItsTable) {
    ASSERT_EQ(srv->Exec({"CREATE DATABASE bulky", "CREATE TABLE bulky.a (id INT, v LONGTEXT)",
                         "INSERT INTO bulky.a VALUES (1, REPEAT('x', 3 * 1024 * 1024))",
                         "CREATE TABLE bulky.b (id INT, v TEXT)",
                         "INSERT INTO bulky.b VALUES (1, 'card 4111111111111111')"}),
              "");
    tvxtest::TempDir dir{"myro"};
    InProcess p(dir.path(), Entry(srv->Port()),
                {{"only_table_starts", {"bulky."}}, {"max_value_bytes", 1024 * 1024}});
    DriverOptions o;
    o.timings.firstInterval = 0.01;
    auto d = p.MakeDriver(std::move(o));
    d->ConnectDatabases();
    Connector& sc = *d->databases()[0].scanner;
    EXPECT_EQ(SessionValue(sc, "SELECT @@tx_read_only"), "1");
    EXPECT_EQ(SessionValue(sc, "SELECT @@tx_isolation"), "READ-UNCOMMITTED");
    EXPECT_EQ(SessionValue(sc, "SELECT @@character_set_client"), "utf8mb4");
    // Only reads go to the server at all.
    EXPECT_THROW(sc.Cur()->Execute("DELETE FROM bulky.b"), TvxError);
    EXPECT_THROW(sc.Cur()->Execute(" insert into bulky.b values (2, 'x')"), TvxError);
    d->Run();
    const std::string s = p.out.str();
    EXPECT_NE(s.find("a row longer than the bound of 1048576 bytes"), std::string::npos) << s;
    EXPECT_NE(s.find("fileerror ]"), std::string::npos) << s;
    EXPECT_FALSE(Printed(s, "scanned", "1", "m/bulky.a")) << s;
    EXPECT_TRUE(Printed(s, "scanned", "1", "m/bulky.b")) << s;
    EXPECT_NE(s.find("1 hits found"), std::string::npos) << s;

    // A view whose table is gone cannot be described: the column map, and so
    // the job's start, fails.
    ASSERT_EQ(srv->Exec({"CREATE TABLE bulky.gone (id INT, v TEXT)",
                         "CREATE VIEW bulky.orphan AS SELECT id, v FROM bulky.gone",
                         "DROP TABLE bulky.gone"}),
              "");
    auto d2 = p.MakeDriver();
    try {
        d2->ConnectDatabases();
        ADD_FAILURE() << "the column map did not fail";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("1356"), std::string::npos) << e.what();
    }
    ASSERT_EQ(srv->Exec({"DROP DATABASE bulky"}), "");
}

// The server is killed in the middle of a table's rows: the driver waits,
// reconnects with back-off while the server is down, and scans the table again
// from its start once it is back, in a read-only session again.
TEST(MysqlReconnect, ServerGoneMidTableIsReconnectedWithBackOff) {
    tvxtest::MariaDbServer srv;
    START_SERVER_OR_SKIP(srv);
    ASSERT_EQ(srv.Exec({"CREATE DATABASE big",
                        "CREATE TABLE big.t (id INT PRIMARY KEY, filler VARCHAR(200), card "
                        "VARCHAR(20))",
                        "INSERT INTO big.t SELECT seq, REPEAT('f', 150), IF(seq % 50000 = 0, "
                        "'4111111111111111', NULL) FROM big.seq_1_to_200000",
                        std::string("CREATE USER '") + kUser + "'@'127.0.0.1' IDENTIFIED BY '" +
                            kPassword + "'",
                        std::string("GRANT SELECT ON *.* TO '") + kUser + "'@'127.0.0.1'"}),
              "");
    // A shut-down server and a crashed one.
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "killed" : "shut down");
        tvxtest::TempDir dir{"myre"};
        InProcess p(dir.path(), Entry(srv.Port()), {{"only_tables", {"big.t"}}});
        Driver* driver = nullptr;
        bool gone = false, back = false;
        DriverOptions o;
        o.timings.firstInterval = 0.1;  // waits 0.2, 0.4, 0.8, ... seconds
        // The stop poll runs during the rows and the reconnect waits: the
        // server goes after 1,000 rows and comes back once a reconnect has
        // failed.
        o.stop = [&] {
            if (!gone && driver && driver->overallProgressCnt() >= 1000) {
                crash ? srv.Kill() : srv.Stop();
                gone = true;
            } else if (gone && !back &&
                       p.out.str().find("Comms error reconnecting table") != std::string::npos) {
                back = true;
                if (!srv.Start()) ADD_FAILURE() << srv.Error();
            }
            return false;
        };
        auto d = p.MakeDriver(std::move(o));
        driver = d.get();
        d->ConnectDatabases();
        d->Run();
        const std::string s = p.out.str();
        EXPECT_TRUE(back) << s;
        EXPECT_NE(s.find("Comms error scanning m/big.t"), std::string::npos) << s;
        EXPECT_NE(s.find("Lost connection to server"), std::string::npos);
        EXPECT_NE(s.find("Comms error reconnecting table m/big.t"), std::string::npos);
        EXPECT_NE(s.find("waiting 0 to reconnect database m/big.t"), std::string::npos);
        EXPECT_NE(s.find("Scan m/big.t (retry scan)"), std::string::npos);
        // Every row once, in the table's record and in the job's count.
        EXPECT_TRUE(Printed(s, "scanned", "200,000", "m/big.t")) << s;
        EXPECT_EQ(d->overallProgressCnt(), 200000);
        EXPECT_NE(s.find("Scan Complete"), std::string::npos);
        Connector& sc = *d->databases()[0].scanner;
        EXPECT_EQ(SessionValue(sc, "SELECT @@tx_read_only"), "1");
        EXPECT_EQ(SessionValue(sc, "SELECT @@tx_isolation"), "READ-UNCOMMITTED");
    }

    // A stop request in the middle of the rows: the table is left "partial"
    // and the rest of the result is dropped with the connection, not read.
    tvxtest::TempDir dir{"mystop"};
    InProcess p(dir.path(), Entry(srv.Port()), {{"only_tables", {"big.t"}}});
    Driver* driver = nullptr;
    DriverOptions o;
    o.stop = [&] { return driver && driver->overallProgressCnt() >= 100; };
    auto d = p.MakeDriver(std::move(o));
    driver = d.get();
    d->ConnectDatabases();
    d->Run();
    d->databases()[0].scanner->CloseConnection();
    EXPECT_TRUE(Printed(p.out.str(), "partial", "aborted", "m/big.t")) << p.out.str();
    // The stop event is read on a row budget, not after every row.
    EXPECT_GE(d->overallProgressCnt(), 100);
    EXPECT_LE(d->overallProgressCnt(), 100 + kStopCheckRows);
}

// The scan's connection killed in the middle of a table (KILL CONNECTION):
// with a primary key, with a two-column unique key and without any key,
// every planted number is reported once and every row counted once.
TEST(MysqlReconnect, ConnectionKilledMidTableCountsEveryRowAndHitOnce) {
    tvxtest::MariaDbServer srv;
    START_SERVER_OR_SKIP(srv);
    // 300,000 rows, more than the socket buffers hold, a number in every 1,000th.
    const std::string rows =
        " SELECT seq, CONCAT('customer ', seq), IF(seq % 1000 = 0, 'card 4111111111111111', "
        "CONCAT('order shipped to warehouse ', seq, ' on the usual route')) FROM "
        "big.seq_1_to_300000";
    ASSERT_EQ(srv.Exec({"CREATE DATABASE big",
                        "CREATE TABLE big.pk (id BIGINT PRIMARY KEY, who VARCHAR(40), note TEXT)",
                        "INSERT INTO big.pk" + rows,
                        "CREATE TABLE big.uk (region VARCHAR(8) NOT NULL, seq BIGINT NOT NULL, "
                        "note TEXT, UNIQUE KEY (region, seq))",
                        "INSERT INTO big.uk SELECT CONCAT('r', id % 7), id, note FROM big.pk",
                        "CREATE TABLE big.nokey (id BIGINT, who VARCHAR(40), note TEXT)",
                        "INSERT INTO big.nokey" + rows,
                        std::string("CREATE USER '") + kUser + "'@'127.0.0.1' IDENTIFIED BY '" +
                            kPassword + "'",
                        std::string("GRANT SELECT ON *.* TO '") + kUser + "'@'127.0.0.1'"}),
              "");
    struct Case {
        const char* table;
        bool continued;  // read on after the last row instead of again
    } cases[] = {{"big.pk", true}, {"big.uk", true}, {"big.nokey", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        tvxtest::TempDir dir{"mykill"};
        InProcess p(dir.path(), Entry(srv.Port()), {{"only_tables", {c.table}}});
        Driver* driver = nullptr;
        tvxtest::KeepingTextScanner* keep = nullptr;
        bool killed = false;
        DriverOptions o;
        o.timings.firstInterval = 0.05;
        o.makeTextScanner = [&](const CfgTree& t) {
            auto ts = std::make_unique<tvxtest::KeepingTextScanner>(t, true);
            keep = ts.get();
            return std::unique_ptr<TextScanner>(std::move(ts));
        };
        o.stop = [&] {
            if (driver && !killed && driver->overallProgressCnt() >= 100000) {
                killed = true;
                const std::string id = srv.Value(
                    std::string("SELECT id FROM information_schema.processlist WHERE user = '") +
                    kUser + "'");
                EXPECT_EQ(srv.Exec({"KILL CONNECTION " + id}), "");
            }
            return false;
        };
        auto d = p.MakeDriver(std::move(o));
        driver = d.get();
        d->ConnectDatabases();
        d->Run();
        const std::string s = p.out.str();
        ASSERT_TRUE(killed);
        ASSERT_NE(s.find("Comms error scanning m/" + std::string(c.table)), std::string::npos)
            << "the connection was not killed mid-table";
        EXPECT_EQ(s.find("(continued after ") != std::string::npos, c.continued);
        EXPECT_TRUE(Printed(s, "scanned", "300,000", "m/" + std::string(c.table))) << s;
        EXPECT_EQ(d->overallProgressCnt(), 300000);
        ASSERT_TRUE(keep);
        std::map<std::string, int> seen;
        for (const auto& h : keep->hits)
            ++seen[h["f0v"].get<std::string>() + "/" + h["f1v"].get<std::string>()];
        EXPECT_EQ(keep->hits.size(), 300u);
        EXPECT_EQ(seen.size(), 300u) << "a planted number was reported twice or not at all";
    }
}

// The continued query of a keyed table: key values go in as literals of the
// column's kind (numbers unquoted once checked, bytes in hexadecimal, texts
// escaped for the connection); keys whose text does not read back the same
// order nothing.
TEST(MysqlConnector, ContinuedQueryTakesKeyValuesOnlyAsLiterals) {
    tvxtest::MariaDbServer srv;
    START_SERVER_OR_SKIP(srv);
    ASSERT_EQ(srv.Exec({"CREATE DATABASE r",
                        "CREATE TABLE r.t (k VARCHAR(40) PRIMARY KEY, v VARCHAR(20))",
                        "INSERT INTO r.t VALUES ('a', 'x'), ('it''s \\\\ odd', 'y'), "
                        "('z''); DROP TABLE r.t; --', 'z')",
                        "CREATE TABLE r.b (k VARBINARY(8) PRIMARY KEY, v VARCHAR(20))",
                        "INSERT INTO r.b VALUES (X'00275C', 'p'), (X'0100', 'q')",
                        "CREATE TABLE r.big (k BIGINT UNSIGNED PRIMARY KEY, v VARCHAR(20))",
                        "INSERT INTO r.big VALUES (18446744073709551614, 'm'), "
                        "(18446744073709551615, 'n')",
                        "CREATE TABLE r.f (k DOUBLE PRIMARY KEY, v VARCHAR(20))",
                        std::string("CREATE USER '") + kUser + "'@'127.0.0.1' IDENTIFIED BY '" +
                            kPassword + "'",
                        std::string("GRANT SELECT ON *.* TO '") + kUser + "'@'127.0.0.1'"}),
              "");
    tvxtest::TempDir dir{"myresume"};
    InProcess p(dir.path(), Entry(srv.Port()), {{"only_table_starts", {"r."}}});
    auto d = p.MakeDriver();
    d->ConnectDatabases();
    Connector& sc = *d->databases()[0].scanner;
    EXPECT_EQ(sc.orderKeys["r.t"], std::vector<std::string>{"k"});
    EXPECT_FALSE(sc.orderKeys.count("r.f")) << "a floating-point key orders nothing";
    auto after = [&](const std::string& table, const std::string& key) {
        Cursor* c = sc.Cur();
        c->Execute(sc.ResumableScanQuery(table, {}, {"v"}, {key}, 0));
        std::string got;
        for (std::string_view v; c->Next();) got += c->ColumnText(0, v) ? std::string(v) : "-";
        return got;
    };
    EXPECT_EQ(after("r.t", "a"), "yz");
    EXPECT_EQ(after("r.t", "it's \\ odd"), "z");
    EXPECT_EQ(after("r.t", "z'); DROP TABLE r.t; --"), "");
    EXPECT_EQ(after("r.b", std::string("\0'\\", 3)), "q");
    // Past 2^53: compared as numbers, not as floating point.
    EXPECT_EQ(after("r.big", "18446744073709551614"), "n");
    EXPECT_THROW(after("r.big", "1 OR 1=1"), TvxError);
    EXPECT_EQ(srv.Value("SELECT COUNT(*) FROM r.t"), "3");
}

TEST(MysqlTls, UsedWhenTheServerOffersItAndRequiredOnlyWhenAsked) {
    if (!tvxtest::MariaDbServer::Installed() && !std::getenv("CI"))
        GTEST_SKIP() << "mariadbd and mariadb-install-db are not installed";
    // Declared before the server that uses the files, so the directory is removed only after that
    // server object is gone.
    tvxtest::TempDir certs{"mycert"};
    const fs::path key = certs.path() / "key.pem", crt = certs.path() / "cert.pem";
    const auto openssl = tvxtest::MariaDbServer::FindProgram("openssl");
    ASSERT_TRUE(openssl) << "openssl is not installed";
    // A self-signed certificate, which no client trusts by itself. "-nodes" leaves the key without
    // a passphrase, so the server can load it unattended.
    auto r = tvxtest::RunProcess(
        {*openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-keyout", key.string(), "-out", crt.string()},
        {}, 60);
    ASSERT_EQ(r.rc, 0) << r.out;
    tvxtest::MariaDbServer tls({"--ssl-cert=" + crt.string(), "--ssl-key=" + key.string()});
    ASSERT_TRUE(tls.Start()) << tls.Error();
    tvxtest::MariaDbServer plain;
    ASSERT_TRUE(plain.Start()) << plain.Error();
    // Each server has its own accounts. No grant is needed, since the test only connects and reads
    // its session status.
    for (auto* s : {&tls, &plain})
        ASSERT_EQ(s->Exec({std::string("CREATE USER '") + kUser + "'@'127.0.0.1' IDENTIFIED BY '" +
                           kPassword + "'"}),
                  "");

    const auto factory = ModuleRegistry::Get().Find("mysql")->factory;
    ASSERT_TRUE(factory);
    Facilities fac;
    // tlsExpected counts only where the connection succeeds; in the cases with an error text it is
    // not looked at.
    struct Case {
        tvxtest::MariaDbServer* srv;
        json extra;
        bool tlsExpected;
        std::string error;  // part of the connect error, empty when it connects
    } cases[] = {
        {&tls, json::object(), true, ""},
        {&tls, {{"ssl_mode", "disabled"}}, false, ""},
        {&plain, json::object(), false, ""},
        {&plain, {{"ssl_mode", "REQUIRED"}}, false, "does not offer TLS"},
        {&tls, {{"ssl_mode", "VERIFY_IDENTITY"}, {"ssl_ca", "/nonexistent/ca.pem"}}, false, "TLS"},
    };
    // By default TLS is used if offered, even with the self-signed certificate, and the plain
    // server is accepted as well. REQUIRED must fail on the plain server, and VERIFY_IDENTITY with
    // an unreadable CA file must fail instead of falling back to an unchecked connection.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        Instance inst;
        inst.db_name = "m";
        inst.cfg = Entry(c.srv->Port(), c.extra);
        try {
            // The factory connects at once, so connect errors are thrown here and not at the first
            // query.
            auto sc = factory(fac, inst);
            ASSERT_EQ(c.error, "");
            // The server reports the cipher of this very session, and an empty value when it is
            // not encrypted.
            const std::string cipher = SessionValue(*sc, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
            EXPECT_EQ(!cipher.empty(), c.tlsExpected) << cipher;
        } catch (const std::exception& e) {
            // Has to come before the search below: an empty text is found in any message, so an
            // unexpected connect error would pass unnoticed.
            ASSERT_NE(c.error, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
        }
    }
}

TEST(MysqlConnectArgs, UnknownOrMistypedKeysFailWithoutShowingValues) {
    const auto factory = ModuleRegistry::Get().Find("mysql")->factory;
    ASSERT_TRUE(factory);
    Facilities fac;
    // 70000 is a whole number but above the highest port, 65535, and gets the same message as a
    // text. Several cases name no host, and no server is running, so the arguments must be checked
    // before connecting.
    const std::pair<json, std::string> cases[] = {
        {{{"host", "127.0.0.1"}, {"pasword", kPassword}}, "unknown connect argument 'pasword'"},
        {{{"host", "127.0.0.1"}, {"port", "33x6"}}, "'port' must be a whole number"},
        {{{"host", "127.0.0.1"}, {"port", 70000}}, "'port' must be a whole number"},
        {{{"password", 1234567}}, "'password' must be a text"},
        {{{"ssl_mode", "sometimes"}}, "'ssl_mode' must be one of"},
        {{{"compress", "yes"}}, "'compress' must be true or false"},
    };
    for (const auto& [connect, want] : cases) {
        Instance inst;
        inst.cfg = {{"dbtype", "mysql"}, {"connect", connect}};
        try {
            factory(fac, inst);
            ADD_FAILURE() << "connected with " << connect.dump();
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
            // A mistyped password is still a password: the message may name the key but not repeat
            // the number given for it.
            EXPECT_EQ(std::string(e.what()).find("1234567"), std::string::npos);
        }
    }
    // Nothing listens on port 1 of this host: a connect error, within the bound.
    Instance inst;
    inst.cfg = {{"dbtype", "mysql"},
                {"connect", {{"host", "127.0.0.1"}, {"port", 1}, {"connect_timeout", 5}}}};
    try {
        factory(fac, inst);
        ADD_FAILURE() << "connected to port 1";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Can't connect"), std::string::npos) << e.what();
    }
}

TEST(MysqlColumnRule, DescribeTypeTexts) {
    // A card number has at least 13 digits, so varchar(13) counts and varchar(12) does not. For
    // decimal(16,2) the first number decides. Without a length the type itself does, as with
    // bigint, and enum('a','b') has no number in its brackets and counts. "0012" is read as 12,
    // and a length of twenty nines, too big for 64 bits, must count as long instead of wrapping to
    // a small number.
    const std::pair<const char*, bool> cases[] = {
        {"varchar(255)", true},
        {"bigint(20)", true},
        {"char(16)", true},
        {"decimal(16,2)", true},
        {"enum('a','b')", true},
        {"int unsigned", true},
        {"int(11)", false},
        {"varchar(12)", false},
        {"decimal(10,2)", false},
        {"datetime", false},
        {"double", false},
        {"json", false},
        {"blob", false},
        {"bigint", true},
        {"BIGINT", true},
        {"longtext", true},
        {"decimal(19,0)", true},
        {"varchar(13)", true},
        {"timestamp(6)", false},
        {"int(11) unsigned", false},
        {"char(0012)", false},
        {"varbinary(99999999999999999999)", true},
        {"", false},
        {"tinyint(1)", false},
        {"numeric", true},
        {"text", true},
    };
    for (const auto& [type, value] : cases) EXPECT_EQ(MysqlIsValueColumn(type), value) << type;
}

}  // namespace
