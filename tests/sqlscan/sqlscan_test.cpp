// The database scan driver in this process, in testing mode (records printed
// to a stream): entries and preferences, the table policy, the SQLite and
// Access connectors on real files, limits, value bounds, the lost-connection
// handling and the count listing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "config/errors.h"
#include "config/plat.h"
#include "sqlscan/connectors/access/access.h"
#include "sqlscan/connectors/sqlite/sqlite.h"
#include "sqlscan/driver.h"
#include "sqlscan/odbc.h"
#include "support/keepinghits.h"
#include "support/tempdir.h"

using namespace tvx;
using namespace tvx::sqlscan;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Published test card numbers (Visa, Mastercard, Amex).
const char* const kVisa = "4111111111111111";
// Written with dashes, so finding it also shows that a number split by separators is recognised.
const char* const kMc = "5500-0000-0000-0004";
const char* const kAmex = "378282246310005";

// Throws instead of using an assertion, so the text of SQLite and the failing statement both reach
// the test report and the test stops there. The message is copied before it is freed, as SQLite
// owns that memory.
void Exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string m = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(m + " in " + sql);
    }
}

void MakeDb(const fs::path& p, const std::vector<std::string>& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.string().c_str(), &db), SQLITE_OK);
    for (const auto& s : sql) Exec(db, s);
    sqlite3_close(db);
}

// Binary mode keeps the bytes as they are, which the before and after comparison of a database
// file needs. A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Rec {
    std::string status, reason, path;
};

// Path records of the testing printout: "[ status ]  reason  :  path".
std::vector<Rec> Records(const std::string& out) {
    std::vector<Rec> recs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[ ", 0) != 0 || line.rfind("[ Progress", 0) == 0 ||
            line.rfind("[ Message", 0) == 0)
            continue;
        auto close = line.find(" ]  ");
        auto colon = line.find("  :  ", close);
        if (close == std::string::npos || colon == std::string::npos) continue;
        std::string path = line.substr(colon + 5);
        auto tab = path.find("\t\t\t");
        if (tab != std::string::npos) path = path.substr(0, tab);
        auto extMark = path.find(" (ext len");
        if (extMark != std::string::npos) path = path.substr(0, extMark);
        recs.push_back({tvx::Trim(line.substr(2, close - 2), " \t"),
                        tvx::Trim(line.substr(close + 4, colon - close - 4), " \t"), path});
    }
    return recs;
}

// An exact match, case included. The pointer leads into the given vector, so a caller that reads
// the record afterwards must keep that vector in a variable.
const Rec* Find(const std::vector<Rec>& recs, const std::string& path, const std::string& status) {
    for (const auto& r : recs)
        if (r.path == path && r.status == status) return &r;
    return nullptr;
}

class SqlDriver : public ::testing::Test {
protected:
    tvxtest::TempDir dir{"sqlscan"};
    // Runs of the same test append to this stream. Clear it before another run, or records of the
    // earlier one are found again.
    std::ostringstream out;
    CfgTree cfg;

    void SetUp() override {
        fs::create_directories(dir.path() / "data");
        // With "testing" on the records are printed rather than sent, so no server is needed. The
        // "db" section starts out empty, and tests add their own entries.
        cfg = json{
            {"agent", {{"server", "127.0.0.1"}, {"agent_id", "0123456789abcdef0123456789abcdef"}}},
            {"dirs",
             {{"data", (dir.path() / "data").string()},
              {"app", TVX_BIN_DIR},
              {"log", dir.path().string()}}},
            {"logging", {{"file_enable", false}, {"master_level", "CRITICAL"}}},
            {"job", {{"job_name", "T1"}, {"testing", true}}},
            {"PARMS", {{"cmdline", "dbscan"}}},
            {"sql_scanner", json::object()},
            {"db", json::object()}};
    }

    // Adds or replaces the entry of this name. Keys in extra are laid over the standard ones, so
    // they can set limits or even change the type. The file need not exist, which the connect
    // failure tests use.
    void AddSqlite(const std::string& name, const fs::path& file, json extra = json::object()) {
        json e = {{"dbtype", "sqlite3"}, {"connect", {{"filename", file.string()}}}};
        for (auto& [k, v] : extra.items()) e[k] = v;
        cfg["db"][name] = e;
    }

