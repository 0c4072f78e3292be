// Database scanning end to end: real job processes of the agent executable
// ("chd_sql" over SQLite and Access databases, "chd_fs" over a folder holding
// database files), the real scanning library, and a ZeroMQ server on both
// channels. Hits are opened with the test passphrase and checked field by
// field.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cnc/childproc.h"
#include "cnc/jobprocess.h"
#include "cnc/wire.h"
#include "plugins_archive/archive_testutil.h"
#include "sqlscan/connectorregistry.h"
#include "support/jobharness.h"
#include "support/proc.h"
#include "support/results.h"
#include "support/tempdir.h"
#include "support/wire_peer.h"

using namespace tvx;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// SetUp writes this text into the job's hitkey file and Pump opens the sealed hits with it, so
// both uses must stay the same. The file has a newline after it; the text given to the decryption
// has none.
const std::string kPass = "sql job test passphrase";
const char* const kVisa = "4111111111111111";
const char* const kMc = "5555555555554444";
const char* const kAmex = "378282246310005";

// Opens or creates the file and runs the statements in the given order, each one committed by
// itself. A failed ASSERT leaves this helper, not the test that called it, so such a test goes on
// and shows later failures as well; the first one reported is the cause.
void MakeDb(const fs::path& p, const std::vector<std::string>& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    for (const auto& s : sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
    }
    // Closed before a job starts, so the job process finds a finished file and no lock held by the
    // test.
    sqlite3_close(db);
}

using PathRec = tvxtest::PathRecord;

class SqlJob : public ::testing::Test {
protected:
    tvxtest::TempDir dir{"sqljob"};
    tvxtest::JobTree tree{dir.path(), kPass};
    json& cfg = tree.cfg;
    std::vector<json>& progress = tree.results.progress;
    std::vector<json>& messages = tree.results.messages;
    std::vector<json>& hits = tree.results.hits;
    std::vector<std::string>& exitFlags = tree.results.exitFlags;
    std::vector<PathRec>& paths = tree.results.paths;

    void SetUp() override {
        cfg["dirs"]["data"] = tree.Folder("data");
        cfg["sql_scanner"] = json::object();
        tree.AllowStatuses({"scanned", "partial", "fileerror", "tablefound", "tableskip", "tableok",
                            "blacklisted", "pluginerror", "notimplemented", "tlerror", "folder",
                            "unknown"});
    }

    void Run(const std::string& tmod, double sec = 60) {
        tree.RunToEnd(tmod, sec);
        ASSERT_TRUE(tree.results.ended) << "job did not end";
    }

    const PathRec* FindPath(const std::string& path, const std::string& status) const {
        return tree.results.Find(path, status);
    }
    const json* HitIn(const std::string& ctx) const { return tree.results.HitIn(ctx); }
    bool HasMessage(const std::string& key, const std::string& txt) const {
        return tree.results.HasMessage(key, txt);
    }
};

