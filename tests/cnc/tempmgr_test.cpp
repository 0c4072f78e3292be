#include "cnc/tempmgr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/errors.h"
#include "platform/host.h"
#include "platform/process.h"
#include "support/tempdir.h"

using namespace tvx;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Opening the file truncates it, so a second call on the same path replaces the size and does not
// add to it.
void WriteFile(const fs::path& p, size_t bytes) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(bytes, 'x');
}

class TempMgrTest : public ::testing::Test {
protected:
    tvxtest::TempDir dir{"tempmgr"};
    // Time stands still unless a test moves this value; the clock below reads it through the
    // fixture on each call.
    std::chrono::steady_clock::time_point now{};
    TempMgr::SteadyClock clock = [this] { return now; };

    // A configuration left by an earlier test would stay in force and point the managers at that
    // test's folder.
    void SetUp() override { TempMgr::ForgetProcessConfig(); }
    void TearDown() override { TempMgr::ForgetProcessConfig(); }

    CfgTree Cfg(json tempmanager = nullptr) {
        CfgTree cfg{{"dirs", {{"tmp", dir.path().string()}}}};
        if (!tempmanager.is_null()) cfg["tempmanager"] = tempmanager;
        return cfg;
    }
    fs::path ProcFolder() { return dir.path() / "jobs" / std::to_string(tvx::platform::ProcessId()); }
};

// Three registered callers, as a plugin chain would be.
fs::path Inner(TempMgr& m) {
    // Registers the function by name, so that Procure can build the folder name from the chain of
    // callers.
    TVX_FN();
    return m.Procure();
}
fs::path Middle(TempMgr& m) {
    TVX_FN();
    return Inner(m);
}
fs::path Outer(TempMgr& m) {
    TVX_FN();
    return Middle(m);
}

// A child of the test helper's tool mode doing `steps`.
platform::Process Tool(std::vector<std::string> steps) {
    platform::SpawnOptions so;
    so.exe = TVX_TEST_CHILD_EXE;
    so.argv = {"tvxtestchild", "--tool"};
    so.argv.insert(so.argv.end(), steps.begin(), steps.end());
    so.out = platform::Stdio::Null;
    return platform::Spawn(so);
}

}  // namespace

TEST_F(TempMgrTest, LimitFromConfiguration) {
    struct Case {
        json tempmanager;
        int64_t limit;
    };
    for (const Case& c :
         {Case{{{"limitmegabytes", 1024}}, 1073741824}, Case{nullptr, 1073741824},
          Case{json::object(), 1073741824}, Case{{{"limitmegabytes", 0}}, 0},
          Case{{{"limitmegabytes", 7}}, 7 << 20}}) {
        TempMgr::ForgetProcessConfig();
        CfgTree cfg = Cfg(c.tempmanager);
        EXPECT_EQ(TempMgr(&cfg).Limit(), c.limit) << c.tempmanager.dump();
    }
    // A value the limit cannot be is an error naming the key, never a silent default.
    for (const json& bad : {json("lots"), json(1.5), json(-3), json(1e300)}) {
        TempMgr::ForgetProcessConfig();
        CfgTree cfg = Cfg({{"limitmegabytes", bad}});
        try {
            TempMgr m(&cfg);
            ADD_FAILURE() << bad.dump();
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("'limitmegabytes' in section [tempmanager]"),
                      std::string::npos);
        }
    }
    TempMgr::ForgetProcessConfig();
}

TEST_F(TempMgrTest, ConfigurationIsSharedByTheProcess) {
    try {
        // This must come before any manager is given a configuration, since a later one without
        // its own would use the shared one.
        TempMgr m;
        FAIL() << "expected a failure";
    } catch (const TvxError& e) {
        EXPECT_STREQ(e.what(), "No config supplied");
    }
    CfgTree first = Cfg({{"limitmegabytes", 7}});
    TempMgr a(&first);
    tvxtest::TempDir other("tempmgr_other");
    CfgTree second{{"dirs", {{"tmp", other.path().string()}}}};
    TempMgr b(&second);  // ignored: the first configuration stays in force
    TempMgr c;           // none given: uses it too
    for (TempMgr* m : {&a, &b, &c}) {
        EXPECT_EQ(m->Path(), ProcFolder());
        EXPECT_EQ(m->Limit(), 7 * 1024 * 1024);
    }
}

