// The postgresql connector of the Windows build, under Wine, against a Linux
// PostgreSQL server on 127.0.0.1: pg_from_wine.sh starts the server
// (tests/support/pgserve) and names it in TVX_PG_CONNECT. The test plants
// card numbers through libpq, then scans them through the driver.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "sqlscan/driver.h"
#include "support/tempdir.h"

using namespace tvx;
using namespace tvx::sqlscan;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs SQL on a connection with the given parameters; fails the test on error.
void Exec(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    const auto st = PQresultStatus(r);
    const std::string err = PQresultErrorMessage(r);
    PQclear(r);
    ASSERT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << err << " in " << sql;
}

// A path record of the testing printout, "[ status ]  reason  :  path".
bool HasRecord(const std::string& out, const std::string& status, const std::string& path) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto close = line.find(" ]  ");
        const auto colon = line.find("  :  ", close == std::string::npos ? 0 : close);
        if (line.rfind("[ ", 0) != 0 || close == std::string::npos || colon == std::string::npos)
            continue;
        std::string st = line.substr(2, close - 2);
        st.erase(0, st.find_first_not_of(' '));
        st.erase(st.find_last_not_of(' ') + 1);
        std::string p = line.substr(colon + 5);
        if (st == status && p.substr(0, p.find("\t\t\t")) == path) return true;
    }
    return false;
}

TEST(WinPostgres, ScansPlantedNumbersOfALinuxServerOverTls) {
    const char* env = std::getenv("TVX_PG_CONNECT");
    if (!env) GTEST_SKIP() << "pg_from_wine.sh runs this with the server it starts";
    const json connect = json::parse(env);

    std::vector<std::string> keys, values;
    for (const auto& [k, v] : connect.items()) {
        keys.push_back(k);
        values.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    }
    std::vector<const char*> k, v;
    for (size_t i = 0; i < keys.size(); ++i) {
        k.push_back(keys[i].c_str());
        v.push_back(values[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    PGconn* c = PQconnectdbParams(k.data(), v.data(), 0);
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    EXPECT_EQ(PQsslInUse(c), 1) << "the session is not encrypted";
    Exec(c, "DROP TABLE IF EXISTS cards");
    Exec(c,
         "CREATE TABLE cards(id integer PRIMARY KEY, holder text, pan varchar(40), "
         "short varchar(8), amount integer)");
    Exec(c,
         "INSERT INTO cards VALUES (1, 'alice', '4111111111111111', 'x', 10), "
         "(2, 'bob', 'paid 5500-0000-0000-0004 today', 'y', 20), (3, 'carol', NULL, NULL, 30), "
         "(4, 'dave', '378282246310005', 'z', 40)");
    PQfinish(c);

    tvxtest::TempDir dir{"winpg"};
    fs::create_directories(dir.path() / "data");
    CfgTree cfg =
        json{{"agent", {{"server", "127.0.0.1"}, {"agent_id", "0123456789abcdef0123456789abcdef"}}},
             {"dirs",
              {{"data", (dir.path() / "data").string()},
               {"app", TVX_BIN_DIR},
               {"log", dir.path().string()}}},
             {"logging", {{"file_enable", false}, {"master_level", "CRITICAL"}}},
             {"job", {{"job_name", "W1"}, {"testing", true}}},
             {"PARMS", {{"cmdline", "dbscan"}}},
             {"sql_scanner", json::object()},
             {"db", {{"shop", {{"dbtype", "pg"}, {"connect", connect}}}}}};
    std::ostringstream out;
    DriverOptions o;
    o.out = &out;
    o.ownLogging = false;
    Driver d(cfg, std::move(o));
    ASSERT_NO_THROW(d.ConnectDatabases()) << out.str();
    d.Run();
    const std::string text = out.str();
    EXPECT_TRUE(HasRecord(text, "connected", "shop")) << text;
    EXPECT_TRUE(HasRecord(text, "scanned", "shop/public.cards")) << text;
    EXPECT_TRUE(HasRecord(text, "tableskip", "shop/pg_catalog.pg_class")) << text;
    ASSERT_TRUE(d.textScanner());
    EXPECT_EQ(d.textScanner()->hit_cnt(), 3) << text;
    EXPECT_EQ(d.overallProgressCnt(), 4);
    // The keys, then the text columns; the narrow and integer ones are left out.
    const auto q = text.find("Query: SELECT \"id\", \"holder\", ");
    ASSERT_NE(q, std::string::npos) << text;
    const std::string query = text.substr(q, text.find('\n', q) - q);
    EXPECT_NE(query.find("\"pan\""), std::string::npos) << query;
    EXPECT_EQ(query.find("\"short\""), std::string::npos) << query;
    EXPECT_EQ(query.find("\"amount\""), std::string::npos) << query;
    EXPECT_NE(query.find(" FROM \"public\".\"cards\""), std::string::npos) << query;
    EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << "a card number was printed";
}

}  // namespace