// Covers named database entries in one job: a number alone in its column, numbers inside longer
// text, NULL values, a table name with a space and a table without rows. The Access file joins in
// only where its connector is available.
TEST_F(SqlJob, ScansTwoSqliteDatabasesAndAnAccessFile) {
    const fs::path shop = dir.path() / "shop.db", crm = dir.path() / "crm.sqlite";
    MakeDb(shop,
           {"CREATE TABLE orders(id INTEGER PRIMARY KEY, customer TEXT, card TEXT, note TEXT)",
            std::string("INSERT INTO orders VALUES (1, 'alice', '") + kVisa + "', NULL)",
            std::string("INSERT INTO orders VALUES (2, 'bob', NULL, 'paid by ") + kMc + "')"});
    // The space in the table name forces the scanner to quote it in its query, while records and
    // hits show the name bare, as "crm/client list". The empty table checks that having no rows
    // still ends in a "scanned" record.
    MakeDb(crm,
           {"CREATE TABLE \"client list\"(code TEXT, data TEXT)",
            std::string("INSERT INTO \"client list\" VALUES ('C-7', 'card ") + kAmex + " on file')",
            "CREATE TABLE empty(x TEXT)"});
    // The two entries use different dbtype spellings, and both must lead to the SQLite connector.
    cfg["db"] = {{"shop", {{"dbtype", "sqlite"}, {"connect", {{"filename", shop.string()}}}}},
                 {"crm", {{"dbtype", "sqlite3"}, {"connect", {{"filename", crm.string()}}}}}};
    // Availability depends on the machine, so the row count and the Access checks further down
    // follow this flag.
    const bool access = sqlscan::ModuleRegistry::Get().Find("access")->available;
    if (access)
        cfg["db"]["legacy"] = {
            {"dbtype", "msaccess"},
            {"connect",
             {{"filename", (fs::path(TVX_FIXTURES_DIR) / "mdb" / "test2V2000.mdb").string()}}}};
    cfg["PARMS"] = {{"cmdline", "dbscan"}};
    Run("chd_sql");

    ASSERT_FALSE(progress.empty());
    bool running = false;
    // RUNNING may come anywhere in the sequence, so the whole list is searched; the final state is
    // checked on the last element.
    for (const auto& p : progress) running = running || p.value("pstate", "") == "RUNNING";
    EXPECT_TRUE(running);
    EXPECT_EQ(progress.back().value("ostat", ""), "Scan Complete");
    EXPECT_EQ(progress.back().value("oprog", 0.0), 100.0);
    EXPECT_TRUE(exitFlags.empty());

    // Three numbers are planted, one in each of three columns. The exact count also shows that the
    // Access file adds no false hit.
    ASSERT_EQ(hits.size(), 3u);
    // The context is made of entry name, table and column. The f0 and f1 pairs hold name and value
    // of the table's first two columns in the same row, which is what leads a reader of the hit
    // back to that row.
    const json* h = HitIn("shop/orders/card");
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["job"], "J1");
    EXPECT_EQ((*h)["f0n"], "id");
    EXPECT_EQ((*h)["f0v"], "1");
    EXPECT_EQ((*h)["f1n"], "customer");
    EXPECT_EQ((*h)["f1v"], "alice");
    h = HitIn("shop/orders/note");
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["f0v"], "2");
    EXPECT_EQ((*h)["f1v"], "bob");
    h = HitIn("crm/client list/data");
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["f0n"], "code");
    EXPECT_EQ((*h)["f0v"], "C-7");
    // This table has just two columns, so the second key column is also the one that holds the
    // number.
    EXPECT_EQ((*h)["f1n"], "data");

    for (const char* db : {"shop", "crm"}) EXPECT_TRUE(FindPath(db, "connected")) << db;
    for (const char* t : {"shop/orders", "crm/client list", "crm/empty"}) {
        EXPECT_TRUE(FindPath(t, "tablefound")) << t;
        EXPECT_TRUE(FindPath(t, "tableok")) << t;
        EXPECT_TRUE(FindPath(t, "scanned")) << t;
    }
    const PathRec* ok = FindPath("shop/orders", "tableok");
    // For tables fsize carries the row count, here the two inserted orders. The default of -1
    // keeps a missing field distinct from a count of 0.
    EXPECT_EQ(ok->tl.value("fsize", -1), 2);
    EXPECT_EQ(FindPath("shop/orders", "scanned")->tl.value("fsize", -1), 2);
    if (access) {
        EXPECT_TRUE(FindPath("legacy", "connected"));
        EXPECT_TRUE(FindPath("legacy/MSP_PROJECTS", "scanned"));
        EXPECT_EQ(FindPath("legacy/MSysObjects", "tableskip")->reason,
                  "not TABLE (VIEW disallowed)");
    }
    EXPECT_TRUE(HasMessage("count_hits_found", "3 hits found"));
    // Two rows in orders, one in the client list and none in the empty table make 3; the Access
    // file adds one more.
    const int rows = access ? 4 : 3;
    EXPECT_TRUE(HasMessage("count_rows_scanned", std::to_string(rows) + " total rows scanned"));
    // No card number reaches a record or a message in clear.
    for (const auto& m : messages) EXPECT_EQ(m.dump().find(kVisa), std::string::npos);
    for (const auto& p : paths) EXPECT_EQ(p.reason.find(kVisa), std::string::npos);
}

