// The encrypted, authenticated channel end to end: the collector with a
// CURVE key (and a list of allowed agents), the real agent with the server's
// public key pinned.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fsjob_run.h"
#include "support/proc.h"
#include "support/results.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

const std::string kCollector = std::string(TVX_BIN_DIR) + "/tarvex-collector";

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// A new key pair file made by the collector's keygen; returns the public key.
std::string Keygen(const fs::path& file) {
    auto r = tvxtest::RunProcess({kCollector, "keygen", file.string()}, {}, 30);
    EXPECT_EQ(r.rc, 0) << r.out;
    return FirstLine(r.out);
}

class CurveTest : public ::testing::Test {
protected:
    tvxtest::TempDir tmp{"tvx_curve"};
    fs::path tree = tmp.path() / "tree";
    fs::path cfg = tmp.path() / "agent.cfg";
    tvxtest::FsJobRun run{tmp.path()};

    void SetUp() override {
        fs::create_directories(tree);
        std::ofstream(tree / "a.txt") << "visa 4111111111111111\n";
        std::ofstream(tree / "b.csv") << "id,card\n1,5555555555554444\n";
        std::ofstream(tree / "c.txt") << "amex 378282246310005\n";
    }
    std::string Dirs() const {
        return "root = \"" + (tmp.path() / "root").string() + "\"\ntemp = \"" +
               (tmp.path() / "temp").string() + "\"";
    }
    // The agent's public key as `curvekey` prints it (made on first use).
    std::string AgentKey(const std::string& serverKey) {
        std::ofstream(cfg) << "[agent]\nserver = \"127.0.0.1\"\nserver_public_key = \"" << serverKey
                           << "\"\n[dirs]\n"
                           << Dirs() << "\n";
        auto r = tvxtest::RunProcess({TVX_AGENT_EXE, "curvekey"},
                                     {{"TARVEX_AGENT_CFG", cfg.string()}}, 30);
        EXPECT_EQ(r.rc, 0) << r.out;
        // The key is the line of 40 key characters; anything else the
        // process may print (a sanitizer's or library's warning) is not it.
        std::istringstream lines(r.out);
        for (std::string l; std::getline(lines, l);)
            if (l.size() == 40 && l.find_first_of(" \t\r") == std::string::npos) return l;
        ADD_FAILURE() << "no public key printed: " << r.out;
        return "";
    }
    bool RunAgent(const std::string& serverKey, double timeoutSec,
                  const std::string& agentExtra = "") {
        std::ofstream(cfg) << run.AgentConfig(
            Dirs(), "server_public_key = \"" + serverKey + "\"\n" + agentExtra);
        return run.RunAgent({TVX_AGENT_EXE, "run"}, {{"TARVEX_AGENT_CFG", cfg.string()}},
                            timeoutSec);
    }
    size_t Count(const std::string& sql) {
        auto rows = tvxtest::Rows(run.Db(), sql);
        return rows.empty() ? 0 : std::stoul(rows[0][0]);
    }
};

}  // namespace

TEST_F(CurveTest, JobOverCurveRunsToDoneWithEveryHit) {
    const std::string serverKey = Keygen(tmp.path() / "server.key");
    const std::string agentKey = AgentKey(serverKey);
    ASSERT_EQ(agentKey.size(), 40u);
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "root" / "certs" / "agent_curve.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(AgentKey(serverKey), agentKey);  // made once, then kept

    std::ofstream(tmp.path() / "allowed.txt") << "# agents of this test\n\n" << agentKey << "\n";
    ASSERT_TRUE(run.StartCollector(kCollector, "cv_fs", tree,
                                   {"--curve-secret-file", (tmp.path() / "server.key").string(),
                                    "--allowed-agents", (tmp.path() / "allowed.txt").string()}))
        << run.CollectorOutput();
    // No schedule tick within the time allowed: the job starts when it is
    // admitted inside its window.
    ASSERT_TRUE(RunAgent(serverKey, 45, "test_sched_tick = 300"))
        << run.CollectorOutput() << run.AgentOutput();

    EXPECT_NE(run.CollectorOutput().find("CURVE on: server public key " + serverKey),
              std::string::npos);
    EXPECT_EQ(tvxtest::Rows(run.Db(), "SELECT pstate FROM job_state WHERE jid = 'cv_fs'"),
              (std::vector<std::vector<std::string>>{{"DONE"}}));
    EXPECT_EQ(Count("SELECT count(*) FROM hits WHERE opened = 1"), 3u) << run.CollectorOutput();
    EXPECT_EQ(Count("SELECT count(*) FROM paths WHERE lower(status) = 'scanned'"), 3u);
}