    std::unique_ptr<Driver> MakeDriver(DriverOptions o = {}) {
        o.out = &out;
        o.ownLogging = false;
        return std::make_unique<Driver>(cfg, std::move(o));
    }

    // ConnectDatabases + Run; returns the failure text of the start, if any.
    std::string RunJob(DriverOptions o = {}) {
        auto d = MakeDriver(std::move(o));
        try {
            d->ConnectDatabases();
        } catch (const std::exception& e) {
            return ErrorMessageText(e);
        }
        d->Run();
        hits_ = d->textScanner() ? d->textScanner()->hit_cnt() : -1;
        rows_ = d->overallProgressCnt();
        total_ = d->overallProgressTotal();
        return "";
    }
    int64_t hits_ = 0, rows_ = 0, total_ = 0;
};

TEST_F(SqlDriver, SqliteScanIsReadOnlyQuotesNamesAndFindsPlantedNumbers) {
    fs::path db = dir.path() / "shop.db";
    MakeDb(db,
           {"CREATE TABLE orders(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, card TEXT, "
            "note TEXT)",
            std::string("INSERT INTO orders(name, card, note) VALUES ('alice', '") + kVisa +
                "', 'short'), ('bob', NULL, 'paid with " + kMc + " yesterday')",
            "CREATE TABLE \"x\"\"; DROP TABLE y; --\"(k TEXT, v TEXT)",
            std::string("INSERT INTO \"x\"\"; DROP TABLE y; --\" VALUES ('k1', '") + kAmex + "')",
            "CREATE TABLE \"it's\"(v TEXT)",
            std::string("INSERT INTO \"it's\" VALUES ('") + kVisa + "')", "CREATE TABLE y(v TEXT)",
            "CREATE TABLE blobs(v BLOB)",
            std::string("INSERT INTO blobs VALUES (CAST('") + kVisa + "' AS BLOB))"});
    const std::string before = ReadAll(db);
    const auto mtime0 = fs::last_write_time(db);
    AddSqlite("shop", db);

    ASSERT_EQ(RunJob(), "");
    const auto recs = Records(out.str());
    EXPECT_TRUE(Find(recs, "shop", "connected"));
    for (const char* t : {"orders", "x\"; DROP TABLE y; --", "it's", "y", "blobs"})
        EXPECT_TRUE(Find(recs, std::string("shop/") + t, "scanned")) << t << "\n" << out.str();
    const Rec* seq = Find(recs, "shop/sqlite_sequence", "tableskip");
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->reason, "sqlite_ sys table");
    EXPECT_EQ(hits_, 5);  // orders x2, x"..., it's, blobs
    EXPECT_NE(out.str().find("5 hits found"), std::string::npos);
    EXPECT_NE(
        out.str().find("Query: SELECT \"k\", \"v\", \"k\", \"v\" FROM \"x\"\"; DROP TABLE y; --\""),
        std::string::npos);
    // The table named y is still there, the file is unchanged, no journal made.
    EXPECT_EQ(ReadAll(db), before);
    EXPECT_EQ(fs::last_write_time(db), mtime0);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(db.string() + suffix)) << suffix;
    EXPECT_EQ(out.str().find(kVisa), std::string::npos) << "a card number was printed";
}