// cfg has no "db" section here. The process itself starts, and the failure comes back as its last
// progress record, with the reason in "ustat".
TEST_F(SqlJob, NoDatabasesIsAStartFailure) {
    cfg["PARMS"] = {{"cmdline", "dbscan"}};
    Run("chd_sql");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().value("pstate", ""), "STARTFAIL");
    EXPECT_NE(progress.back().value("ustat", "").find("No database scan targets found"),
              std::string::npos);
}

// No entries are configured: the file scan meets the databases while walking the folder, and the
// records must name the file, its tables and its columns.
TEST_F(SqlJob, FileScanReadsDatabaseFilesAndReportsAFakeOne) {
    const fs::path root = dir.path() / "tree";
    fs::create_directories(root);
    MakeDb(root / "wallet.sqlite",
           {"CREATE TABLE cards(id INTEGER, holder TEXT, pan TEXT)",
            std::string("INSERT INTO cards VALUES (7, 'carol', '") + kVisa + "')"});
    // Looks like SQLite to the type check, holds no database.
    {
        // The explicit length of 16 keeps the zero byte that ends the SQLite header; a string
        // built from the literal alone would stop before it. The 4000 bytes after it are no valid
        // database content. The braces close the file before the job reads it.
        std::ofstream f(root / "fake.sqlite", std::ios::binary);
        f << std::string("SQLite format 3\0", 16) << std::string(4000, '\x7f');
    }
    const bool access = sqlscan::ModuleRegistry::Get().Find("access")->available;
    if (access)
        fs::copy_file(fs::path(TVX_FIXTURES_DIR) / "mdb" / "testV1997.mdb", root / "legacy.mdb");
    // The folder to scan goes in as a list, here with a single element.
    cfg["PARMS"] = {{"cmdline", "scandirs"}, {"dirs", {root.string()}}};
    Run("chd_fs");

    const std::string wallet = (root / "wallet.sqlite").string();
    ASSERT_EQ(hits.size(), 1u);
    const json& h = hits[0];
    // In a file scan the context starts with the full path of the database file, where a database
    // scan has the entry name.
    EXPECT_EQ(h["ctx"], wallet + "/cards/pan");
    EXPECT_EQ(h["f0n"], "id");
    EXPECT_EQ(h["f0v"], "7");
    EXPECT_EQ(h["f1n"], "holder");
    EXPECT_EQ(h["f1v"], "carol");
    // The hit must also carry a TL value that mentions the file it came from.
    ASSERT_TRUE(h.contains("TL"));
    EXPECT_NE(h["TL"].dump().find("wallet.sqlite"), std::string::npos);
    EXPECT_TRUE(FindPath(wallet + "/cards", "tablefound"));
    EXPECT_TRUE(FindPath(wallet + "/cards", "scanned"));
    EXPECT_TRUE(FindPath(wallet, "scanned"));

    const std::string fake = (root / "fake.sqlite").string();
    const PathRec* bad = nullptr;
    // Takes the last record for this file with any status other than "Scanned", so a wrong status
    // shows up in the comparison below instead of as a missing record. Unlike FindPath, this
    // compares case exactly.
    for (const auto& p : paths)
        if (p.path == fake && p.status != "Scanned") bad = &p;
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, "PluginError");
    EXPECT_NE(bad->reason.find("not a database"), std::string::npos) << bad->reason;
    if (access) {
        const std::string legacy = (root / "legacy.mdb").string();
        EXPECT_TRUE(FindPath(legacy + "/Table1", "scanned"));
        EXPECT_TRUE(FindPath(legacy, "scanned"));
    }
    // Reaching 100 shows that the broken file cost one record and did not end the job.
    EXPECT_EQ(progress.back().value("oprog", 0.0), 100.0);
}

