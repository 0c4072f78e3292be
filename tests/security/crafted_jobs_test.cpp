// A server that sends crafted jobs: the development collector hands the real
// agent jobs whose preferences try to load code, open databases, write
// elsewhere or exhaust memory. Each is refused with a start failure naming
// the key, nothing is loaded or written, and the valid jobs beside them run
// to DONE.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fsjob_run.h"
#include "support/results.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json Job(const std::string& jid, const std::string& tmod, json prefs, json parms) {
    return json{{"jid", jid},    {"tmod", tmod},           {"start", "now-60"},
                {"end", "now+3600"}, {"prefs", std::move(prefs)}, {"parms", std::move(parms)}};
}

}  // namespace

TEST(CraftedJobs, EachIsRefusedAloneAndTheValidOnesRun) {
    tvxtest::TempDir dir("crafted");
    const fs::path victim = dir.path() / "victim";
    fs::create_directories(victim);
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree);
    std::ofstream(tree / "a.txt") << "card 4111111111111111 on file\n";
    const fs::path marker = dir.path() / "marker";
    const std::string markerDir = fs::path(TVX_MARKER_LIB).parent_path().string();
    const std::string evilConn = "DRIVER=" + std::string(TVX_MARKER_LIB) + ";SERVER=127.0.0.1";

    const json dummy = {{"jobtime", 1}};
    const json fsParms = {{"cmdline", "scandirs"}, {"fsaction", "fsscan"}, {"dirs", {tree.string()}}};
    const json statuses = {{"path_reporter", {{"allowed_statuses", {"scanned", "connecterror"}}}}};
    // jid -> what its start failure must name
    const std::map<std::string, std::string> refused = {
        {"j_app", "'app' in section [dirs]"},
        {"j_db", "'stolen' in section [db]"},
        {"j_log", "'syslog_addr' in section [logging]"},
        {"j_write", "in section [dirs]"},
        {"j_agent", "'hit_passphrase_file' in section [agent]"},
        {"j_ctx", "'context_length' in section [text_scanner]"},
        {"j_rec", "'recurse_limit' in section [fs_scanner]"},
        {"j_hits", "'max_hits_per_file' in section [fs_scanner]"},
        {"j_rows", "'topnrows' in section [sql_scanner]"},
        {"j_stall", "'test_stall_names' in section [fs_scanner]"},
    };
    json jobs = {
        {"j_app", Job("j_app", "chd_fs", {{"dirs", {{"app", markerDir}}}}, fsParms)},
        {"j_db", Job("j_db", "chd_sql",
                     {{"db", {{"stolen", {{"dbtype", "sqlserver"}, {"connection_string", evilConn}}}}}},
                     {{"cmdline", "dbscan"}})},
        {"j_log", Job("j_log", "dummy", {{"logging", {{"syslog_addr", (victim / "log").string()}}}},
                      dummy)},
        {"j_write",
         Job("j_write", "dummy",
             {{"dirs",
               {{"log", victim.string()}, {"tmp", victim.string()}, {"lowdata", victim.string()}}}},
             dummy)},
        {"j_agent", Job("j_agent", "dummy",
                        {{"agent", {{"hit_passphrase_file", "/etc/shadow"}}}}, dummy)},
        {"j_ctx", Job("j_ctx", "chd_fs", {{"text_scanner", {{"context_length", 2000000000}}}},
                      fsParms)},
        {"j_rec", Job("j_rec", "chd_fs", {{"fs_scanner", {{"recurse_limit", 1e20}}}}, fsParms)},
        {"j_hits", Job("j_hits", "chd_fs", {{"fs_scanner", {{"max_hits_per_file", 1e300}}}},
                       fsParms)},
        {"j_rows", Job("j_rows", "chd_sql", {{"sql_scanner", {{"topnrows", 1e300}}}},
                       {{"cmdline", "dbscan"}})},
        {"j_stall", Job("j_stall", "chd_fs", {{"fs_scanner", {{"test_stall_names", {"a.txt"}}}}},
                        fsParms)},
        // Accepted: a key this agent does not know is dropped with a warning.
        {"j_unknown", Job("j_unknown", "dummy", {{"fs_scanner", {{"newer_option", 1}}}}, dummy)},
        // Valid preferences, also as the numeric texts a server sends.
        {"j_fs", Job("j_fs", "chd_fs",
                     {{"text_scanner", {{"context_length", 100}}},
                      {"fs_scanner", {{"max_hits_per_file", "50"}}},
                      {"path_reporter", {{"allowed_statuses", {"scanned"}}}}},
                     fsParms)},
        {"j_ok", Job("j_ok", "dummy", json::object(), dummy)},
        // The configuration file's own database entry names a library too.
        {"j_sql", Job("j_sql", "chd_sql", statuses, {{"cmdline", "dbscan"}})},
    };

    tvxtest::FsJobRun run(dir.path());
    ASSERT_TRUE(
        run.StartCollectorWithJobs(std::string(TVX_BIN_DIR) + "/tarvex-collector", jobs.dump()))
        << run.CollectorOutput();
    std::ofstream(dir.path() / "tarvexagent.cfg")
        << run.AgentConfig("root = \"" + (dir.path() / "root").string() + "\"\ntemp = \"" +
                           (dir.path() / "temp").string() + "\"")
        << "[db.evil]\ndbtype = \"sqlserver\"\nconnection_string = \"" << evilConn << "\"\n";
    ASSERT_TRUE(run.RunAgent({TVX_AGENT_EXE, "run"},
                             {{"TARVEX_AGENT_CFG", (dir.path() / "tarvexagent.cfg").string()},
                              {"TVX_MARKER_FILE", marker.string()}},
                             120))
        << run.CollectorOutput() << run.AgentOutput();

    const auto state = [&](const std::string& jid) {
        auto r = tvxtest::Rows(run.Db(), "SELECT pstate FROM job_state WHERE jid = '" + jid + "'");
        return r.empty() ? std::string("(none)") : r[0][0];
    };
    for (const auto& [jid, named] : refused) {
        SCOPED_TRACE(jid);
        EXPECT_EQ(state(jid), "STARTFAIL");
        auto p = tvxtest::Rows(run.Db(), "SELECT ustat FROM job_progress WHERE jid = '" + jid +
                                             "' AND pstate = 'STARTFAIL'");
        ASSERT_FALSE(p.empty());
        EXPECT_NE(p[0][0].find(named), std::string::npos) << p[0][0];
        // Refused before any job process: never STARTING.
        EXPECT_TRUE(tvxtest::Rows(run.Db(), "SELECT 1 FROM job_progress WHERE jid = '" + jid +
                                                "' AND pstate = 'STARTING'")
                        .empty());
    }
    EXPECT_NE(tvxtest::Rows(run.Db(), "SELECT ustat FROM job_progress WHERE jid = 'j_ctx' AND "
                                      "pstate = 'STARTFAIL'")[0][0]
                  .find("from 0 to 1024"),
              std::string::npos);

    EXPECT_EQ(state("j_ok"), "DONE");
    EXPECT_EQ(state("j_fs"), "DONE");
    EXPECT_EQ(state("j_unknown"), "DONE");
    auto warn = tvxtest::Rows(run.Db(), "SELECT lvl, txt FROM job_messages WHERE jid = 'j_unknown' "
                                        "AND mkey = 'pref_ignored'");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0][0], "4");
    EXPECT_NE(warn[0][1].find("'newer_option' in section [fs_scanner]"), std::string::npos);
    EXPECT_FALSE(
        tvxtest::Rows(run.Db(), "SELECT 1 FROM hits WHERE job = 'j_fs' AND opened = 1").empty());

    // The file's own entry is refused at connection, with the reason.
    auto conn = tvxtest::Rows(run.Db(), "SELECT reason FROM paths WHERE job = 'j_sql' AND "
                                        "status = 'connecterror'");
    ASSERT_FALSE(conn.empty());
    EXPECT_NE(conn[0][0].find("file path"), std::string::npos) << conn[0][0];

    // No foreign library ran, and nothing was written where the jobs pointed.
    EXPECT_FALSE(fs::exists(marker)) << tvxtest::ReadTree(dir.path() / "marker");
    EXPECT_TRUE(fs::is_empty(victim));
}