TEST_F(SqlDriver, EntriesPreferencesAndStartFailures) {
    // No entries at all.
    EXPECT_EQ(RunJob(), "No database scan targets found");

    fs::path a = dir.path() / "a.db", b = dir.path() / "b.db";
    MakeDb(a, {"CREATE TABLE t(id INTEGER, v TEXT)"});
    MakeDb(b, {"CREATE TABLE t(id INTEGER, v TEXT)"});
    {
        sqlite3* h;
        sqlite3_open(a.string().c_str(), &h);
        Exec(h,
             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<150) "
             "INSERT INTO t SELECT x, 'some text value here' FROM c");
        sqlite3_close(h);
    }
    // Entry topnrows wins over the job's, unless force_global.
    cfg["sql_scanner"]["topnrows"] = 100;
    AddSqlite("a", a, {{"topnrows", 120}});
    cfg["db"]["nodict"] = 5;
    cfg["db"]["notype"] = {{"connect", {{"filename", "x"}, {"password", "hunter2"}}}};
    cfg["db"]["db2"] = {{"dbtype", "db2"}, {"connect", json::object()}};
    // The auto configuration replaces the entry of the same name.
    AddSqlite("b", dir.path() / "missing.db");
    std::ofstream(dir.path() / "data" / "auto_databases.cfg")
        << json{{"b", {{"dbtype", "sqlite"}, {"connect", {{"filename", b.string()}}}}}}.dump();
    out.str("");
    ASSERT_EQ(RunJob(), "");
    auto recs = Records(out.str());
    const Rec* part = Find(recs, "a/t", "partial");
    ASSERT_TRUE(part) << out.str();
    EXPECT_EQ(part->reason, "limit/topnrows");
    EXPECT_NE(out.str().find("(count 120)"), std::string::npos);
    EXPECT_TRUE(Find(recs, "b", "connected")) << out.str();
    EXPECT_TRUE(Find(recs, "b/t", "scanned"));
    EXPECT_EQ(total_, 120);
    const std::string o = out.str();
    EXPECT_NE(o.find("cfg entry               nodict is not DICT, skipping [5]"),
              std::string::npos);
    EXPECT_NE(o.find("cfg entry               notype has no 'dbtype =', skipping"),
              std::string::npos);
    EXPECT_EQ(o.find("hunter2"), std::string::npos) << "a password was printed";
    EXPECT_NE(o.find("Error in config entry 'db2', skipping: Error('Database type/connector 'db2' "
                     "not found')"),
              std::string::npos)
        << o;

    // force_global: the job's topnrows applies.
    cfg["sql_scanner"]["force_global"] = 1;
    out.str("");
    ASSERT_EQ(RunJob(), "");
    EXPECT_NE(out.str().find("(count 100)"), std::string::npos);
    EXPECT_EQ(total_, 100);

    // restype "some" keeps the named entries only.
    cfg["PARMS"]["restype"] = "some";
    cfg["PARMS"]["dirs"] = {"b"};
    out.str("");
    ASSERT_EQ(RunJob(), "");
    recs = Records(out.str());
    EXPECT_FALSE(Find(recs, "a", "connected"));
    EXPECT_NE(out.str().find("UI-filtered DB names before: ['a', 'b']   after: ['b']"),
              std::string::npos)
        << out.str();
    cfg["PARMS"]["dirs"] = json::array();
    EXPECT_EQ(RunJob(), "Scan These Databases specified, but no names provided");
    cfg["PARMS"]["restype"] = "all";

    cfg["PARMS"]["cmdline"] = "dbfoo";
    EXPECT_EQ(RunJob(), "SQL Scanner bad command \"dbfoo\"");
}

TEST_F(SqlDriver, ConnectFailureLeavesTheOtherDatabaseAndAllFailingFailsTheStart) {
    fs::path good = dir.path() / "good.db";
    MakeDb(good, {"CREATE TABLE t(v TEXT)"});
    // SQLite cannot open a file in a folder that does not exist, which gives a connect error
    // without any special setup.
    AddSqlite("bad", dir.path() / "nope" / "x.db");
    AddSqlite("good", good);
    // This command stops after the connections, so the totals of good and failed ones can be
    // checked alone.
    cfg["PARMS"]["cmdline"] = "dbconnect";
    ASSERT_EQ(RunJob(), "");
    auto recs = Records(out.str());
    ASSERT_TRUE(Find(recs, "bad", "connecterror"));
    EXPECT_NE(Find(recs, "bad", "connecterror")->reason.find("unable to open database file"),
              std::string::npos);
    EXPECT_TRUE(Find(recs, "good", "connected"));
    EXPECT_NE(out.str().find("[ Progress     ]    Databases connected - Ok:1,  Fail:1"),
              std::string::npos);
    // With the working entry gone, no connection is left, and what was one failed record before
    // now fails the whole start.
    cfg["db"].erase("good");
    EXPECT_EQ(RunJob(), "All configured databases have connect errors (check Messages)");
}