TEST_F(SqlJob, FileScanEndsEveryTableWithItsOwnStatusPastADamagedOne) {
    const fs::path root = dir.path() / "tree";
    fs::create_directories(root);
    const fs::path db = root / "shop.sqlite";
    // Small pages: each table's rows lie on pages of their own.
    MakeDb(db, {"PRAGMA page_size=512", "CREATE TABLE a(id INTEGER, pan TEXT)",
                "CREATE TABLE b(id INTEGER, note TEXT)", "CREATE TABLE c(id INTEGER, pan TEXT)",
                std::string("INSERT INTO a VALUES (1, '") + kVisa + "')",
                "INSERT INTO b VALUES (2, 'nothing')",
                std::string("INSERT INTO c VALUES (3, '") + kMc + "')"});
    int root_b = 0;
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT rootpage FROM sqlite_master WHERE name='b'", -1,
                                     &st, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        root_b = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(h);
    }
    ASSERT_GT(root_b, 1);
    {
        // Table b's page is no b-tree page any more; the schema is intact.
        std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(root_b - 1) * 512);
        f << std::string(16, '\xff');
    }
    cfg["PARMS"] = {{"cmdline", "scandirs"}, {"dirs", {root.string()}}};
    Run("chd_fs");

    const PathRec* b = FindPath(db.string() + "/b", "fileerror");
    ASSERT_TRUE(b);
    EXPECT_NE(b->reason.find("malformed"), std::string::npos) << b->reason;
    EXPECT_TRUE(FindPath(db.string() + "/a", "scanned"));
    EXPECT_TRUE(FindPath(db.string() + "/c", "scanned"));
    EXPECT_EQ(hits.size(), 2u);
    EXPECT_TRUE(FindPath(db.string(), "scanned"));
}

TEST_F(SqlJob, FileScanOpensDatabasesInsideArchivesThroughATemporaryCopy) {
    const fs::path root = dir.path() / "tree";
    fs::create_directories(root);
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    MakeDb(work / "wallet.sqlite",
           {"CREATE TABLE cards(id INTEGER, holder TEXT, pan TEXT)",
            std::string("INSERT INTO cards VALUES (7, 'carol', '") + kVisa + "')"});
    // Two MiB once copied out, a few kilobytes in the archive.
    MakeDb(work / "big.sqlite",
           {"CREATE TABLE b(x BLOB)", "INSERT INTO b VALUES (zeroblob(2097152))"});
    std::ofstream(root / "bundle.zip", std::ios::binary)
        << arctest::MakeArchive("zip", "",
                                {{"db/wallet.sqlite", arctest::Slurp(work / "wallet.sqlite")},
                                 {"db/big.sqlite", arctest::Slurp(work / "big.sqlite")}});
    const bool access = sqlscan::ModuleRegistry::Get().Find("access")->available;
    const fs::path mdb = fs::path(TVX_FIXTURES_DIR) / "mdb" / "testV1997.mdb";
    if (access)
        std::ofstream(root / "testodbc.mdb.gz", std::ios::binary)
            << arctest::MakeArchive("raw", "gzip", {{"testodbc.mdb", arctest::Slurp(mdb)}});
    cfg["tempmanager"] = {{"limitmegabytes", 1}};
    cfg["PARMS"] = {{"cmdline", "scandirs"}, {"dirs", {root.string()}}};
    Run("chd_fs");

    // The member's tables are reported and its hits found under its own path.
    const std::string zip = (root / "bundle.zip").string();
    const std::string wallet = zip + "/db/wallet.sqlite";
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["ctx"], wallet + "/cards/pan");
    EXPECT_EQ(hits[0]["f0v"], "7");
    EXPECT_EQ(hits[0]["TL"].value("tlpath", ""), zip);
    EXPECT_TRUE(FindPath(wallet + "/cards", "tablefound"));
    EXPECT_TRUE(FindPath(wallet + "/cards", "scanned"));
    EXPECT_TRUE(FindPath(wallet, "scanned"));
    // A member whose copy would pass the temporary space limit is not copied.
    const PathRec* big = FindPath(zip + "/db/big.sqlite", "partial");
    ASSERT_TRUE(big);
    EXPECT_NE(big->reason.find("temporary space limit of 1048576 bytes"), std::string::npos)
        << big->reason;
    EXPECT_TRUE(FindPath(zip, "scanned"));
    if (access) {
        const std::string gz = (root / "testodbc.mdb.gz").string();
        const std::string member = gz + "/[gzdata " + (root / "testodbc.mdb").string() + "]";
        EXPECT_TRUE(FindPath(member + "/Table1", "scanned"));
        EXPECT_TRUE(FindPath(member, "scanned"));
        EXPECT_TRUE(FindPath(gz, "scanned"));
    }
    // Every copy is gone.
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "tmp"))
        EXPECT_FALSE(e.is_regular_file()) << e.path();
}

}  // namespace

