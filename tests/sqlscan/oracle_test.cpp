// The "oracle" connector. The Oracle client library is not installed here, so
// the connector runs over a stand-in client: SQLite files shaped like an
// Oracle catalogue (all_tables, ALL_TAB_COLS) with one attached file per
// owner holding the data tables. The real library's absence is checked as
// the registry and the Instant Client loader see it.
#include "sqlscan/connectors/oracle/oracle.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "cnc/wire.h"
#include "config/errors.h"
#include "sqlscan/driver.h"
#include "support/jobharness.h"
#include "support/tempdir.h"
#include "support/wire_peer.h"

using namespace tvx;
using namespace tvx::sqlscan;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Published test card numbers.
const char* const kVisa = "4111111111111111";
const char* const kMc = "5555555555554444";
// Fifteen digits, where the other three numbers have sixteen.
const char* const kAmex = "378282246310005";
const char* const kVisa2 = "4012888888881881";

// Runs one or more statements and turns a failure into an exception that carries the SQL. SQLite
// allocates the message, so it is copied before sqlite3_free releases it.
void Exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string m = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(m + " in " + sql);
    }
}

// ---- The stand-in client --------------------------------------------------------------------

struct StandIn;

// Runs statements on a database handle that the connection owns. st_ is null before the first
// Execute and again once the rows run out, and Next then just returns false. A cursor has to go
// before its connection, since sqlite3_close refuses a handle that still has an unfinalized
// statement.
class StandInCursor : public Cursor {
public:
    StandInCursor(StandIn& s, sqlite3* db) : s_(s), db_(db) {}
    ~StandInCursor() override { Reset(); }
    void Execute(const std::string& sql) override;
    bool Next() override {
        if (!st_) return false;
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        // Copied before Reset, because finalizing the statement can change the error text held by
        // the handle.
        std::string msg = sqlite3_errmsg(db_);
        Reset();
        if (rc != SQLITE_DONE) throw TvxError(msg);
        return false;
    }
    int ColumnCount() const override { return st_ ? sqlite3_column_count(st_) : 0; }
    // Needs a current row, so call it only after Next returned true. NULL returns false and leaves
    // out untouched. The view points into SQLite's own buffer and dies with the next step or
    // Reset, so a caller that keeps the text must copy it.
    bool ColumnText(int i, std::string_view& out) override {
        if (sqlite3_column_type(st_, i) == SQLITE_NULL) return false;
        // The text is fetched before its length: for a number SQLite makes the text on this call,
        // and the byte count then refers to that text.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
        out = std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, i)));
        return true;
    }

private:
    void Reset() {
        if (st_) sqlite3_finalize(st_);
        st_ = nullptr;
    }
    StandIn& s_;
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// Owns the handle that StandIn::Connect opened and closes it at the end. Its cursors share that
// handle and record into the same StandIn, which therefore has to outlive them. The argument of
// OpenCursor has no effect here.
class StandInConnection : public OracleConnection {
public:
    StandInConnection(StandIn& s, sqlite3* db) : s_(s), db_(db) {}
    ~StandInConnection() override { sqlite3_close(db_); }
    std::unique_ptr<Cursor> OpenCursor(int64_t) override {
        return std::make_unique<StandInCursor>(s_, db_);
    }

private:
    StandIn& s_;
    sqlite3* db_;
};

// An Oracle client over SQLite files in `dir`: catalog.db and <owner>.db.
struct StandIn : OracleClient {
    fs::path dir;
    // In order of first use by Table. Each name serves as the file name, <owner>.db, and as the
    // schema name under which Connect attaches that file.
    std::vector<std::string> owners;
    // Filled before the password is looked at, so refused attempts are recorded as well.
    std::vector<OracleConnectArgs> connects;
    // The text as the connector sent it, before Execute rewrites the row limit, so tests can
    // compare it with real Oracle syntax.
    std::vector<std::string> executed;
    int failures = 0;  // data queries that fail with failText
    std::string failText;

    // Needs a folder without a catalog.db, as CREATE TABLE throws when the tables are there
    // already. The column order matters: Table inserts by position, without naming columns.
    explicit StandIn(fs::path d) : dir(std::move(d)) {
        sqlite3* db = Open("catalog.db");
        Exec(db,
             "CREATE TABLE all_tables(owner TEXT, table_name TEXT, num_rows INTEGER);"
             "CREATE TABLE ALL_TAB_COLS(owner TEXT, table_name TEXT, column_name TEXT, "
             "data_type TEXT, data_precision INTEGER, column_id INTEGER, char_length INTEGER)");
        sqlite3_close(db);
    }