// Ten tables pass the deny lists first and the allow lists second. Orders, tmp_x and tmpy are
// denied, which leaves 7; of these a, keep, c and log_2023 are allowed, which leaves 4, and b, d
// and e are skipped.
TEST_F(SqlDriver, TablePolicyDenyAndAllowLists) {
    fs::path db = dir.path() / "p.db";
    std::vector<std::string> sql;
    for (const char* t : {"Orders", "tmp_x", "a", "log_2023", "b", "keep", "tmpy", "c", "d", "e"})
        sql.push_back(std::string("CREATE TABLE \"") + t + "\"(v TEXT)");
    MakeDb(db, sql);
    AddSqlite("p", db);
    // Differs in case from the table Orders, as "C" below differs from the table c. Both must
    // match all the same.
    cfg["sql_scanner"]["bl_tables"] = {"ORDERS"};
    // tmp_x begins with both of these texts. It must still give a single skip record, which the
    // count below checks.
    cfg["sql_scanner"]["bl_table_starts"] = {"tmp", "tmp_"};
    cfg["sql_scanner"]["only_tables"] = {"a", "keep", "C"};
    cfg["sql_scanner"]["only_table_starts"] = {"log_"};
    cfg["PARMS"]["cmdline"] = "dbtables";
    ASSERT_EQ(RunJob(), "");
    const auto recs = Records(out.str());
    EXPECT_EQ(Find(recs, "p/Orders", "tableskip")->reason, "bl_tables user denylist");
    int tmpSkips = 0;
    for (const auto& r : recs)
        if (r.path == "p/tmp_x" && r.status == "tableskip") ++tmpSkips;
    EXPECT_EQ(tmpSkips, 1);
    EXPECT_EQ(Find(recs, "p/tmp_x", "tableskip")->reason, "bl_table_starts user denylist");
    for (const char* t : {"b", "d", "e"})
        EXPECT_EQ(Find(recs, std::string("p/") + t, "tableskip")->reason, "not in user allowlists");
    for (const char* t : {"a", "log_2023", "keep", "c"})
        EXPECT_TRUE(Find(recs, std::string("p/") + t, "tableok")) << t;
    EXPECT_NE(out.str().find("Tablename filters 'p' -  before: 10  after BL_: 7  after ONLY_: 4"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("[ Progress     ]    Operation Complete"), std::string::npos);
}

TEST_F(SqlDriver, ValueBoundFailsTheTableNotTheJob) {
    fs::path db = dir.path() / "big.db";
    // The format repeats one character 5000 times, well over the bound of 1000 bytes set for this
    // entry. The second table has only short values and must not suffer from the first.
    MakeDb(db, {"CREATE TABLE big(id INTEGER, v TEXT)", "CREATE TABLE small(id INTEGER, v TEXT)",
                "INSERT INTO big VALUES (1, printf('%.*c', 5000, 'x'))",
                std::string("INSERT INTO small VALUES (1, '") + kVisa + "')"});
    AddSqlite("big", db, {{"max_value_bytes", 1000}});
    ASSERT_EQ(RunJob(), "");
    const auto recs = Records(out.str());
    const Rec* err = Find(recs, "big/big", "fileerror");
    ASSERT_TRUE(err) << out.str();
    // This is SQLite's own error text for a value over its length limit. It ends up as the reason
    // of the one table, and the scan goes on with the next.
    EXPECT_NE(err->reason.find("string or blob too big"), std::string::npos);
    EXPECT_TRUE(Find(recs, "big/small", "scanned"));
    EXPECT_EQ(hits_, 1);
}

// 1234 rows make the thousands separator visible, and 617 is exactly half of them, which gives the
// round 50.00% in the text.
TEST_F(SqlDriver, ProgressTextCarriesCountsAndPercentage) {
    fs::path db = dir.path() / "n.db";
    MakeDb(db, {"CREATE TABLE t(id INTEGER, v TEXT)",
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1234) "
                "INSERT INTO t SELECT x, 'v' FROM c"});
    AddSqlite("n", db);
    ASSERT_EQ(RunJob(), "");
    EXPECT_NE(out.str().find("Scanning n/t   1,234 / 1,234  (100.00%)"), std::string::npos);
    EXPECT_NE(out.str().find("Scanning n/t   617 / 1,234  (50.00%)"), std::string::npos);
    EXPECT_NE(out.str().find("1,234 total rows scanned"), std::string::npos);
}

