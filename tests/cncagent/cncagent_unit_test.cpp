// The loop's helpers and its construction, in process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "cnc/cncagent.h"
#include "cnc/tempmgr.h"
#include "config/errors.h"
#include "support/tempdir.h"
#include "support/wire_peer.h"

namespace {

using namespace std::chrono_literals;
using tvx::CfgTree;

// The identifier tests below compare agent_id with this digest of the host name, so a change of
// hex case or input encoding here would also give agents new identifiers.
TEST(CncAgentHelpers, Md5HexKnownVectors) {
    EXPECT_EQ(tvx::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(tvx::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // UTF-8 bytes are hashed as they are.
    EXPECT_EQ(tvx::Md5Hex("h\xc3\xa9"), "33fcd01258e6ba07ef405dc9e721f3a7");
}

TEST(CncAgentHelpers, ComputerHostNameIsLowerCaseAndStartsWithTheHostName) {
    char buf[256] = {};
    ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
    const std::string shortName = tvx::Lower(buf);
    std::string name = tvx::GetComputerHostName();
    ASSERT_FALSE(name.empty());
    for (unsigned char c : name) EXPECT_FALSE(std::isupper(c)) << name;
    EXPECT_NE(name, "localhost.localdomain");
    // The FQDN begins with the host's own name (or is that name).
    EXPECT_EQ(name.substr(0, shortName.find('.')), shortName.substr(0, shortName.find('.')));
}

// The helper has three outcomes: the function's result, its exception rethrown as a TvxError, or a
// TvxError after the time limit in seconds. The last argument is a label; in the time-out case it
// must appear in the message so that a reader knows which call was slow.
TEST(CncAgentHelpers, DoFunctionThreadedReturnsChainsFailuresAndTimesOut) {
    EXPECT_EQ(tvx::DoFunctionThreaded<int>([] { return 42; }, 5.0, "answer"), 42);

    try {
        // The worker throws a std::runtime_error but the caller must see a TvxError, with the
        // original text kept behind a fixed prefix.
        tvx::DoFunctionThreaded<int>([]() -> int { throw std::runtime_error("resolver broke"); },
                                     5.0, "broken");
        FAIL() << "no failure";
    } catch (const tvx::TvxError& e) {
        EXPECT_STREQ(e.what(), "Exception in threaded DoFunction routine: resolver broke");
    }

    // The work takes 1.5 s and the limit is 0.2 s. Returning in under 1 s therefore shows that the
    // caller gave up at the limit and did not join the worker.
    auto t0 = std::chrono::steady_clock::now();
    try {
        tvx::DoFunctionThreaded<int>(
            [] {
                std::this_thread::sleep_for(1500ms);
                return 1;
            },
            0.2, "ResolveIPv4('slow')");
        FAIL() << "no time-out";
    } catch (const tvx::TvxError& e) {
        std::string m = e.what();
        EXPECT_NE(m.find("ResolveIPv4('slow')"), std::string::npos) << m;
        // "timed out" has nine characters, so this compares just the end of the message and leaves
        // the wording before it free.
        EXPECT_EQ(m.substr(m.size() - 9), "timed out") << m;
    }
    // The caller is not held by the abandoned thread.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// The format is a list in square brackets, with each argument in single quotes and backslashes and
// single quotes escaped. The C++ literals escape once more: the argument C:\a b\agent.exe is
// expected as 'C:\\a b\\agent.exe', and it's as 'it\'s'.
TEST(CncAgentHelpers, CmdlineReprQuotesEachArgument) {
    EXPECT_EQ(tvx::CmdlineRepr({"/opt/x/tarvexagent", "run"}), "['/opt/x/tarvexagent', 'run']");
    EXPECT_EQ(tvx::CmdlineRepr({"C:\\a b\\agent.exe", "it's"}),
              "['C:\\\\a b\\\\agent.exe', 'it\\'s']");
    EXPECT_EQ(tvx::CmdlineRepr({}), "[]");
}

// The range is half open: 0.0 may occur, 1.0 may not. Of 200 draws at least 191 must differ, which
// leaves room for a few repeats but catches a constant or coarse source.
TEST(CncAgentHelpers, SecureRandomUnitIsInRangeAndVaries) {
    std::set<double> seen;
    for (int i = 0; i < 200; ++i) {
        double r = tvx::SecureRandomUnit();
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
        seen.insert(r);
    }
    EXPECT_GT(seen.size(), 190u);
}

TEST(CncAgentTimings, DefaultsAndTestSettings) {
    tvx::CNCTimings d = tvx::CNCTimings::FromConfig(CfgTree::object());
    EXPECT_EQ(d.tick, 400ms);
    EXPECT_DOUBLE_EQ(d.schedTick, 2.0);
    EXPECT_DOUBLE_EQ(d.runJobSchedTick, 0.2);
    EXPECT_DOUBLE_EQ(d.pingInterval, 180.0);
    EXPECT_NEAR(d.pongUnit * (d.pongBase + 0.0), 420.7, 1e-9);
    EXPECT_NEAR(d.pongUnit * (d.pongBase + 1.0), 480.8, 1e-9);
    EXPECT_DOUBLE_EQ(d.resolveTimeout, 45.0);
    EXPECT_DOUBLE_EQ(d.minuteTick, 60.0);
    EXPECT_DOUBLE_EQ(d.commTestDefaultTimeout, 20.0);

    CfgTree cfg = {{"agent",
                    {{"test_pong_timeout", 2},
                     {"test_ping_interval", 0.5},
                     {"test_sched_tick", 0.25},
                     {"test_minute_tick", 3},
                     {"test_resolve_timeout", 1.5},
                     {"test_tick", 2.5}}}};
    tvx::CNCTimings t = tvx::CNCTimings::FromConfig(cfg);
    EXPECT_NEAR(t.pongUnit * t.pongBase, 2.0, 1e-9);
    EXPECT_NEAR(t.pongUnit * (t.pongBase + 1.0), 16.0 / 7.0, 1e-9);
    EXPECT_DOUBLE_EQ(t.pingInterval, 0.5);
    EXPECT_DOUBLE_EQ(t.schedTick, 0.25);
    EXPECT_DOUBLE_EQ(t.minuteTick, 3.0);
    EXPECT_DOUBLE_EQ(t.resolveTimeout, 1.5);
    EXPECT_EQ(t.tick, 2500ms);

    for (CfgTree bad : {CfgTree(0), CfgTree(-1.0), CfgTree("five"), CfgTree(1e300)}) {
        CfgTree c = {{"agent", {{"test_pong_timeout", bad}}}};
        EXPECT_THROW(tvx::CNCTimings::FromConfig(c), tvx::ConfigError) << bad.dump();
    }
}

// Construction stops before any folder or channel work in these cases.
TEST(CncAgentConstruction, FailsOnMissingServerOrRunjobFile) {
    // The temporary folder doubles as a runjob argument: a path that exists but is a folder must
    // be reported as not found, like a missing one.
    tvxtest::TempDir dir("tvx_cncctor");
    std::string folder = dir.path().string();
    struct Case {
        CfgTree agent;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string noServer =
        "Please specify 'server' setting in [agent] section of tarvexagent.cfg";
    // An absent and an empty server setting give the same message. The last case ends at the word
    // runjob, so the missing path is reported as an empty name and not read past the end of the
    // arguments.
    const Case cases[] = {
        {CfgTree::object(), {"agent", "run"}, noServer},
        {{{"server", ""}}, {"agent", "run"}, noServer},
        {{{"server", "127.0.0.1"}},
         {"agent", "run", "runjob", "/no/such/job.json"},
         "runjob file '/no/such/job.json' not found"},
        {{{"server", "127.0.0.1"}},
         {"agent", "run", "runjob", folder},
         "runjob file '" + folder + "' not found"},
        {{{"server", "127.0.0.1"}}, {"agent", "run", "runjob"}, "runjob file '' not found"},
    };
    for (const auto& c : cases) {
        // The tree is a named variable, not a temporary, because the constructor writes agent_id
        // into it and the check after the catch reads it back, even though construction failed.
        CfgTree cfg = {{"agent", c.agent}};
        tvx::CNCAgentOptions o;
        o.args = c.args;
        try {
            tvx::CNCAgent agent(cfg, nullptr, o);
            ADD_FAILURE() << "constructed with " << cfg.dump();
        } catch (const std::exception& e) {
            // rfind with position 0 tests for a prefix, so the exception may carry more text after
            // the expected message.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        // The identifier is settled (and stored) before the checks.
        EXPECT_EQ(cfg["agent"]["agent_id"], tvx::Md5Hex(tvx::GetComputerHostName()));
    }
}

// A full in-process agent with its folders in a temporary root.
CfgTree AgentCfg(const tvxtest::TempDir& dir, const std::string& server, int port) {
    auto root = dir.path();
    // The tree's paths all lie below the caller's TempDir, which is declared before the agent so
    // that the agent is destroyed first.
    for (const char* sub : {"temp", "logs", "data/low", "data/default"})
        std::filesystem::create_directories(root / sub);
    return {{"agent", {{"server", server}, {"cmd_port", port}}},
            {"dirs",
             {{"root", root.string()},
              {"temp", (root / "temp").string()},
              {"tmp", (root / "temp").string()},
              {"log", (root / "logs").string()},
              {"data", (root / "data").string()},
              {"lowdata", (root / "data/low").string()},
              {"defaultdata", (root / "data/default").string()}}}};
}

TEST(CncAgentChannel, SlowResolutionIsBoundedAndLeavesTheChannelClosed) {
    tvxtest::TempDir dir("tvx_cncres");
    tvx::TempMgr::ForgetProcessConfig();
    const tvxtest::HeldPort held;
    CfgTree cfg = AgentCfg(dir, "slow.example", held.port());
    tvx::CNCAgentOptions o;
    o.args = {"agent", "run"};
    tvx::CNCTimings t;
    t.resolveTimeout = 0.3;
    o.timings = t;
    o.resolver = [](const std::string&) {
        std::this_thread::sleep_for(2s);
        return std::string("127.0.0.1");
    };
    auto t0 = std::chrono::steady_clock::now();
    tvx::CNCAgent agent(cfg, nullptr, o);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_FALSE(agent.ChannelOpen());
    EXPECT_EQ(agent.AgentIDSrc(), "ComputerHostname");
}

TEST(CncAgentChannel, CommtestFailsConstructionWhenResolutionFails) {
    tvxtest::TempDir dir("tvx_cncres2");
    tvx::TempMgr::ForgetProcessConfig();
    const tvxtest::HeldPort held;
    CfgTree cfg = AgentCfg(dir, "nowhere.example", held.port());
    tvx::CNCAgentOptions o;
    o.args = {"agent", "commtest", "3"};
    o.resolver = [](const std::string& host) -> std::string {
        throw tvx::TvxError("cannot resolve server name '" + host + "'");
    };
    try {
        tvx::CNCAgent agent(cfg, nullptr, o);
        FAIL() << "constructed";
    } catch (const tvx::TvxError& e) {
        EXPECT_STREQ(e.what(),
                     "Exception in threaded DoFunction routine: cannot resolve server name "
                     "'nowhere.example'");
    }
}

TEST(CncAgentChannel, RuntestIdentityAndReopen) {
    tvxtest::TempDir dir("tvx_cncreopen");
    tvx::TempMgr::ForgetProcessConfig();
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    // Without linger, closing the router drops unsent messages at once, so destroying the context
    // at the end of the test does not wait for them.
    router.set(zmq::sockopt::linger, 0);
    int port = tvxtest::BindEphemeral(router);
    CfgTree cfg = AgentCfg(dir, "localhost", port);
    // A tAID setting takes the place of the host name digest, and the agent writes it back as
    // agent_id.
    cfg["agent"]["tAID"] = "testagent01";
    tvx::CNCAgentOptions o;
    o.args = {"agent", "run"};
    // The resolver holds this flag by reference, so the test can make lookups fail and recover
    // under one living agent. It is declared before the agent and so outlives it.
    bool fail = false;
    o.resolver = [&fail](const std::string& host) -> std::string {
        if (fail) throw tvx::TvxError("no such host " + host);
        return "127.0.0.1";
    };
    tvx::CNCAgent agent(cfg, nullptr, o);
    EXPECT_EQ(agent.AgentID(), "testagent01");
    EXPECT_EQ(agent.AgentIDSrc(), "Runtest_CmdLine");
    EXPECT_EQ(cfg["agent"]["agent_id"], "testagent01");
    ASSERT_TRUE(agent.ChannelOpen());
    ASSERT_TRUE(agent.Send(tvx::MakeWhatJobsMsg(agent.AgentID())));
    auto got = tvxtest::RecvWithin(router, 3000);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);  // routing id, aid, type
    EXPECT_EQ((*got)[1].data, "testagent01");

    // A failed reopen must leave the channel closed, with Send returning false, not keep the old
    // sockets. The next reopen has to recover the same agent, proved by a message arriving at the
    // router.
    fail = true;
    EXPECT_FALSE(agent.ReopenSockets());
    EXPECT_FALSE(agent.ChannelOpen());
    EXPECT_FALSE(agent.Send(tvx::MakeWhatJobsMsg(agent.AgentID())));
    fail = false;
    EXPECT_TRUE(agent.ReopenSockets());
    EXPECT_TRUE(agent.Send(tvx::MakeWhatJobsMsg(agent.AgentID())));
    EXPECT_TRUE(tvxtest::RecvWithin(router, 3000));
}

}  // namespace

namespace {

TEST(CncAgentIdentity, KeptInTheDataFolderWhenTheComputerNameChanges) {
    tvxtest::TempDir dir("tvx_cncident");
    tvx::TempMgr::ForgetProcessConfig();
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    int port = tvxtest::BindEphemeral(router);
    auto make = [&](const std::string& host) {
        CfgTree cfg = AgentCfg(dir, "localhost", port);
        tvx::CNCAgentOptions o;
        o.args = {"agent", "run"};
        o.hostName = [host] { return host; };
        o.resolver = [](const std::string&) { return std::string("127.0.0.1"); };
        tvx::CNCAgent agent(cfg, nullptr, o);
        EXPECT_EQ(cfg["agent"]["agent_id"], agent.AgentID());
        EXPECT_EQ(agent.AgentIDSrc(), "ComputerHostname");
        return agent.AgentID();
    };
    const std::string first = make("scanhost.example.com");
    EXPECT_EQ(first, tvx::Md5Hex("scanhost.example.com"));
    auto kept = dir.path() / "data/low" / tvx::kAgentIdentityFile;
    ASSERT_TRUE(std::filesystem::is_regular_file(kept));
    namespace fs = std::filesystem;
    // Nobody else reads it; a file an older agent left readable is narrowed.
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    EXPECT_EQ(make("scanhost.example.com"), first);
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    // The canonical-name lookup failed this time: the short name must not
    // change the identifier (finished jobs would run again).
    EXPECT_EQ(make("scanhost"), first);
    EXPECT_EQ(make("renamed.example.com"), first);
    // A damaged file is made again from the current name.
    { std::ofstream(kept, std::ios::trunc) << "{\"aid\": \"../../etc\"}"; }
    EXPECT_EQ(make("other.example.com"), tvx::Md5Hex("other.example.com"));
    EXPECT_EQ(make("other"), tvx::Md5Hex("other.example.com"));
}

}  // namespace