    struct Col {
        std::string name, type;
        std::optional<int> precision, charLength;
    };
    // A table in the catalogue and in its owner's file; rows are SQL value lists.
    void Table(const std::string& owner, const std::string& name, const std::vector<Col>& cols,
               const std::vector<std::string>& rows, std::optional<int64_t> numRows) {
        // An owner is listed once however many tables it has, because SQLite refuses to attach two
        // databases under one schema name.
        if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
        // An absent value becomes NULL and not 0, so the connector sees an unset precision or
        // length as such.
        auto opt = [](std::optional<int> v) { return v ? std::to_string(*v) : "NULL"; };
        sqlite3* cat = Open("catalog.db");
        Exec(cat, "INSERT INTO all_tables VALUES (" + QuoteLiteralSingle(owner) + ", " +
                      QuoteLiteralSingle(name) + ", " +
                      (numRows ? std::to_string(*numRows) : "NULL") + ")");
        // The columns get no type, so SQLite keeps each value as it was written and enforces no
        // length or precision. The declared Oracle types live in the catalogue alone, which lets a
        // test put a 13 digit number into a NUMBER(10).
        std::string create = "CREATE TABLE " + QuoteIdentDouble(name) + "(";
        for (size_t i = 0; i < cols.size(); ++i) {
            // column_id counts from 1, so ordering by it gives back the order in cols.
            Exec(cat, "INSERT INTO ALL_TAB_COLS VALUES (" + QuoteLiteralSingle(owner) + ", " +
                          QuoteLiteralSingle(name) + ", " + QuoteLiteralSingle(cols[i].name) +
                          ", " + QuoteLiteralSingle(cols[i].type) + ", " + opt(cols[i].precision) +
                          ", " + std::to_string(i + 1) + ", " + opt(cols[i].charLength) + ")");
            create += (i ? ", " : "") + QuoteIdentDouble(cols[i].name);
        }
        sqlite3_close(cat);
        sqlite3* db = Open(owner + ".db");
        Exec(db, create + ")");
        for (const auto& r : rows)
            Exec(db, "INSERT INTO " + QuoteIdentDouble(name) + " VALUES (" + r + ")");
        sqlite3_close(db);
    }

    std::unique_ptr<OracleConnection> Connect(const OracleConnectArgs& args) override {
        connects.push_back(args);
        // The one accepted password; any other fails with the message Oracle gives for a bad
        // logon.
        if (args.password != "tiger")
            throw TvxError("ORA-01017: invalid username/password; logon denied");
        sqlite3* db = Open("catalog.db");
        // The catalogue is the main database, so a plain all_tables resolves there, while
        // "APP"."ORDERS" finds the ORDERS table in the attached APP.db. Owners added after this
        // point are unknown to the session, so tests call Table before they connect.
        for (const auto& o : owners)
            Exec(db, "ATTACH DATABASE " + QuoteLiteralSingle((dir / (o + ".db")).string()) +
                         " AS " + QuoteIdentDouble(o));
        return std::make_unique<StandInConnection>(*this, db);
    }

    // SQLite creates a file that does not exist yet, which is how <owner>.db comes into being. The
    // folder itself must exist, and the caller closes the handle.
    sqlite3* Open(const std::string& file) {
        sqlite3* db = nullptr;
        if (sqlite3_open((dir / file).c_str(), &db) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file);
        return db;
    }
};