// The first database holds one table and no rows, and that is enough for it to be recognised and
// skipped as a whole. The second entry shows that the job carries on with the remaining databases.
TEST_F(SqlDriver, TarvexDatabaseIsNeverScanned) {
    fs::path db = dir.path() / "tvx.db";
    MakeDb(db, {"CREATE TABLE sorry_orders(id INTEGER, ship_it_in TEXT)"});
    fs::path other = dir.path() / "o.db";
    MakeDb(other, {"CREATE TABLE t(v TEXT)"});
    AddSqlite("tvx", db);
    AddSqlite("zz", other);
    ASSERT_EQ(RunJob(), "");
    EXPECT_NE(out.str().find("tvx is Tarvex DB, skipping!"), std::string::npos);
    const auto recs = Records(out.str());
    EXPECT_TRUE(Find(recs, "tvx", "blacklisted"));
    EXPECT_FALSE(Find(recs, "tvx/sorry_orders", "scanned"));
    EXPECT_TRUE(Find(recs, "zz/t", "scanned"));
}

TEST_F(SqlDriver, CountListingRunsOnAcrossDatabases) {
    fs::path a = dir.path() / "a.db", b = dir.path() / "b.db";
    auto rows = [](const char* t, int n) {
        return std::string(
                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<") +
               std::to_string(n) + ") INSERT INTO " + t + " SELECT x FROM c";
    };
    MakeDb(a, {"CREATE TABLE t1(v)", "CREATE TABLE t2(v)", rows("t1", 10), rows("t2", 20)});
    MakeDb(b, {"CREATE TABLE t3(v)", rows("t3", 5)});
    AddSqlite("A", a);
    AddSqlite("B", b);
    AddSqlite("C", dir.path() / "none" / "c.db");
    cfg["PARMS"]["cmdline"] = "dbcounts";
    ASSERT_EQ(RunJob(), "");
    const std::string o = out.str();
    EXPECT_NE(o.find("\nRow counts for A:\n=================\nt1                             : 10\n"
                     "t2                             : 20\n\nTotal: 30   (Took "),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("t3                             : 5\n\nTotal: 35   (Took "),
              std::string::npos);
    EXPECT_NE(o.find("Skipping db 'C', had connect error"), std::string::npos);
    EXPECT_NE(o.find("[ Progress     ]    Counts complete"), std::string::npos);

    // Not from the server.
    cfg["job"]["testing"] = false;
    // Nothing listens on these ports: sends only queue, and go with a short linger.
    cfg["agent"]["cmd_port"] = 1;
    cfg["agent"]["hit_port"] = 1;
    cfg["agent"]["done_flush_wait"] = 0.1;
    auto d = MakeDriver();
    try {
        d->ConnectDatabases();
        FAIL() << "dbcounts ran in a server job";
    } catch (const std::exception& e) {
        EXPECT_EQ(ErrorMessageText(e), "cant currently be called from the server");
    }
}

// A connector over rows held in memory whose queries fail with a given text
// for the first `failures` executions: the lost-connection handling.
class FlakyScanner : public Connector {
public:
    static inline int failures = 0;
    static inline std::string failText;
    static inline int connects = 0;
    class MemCursor : public Cursor {
    public:
        // Each failing call uses up one of the planned failures. A successful one puts the cursor
        // before the first row, so a repeated query delivers the table from its start.
        void Execute(const std::string&) override {
            if (failures > 0) {
                --failures;
                throw TvxError(failText);
            }
            row_ = -1;
        }
        // Delivers three rows, numbered 0 to 2, in line with the estimate of 3 given below.
        bool Next() override { return ++row_ < 3; }
        int ColumnCount() const override { return 2; }
        // The caller receives a view and not a copy, so the text is kept in a member. It stays
        // valid until the next call for a column.
        bool ColumnText(int i, std::string_view& out) override {
            text_ = i == 0 ? std::to_string(row_) : std::string(kVisa);
            out = text_;
            return true;
        }
        int row_ = -1;
        std::string text_;
    };
    FlakyScanner(const Facilities& f, Instance i) : Connector(f, std::move(i)) { Connect(); }
    void Connect() override {
        ++connects;
        cur_ = std::make_unique<MemCursor>();
    }
    void CloseConnection() override { cur_.reset(); }
    Cursor* Cur() override { return cur_.get(); }
    std::optional<RowCounts> EstimateRowCounts() override { return RowCounts{{"s.t", 3}}; }
    std::optional<std::vector<std::string>> EnumTableNames() override {
        return std::vector<std::string>{"s.t"};
    }
    std::optional<TableMap> EnumTableMap(const std::vector<std::string>&) override {
        col0names["s.t"] = "id";
        return TableMap{{"s.t", {"card"}}};
    }
    std::string ScanTableQuery(const std::string&, const std::vector<std::string>&,
                               const std::vector<std::string>&, int64_t) const override {
        return "SELECT";
    }
    std::vector<std::string> CommsErrors() const override { return {"ost connection to"}; }
    std::unique_ptr<MemCursor> cur_;
};

TEST_F(SqlDriver, LostConnectionReconnectsAndRescansOnceThenGivesUp) {
    ModuleRegistry reg({{"flaky", [] {
                             return ConnectorFactory([](const Facilities& f, Instance i) {
                                 return std::unique_ptr<Connector>(
                                     new FlakyScanner(f, std::move(i)));
                             });
                         }}});
    cfg["db"]["m"] = {{"dbtype", "flaky"}, {"connect", json::object()}};
    DriverOptions o;
    o.registry = &reg;
    o.timings.firstInterval = 0.01;

    // One lost connection: wait, reconnect, scan the table again from its start.
    FlakyScanner::failures = 1;
    FlakyScanner::failText = "Lost connection to MySQL server during query";
    FlakyScanner::connects = 0;
    ASSERT_EQ(RunJob(o), "");
    std::string s = out.str();
    EXPECT_NE(s.find("Comms error scanning m/s.t"), std::string::npos);
    EXPECT_NE(s.find("waiting 0 to reconnect database m/s.t"), std::string::npos);
    EXPECT_NE(s.find("Scan m/s.t (retry scan)"), std::string::npos);
    EXPECT_EQ(FlakyScanner::connects, 2);
    EXPECT_TRUE(Find(Records(s), "m/s.t", "scanned"));
    EXPECT_EQ(hits_, 3);

    // Two in a row on the same table: "fileerror", the job goes on.
    FlakyScanner::failures = 2;
    out.str("");
    auto d = MakeDriver(o);
    d->ConnectDatabases();
    d->Run();
    s = out.str();
    auto recs = Records(s);
    const Rec* err = Find(recs, "m/s.t", "fileerror");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->reason, "Two consecutive comms errors, skipping table");

    // Any other error is the table's error at once.
    FlakyScanner::failures = 1;
    FlakyScanner::failText = std::string(600, 'e');
    out.str("");
    ASSERT_EQ(RunJob(o), "");
    recs = Records(out.str());
    err = Find(recs, "m/s.t", "fileerror");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->reason, "Error('" + std::string(505, 'e') + "...");
}