TEST_F(CurveTest, WrongServerKeyGetsNoJob) {
    Keygen(tmp.path() / "server.key");
    const std::string otherKey = Keygen(tmp.path() / "other.key");
    AgentKey(otherKey);
    ASSERT_TRUE(run.StartCollector(kCollector, "cv_wrong", tree,
                                   {"--curve-secret-file", (tmp.path() / "server.key").string(),
                                    "--exit-after-quiet", "6"}))
        << run.CollectorOutput();
    // The collector ends once nothing has arrived for 6 s.
    ASSERT_TRUE(RunAgent(otherKey, 60)) << run.CollectorOutput();
    EXPECT_EQ(Count("SELECT count(*) FROM messages"), 0u) << run.CollectorOutput();
    EXPECT_EQ(Count("SELECT count(*) FROM job_state"), 0u);
    EXPECT_EQ(tvxtest::ReadTree(tmp.path() / "root" / "logs").find("entered window, starting"),
              std::string::npos);
}

TEST_F(CurveTest, AgentKeyNotOnTheListIsRefusedByTheCollector) {
    const std::string serverKey = Keygen(tmp.path() / "server.key");
    // The agent is given the server's key as a file holding the public key only.
    std::ofstream(tmp.path() / "server.pub") << "public-key = \"" << serverKey << "\"\n";
    const std::string agentKey = AgentKey((tmp.path() / "server.pub").string());
    std::ofstream(tmp.path() / "allowed.txt") << Keygen(tmp.path() / "someone.key") << "\n";
    ASSERT_TRUE(run.StartCollector(kCollector, "cv_unlisted", tree,
                                   {"--curve-secret-file", (tmp.path() / "server.key").string(),
                                    "--allowed-agents", (tmp.path() / "allowed.txt").string(),
                                    "--exit-after-quiet", "6"}))
        << run.CollectorOutput();
    ASSERT_TRUE(RunAgent((tmp.path() / "server.pub").string(), 60)) << run.CollectorOutput();
    EXPECT_NE(run.CollectorOutput().find("CURVE agent key " + agentKey + " from "),
              std::string::npos)
        << run.CollectorOutput();
    EXPECT_NE(run.CollectorOutput().find("refused: not in --allowed-agents"), std::string::npos);
    EXPECT_EQ(Count("SELECT count(*) FROM messages"), 0u);
    EXPECT_EQ(Count("SELECT count(*) FROM job_state"), 0u);
}

TEST_F(CurveTest, BadKeySettingsAreRefusedAtStart) {
    const struct {
        std::string value, inMessage;
    } cases[] = {
        {"not-a-key", "neither a CURVE public key"},
        {(tmp.path() / "missing.pub").string(), "Cannot read the CURVE key file"},
    };
    for (const auto& c : cases) {
        std::ofstream(cfg) << "[agent]\nserver = \"127.0.0.1\"\nserver_public_key = \"" << c.value
                           << "\"\n[dirs]\n"
                           << Dirs() << "\n";
        auto r = tvxtest::RunProcess({TVX_AGENT_EXE, "run"}, {{"TARVEX_AGENT_CFG", cfg.string()}},
                                     30);
        EXPECT_FALSE(r.timedOut);
        EXPECT_NE(r.out.find(c.inMessage), std::string::npos) << r.out;
    }
}