// The database commands of the command line, run by the agent executable in
// run-job mode against a configuration file: printing instead of sending.
class SqlCommandLine : public ::testing::Test {
protected:
    tvxtest::TempDir dir{"sqlcmd"};
    // Written by SetUp and handed to each command through the environment, so the commands do not
    // pick up a configuration from elsewhere.
    fs::path cfgFile;

    void SetUp() override {
        const fs::path shop = dir.path() / "shop.db";
        // The recursion starts at 2 because row 1 is inserted by hand, and it runs to 150. That
        // gives 150 rows, more than the 100 that a command line scan reads, with the only card
        // number in the first one.
        MakeDb(shop, {"CREATE TABLE orders(id INTEGER, who TEXT, card TEXT)",
                      std::string("INSERT INTO orders VALUES (1, 'alice', '") + kVisa + "')",
                      "WITH RECURSIVE c(x) AS (SELECT 2 UNION ALL SELECT x+1 FROM c WHERE x<150) "
                      "INSERT INTO orders SELECT x, 'someone', NULL FROM c"});
        const fs::path other = dir.path() / "other.db";
        // An empty second database: it gives the listing a count of 0, and its name must stay out
        // of the output when a command names only the other entry.
        MakeDb(other, {"CREATE TABLE t(v TEXT)"});
        cfgFile = dir.path() / "tarvexagent.cfg";
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the first command runs. The paths are put between quotes as they are and must
        // hold no quote or backslash.
        std::ofstream(cfgFile) << "[agent]\nserver = \"127.0.0.1\"\n[dirs]\nroot = \""
                               << (dir.path() / "var").string() << "\"\ntemp = \""
                               << (dir.path() / "tmp").string()
                               << "\"\n[logging]\nmaster_level = \"WARNING\"\n"
                               << "[db.shop]\ndbtype = \"sqlite\"\nconnect = { filename = \""
                               << shop.string() << "\" }\n"
                               << "[db.other]\ndbtype = \"sqlite\"\nconnect = { filename = \""
                               << other.string() << "\" }\n";
    }
    // Takes the words by value because the executable's path is inserted in front of them. Each
    // call is a new process, so nothing carries over from one command to the next except the
    // files.
    tvxtest::ProcResult Cmd(std::vector<std::string> words) {
        words.insert(words.begin(), TVX_AGENT_EXE);
        return tvxtest::RunProcess(words, {{"TARVEX_AGENT_CFG", cfgFile.string()}}, 60);
    }
};