TEST_F(SqlDriver, StopRequestDuringRowsLeavesTheTablePartial) {
    fs::path db = dir.path() / "s.db";
    MakeDb(db, {"CREATE TABLE a(id INTEGER, v TEXT)", "CREATE TABLE b(id INTEGER, v TEXT)",
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<5000) "
                "INSERT INTO a SELECT x, 'some long text value' FROM c"});
    AddSqlite("s", db);
    Driver* dp = nullptr;
    DriverOptions o;
    // The stop request comes after ten rows; it is read on a row budget.
    o.stop = [&dp] { return dp && dp->overallProgressCnt() >= 10; };
    auto d = MakeDriver(std::move(o));
    dp = d.get();
    d->ConnectDatabases();
    d->Run();
    const auto recs = Records(out.str());
    const Rec* part = Find(recs, "s/a", "partial");
    ASSERT_TRUE(part) << out.str();
    EXPECT_EQ(part->reason, "aborted");
    EXPECT_LE(dp->overallProgressCnt(), 10 + kStopCheckRows);
    EXPECT_FALSE(Find(recs, "s/b", "scanned"));
    EXPECT_EQ(out.str().find("Scan Complete"), std::string::npos);
}

// Whether the driver manager lists one of the connector's Access drivers.
bool AccessDriverInstalled() {
    const auto installed = odbc::InstalledDrivers();
    for (std::string d : AccessDriverList()) {
        std::erase(d, '{');
        std::erase(d, '}');
        if (std::find(installed.begin(), installed.end(), d) != installed.end()) return true;
    }
    return false;
}