TEST_F(TempMgrTest, StartupCleansProcessFolderAndProcureMakesItAgain) {
    fs::create_directories(ProcFolder() / "left_over");
    WriteFile(ProcFolder() / "left_over" / "big", 4096);
    CfgTree cfg = Cfg();
    // The flag asks for the startup cleaning: the jobs folder is made, and this process's folder
    // is removed until something is procured.
    TempMgr m(&cfg, true);
    EXPECT_TRUE(fs::is_directory(dir.path() / "jobs"));
    EXPECT_FALSE(fs::exists(ProcFolder()));

    fs::path p = Outer(m);
    // The name runs from the outermost registered caller to the innermost, joined by dots.
    EXPECT_EQ(p, ProcFolder() / "Outer.Middle.Inner");
    EXPECT_TRUE(fs::is_directory(p));
    // Slashes are taken out of the name, so "../../escape" becomes one folder called "....escape"
    // and cannot climb out. A bare ".." would still climb, so it is replaced by "tempmgr".
    EXPECT_EQ(m.ProcureFor("../../escape"), ProcFolder() / "....escape");
    EXPECT_EQ(m.ProcureFor(".."), ProcFolder() / "tempmgr");
}

TEST_F(TempMgrTest, OverLimitRaisesPartialScanWithExactMessage) {
    CfgTree cfg = Cfg({{"limitmegabytes", 1}});
    TempMgr m(&cfg, true);
    std::optional<uint64_t> room;
    fs::path req = m.ProcureFor("a.b.c", &room);
    EXPECT_EQ(room, 1048576u);
    WriteFile(req / "f1", 1048000);
    EXPECT_NO_THROW(m.ProcureFor("a.b.c", &room));
    // 1048576 - 1048000 = 576 bytes are left.
    EXPECT_EQ(room, 576u);  // what is there already is taken off the limit
    EXPECT_EQ(room, m.Room());
    WriteFile(req / "f1", 1048576);  // exactly at the limit: still fine
    EXPECT_NO_THROW(m.ProcureFor("a.b.c", &room));
    EXPECT_EQ(room, 0u);
    fs::create_directories(ProcFolder() / "x" / "y");
    WriteFile(ProcFolder() / "x" / "y" / "f2", 512);  // nested files count too
    try {
        m.ProcureFor("a.b.c");
        FAIL() << "expected the partial-scan signal";
    } catch (const PartialScanError& e) {
        // The two files hold 1048576 + 512 = 1049088 bytes, which is 1024.5 units of 1024, against
        // a limit of 1024.
        EXPECT_EQ(std::string(e.what()), "temp space '" + ProcFolder().string() +
                                             "' size 1,024.5k exceeds limit 1,024.0k");
        EXPECT_TRUE(e.requestShutdown);
    }
    m.Clean();
    // Clean keeps the emptied folder, unlike the cleaning at startup, which removes it. With the
    // files gone the next request is within the limit again.
    EXPECT_TRUE(fs::is_directory(ProcFolder()));
    EXPECT_TRUE(fs::is_empty(ProcFolder()));
    EXPECT_NO_THROW(m.ProcureFor("a.b.c"));
}

// Clean skips a folder it emptied when nothing was procured since; a procure
// through any manager of the process (an upgrade makes its own) counts.
TEST_F(TempMgrTest, CleanEmptiesWhatAnyManagerProcuredSinceTheLastClean) {
    CfgTree cfg = Cfg();
    TempMgr engine(&cfg, true);
    engine.Clean();
    // The second call has nothing new to empty, so the loop below starts from the state in which
    // Clean may skip its work.
    engine.Clean();
    // The second round shows that a Clean which did its work does not keep later ones from
    // working.
    for (int round = 0; round < 2; ++round) {
        TempMgr upgrade;
        WriteFile(upgrade.ProcureFor("copy") / "member.bin", 100);
        engine.Clean();
        EXPECT_TRUE(fs::is_empty(ProcFolder())) << "round " << round;
    }
}

TEST_F(TempMgrTest, ZeroLimitNeverChecks) {
    CfgTree cfg = Cfg({{"limitmegabytes", 0}});
    TempMgr m(&cfg, true);
    WriteFile(m.ProcureFor("x") / "f", 3 * 1048576);
    // Starts with a value, so finding it empty afterwards proves that the call cleared it.
    std::optional<uint64_t> room = 1;
    EXPECT_NO_THROW(m.ProcureFor("x", &room));
    EXPECT_FALSE(room.has_value());  // no limit, no room figure
}