// Runs the commands one after another on the same two databases and compares the printed text,
// spacing included. A change to the layout of the printout has to be made here too.
TEST_F(SqlCommandLine, PrintsConnectTablesScanAndCounts) {
    auto r = Cmd({"dbconnect"});
    EXPECT_NE(r.out.find("[    connected ]    Connect OK  :  shop"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[ Progress     ]    Databases connected - Ok:2,  Fail:0"),
              std::string::npos);

    r = Cmd({"dbtables", "shop"});
    EXPECT_NE(r.out.find("tablefound ]                :  shop/orders"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tableok ]           150  :  shop/orders"), std::string::npos);
    // There is one table and no list is configured, so the count stays at 1 through both filters.
    EXPECT_NE(r.out.find("Tablename filters 'shop' -  before: 1  after BL_: 1  after ONLY_: 1"),
              std::string::npos);
    EXPECT_NE(r.out.find("[ Progress     ]    Operation Complete"), std::string::npos);
    EXPECT_EQ(r.out.find("other"), std::string::npos) << "only the named entry";

    // At most 100 rows per table from the command line.
    r = Cmd({"dbscan", "shop"});
    // The first two columns are selected as row keys and then all three columns as data, which is
    // why "id" and "who" appear twice.
    EXPECT_NE(r.out.find("Query: SELECT \"id\", \"who\", \"id\", \"who\", \"card\" FROM \"orders\" "
                         "LIMIT 100"),
              std::string::npos)
        << r.out;
    // The scan stops at 100 of 150 rows, so the table is recorded as partial with the limit as its
    // reason, and not as scanned.
    EXPECT_NE(r.out.find("partial ]  limit/topnrows  :  shop/orders\t\t\t (count 100)"),
              std::string::npos);
    EXPECT_NE(r.out.find("[ Message      ]    100 total rows scanned"), std::string::npos);
    EXPECT_NE(r.out.find("[ Message      ]    1 hits found"), std::string::npos);
    EXPECT_EQ(r.out.find(kVisa), std::string::npos);

    r = Cmd({"dbcounts"});
    // The underline is as long as its title, 21 characters for this one, and names are padded so
    // that the colons line up.
    EXPECT_NE(
        r.out.find(
            "\nRow counts for other:\n=====================\nt                              : 0\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("orders                         : 150\n\nTotal: 150   (Took "),
              std::string::npos);
    EXPECT_NE(r.out.find("[ Progress     ]    Counts complete"), std::string::npos);

    // A word after the database name is refused. The missing "Connecting Databases" text shows
    // that this happens before any connection is tried.
    r = Cmd({"dbscan", "shop", "extra"});
    EXPECT_NE(r.out.find("Sorry, connection strings cannot be specified on the command line"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Connecting Databases"), std::string::npos);
}

// The whole road: the collector hands a "chd_sql" job to the agent, which
// runs it over two SQLite databases and an Access file; the collector opens
// the sealed hits and records everything in its results database.
TEST(SqlJobFromCollector, FindsEveryPlantedNumberWithItsKeys) {
    tvxtest::TempDir dir{"sqlcol"};
    const fs::path w = dir.path();
    MakeDb(w / "shop.db", {"CREATE TABLE orders(id INTEGER PRIMARY KEY, customer TEXT, card TEXT)",
                           std::string("INSERT INTO orders VALUES (1, 'alice', '") + kVisa + "')",
                           "INSERT INTO orders VALUES (2, 'bob', 'no card here at all')"});
    MakeDb(w / "crm.db",
           {"CREATE TABLE notes(ref TEXT, body TEXT)",
            std::string("INSERT INTO notes VALUES ('N-9', 'called, card ") + kMc + " confirmed')"});
    const bool access = sqlscan::ModuleRegistry::Get().Find("access")->available;
    {
        std::ofstream p(w / "hitpass.txt");
        p << "collector sql passphrase\n";
    }
    ::chmod((w / "hitpass.txt").c_str(), 0600);
    std::ofstream(w / "jobs.json") << json{
        {"sql1",
         {{"jid", "sql1"},
          {"tmod", "chd_sql"},
          {"start", "now-60"},
          {"end", "now+3600"},
          {"prefs",
           {{"path_reporter",
             {{"allowed_statuses",
               {"connected", "connecterror", "tablefound", "tableskip", "tableok", "scanned",
                "partial", "fileerror"}}}}}},
          {"parms",
           {{"cmdline", "dbscan"}}}}}}.dump();
    const tvxtest::HeldPort heldCmd, heldHit;
    tvxtest::BackgroundProcess collector(
        {std::string(TVX_BIN_DIR) + "/tarvex-collector", "--db", (w / "results.db").string(),
         "--jobs", (w / "jobs.json").string(), "--passphrase-file", (w / "hitpass.txt").string(),
         "--cmd-port", heldCmd.str(), "--hit-port", heldHit.str(), "--ready-file", (w / "ports").string(),
         "--exit-when-jobs-done", "--exit-after-quiet", "120"},
        {}, (w / "collector.out").string());
    std::string ports;
    for (int i = 0; i < 200 && ports.find("hit_port") == std::string::npos; ++i) {
        usleep(50000);
        std::ifstream in(w / "ports");
        ports.assign((std::istreambuf_iterator<char>(in)), {});
    }
    ASSERT_NE(ports.find("hit_port"), std::string::npos) << collector.Output();
    auto portOf = [&](const std::string& key) {
        auto p = ports.find(key + "=");
        return ports.substr(p + key.size() + 1, ports.find('\n', p) - p - key.size() - 1);
    };
    std::ofstream cfg(w / "tarvexagent.cfg");
    cfg << "[agent]\nserver = \"127.0.0.1\"\ndone_flush_wait = 3\ncmd_port = " << portOf("cmd_port")
        << "\nhit_port = " << portOf("hit_port") << "\nhit_passphrase_file = \""
        << (w / "hitpass.txt").string() << "\"\n[dirs]\nroot = \"" << (w / "root").string()
        << "\"\ntemp = \"" << (w / "temp").string() << "\"\n[logging]\nfile_level = \"DEBUG\"\n"
        << "[db.shop]\ndbtype = \"sqlite\"\nconnect = { filename = \"" << (w / "shop.db").string()
        << "\" }\n[db.crm]\ndbtype = \"sqlite3\"\nconnect = { filename = \""
        << (w / "crm.db").string() << "\" }\n";
    if (access)
        cfg << "[db.legacy]\ndbtype = \"access\"\nconnect = { filename = \""
            << (fs::path(TVX_FIXTURES_DIR) / "mdb" / "test2V2000.mdb").string() << "\" }\n";
    cfg.close();
    tvxtest::BackgroundProcess agent({TVX_AGENT_EXE, "run"},
                                     {{"TARVEX_AGENT_CFG", (w / "tarvexagent.cfg").string()}},
                                     (w / "agent.out").string());
    const auto rc = collector.Wait(120);
    agent.Signal(SIGTERM);
    agent.Wait(20);
    ASSERT_TRUE(rc.has_value()) << "the job did not end\n" << agent.Output();

    ASSERT_TRUE(fs::is_regular_file(w / "results.db"));
    auto rows = [&](const std::string& sql) { return tvxtest::Rows(w / "results.db", sql); };
    EXPECT_EQ(rows("select pstate from job_state where jid = 'sql1'"),
              (std::vector<std::vector<std::string>>{{"DONE"}}));
    const auto hitRows =
        rows("select ctx, f0n, f0v, f1n, f1v, val_masked from hits where opened = 1 order by ctx");
    ASSERT_EQ(hitRows.size(), 2u) << collector.Output();
    EXPECT_EQ(hitRows[0], (std::vector<std::string>{"crm/notes/body", "ref", "N-9", "body",
                                                    // the collector masks it in the key too
                                                    "called, card 555555******4444 confirmed",
                                                    "555555******4444"}));
    EXPECT_EQ(hitRows[1], (std::vector<std::string>{"shop/orders/card", "id", "1", "customer",
                                                    "alice", "411111******1111"}));
    auto status = [&](const std::string& path) {
        std::string s;
        for (const auto& r : rows("select status from paths where path = '" + path + "'"))
            s += r[0] + " ";
        return s;
    };
    EXPECT_EQ(status("shop"), "connected ");
    EXPECT_EQ(status("crm"), "connected ");
    EXPECT_EQ(status("shop/orders"), "tablefound tableok scanned ");
    EXPECT_EQ(status("crm/notes"), "tablefound tableok scanned ");
    if (access) {
        EXPECT_EQ(status("legacy"), "connected ");
        EXPECT_EQ(status("legacy/MSP_PROJECTS"), "tablefound tableok scanned ");
    }
    EXPECT_EQ(rows("select txt from job_messages where mkey = 'count_hits_found'"),
              (std::vector<std::vector<std::string>>{{"2 hits found"}}));
}