TEST_F(SqlDriver, AccessFixturesListAndScanThroughOdbc) {
    const auto* ce = ModuleRegistry::Get().Find("access");
    ASSERT_TRUE(ce);
    if (!ce->available) GTEST_SKIP() << "no Access ODBC driver here: " << ce->status;
    if (!AccessDriverInstalled()) GTEST_SKIP() << "no Access ODBC driver is installed here";
    const fs::path mdb = fs::path(TVX_FIXTURES_DIR) / "mdb";
    cfg["sql_scanner"]["topnrows"] = 100;
    cfg["db"]["a97"] = {{"dbtype", "msaccess"},
                        {"connect", {{"filename", (mdb / "testV1997.mdb").string()}}}};
    cfg["db"]["a2007"] = {{"dbtype", "access"},
                          {"connect", {{"filename", (mdb / "testPromotionV2007.accdb").string()}}}};
    ASSERT_EQ(RunJob(), "");
    const auto recs = Records(out.str());
    EXPECT_TRUE(Find(recs, "a97", "connected"));
    EXPECT_TRUE(Find(recs, "a2007", "connected"));
    for (const char* t : {"a97/Table1", "a2007/jobDB1"})
        EXPECT_TRUE(Find(recs, t, "tablefound")) << t;
    const Rec* sys = Find(recs, "a2007/MSysCompactError", "tableskip");
    ASSERT_TRUE(sys) << out.str();
    EXPECT_EQ(sys->reason, "not TABLE (VIEW disallowed)");
    EXPECT_TRUE(Find(recs, "a97/Table1", "scanned")) << out.str();
    EXPECT_NE(out.str().find("Query: SELECT TOP 100 \""), std::string::npos) << out.str();
    EXPECT_GE(rows_, 2);
    EXPECT_EQ(hits_, 0);

    // A file that is not an Access database: the connection fails and says so.
    cfg["db"] = {
        {"bad",
         {{"dbtype", "access"}, {"connect", {{"filename", (dir.path() / "x.mdb").string()}}}}}};
    std::ofstream(dir.path() / "x.mdb") << "not an access file";
    out.str("");
    EXPECT_EQ(RunJob(), "All configured databases have connect errors (check Messages)");
    const auto badRecs = Records(out.str());
    const Rec* bad = Find(badRecs, "bad", "connecterror");
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->reason.find("No working ODBC drivers found for access"), std::string::npos);
    EXPECT_NE(bad->reason.find(AccessDriverList().front()), std::string::npos);
}

// Windows lists the connector whatever drivers are installed; without an
// Access driver (Wine has none) each database says why it was not opened,
// naming every driver tried, and the job fails its start with the reason.
TEST_F(SqlDriver, AccessWithoutAnyDriverFailsTheDatabaseWithTheReason) {
    if (!plat::WINDOWS) GTEST_SKIP() << "elsewhere the connector needs its driver to load";
    if (AccessDriverInstalled()) GTEST_SKIP() << "an Access ODBC driver is installed here";
    const fs::path mdb = fs::path(TVX_FIXTURES_DIR) / "mdb" / "testV1997.mdb";
    cfg["db"]["a97"] = {{"dbtype", "msaccess"}, {"connect", {{"filename", mdb.string()}}}};
    const auto mtime = fs::last_write_time(mdb);
    EXPECT_EQ(RunJob(), "All configured databases have connect errors (check Messages)");
    const auto recs = Records(out.str());
    const Rec* r = Find(recs, "a97", "connecterror");
    ASSERT_TRUE(r) << out.str();
    EXPECT_EQ(r->reason.rfind("AccessConnectError('No working ODBC drivers found for access - ", 0),
              0u)
        << r->reason;
    for (const auto& d : AccessDriverList())
        EXPECT_NE(r->reason.find(d), std::string::npos) << d << " not named: " << r->reason;
    EXPECT_EQ(fs::last_write_time(mdb), mtime);
    EXPECT_FALSE(fs::exists(mdb.parent_path() / "testV1997.ldb")) << "a lock file was made";
}