TEST(FormatKilobytes, CommasAndFraction) {
    struct Case {
        double kb;
        const char* text;
    };
    // Whole numbers get one decimal and fractions are kept without rounding: 0.0009765625 is a
    // single byte, 1/1024.
    for (const Case& c : {Case{1048576.0, "1,048,576.0"}, Case{0.5, "0.5"}, Case{999, "999.0"},
                          Case{1000, "1,000.0"}, Case{1234567.25, "1,234,567.25"},
                          Case{256000, "256,000.0"}, Case{0.0009765625, "0.0009765625"}})
        EXPECT_EQ(FormatKilobytes(c.kb), c.text);
}

TEST_F(TempMgrTest, FileInPlaceOfFolderIsReported) {
    CfgTree cfg = Cfg();
    TempMgr m(&cfg, true);
    fs::create_directories(ProcFolder());
    WriteFile(ProcFolder() / "blocker", 1);
    try {
        m.ProcureFor("blocker");
        FAIL() << "expected a failure";
    } catch (const TvxError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "tempmgr ProcureDir: " + (ProcFolder() / "blocker").string() + " is a file not a dir");
    }
}

TEST_F(TempMgrTest, TickRemovesDeadAndStrayEntriesAndKeepsRunning) {
    CfgTree cfg = Cfg();
    TempMgr m(&cfg, true);
    m.ProcureFor("mine");  // our own folder: a running process

    platform::Process sleeper = Tool({"sleep", "60000"});
    const long live = sleeper.Pid();
    long dead = 0;
    {
        platform::Process ended = Tool({"exit", "0"});
        ended.Wait();
        dead = ended.Pid();
    }

    fs::path root = dir.path() / "jobs";
    fs::create_directories(root / std::to_string(live) / "req");
    fs::create_directories(root / std::to_string(dead) / "req" / "deeper");
    WriteFile(root / std::to_string(dead) / "req" / "deeper" / "f", 10);
    WriteFile(root / "x", 3);
    fs::create_directories(root / "notapid");
    // A link to a folder outside: the link goes, what it points at stays
    // (an account that may make no links, as under Wine, leaves this part out).
    tvxtest::TempDir outside("tempmgr_outside");
    WriteFile(outside.path() / "keep", 1);
    std::error_code linkErr;
    fs::create_directory_symlink(outside.path(), root / "link", linkErr);
#if !defined(_WIN32)
    ASSERT_FALSE(linkErr) << linkErr.message();
#endif

    m.Tick();

    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(root)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{std::to_string(tvx::platform::ProcessId()),
                                           std::to_string(live)}));
    EXPECT_TRUE(fs::exists(outside.path() / "keep"));

    sleeper.KillAndWait();
    m.Tick();
    EXPECT_FALSE(fs::exists(root / std::to_string(live)));
    EXPECT_TRUE(fs::exists(ProcFolder()));
}

TEST_F(TempMgrTest, TickWithoutJobsRootDoesNothing) {
    CfgTree cfg = Cfg();
    // Without the startup flag the constructor does not make the jobs folder, and Tick must not
    // make it either.
    TempMgr m(&cfg);
    EXPECT_NO_THROW(m.Tick());
    EXPECT_FALSE(fs::exists(dir.path() / "jobs"));
}

TEST_F(TempMgrTest, RemovalWarningsAreThrottledToOncePerSixHours) {
    CfgTree cfg = Cfg();
    TempMgr m(&cfg, false, "jobs", clock);
    const fs::path p = "/tmp/jobs/999";
    EXPECT_FALSE(m.CleanError("delete", p, "Permission denied", 0));  // not from Tick: silent
    EXPECT_TRUE(m.CleanError("delete", p, "Permission denied", 1));
    now += std::chrono::seconds(2);
    EXPECT_FALSE(m.CleanError("delete", p, "Permission denied", 1));
    // Throttling goes by path and error text together, so a new text for the same path, or the
    // same text for another path, is reported at once.
    EXPECT_TRUE(m.CleanError("delete", p, "Device busy", 1));  // another error text
    EXPECT_TRUE(m.CleanError("delete", "/tmp/jobs/998", "Permission denied", 1));
    // The clock now stands at 2 s + 6 h - 3 s, one second short of six hours after the first
    // warning. The suppressed calls in between did not restart the period.
    now += TempMgr::kWarnEvery - std::chrono::seconds(3);
    EXPECT_FALSE(m.CleanError("delete", p, "Permission denied", 1));
    now += std::chrono::seconds(1);  // 6 hours since the first warning
    EXPECT_TRUE(m.CleanError("delete", p, "Permission denied", 1));
}