// Records the statement, lets a planned failure strike, then prepares the SQL in SQLite's dialect.
// Nothing is stepped here; the first row comes with the first Next.
void StandInCursor::Execute(const std::string& sql) {
    Reset();
    s_.executed.push_back(sql);
    // Data queries start with a quoted column name and catalogue queries with a bare owner, so
    // this prefix keeps the catalogue reads from using up the planned failures. Each failure
    // counts down once, and a repeated query then succeeds.
    if (sql.rfind("SELECT \"", 0) == 0 && s_.failures > 0) {
        --s_.failures;
        throw TvxError(s_.failText);
    }
    // SQLite has no rownum: the same limit in its own words.
    static const std::regex rownum(" WHERE rownum <= ([0-9]+)$");
    // "... WHERE rownum <= 100" becomes "... LIMIT 100". The pattern is anchored to the end, so a
    // statement without that limit passes unchanged.
    const std::string q = std::regex_replace(sql, rownum, " LIMIT $1");
    if (sqlite3_prepare_v2(db_, q.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
        st_ = nullptr;
        throw TvxError(sqlite3_errmsg(db_));
    }
}

// ---- Pure parts -----------------------------------------------------------------------------

TEST(OracleConnector, ColumnFilterByCatalogueType) {
    // The rows bracket the limits: 12 characters are out and 13 are in, a NUMBER of precision 10
    // is out and one of 16 is in. A NUMBER without precision stays in, since nothing bounds its
    // digits. Large types such as CLOB and RAW stay in without any length.
    struct Case {
        const char* type;
        std::optional<int64_t> precision, charLength;
        bool value;
    } cases[] = {
        {"TIMESTAMP(6)", {}, {}, false},
        {"TIMESTAMP(6) WITH TIME ZONE", {}, {}, false},
        {"INTERVAL DAY(2) TO SECOND(6)", {}, {}, false},
        {"DATE", {}, {}, false},
        {"BFILE", {}, {}, false},
        {"VARCHAR2", {}, 12, false},
        {"NCHAR", {}, 12, false},
        {"VARCHAR2", {}, 16, true},
        {"CHAR", {}, 13, true},
        {"NUMBER", 16, {}, true},
        {"NUMBER", 10, {}, false},
        {"NUMBER", {}, {}, true},
        {"FLOAT", 126, {}, true},
        {"CLOB", {}, {}, true},
        {"RAW", {}, {}, true},
        {"LONG", {}, {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OracleValueColumn(c.type, c.precision, c.charLength), c.value)
            << c.type << " " << c.precision.value_or(-1) << " " << c.charLength.value_or(-1);
}

TEST(OracleConnector, ConnectDescriptorFromParts) {
    EXPECT_EQ(MakeOracleConnectDescriptor(
                  {{"host", "db.example"}, {"port", 1522}, {"service_name", "ORCLPDB1"}}),
              "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db.example)(PORT=1522))"
              "(CONNECT_DATA=(SERVICE_NAME=ORCLPDB1)))");
    // With no port given, 1521 is filled in, and sid takes the place of service_name.
    EXPECT_EQ(MakeOracleConnectDescriptor({{"host", "10.0.0.5"}, {"sid", "ORCL"}}),
              "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=10.0.0.5)(PORT=1521))"
              "(CONNECT_DATA=(SID=ORCL)))");
    // The port may also come as text. Protocol and server are put in upper case, while the service
    // and instance names keep theirs.
    EXPECT_EQ(MakeOracleConnectDescriptor({{"host", "h"},
                                           {"port", "2484"},
                                           {"service_name", "s.example"},
                                           {"protocol", "tcps"},
                                           {"server", "dedicated"},
                                           {"instance_name", "i1"}}),
              "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCPS)(HOST=h)(PORT=2484))"
              "(CONNECT_DATA=(SERVICE_NAME=s.example)(SERVER=DEDICATED)(INSTANCE_NAME=i1)))");

    // Nothing from a value may become descriptor syntax.
    struct Bad {
        // Each set of parts breaks one rule. The host "h)(PORT=1", for instance, would close its
        // own clause and open a second PORT if it were pasted in as it stands.
        json parts;
        // A fragment the message has to contain, enough to show that the intended rule fired and
        // not another one.
        const char* error;
    } bad[] = {
        {{{"host", "h)(PORT=1"}, {"sid", "x"}}, "part 'host' holds a character"},
        {{{"host", "h"}, {"service_name", "s)(SERVER=SHARED"}}, "part 'service_name' holds"},
        {{{"host", "h"}, {"sid", "a=b"}}, "part 'sid' holds"},
        {{{"host", "a b"}, {"sid", "x"}}, "part 'host' holds"},
        {{{"host", "h"}, {"sid", "x"}, {"port", "1521)"}}, "part 'port' holds"},
        {{{"host", "h"}, {"sid", "x"}, {"region", "r\n"}}, "part 'region' holds"},
        {{{"host", ""}, {"sid", "x"}}, "part 'host' is empty"},
        {{{"host", "h"}, {"sid", "x"}, {"port", 70000}}, "must be a port number"},
        {{{"host", "h"}, {"sid", "x"}, {"protocol", "ipc"}}, "must be TCP or TCPS"},
        {{{"host", "h"}, {"sid", "x"}, {"hostname", "y"}}, "part 'hostname' is not known"},
        {{{"host", "h"}, {"sid", "x"}, {"service_name", "y"}}, "one of 'sid' and 'service_name'"},
        {{{"host", "h"}}, "one of 'sid' and 'service_name'"},
        {{{"sid", "x"}}, "needs 'host'"},
        {{{"host", json::array({"h"})}, {"sid", "x"}}, "must be a text or a whole number"},
        {json("host=h"), "must be a table"},
    };
    for (const auto& b : bad) {
        try {
            const std::string d = MakeOracleConnectDescriptor(b.parts);
            ADD_FAILURE() << b.parts.dump() << " gave " << d;
        } catch (const TvxError& e) {
            EXPECT_NE(std::string(e.what()).find(b.error), std::string::npos)
                << b.parts.dump() << ": " << e.what();
        }
    }
}

TEST(OracleConnector, LostSessionErrorsMatchTheCommsFragments) {
    // Tells whether a text contains one of the fragments in COMMS_ERRORS, the list for errors that
    // mean the session is gone.
    auto comms = [](const std::string& text) {
        for (const auto& f : oracle::COMMS_ERRORS)
            if (text.find(f) != std::string::npos) return true;
        return false;
    };
    const std::string eof = "ORA-03113: end-of-file on communication channel";
    // The added prefix writes the code without its leading zero, ORA-3113, while the client's own
    // text after it keeps ORA-03113.
    EXPECT_EQ(OracleClientErrorText(3113, eof), "connection was closed by ORA-3113: " + eof);
    // The text passed in is a bare "x", so a match can come only from what OracleClientErrorText
    // puts in front of it.
    for (int code : {28, 1012, 3114, 3135, 12537, 12570})
        EXPECT_TRUE(comms(OracleClientErrorText(code, "x"))) << code;
    // Codes that do not mean a lost session leave the text alone, so a refused logon or a missing
    // table is not mistaken for one.
    for (int code : {0, 942, 1017, 1406, 12154})
        EXPECT_EQ(OracleClientErrorText(code, "ORA-x"), "ORA-x") << code;
}

// ---- The real client library ----------------------------------------------------------------

// The loader's own text for `file`, or empty when it loads here.
std::string LoaderText(const std::string& file) {
    // Clears an error left by an earlier call, so that the text returned below belongs to this
    // dlopen.
    dlerror();
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) {
        dlclose(h);
        return "";
    }
    // Not null here, because dlopen has just failed. Returning a std::string copies the text
    // before another loader call can replace it.
    return dlerror();
}

TEST(OracleConnector, RegistryReportsTheLoadersTextWithoutTheClient) {
    // Asked of the loader directly, so the expected status follows the machine: with the library
    // installed the test takes the short branch, otherwise it compares the exact text.
    const std::string text = LoaderText("libclntsh.so");
    // A registry with this one entry runs LoadOracleConnector by itself; the built-in registry is
    // then held to the same status.
    ModuleRegistry reg({{"oracle", [] { return LoadOracleConnector(); }}});
    const ConnectorEntry* e = reg.Find("oracle");
    ASSERT_TRUE(e);
    const ConnectorEntry* builtIn = ModuleRegistry::Get().Find("oracle");
    ASSERT_TRUE(builtIn);
    if (text.empty()) {
        EXPECT_TRUE(e->available);
        EXPECT_EQ(builtIn->status, "Ok");
        return;
    }
    EXPECT_NE(text.find("libclntsh.so"), std::string::npos) << text;
    EXPECT_FALSE(e->available);
    EXPECT_EQ(e->status, "N/A: (" + text + ")");
    EXPECT_EQ(builtIn->status, "N/A: (" + text + ")");
    // The listing pads the name to twelve columns: six letters of "oracle" and six spaces before
    // the colon.
    EXPECT_NE(ModuleRegistry::Get().ListingText().find("oracle      : N/A: (" + text + ")"),
              std::string::npos);
}

// ---- The connector over the stand-in --------------------------------------------------------

class OracleStandIn : public ::testing::Test {
protected:
    // Declared before client, whose initializer creates catalog.db in this folder. Members are
    // destroyed in reverse order, so the fixture lets go of its client before the folder goes.
    tvxtest::TempDir dir{"oracle"};
    // Shared with the factory, so a test can add tables before the connector is made and read the
    // recorded connects and statements afterwards.
    std::shared_ptr<StandIn> client = std::make_shared<StandIn>(dir.path());
    Facilities fac;

    std::unique_ptr<Connector> Make(json entry, OracleClientLoader loader = {}) {
        if (!loader)
            loader = [](const std::string&) -> std::shared_ptr<OracleClient> {
                throw TvxError("no Instant Client in this test");
            };
        Instance inst;
        inst.db_name = "ora";
        inst.cfg = std::move(entry);
        return OracleConnectorFactory(client, loader)(fac, std::move(inst));
    }
    static json Entry() {
        return {{"dbtype", "oracle"},
                {"connect", {{"user", "scott"}, {"password", "tiger"}, {"dsn", "db/ORCL"}}}};
    }
};

TEST_F(OracleStandIn, InstantClientOnlyForTheBooleanTrue) {
    fs::create_directories(dir.path() / "ic");
    auto instant = std::make_shared<StandIn>(dir.path() / "ic");
    std::vector<std::string> loads;
    auto loader = [&](const std::string& d) -> std::shared_ptr<OracleClient> {
        loads.push_back(d);
        return instant;
    };
    // Only the JSON boolean true switches clients; the number 1 and the texts "yes" and "true" do
    // not. A null in either field means that the key is left out of the entry.
    struct Case {
        json use, folder;
        bool loaded;
    } cases[] = {
        {true, "/opt/ic", true},     {true, nullptr, true},    {1, "/opt/ic", false},
        {"yes", "/opt/ic", false},   {"true", nullptr, false}, {false, "/opt/ic", false},
        {nullptr, "/opt/ic", false},
    };
    for (const auto& c : cases) {
        json e = Entry();
        if (!c.use.is_null()) e["use_instant_client"] = c.use;
        if (!c.folder.is_null()) e["instant_client_dir"] = c.folder;
        // Both clients and the list live across the cases, so what the previous case recorded has
        // to go before anything is counted.
        loads.clear();
        client->connects.clear();
        instant->connects.clear();
        // The result is dropped at once, since constructing the connector already opens its
        // session.
        Make(e, loader);
        const std::string what = c.use.dump() + " " + c.folder.dump();
        EXPECT_EQ(loads.size(), c.loaded ? 1u : 0u) << what;
        // The session goes through the client that was chosen.
        EXPECT_EQ(instant->connects.size(), c.loaded ? 1u : 0u) << what;
        EXPECT_EQ(client->connects.size(), c.loaded ? 0u : 1u) << what;
        if (c.loaded) {
            // A missing folder reaches the loader as an empty text, not as an error.
            EXPECT_EQ(loads[0], c.folder.is_null() ? "" : "/opt/ic") << what;
        }
    }

    // The real loader on a folder without the library fails the construction
    // with the loader's own text.
    tvxtest::TempDir empty{"ic"};
    json e = Entry();
    e["use_instant_client"] = true;
    e["instant_client_dir"] = empty.path().string();
    // The library is expected directly inside the given folder. Loading the same path here yields
    // the text that the exception must repeat word for word.
    const std::string text = LoaderText((empty.path() / "libclntsh.so").string());
    ASSERT_FALSE(text.empty());
    try {
        Make(e, LoadOracleClient);
        FAIL() << "constructed without a client library";
    } catch (const TvxError& err) {
        EXPECT_EQ(std::string(err.what()), text);
    }
}

TEST_F(OracleStandIn, CatalogueStatementsFiltersAndQuery) {
    // No rows are stored, as this test reads the catalogue alone. The last argument of Table is
    // the row count the statistics claim, and {} stands for a table never analysed.
    client->Table(
        "APP", "ORDERS",
        {{"ID", "NUMBER", 10, {}}, {"NAME", "VARCHAR2", {}, 40}, {"CARD", "VARCHAR2", {}, 19}}, {},
        2);
    client->Table("SYSTEM", "HELP", {{"TOPIC", "VARCHAR2", {}, 50}}, {}, 9);
    client->Table("APP", "SYS_IOT_OVER_12345", {{"V", "VARCHAR2", {}, 50}}, {}, 5);
    client->Table("HR", "Mixed Case", {{"K", "NUMBER", {}, {}}}, {}, {});
    client->Table("HR", "EMPTY", {{"K", "NUMBER", {}, {}}}, {}, 0);
    std::vector<std::string> recs;
    // Flattens each report to "status table (reason)", leaving out the brackets when there is no
    // reason.
    fac.reportTable = [&](const std::string& t, const std::string& s, const std::string& r,
                          std::optional<int64_t>, const std::string&) {
        recs.push_back(s + " " + t + (r.empty() ? "" : " (" + r + ")"));
    };
    auto sc = Make(Entry());

    // Counts from the statistics: never analysed (NULL) and 0 are left out.
    auto counts = sc->EstimateRowCounts();
    ASSERT_TRUE(counts);
    // SYSTEM.HELP claims 9 rows but is missing because the statement excludes its owner. The
    // SYS_IOT_OVER table is still counted, as its name is filtered only when the tables are
    // listed.
    EXPECT_EQ(*counts, (RowCounts{{"APP.ORDERS", 2}, {"APP.SYS_IOT_OVER_12345", 5}}));
    // back() is the statement sent last, so each of these comparisons has to follow its call
    // before another one runs.
    EXPECT_EQ(client->executed.back(),
              "SELECT owner,table_name,num_rows FROM all_tables where owner not in "
              "('SYS','SYSTEM','CTXSYS','EXFSYS','WMSYS','XDB','OUTLN','DBSNMP','APPQOSSYS',"
              "'GSMADMIN_INTERNAL','AUDSYS','MDSYS','ORDDATA','DVSYS','LBACSYS','DBSFWUSER',"
              "'OJVMSYS','OLAPSYS','ORDSYS')");

    auto names = sc->EnumTableNames();
    ASSERT_TRUE(names);
    // This statement has no owner condition: the connector drops tables itself, so that it can
    // report each skip with a reason. HR.EMPTY stays in although its count is 0, since the
    // statistics play no part here.
    EXPECT_EQ(*names, (std::vector<std::string>{"APP.ORDERS", "HR.Mixed Case", "HR.EMPTY"}));
    EXPECT_EQ(client->executed.back(), "SELECT owner,table_name FROM all_tables");
    // A table is reported as found before it is reported as skipped, so a skipped one appears
    // twice.
    EXPECT_EQ(recs, (std::vector<std::string>{"tablefound APP.ORDERS", "tablefound SYSTEM.HELP",
                                              "tableskip SYSTEM.HELP (owner blacklist)",
                                              "tablefound APP.SYS_IOT_OVER_12345",
                                              "tableskip APP.SYS_IOT_OVER_12345 (sys_iot_over_*)",
                                              "tablefound HR.Mixed Case", "tablefound HR.EMPTY"}));

    auto map = sc->EnumTableMap({"APP.ORDERS", "HR.Mixed Case"});
    ASSERT_TRUE(map);
    // ID is missing because a NUMBER of precision 10 is filtered out, while K has no precision and
    // stays.
    EXPECT_EQ(*map, (TableMap{{"APP.ORDERS", {"NAME", "CARD"}}, {"HR.Mixed Case", {"K"}}}));
    EXPECT_EQ(client->executed.back(),
              "SELECT owner,table_name,column_name,data_type,data_precision,column_id,char_length "
              "FROM ALL_TAB_COLS WHERE OWNER != 'SYS' ORDER BY owner,table_name,column_id");
    // The two key names are the first two columns by column_id, taken before the type filter. ID
    // is no value column and still serves as a key.
    EXPECT_EQ(sc->col0names["APP.ORDERS"], "ID");
    EXPECT_EQ(sc->col1names["APP.ORDERS"], "NAME");
    EXPECT_EQ(sc->col0names["HR.Mixed Case"], "K");
    // A table with one column has no second key, so the map has no entry for it, not even an empty
    // one.
    EXPECT_FALSE(sc->col1names.count("HR.Mixed Case"));

    // Key columns come first, then value columns. Owner and table are quoted separately, and a
    // quote inside a name is doubled, so a"b turns into "a""b".
    EXPECT_EQ(sc->ScanTableQuery("HR.Mixed Case", {"K"}, {"a\"b"}, 100),
              "SELECT \"K\", \"a\"\"b\" FROM \"HR\".\"Mixed Case\" WHERE rownum <= 100");
    // A limit of 0 means no limit, and the WHERE clause is left out.
    EXPECT_EQ(sc->ScanTableQuery("APP.ORDERS", {"ID", "NAME"}, {"CARD"}, 0),
              "SELECT \"ID\", \"NAME\", \"CARD\" FROM \"APP\".\"ORDERS\"");

    // Entries the connector cannot take fail the construction with a reason.
    json e = Entry();
    // A connect key the connector does not support is refused and not silently ignored.
    e["connect"]["mode"] = "SYSDBA";
    EXPECT_THROW(Make(e), TvxError);
    e = Entry();
    // dsn has to be a text or a table of parts, and a number is neither.
    e["connect"]["dsn"] = 5;
    EXPECT_THROW(Make(e), TvxError);
}

// ---- A whole database job over the stand-in ---------------------------------------------------

using Clock = std::chrono::steady_clock;
// SetUp writes it to the hitkey file for the agent side, and RunJob decrypts the hits with it. The
// two have to agree.
const std::string kPass = "oracle test passphrase";

class OracleJob : public OracleStandIn {
protected:
    tvxtest::JobTree tree{dir.path() / "agent", kPass};
    json& cfg = tree.cfg;
    std::vector<json>& messages = tree.results.messages;
    std::vector<json>& hits = tree.results.hits;
    using PathRec = tvxtest::PathRecord;
    std::vector<PathRec>& paths = tree.results.paths;

    void SetUp() override {
        OracleStandIn::SetUp();
        fs::create_directories(dir.path() / "agent" / "lowdata");
        cfg["dirs"]["data"] = tree.Folder("data");
        cfg["dirs"]["lowdata"] = tree.Folder("lowdata");
        cfg["logging"] = {{"console_level", "CRITICAL"}, {"file_enable", false}};
        cfg["PARMS"] = {{"cmdline", "dbscan"}};
        cfg["sql_scanner"] = json::object();
        tree.AllowStatuses({"scanned", "partial", "fileerror", "tablefound", "tableskip", "tableok",
                            "blacklisted"});
    }

    // Runs the job in a thread while this one takes what reaches the server.
    std::string RunJob(const ModuleRegistry& reg) {
        std::string failure;
        std::atomic<bool> done{false};
        std::thread t([&] {
            try {
                DriverOptions o;
                o.registry = &reg;
                o.ownLogging = false;
                o.timings.firstInterval = 0.01;
                Driver d(cfg, std::move(o));
                d.ConnectDatabases();
                d.Run();
            } catch (const std::exception& e) {
                failure = ErrorMessageText(e);
            }
            done = true;
        });
        tree.Pump(60, [&] { return done.load(); });
        if (done) tree.Pump(0.5);
        t.join();
        return failure;
    }

    const PathRec* FindPath(const std::string& path, const std::string& status) const {
        for (const auto& p : paths)
            if (p.path == path && p.status == status) return &p;
        return nullptr;
    }
    const json* HitIn(const std::string& ctx) const { return tree.results.HitIn(ctx); }
};

TEST_F(OracleJob, ScanFindsPlantedNumbersReconnectsAndLimitsRows) {
    // CREATED, ZIP and QTY are decoys: their types or sizes rule them out, and ZIP and QTY hold
    // test numbers that would show up as hits if the filter let them through. CARD, PAN and NOTE
    // hold the ones to be found, NOTE in the second row.
    client->Table(
        "APP", "ORDERS",
        {{"ID", "NUMBER", 10, {}},
         {"CUSTOMER", "VARCHAR2", {}, 40},
         {"CARD", "VARCHAR2", {}, 19},
         {"CREATED", "TIMESTAMP(6)", {}, {}},
         {"ZIP", "VARCHAR2", {}, 12},
         {"PAN", "NUMBER", 16, {}},
         {"QTY", "NUMBER", 10, {}},
         {"NOTE", "CLOB", {}, {}}},
        {std::string("1, 'alice', '") + kVisa + "', '" + kVisa2 + "', '" + kVisa2 + "', " + kMc +
             ", 4222222222222, NULL",
         std::string("2, 'bob', NULL, NULL, NULL, NULL, 1, 'paid with ") + kAmex + " at the desk'"},
        2);
    // This table and the next hold a card number as well, so scanning either by mistake would
    // change the hit count.
    client->Table("SYSTEM", "HELP", {{"TOPIC", "VARCHAR2", {}, 50}},
                  {std::string("'") + kVisa + "'"}, 1);
    client->Table("APP", "SYS_IOT_OVER_12345", {{"V", "VARCHAR2", {}, 50}},
                  {std::string("'") + kVisa + "'"}, 1);
    client->Table("HR", "Mixed Case", {{"K", "NUMBER", {}, {}}, {"V", "VARCHAR2", {}, 100}},
                  {std::string("7, 'card ") + kVisa2 + " on file'"}, {});
    // A name with a quote, a semicolon and a comment mark in it. Unless the connector doubles the
    // quote, the query breaks and the planted number is not found.
    client->Table("HR", "x\"; DROP TABLE y; --", {{"K", "VARCHAR2", {}, 20}},
                  {std::string("'") + kMc + "'"}, 1);
    std::vector<std::string> big;
    // 150 rows against a topnrows of 100, so the limit has to cut the table short. The text holds
    // no number to find.
    for (int i = 1; i <= 150; ++i) big.push_back(std::to_string(i) + ", 'row text here'");
    client->Table("HR", "BIG", {{"ID", "NUMBER", {}, {}}, {"V", "VARCHAR2", {}, 100}}, big, 150);

    // The first data query finds the session gone.
    client->failures = 1;
    // Carries the same "connection was closed by ORA-3113" wording that OracleClientErrorText
    // gives for that code, so the scanner takes it for a lost session.
    client->failText = "DPI-1080: connection was closed by ORA-3113";

    ModuleRegistry reg({{"oracle", [this] {
                             return OracleConnectorFactory(
                                 client, [](const std::string&) -> std::shared_ptr<OracleClient> {
                                     throw TvxError("not asked for");
                                 });
                         }}});
    // Three databases in one job: "ora" is scanned, "bad" is refused for its password, and "inj"
    // fails while its descriptor is built. The capital in "Oracle" shows that the lookup of the
    // connector ignores case.
    cfg["db"] = {
        {"ora",
         {{"dbtype", "Oracle"},
          {"topnrows", 100},
          {"connect",
           {{"user", "scott"},
            {"password", "tiger"},
            {"dsn", {{"host", "db.example"}, {"port", 1522}, {"service_name", "ORCLPDB1"}}}}}}},
        {"bad",
         {{"dbtype", "oracle"},
          {"connect", {{"user", "scott"}, {"password", "hunter2"}, {"dsn", "db/ORCL"}}}}},
        {"inj",
         {{"dbtype", "oracle"},
          {"connect",
           {{"user", "scott"},
            {"password", "tiger"},
            {"dsn", {{"host", "db)(HOST=evil"}, {"service_name", "S"}}}}}}}};
    ASSERT_EQ(RunJob(reg), "");

    // The descriptor is built once and every connect uses it.
    const std::string descriptor =
        "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db.example)(PORT=1522))"
        "(CONNECT_DATA=(SERVICE_NAME=ORCLPDB1)))";
    std::vector<std::string> dsns;
    // The refused attempt of "bad" is in the same list, so the password picks out the sessions of
    // "ora". "inj" leaves no trace here because it never gets as far as connecting.
    for (const auto& c : client->connects)
        if (c.password == "tiger") dsns.push_back(c.dsn);
    // Two connects: the first session, and the one opened after the planned failure.
    EXPECT_EQ(dsns, (std::vector<std::string>{descriptor, descriptor}));

    EXPECT_TRUE(FindPath("ora", "connected"));
    const PathRec* bad = FindPath("bad", "connecterror");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->reason, "Error('ORA-01017: invalid username/password; logon denied')");
    const PathRec* inj = FindPath("inj", "connecterror");
    ASSERT_TRUE(inj);
    EXPECT_NE(inj->reason.find("part 'host' holds a character"), std::string::npos) << inj->reason;

    const PathRec* skip = FindPath("ora/SYSTEM.HELP", "tableskip");
    ASSERT_TRUE(skip);
    EXPECT_EQ(skip->reason, "owner blacklist");
    skip = FindPath("ora/APP.SYS_IOT_OVER_12345", "tableskip");
    ASSERT_TRUE(skip);
    EXPECT_EQ(skip->reason, "sys_iot_over_*");
    const PathRec* ok = FindPath("ora/APP.ORDERS", "tableok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->tl.value("fsize", -1), 2);
    for (const char* t : {"APP.ORDERS", "HR.Mixed Case", "HR.x\"; DROP TABLE y; --"})
        EXPECT_TRUE(FindPath(std::string("ora/") + t, "scanned")) << t;
    const PathRec* part = FindPath("ora/HR.BIG", "partial");
    ASSERT_TRUE(part);
    // The scan stopped at the row limit, so the table counts as partial, and fsize gives the 100
    // rows read and not the 150 in the table.
    EXPECT_EQ(part->reason, "limit/topnrows");
    EXPECT_EQ(part->tl.value("fsize", -1), 100);

    bool commsMsg = false, bigQuery = false, hostileQuery = false;
    for (const auto& m : messages) {
        const std::string txt = m.value("txt", "");
        // The password of the refused database must not leak into any message; the reasons of the
        // path records are held to the same rule further down.
        EXPECT_EQ(txt.find("hunter2"), std::string::npos) << txt;
        commsMsg = commsMsg || txt.find("Comms error scanning ora/APP.ORDERS") != std::string::npos;
        // ID and V appear twice because they are the two key columns and, by their types, also
        // both value columns.
        bigQuery = bigQuery || txt ==
                                   "Query: SELECT \"ID\", \"V\", \"ID\", \"V\" FROM \"HR\".\"BIG\" "
                                   "WHERE rownum <= 100";
        hostileQuery =
            hostileQuery || txt ==
                                "Query: SELECT \"K\", \"K\" FROM \"HR\".\"x\"\"; DROP TABLE y; "
                                "--\" WHERE rownum <= 100";
    }
    EXPECT_TRUE(commsMsg);
    EXPECT_TRUE(bigQuery);
    EXPECT_TRUE(hostileQuery);
    for (const auto& p : paths) EXPECT_EQ(p.reason.find("hunter2"), std::string::npos);

    // Every planted number in a value column, once, with its key columns;
    // none from the skipped tables or the filtered columns.
    ASSERT_EQ(hits.size(), 5u);
    // The five are CARD, PAN and NOTE in ORDERS, V in Mixed Case, and K in the oddly named table.
    // ORDERS was queried twice because of the lost session, and the count shows that the retry
    // doubled nothing.
    const json* h = HitIn("ora/APP.ORDERS/CARD");
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["job"], "J1");
    // f0n and f0v are the name and value of the first key column, f1n and f1v those of the second.
    // They come from the row of the hit, so CARD gives 1 and alice.
    EXPECT_EQ((*h)["f0n"], "ID");
    EXPECT_EQ((*h)["f0v"], "1");
    EXPECT_EQ((*h)["f1n"], "CUSTOMER");
    EXPECT_EQ((*h)["f1v"], "alice");
    h = HitIn("ora/APP.ORDERS/PAN");
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["f0v"], "1");
    h = HitIn("ora/APP.ORDERS/NOTE");
    ASSERT_TRUE(h);
    // The number in NOTE sits in the second row, so the keys have to be 2 and bob and not those of
    // the first row.
    EXPECT_EQ((*h)["f0v"], "2");
    EXPECT_EQ((*h)["f1v"], "bob");
    h = HitIn("ora/HR.Mixed Case/V");
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["f0n"], "K");
    EXPECT_EQ((*h)["f0v"], "7");
    // The table has just two columns, so V is the second key column and also the column of the
    // hit.
    EXPECT_EQ((*h)["f1n"], "V");
    EXPECT_TRUE(HitIn("ora/HR.x\"; DROP TABLE y; --/K"));
    // ctx reads database/owner.table/column, so these fragments catch a filtered column by its
    // leading slash and a skipped table by part of its name.
    for (const auto& x : hits)
        for (const char* col : {"/CREATED", "/ZIP", "/QTY", "SYSTEM.", "SYS_IOT"})
            EXPECT_EQ(x.value("ctx", "").find(col), std::string::npos) << x.dump();
}

}  // namespace