TEST_F(SqlDriver, AHostileAccessFileEndsTheJobWithTheConverterReason) {
    const auto* ce = ModuleRegistry::Get().Find("access");
    ASSERT_TRUE(ce);
    if (!ce->available) GTEST_SKIP() << "no Access ODBC driver here: " << ce->status;
    if (plat::WINDOWS) GTEST_SKIP() << "Windows runs the host's Access driver in the process";
    // The driver blows up on the file while listing its tables, inside the
    // converter process: this process lives on and says why.
    const fs::path fx = fs::path(TVX_FIXTURES_DIR);
    cfg["db"]["hostile"] = {
        {"dbtype", "access"},
        {"connect", {{"filename", (fx / "hostile" / "alloc-blowup.mdb").string()}}}};
    const std::string end = RunJob();
    EXPECT_EQ(end.rfind("access: converter ", 0), 0u) << end;
    EXPECT_TRUE(Find(Records(out.str()), "hostile", "connected")) << out.str();
}

// Checks the small helpers behind the command line without running a job: the job built from the
// words, the title of a listing and the address used to open a SQLite file.
TEST(SqlCommands, JobForTheCommandLine) {
    json j = json::parse(StashedJobForTestCommand("dbscan", {"tarvexagent", "dbscan", "shop"}));
    EXPECT_EQ(j["jid"], "test_dbscan");
    EXPECT_EQ(j["tmod"], "chd_sql");
    EXPECT_EQ(j["prefs"]["sql_scanner"]["topnrows"], 100);
    EXPECT_EQ(j["parms"]["cmdline"], "dbscan");
    EXPECT_EQ(j["test_db_name"], "shop");
    EXPECT_FALSE(json::parse(StashedJobForTestCommand("dbtables", {"p", "dbtables"}))
                     .contains("test_db_name"));
    // The first list has one word too many and the second has the command in the wrong place. Both
    // are refused with the same text.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"p", "dbscan", "a", "b"}, {"p", "run", "dbscan"}}) {
        try {
            StashedJobForTestCommand("dbscan", argv);
            FAIL();
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Sorry, connection strings cannot be specified on the command line\n"
                      "Please edit the .cfg file then run db<command> <dbname>");
        }
    }
    // The title has 17 characters, and the underline must have as many.
    EXPECT_EQ(Hdr("Row counts for A:"), "\nRow counts for A:\n=================");
    // The blank and the question mark are encoded because a bare question mark would end the file
    // name and start the options. With "immutable" SQLite takes the file as unchanging and uses
    // neither locks nor a journal.
    EXPECT_EQ(SqliteReadOnlyUri("/a b/x?.db"), "file:/a%20b/x%3F.db?mode=ro&immutable=1");
}

}  // namespace


// A table without keys may hold the same row twice: a retry skips each row
// whose hits were sent as often as it was sent, and scans a third copy.
TEST(TableResume, TwinRowsAreSkippedAsOftenAsTheirHitsWereSent) {
    TableResume r;
    EXPECT_TRUE(r.NoteSent(7));
    EXPECT_TRUE(r.NoteSent(7));
    EXPECT_TRUE(r.NoteSent(9));
    EXPECT_TRUE(r.Sent(7));
    EXPECT_TRUE(r.Sent(7));
    EXPECT_FALSE(r.Sent(7)) << "a third copy was never scanned";
    EXPECT_TRUE(r.Sent(9));
    EXPECT_FALSE(r.Sent(9));
    EXPECT_TRUE(r.hitRows.empty());
}
