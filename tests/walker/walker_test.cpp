// The file-system job end to end: a real job process of the agent executable
// running "chd_fs", real scan agent processes, the real scanning library and
// a ZeroMQ server (ROUTER sockets) on both channels. Hits are opened with the
// test passphrase and checked field by field.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "cnc/childproc.h"
#include "cnc/jobprocess.h"
#include "cnc/tempmgr.h"
#include "cnc/wire.h"
#include "config/plat.h"
#include "fsscan/scanagent.h"
#include "fsscan/vss.h"
#include "fsscan/walkervisor.h"
#include "support/fsjob_run.h"
#include "support/jobharness.h"
#include "support/luhn.h"
#include "support/tempdir.h"
#include "support/utf16.h"
#include "support/wire_peer.h"

using namespace tvx;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kPass = "walker test passphrase";

void Write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

class WalkerJob : public ::testing::Test {
protected:
    tvxtest::TempDir dir{"walker"};
    tvxtest::JobTree tree{dir.path(), kPass};
    fs::path root = dir.path() / "tree";
    json& cfg = tree.cfg;
    tvxtest::JobResults& res = tree.results;

    void SetUp() override {
        fs::create_directories(root);
        tree.ScanDirs({root.string()},
                      {"scanned", "unknown", "blacklisted", "partial", "fileerror", "tlerror",
                       "pluginerror", "agenterror", "folder", "foldererror", "file"},
                      {{"bl_file_ext", {"log"}}, {"bl_paths", {"skipme"}}});
    }

    void Start() {
        // The whole suite can run with several scan agents (TVX_TEST_SCAN_AGENTS).
        if (auto n = tvxtest::FsJobRun::ScanAgentsForTests();
            n && !cfg["fs_scanner"].contains("scan_agents"))
            cfg["fs_scanner"]["scan_agents"] = *n;
        tree.Start();
    }
    tvx::ChildProcess* Job() { return tree.Job(); }

    // Collects what arrives for up to `sec`, or until `until` holds.
    void Pump(double sec, const std::function<bool()>& until = {}) { tree.Pump(sec, until); }

    // Runs the job to its end (with a margin for the senders' linger).
    void RunToEnd(double sec = 30) {
        tree.RunToEnd("chd_fs", sec);
        ASSERT_TRUE(res.ended) << "job did not end; last progress: " << res.LastOstat();
    }

    // Pid of the scan agent process under the job process, or 0.
    long AgentPid() {
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::ifstream st(e.path() / "stat");
            std::string line;
            if (!std::getline(st, line)) continue;
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            long ppid;
            rest >> state >> ppid;
            if (ppid != Job()->Pid() || state == 'Z') continue;
            std::ifstream cl(e.path() / "cmdline");
            std::string c((std::istreambuf_iterator<char>(cl)), {});
            if (c.find("scanagent") != std::string::npos) return std::stol(e.path().filename());
        }
        return 0;
    }
};

std::string P(const fs::path& p) { return p.string(); }

TEST_F(WalkerJob, PlantedCardsArriveSealedWithContextAndTopLevelInfo) {
    Write(root / "plain.txt", "order notes\ncard 4111111111111111 exp 12/29\n");
    Write(root / "sub" / "table.csv", "id,name,card\n1,Ann,5555555555554444\n2,Bob,none\n");
    Write(root / "sub" / "deeper" / "wide.txt",
          tvxtest::Utf16Le("customer amex 378282246310005 on file\n"));
    Write(root / "utf8.txt",
          "Kunde M\xc3\xbcller \xe2\x80\x94 Karte 4012888888881881 \xe2\x9c\x93\n");
    Write(root / "sub" / "track.txt", "dump\n;4111111111111111=29121010000012345678?\n");
    Write(root / "decoy.txt", "invoice 4111111111111112 phone 555-0100 zip 12345\n");
    Write(root / "ignored.log", "4111111111111111\n");
    Write(root / "skipme" / "inner.txt", "5555555555554444\n");
    cfg["fs_scanner"]["progress_every"] = 0;  // every folder reports its share
    RunToEnd();

    std::map<std::string, std::string> want = {
        {"4111111111111111", P(root / "plain.txt")},
        {"5555555555554444", P(root / "sub" / "table.csv")},
        {"378282246310005", P(root / "sub" / "deeper" / "wide.txt")},
        {"4012888888881881", P(root / "utf8.txt")}};
    std::set<std::string> trackCtx;
    std::map<std::string, std::string> got;
    for (const auto& h : res.hits) {
        if (h.value("typ", "") == "tt_track2") trackCtx.insert(h.value("ctx", ""));
        if (h.value("typ", "") != "PAN") continue;
        const std::string val = h.value("val", "");
        got[val] = h.value("ctx", "");
        EXPECT_EQ(h.value("job", ""), "J1");
        EXPECT_EQ(h.value("aid", ""), "0123456789abcdef0123456789abcdef");
        ASSERT_TRUE(h.contains("TL") && h["TL"].is_object()) << h.dump();
        EXPECT_EQ(h["TL"].value("tlpath", ""), h.value("ctx", ""));
        EXPECT_TRUE(h["TL"].contains("fsize"));
        EXPECT_FALSE(h.value("uscookie", "").empty());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(trackCtx, std::set<std::string>{P(root / "sub" / "track.txt")});

    auto one = [&](const fs::path& p, const std::string& status, const std::string& reason = "") {
        auto recs = res.For(P(p));
        ASSERT_EQ(recs.size(), 1u) << P(p);
        EXPECT_EQ(recs[0].status, status) << P(p);
        if (!reason.empty()) {
            EXPECT_EQ(recs[0].reason, reason) << P(p);
        }
    };
    one(root, "folder");
    one(root / "sub", "folder");
    one(root / "sub" / "deeper", "folder");
    one(root / "plain.txt", "Scanned");
    one(root / "sub" / "table.csv", "Scanned");
    one(root / "ignored.log", "blacklisted", "bl_file_ext");
    one(root / "skipme", "blacklisted", "bl_paths");
    EXPECT_TRUE(res.For(P(root / "skipme" / "inner.txt")).empty());
    for (const auto& p : res.paths) EXPECT_NE(p.status, "file") << p.path;  // "fsscan" mode

    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Complete");
    EXPECT_EQ(res.progress.back().value("oprog", 0.0), 100.0);
    std::vector<double> shares;  // three folders counted: thirds, as fractions
    for (const auto& p : res.progress)
        if (p.value("ostat", "") == "Scanning" && p.value("oprog", 0.0) > 0)
            shares.push_back(p["oprog"]);
    ASSERT_EQ(shares.size(), 3u);
    EXPECT_DOUBLE_EQ(shares[0], 100.0 / 3);
    EXPECT_DOUBLE_EQ(shares[2], 100.0);
    EXPECT_TRUE(res.exitFlags.empty());
    EXPECT_TRUE(res.HasMessageKey("rpok"));
    EXPECT_TRUE(res.HasMessageKey("count_hits_found"));

    // Each process kept its own log, and no card number reached either in clear.
    for (const char* name : {"walkervisor.log", "fs_scanner.log"}) {
        std::ifstream f(dir.path() / "log" / name);
        ASSERT_TRUE(f.good()) << name;
        std::string text((std::istreambuf_iterator<char>(f)), {});
        EXPECT_FALSE(text.empty()) << name;
        for (const auto& [val, path] : want) EXPECT_EQ(text.find(val), std::string::npos) << name;
    }
}

TEST_F(WalkerJob, AllowedStatusesFilterAndFolderListingStartsNoAgent) {
    Write(root / "a" / "x.txt", "4111111111111111\n");
    Write(root / "b.log", "x\n");
    cfg["PARMS"]["fsaction"] = "fsfolders";
    cfg["path_reporter"]["allowed_statuses"] = {"FOLDER"};
    RunToEnd();
    std::set<std::string> paths;
    for (const auto& p : res.paths) {
        EXPECT_EQ(p.status, "folder");
        paths.insert(p.path);
    }
    EXPECT_EQ(paths, (std::set<std::string>{P(root), P(root / "a")}));
    EXPECT_TRUE(res.hits.empty());
    EXPECT_EQ(res.LastOstat(), "Filesystem List Folders Complete");
    EXPECT_FALSE(res.HasMessageKey("count_hits_found"));  // no scan agent ran
}

TEST_F(WalkerJob, FileListingHonoursRecurseLimitAndSurvivesLinkLoop) {
    Write(root / "A" / "B" / "C" / "deep.txt", "x\n");
    Write(root / "A" / "f.txt", "x\n");
    fs::create_directory_symlink(root, root / "A" / "loop");
    cfg["PARMS"]["fsaction"] = "fsfiles";
    cfg["fs_scanner"]["recurse_limit"] = 2;
    RunToEnd(15);
    std::map<std::string, std::string> st;
    for (const auto& p : res.paths) st[p.path] = p.status;
    EXPECT_EQ(st[P(root / "A")], "folder");
    EXPECT_EQ(st[P(root / "A" / "B")], "folder");
    EXPECT_EQ(st[P(root / "A" / "f.txt")], "file");
    EXPECT_EQ(st[P(root / "A" / "loop")], "blacklisted");  // a link is reported, never entered
    EXPECT_EQ(st.count(P(root / "A" / "B" / "C")), 0u);
    EXPECT_TRUE(res.hits.empty());
    EXPECT_EQ(res.LastOstat(), "Filesystem List Files Complete");
}

TEST_F(WalkerJob, HangingFileTimesOutAndTheScanGoesOn) {
    Write(root / "a_pipe.txt", "never read to its end\n");
    Write(root / "after.txt", "pay 4111111111111111 now\n");
    cfg["fs_scanner"]["test_stall_names"] = {"a_pipe.txt"};
    cfg["fs_scanner"]["large_file_timeout"] = 1.0;
    RunToEnd();
    auto pipe = res.For(P(root / "a_pipe.txt"));
    ASSERT_EQ(pipe.size(), 1u);
    EXPECT_EQ(pipe[0].status, "Partial");
    EXPECT_EQ(pipe[0].reason, "Large file timeout exceeded");
    auto after = res.For(P(root / "after.txt"));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].status, "Scanned");
    EXPECT_EQ(res.hits.size(), 1u);
    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Complete");
}

TEST_F(WalkerJob, WithLimitsDisabledAHangingFileIsWaitedFor) {
    Write(root / "a_pipe.txt", "stalls the agent\n");
    cfg["fs_scanner"]["test_stall_names"] = {"a_pipe.txt"};
    cfg["fs_scanner"]["large_file_timeout"] = 0.3;
    cfg["fs_scanner"]["disable_limits"] = "ALL";
    Start();
    Pump(10, [&] { return res.LastOstat() == "Scanning" && AgentPid() != 0; });
    Pump(1.5);
    EXPECT_FALSE(res.ended);
    EXPECT_TRUE(res.For(P(root / "a_pipe.txt")).empty());
    Job()->Channel().SetEvent("stop");
    Pump(10, [&] { return res.ended; });
    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Aborted");
}

TEST_F(WalkerJob, KilledScanAgentCostsOneAgentError) {
    Write(root / "a_pipe.txt", "stalls the agent\n");
    cfg["fs_scanner"]["test_stall_names"] = {"a_pipe.txt"};
    Write(root / "after.txt", "pay 4111111111111111 now\n");
    cfg["fs_scanner"]["scan_agents"] = 1;  // the one scan agent process is the one killed
    Start();
    long pid = 0;
    // The agent blocks on the pipe; wait for it to be there, then kill it.
    Pump(10, [&] { return res.LastOstat() == "Scanning" && (pid = AgentPid()) != 0; });
    ASSERT_NE(pid, 0);
    Pump(0.5);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    Pump(20, [&] { return res.ended; });
    Pump(0.5);
    ASSERT_TRUE(res.ended);
    auto pipe = res.For(P(root / "a_pipe.txt"));
    ASSERT_EQ(pipe.size(), 1u);
    EXPECT_EQ(pipe[0].status, "AgentError");
    EXPECT_EQ(pipe[0].reason, "scan process killed by signal 9 (Killed)");
    auto after = res.For(P(root / "after.txt"));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].status, "Scanned");
    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Complete");
}

TEST_F(WalkerJob, MemoryCapEndsTheFilePartialAndANewAgentGoesOn) {
    if (plat::SANITIZER_BUILD) GTEST_SKIP() << "no address-space cap in a sanitizer build";
    Write(root / "hog.txt", "pay 5555555555554444 now\n");
    for (auto n : {"a.txt", "m.txt", "z.txt"}) Write(root / n, "pay 4111111111111111 now\n");
    cfg["fs_scanner"]["test_hog_names"] = {"hog.txt"};
    cfg["fs_scanner"]["agent_memory_limit_mb"] = 1024;
    Start();
    Pump(60, [&] { return res.ended; });
    Pump(0.5);
    ASSERT_TRUE(res.ended);
    auto hog = res.For(P(root / "hog.txt"));
    ASSERT_EQ(hog.size(), 1u);
    EXPECT_EQ(hog[0].status, "Partial");
    EXPECT_EQ(hog[0].reason, "out of memory: the scan process's limit of 1024 MiB was reached");
    for (auto n : {"a.txt", "m.txt", "z.txt"}) {
        auto r = res.For(P(root / n));
        ASSERT_EQ(r.size(), 1u) << n;
        EXPECT_EQ(r[0].status, "Scanned") << n;
    }
    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Complete");
}

// A root that is itself a link is followed once, at the start; its records
// keep the root as the job wrote it.
TEST_F(WalkerJob, RootThatIsALinkIsScannedUnderItsWrittenName) {
    const fs::path real = dir.path() / "real";
    Write(real / "f.txt", "pay 4111111111111111 now\n");
    fs::remove(root);
    fs::create_directory_symlink(real, root);
    RunToEnd();
    auto rec = res.For(P(root / "f.txt"));
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].status, "Scanned");
    EXPECT_EQ(res.hits.size(), 1u);
    EXPECT_TRUE(res.For(P(real / "f.txt")).empty());
}

TEST_F(WalkerJob, FolderSwappedForALinkAfterListingIsNotReadOutsideTheRoot) {
    // Two files in one folder; the walker pauses before handing each over.
    // Once the first is answered, the folder is swapped for a link to an
    // outside folder with the same names holding card numbers: the second
    // file was listed but must not be read there.
    const fs::path outside = dir.path() / "outside";
    for (auto n : {"f0.txt", "f1.txt"}) {
        Write(root / "a" / n, "nothing here\n");
        Write(outside / n, "pay 4111111111111111 now\n");
    }
    cfg["fs_scanner"]["test_pause_between_files"] = 2.0;
    Start();
    const std::string f0 = P(root / "a" / "f0.txt"), f1 = P(root / "a" / "f1.txt");
    Pump(20, [&] { return !res.For(f0).empty() || !res.For(f1).empty(); });
    ASSERT_FALSE(res.For(f0).empty() && res.For(f1).empty());
    const std::string first = res.For(f0).empty() ? f1 : f0, second = first == f0 ? f1 : f0;
    EXPECT_EQ(res.For(first)[0].status, "Scanned");
    fs::rename(root / "a", dir.path() / "a-moved");
    fs::create_directory_symlink(outside, root / "a");
    Pump(30, [&] { return res.ended; });
    Pump(0.5);
    ASSERT_TRUE(res.ended);
    EXPECT_TRUE(res.hits.empty()) << res.hits.size() << " hits from outside the root";
    auto rec = res.For(second);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].status, "FileError");
    EXPECT_NE(rec[0].reason.find("a part of its path is a symbolic link (not followed)"),
              std::string::npos)
        << rec[0].reason;
    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Complete");
}

TEST_F(WalkerJob, StopEventAbortsTheJob) {
    Write(root / "a_pipe.txt", "stalls the agent\n");
    cfg["fs_scanner"]["test_stall_names"] = {"a_pipe.txt"};
    Start();
    Pump(10, [&] { return res.LastOstat() == "Scanning" && AgentPid() != 0; });
    Pump(0.5);
    auto t0 = Clock::now();
    Job()->Channel().SetEvent("stop");
    Pump(10, [&] { return res.ended; });
    ASSERT_TRUE(res.ended);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 4.0);
    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Aborted");
    EXPECT_TRUE(res.exitFlags.empty());
}

TEST_F(WalkerJob, HitLimitEndsTheObjectPartial) {
    std::string many;
    for (int i = 0; i < 5; ++i) many += "card 4111111111111111 line " + std::to_string(i) + "\n";
    Write(root / "many.txt", many);
    cfg["fs_scanner"]["max_hits_per_file"] = 2;
    RunToEnd();
    auto recs = res.For(P(root / "many.txt"));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].status, "Partial");
    EXPECT_NE(recs[0].reason.find("Hits > hit limit for file"), std::string::npos)
        << recs[0].reason;
    EXPECT_GE(res.hits.size(), 3u);  // the block that crossed the limit was sent whole
}

// A scan agent that ends for want of work between two files (a slow folder
// listing) must not cost the next file, nor the records it still held.
TEST_F(WalkerJob, IdleAgentEndLosesNoFileAndNoRecord) {
    const std::vector<std::string> cards = {"4111111111111111", "5555555555554444",
                                            "378282246310005", "4012888888881881"};
    for (size_t i = 0; i < cards.size(); ++i)
        Write(root / ("f" + std::to_string(i) + ".txt"), "card " + cards[i] + "\n");
    cfg["fs_scanner"]["agent_idle_timeout"] = 0.3;
    cfg["fs_scanner"]["test_pause_between_files"] = 0.6;
    RunToEnd();
    for (size_t i = 0; i < cards.size(); ++i) {
        auto recs = res.For(P(root / ("f" + std::to_string(i) + ".txt")));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].status, "Scanned");
    }
    std::set<std::string> vals;
    for (const auto& h : res.hits) vals.insert(h.value("val", ""));
    EXPECT_EQ(vals, std::set<std::string>(cards.begin(), cards.end()));
}

// A Luhn-valid 16-digit Visa-like number made from `seed`.
std::string CardFrom(unsigned seed) {
    std::string d = "4";
    for (unsigned x = seed * 2654435761u; d.size() < 15; x = x * 1103515245u + 12345u)
        d.push_back(static_cast<char>('0' + (x >> 16) % 10));
    return tvxtest::WithLuhnDigit(d);
}

// One and several scan agents: each file answered once, every number found,
// the job's states as with one agent; a hanging file holds up only its own
// agent, the others scan the rest before its time limit ends it.
TEST_F(WalkerJob, SeveralScanAgentsShareTheFilesAndAHangCostsOneAgent) {
    for (const int agents : {1, 3}) {
        SCOPED_TRACE("scan_agents " + std::to_string(agents));
        res = tvxtest::JobResults{};
        fs::remove_all(root);
        // Two roots, walked in order: the hanging file is handed out first.
        Write(root / "first" / "a_pipe.txt", "never read to its end\n");
        std::set<std::string> cards;
        constexpr int kFiles = 30;
        for (int i = 0; i < kFiles; ++i) {
            std::string body = "order " + std::to_string(i) + " notes\n";
            if (i % 3 == 0) {
                cards.insert(CardFrom(i + 1));
                body += "card " + CardFrom(i + 1) + " on file\n";
            }
            Write(root / "rest" / ("sub" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"),
                  body);
        }
        cfg["PARMS"]["dirs"] = {P(root / "first"), P(root / "rest")};
        cfg["fs_scanner"]["scan_agents"] = agents;
        cfg["fs_scanner"]["files_in_flight"] = 2;
        cfg["fs_scanner"]["test_stall_names"] = {"a_pipe.txt"};
        cfg["fs_scanner"]["large_file_timeout"] = 3.0;
        RunToEnd(60);

        auto pipe = res.For(P(root / "first" / "a_pipe.txt"));
        ASSERT_EQ(pipe.size(), 1u);
        EXPECT_EQ(pipe[0].status, "Partial");
        EXPECT_EQ(pipe[0].reason, "Large file timeout exceeded");
        size_t partialAt = 0, scannedBefore = 0;
        for (size_t i = 0; i < res.paths.size(); ++i)
            if (res.paths[i].status == "Partial") partialAt = i;
        for (int i = 0; i < kFiles; ++i) {
            const auto p = P(root / "rest" / ("sub" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"));
            auto recs = res.For(p);
            ASSERT_EQ(recs.size(), 1u) << p;
            EXPECT_EQ(recs[0].status, "Scanned") << p;
        }
        for (size_t i = 0; i < partialAt; ++i) scannedBefore += res.paths[i].status == "Scanned";
        std::multiset<std::string> vals;
        for (const auto& h : res.hits) vals.insert(h.value("val", ""));
        EXPECT_EQ(vals, std::multiset<std::string>(cards.begin(), cards.end()));
        EXPECT_EQ(res.LastOstat(), "Filesystem Scan Complete");
        EXPECT_TRUE(res.exitFlags.empty());
        // Each orderly agent end sends its own count of hits.
        size_t counts = 0;
        for (const auto& m : res.messages) counts += m.value("mkey", "") == "count_hits_found";
        if (agents == 1) {
            EXPECT_EQ(scannedBefore, 0u);  // one agent: the rest waits behind the hang
            EXPECT_GE(counts, 1u);
        } else {
            // The hung agent holds at most its window; the others took the rest.
            EXPECT_GE(scannedBefore, static_cast<size_t>(kFiles - 2));
            EXPECT_GE(counts, 3u);
        }
    }
}

TEST_F(WalkerJob, AutoScanAgentsIsAcceptedAndABadCountFailsTheStart) {
    Write(root / "a.txt", "card 4111111111111111\n");
    cfg["fs_scanner"]["scan_agents"] = "auto";
    RunToEnd();
    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Complete");
    EXPECT_EQ(res.hits.size(), 1u);
    res = {};
    cfg["fs_scanner"]["scan_agents"] = 0;
    RunToEnd(15);
    ASSERT_FALSE(res.progress.empty());
    EXPECT_EQ(res.progress.back().value("pstate", ""), "STARTFAIL");
    EXPECT_NE(res.progress.back().value("ustat", "").find(
                  "'scan_agents' in section [fs_scanner] is 0: give a whole number from 1 to 64 or \"auto\""),
              std::string::npos)
        << res.progress.back().dump();
    EXPECT_TRUE(res.hits.empty());
}

TEST_F(WalkerJob, BadRootsAndParametersFailTheStart) {
    struct Case {
        json parms;
        std::string want;
    };
    fs::create_directories(root / "empty");
    const std::vector<Case> cases = {
        {{{"dirs", {P(root / "nope1"), P(root / "nope2")}}},
         "Wanted paths all invalid or inaccesible (check Messages)"},
        {{{"dirs", {P(root / "nope1")}}}, "Root path " + P(root / "nope1") + " Error "},
        {{{"dirs", {P(root / "empty")}}}, "Directory appears to be empty"},
        {{{"dirs", json::array()}}, "Error accessing directory"},
        {{{"cmdline", "scanall"}}, "cmdline invalid (must be \"scanfixeddrives\" or \"scandirs\")"},
        {{{"fsaction", "fsdelete"}}, "fsaction 'fsdelete' unknown"},
    };
    const json base = cfg["PARMS"];
    for (const auto& c : cases) {
        res = {};
        cfg["PARMS"] = base;
        cfg["PARMS"].update(c.parms);
        RunToEnd(15);
        ASSERT_FALSE(res.progress.empty());
        const json& last = res.progress.back();
        EXPECT_EQ(last.value("pstate", ""), "STARTFAIL") << c.parms;
        EXPECT_NE(last.value("ustat", "").find(c.want), std::string::npos) << last.dump();
        EXPECT_TRUE(res.hits.empty());
    }
    // Without the hit passphrase nothing could be sealed: the start fails.
    res = {};
    cfg["PARMS"] = base;
    fs::remove(dir.path() / "certs" / "hitkey");
    RunToEnd(15);
    ASSERT_FALSE(res.progress.empty());
    EXPECT_EQ(res.progress.back().value("pstate", ""), "STARTFAIL");
    EXPECT_NE(res.progress.back().value("ustat", "").find("hit_passphrase_file"), std::string::npos)
        << res.progress.back().dump();
}

// The scan agent's queue protocol, driven in this process: each path pair is
// answered "ok" (a missing file too, as "FileError"); the display path is
// what is reported; an idle end and the shutdown token both drain the
// senders and send the hit count last.
TEST_F(WalkerJob, ScanAgentQueueProtocol) {
    Write(root / "card.txt", "card 4111111111111111\n");
    struct Run {
        std::unique_ptr<IpcChannel> mine, theirs;
        int rc = -1;
        std::thread t;
    };
    auto start = [&](Run& r, double idle) {
        auto pair = IpcChannel::Pair();
        r.mine = std::move(pair.first);
        r.theirs = std::move(pair.second);
        TempMgr::ForgetProcessConfig();
        r.t = std::thread([&r, idle, this] {
            r.rc = ScanAgentMain(cfg, IpcQueue{r.theirs.get(), kToAgentQueue},
                                 IpcQueue{r.theirs.get(), kReplyQueue}, idle);
        });
    };

    Run idle;
    start(idle, 1.0);
    const IpcQueue toAgent{idle.mine.get(), kToAgentQueue};
    // An item that is not a byte pair is answered and ignored.
    idle.mine->Put(kToAgentQueue, json::array({P(root / "card.txt"), "/shown/json.txt"}));
    EXPECT_EQ(idle.mine->Get(kReplyQueue, 20.0), json("ok"));
    PutPathPair(toAgent, {P(root / "gone.txt"), "/shown/gone.txt"});
    EXPECT_EQ(idle.mine->Get(kReplyQueue, 20.0), json("ok"));
    PutPathPair(toAgent, {P(root / "card.txt"), "/shown/card.txt"});
    EXPECT_EQ(idle.mine->Get(kReplyQueue, 20.0), json("ok"));
    idle.t.join();  // nothing more comes: it ends by itself
    EXPECT_EQ(idle.rc, kAgentIdleExit);
    EXPECT_FALSE(idle.mine->Get(kReplyQueue, 0.1).has_value());
    Pump(1.0);
    EXPECT_TRUE(res.For("/shown/json.txt").empty());
    auto gone = res.For("/shown/gone.txt");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].status, "FileError");
    EXPECT_NE(gone[0].reason.find("No such file"), std::string::npos) << gone[0].reason;
    auto card = res.For("/shown/card.txt");
    ASSERT_EQ(card.size(), 1u);
    EXPECT_EQ(card[0].status, "Scanned");
    ASSERT_EQ(res.hits.size(), 1u);
    EXPECT_EQ(res.hits[0].value("ctx", ""), "/shown/card.txt");
    ASSERT_FALSE(res.messages.empty());
    EXPECT_EQ(res.messages.back().value("txt", ""), "1 hits found");
    EXPECT_EQ(res.messages.back().value("mkey", ""), "count_hits_found");

    res = {};
    Run token;
    start(token, 20.0);
    token.mine->Put(kToAgentQueue, kShutdownToken);
    EXPECT_EQ(token.mine->Get(kReplyQueue, 20.0), json("ok"));
    token.t.join();
    EXPECT_EQ(token.rc, 0);
    Pump(0.5);
    ASSERT_FALSE(res.messages.empty());
    EXPECT_EQ(res.messages.back().value("txt", ""), "0 hits found");
    TempMgr::ForgetProcessConfig();
}

// Root checks and the per-file limit rule, on a supervisor made in this
// process (nothing is scanned).
TEST_F(WalkerJob, RootFormsAndLimitRule) {
    Write(root / "x.txt", "x\n");
    Write(root / "sub" / "y.txt", "y\n");
    ::setenv("TVX_WALKER_TEST_ROOT", root.c_str(), 1);
    cfg["PARMS"] = {{"cmdline", "ScanDirs+"},
                    {"dirs", {"%TVX_WALKER_TEST_ROOT%", P(root / "su*")}}};
    cfg["fs_scanner"]["use_vss"] = "hard";  // ignored off Windows
    auto pair = IpcChannel::Pair();
    auto make = [&](const std::string& limits) {
        cfg["fs_scanner"]["disable_limits"] = limits;
        TempMgr::ForgetProcessConfig();
        return std::make_unique<WalkerVisor>("J1", IpcEvent{pair.first.get(), "stop"},
                                             IpcQueue{pair.first.get(), "progress"}, cfg);
    };
    auto wv = make("TOP LEVEL");
    ASSERT_EQ(wv->RootPairs().size(), 2u);
    EXPECT_EQ(wv->RootPairs()[0].truePath, P(root));
    EXPECT_EQ(wv->RootPairs()[0].displayPath, P(root));
    EXPECT_EQ(wv->RootPairs()[1].truePath, P(root / "su*"));
    EXPECT_EQ(wv->FsAction(), "fsscan");
    const PathPair top{P(root / "x.txt"), P(root / "x.txt")};
    const PathPair nested{P(root / "sub" / "y.txt"), P(root / "sub" / "y.txt")};
    EXPECT_TRUE(wv->LimitsAreDisabled(top));
    EXPECT_FALSE(wv->LimitsAreDisabled(nested));
    EXPECT_FALSE(make("NONE")->LimitsAreDisabled(top));
    EXPECT_THROW(make("bogus")->LimitsAreDisabled(top), ConfigError);
    EXPECT_TRUE(make("ALL")->LimitsAreDisabled(nested));
    ::unsetenv("TVX_WALKER_TEST_ROOT");
    TempMgr::ForgetProcessConfig();

    EXPECT_EQ(WalkerModule().FriendlyInfo(), "/");
    EXPECT_EQ(WalkerModule().TaskInfo(), json({{"fixed_drives", {"/"}}}));
}

std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A tree no scan may be lost or hung on: special files, links out of the
// root and to a folder, names that are not UTF-8 at two levels, a newline in
// a name. With no time limit at all the job must still end DONE, with every
// regular file scanned and every planted number found, and nothing read
// through a link or from a special file.
TEST_F(WalkerJob, HostileTreeEndsDoneWithEveryRegularFileScanned) {
    const std::map<std::string, std::string> planted = {{"plain.txt", "4111111111111111"},
                                                        {"bad\xff"
                                                         "dir/x.txt",
                                                         "5555555555554444"},
                                                        {"bad\xff"
                                                         "dir/inner\xfe\xe9/y.txt",
                                                         "378282246310005"},
                                                        {"new\nline.txt", "4012888888881881"},
                                                        {"d/ok.txt", "6011111111111117"}};
    for (const auto& [rel, pan] : planted) Write(root / rel, "card " + pan + "\n");
    fs::path outside = dir.path() / "outside.txt";
    Write(outside, "secret 5105105105105100\n");
    fs::create_symlink(outside, root / "link_out.txt");
    fs::create_directory_symlink(dir.path() / "certs", root / "link_dir");
    ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string sp = P(root / "s.sock");
    ASSERT_LT(sp.size(), sizeof(sa.sun_path));
    std::copy(sp.begin(), sp.end(), sa.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    const bool haveDev =
        ::mknod((root / "tty.dev").c_str(), S_IFCHR | 0600, makedev(5, 0)) == 0;  // /dev/tty
    cfg["fs_scanner"]["disable_limits"] = "ALL";
    cfg["fs_scanner"]["large_file_timeout"] = 1.0;
    cfg["path_reporter"]["local_monofile"] = 1;
    fs::create_directories(dir.path() / "low");
    cfg["dirs"]["lowdata"] = P(dir.path() / "low");
    RunToEnd(40);
    ::close(sock);

    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Complete")
        << (res.progress.empty() ? json() : res.progress.back()).dump();
    std::set<std::string> vals;
    for (const auto& h : res.hits) vals.insert(h.value("val", ""));
    std::set<std::string> want;
    for (const auto& [rel, pan] : planted) want.insert(pan);
    EXPECT_EQ(vals, want);  // nothing from outside the root
    // Every regular file once "Scanned" (records carry names repaired to UTF-8).
    std::map<std::string, std::string> status;
    for (const auto& p : res.paths) status[p.path] = p.status;
    int scanned = 0;
    for (const auto& p : res.paths) scanned += p.status == "Scanned";
    EXPECT_EQ(scanned, static_cast<int>(planted.size()));
    for (const auto& p : res.paths) {
        EXPECT_NE(p.status, "FileError") << p.path << " " << p.reason;
        EXPECT_NE(p.status, "Partial") << p.path << " " << p.reason;
    }
    EXPECT_EQ(status[P(root / "new\nline.txt")], "Scanned");
    EXPECT_EQ(status[P(root / "pipe.txt")], "blacklisted");
    EXPECT_EQ(status[P(root / "s.sock")], "blacklisted");
    EXPECT_EQ(status[P(root / "link_out.txt")], "blacklisted");
    EXPECT_EQ(status[P(root / "link_dir")], "blacklisted");
    if (haveDev) {
        EXPECT_EQ(status[P(root / "tty.dev")], "blacklisted");
    }
    EXPECT_EQ(status.count(P(root / "link_dir" / "hitkey")), 0u);

    // The newline stays inside its line: in the mono file and in the logs.
    std::vector<std::string> mono;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("monoFile_", 0) == 0) mono.push_back(e.path());
    ASSERT_FALSE(mono.empty());  // one per reporter: the supervisor's and the agent's
    std::string monoText;
    for (const auto& m : mono) monoText += ReadAll(m);
    EXPECT_NE(monoText.find(P(root) + "/new\\nline.txt\n"), std::string::npos) << monoText;
    EXPECT_EQ(std::count(monoText.begin(), monoText.end(), '\n'),
              static_cast<long>(planted.size() + mono.size()));
    for (const char* name : {"walkervisor.log", "fs_scanner.log"}) {
        std::istringstream log(ReadAll(dir.path() / "log" / name));
        for (std::string line; std::getline(log, line);)
            EXPECT_NE(line.rfind("line.txt", 0), 0u) << name << ": " << line;
    }
}

// A root that vanishes mid-job is reported and the other roots are scanned;
// the job still ends DONE.
TEST_F(WalkerJob, RootRemovedDuringTheJobCostsThatRootOnly) {
    fs::path r2 = dir.path() / "second";
    for (int i = 0; i < 3; ++i)
        Write(root / ("f" + std::to_string(i) + ".txt"), "card 4111111111111111\n");
    Write(r2 / "z.txt", "card 5555555555554444\n");
    fs::path r3 = dir.path() / "third";
    Write(r3 / "w.txt", "card 378282246310005\n");
    cfg["PARMS"]["dirs"] = {P(root), P(r2), P(r3)};
    cfg["fs_scanner"]["test_pause_between_files"] = 0.4;
    Start();
    Pump(20, [&] { return !res.For(P(root / "f0.txt")).empty() || res.ended; });
    fs::remove_all(r2);
    Pump(30, [&] { return res.ended; });
    Pump(0.5);
    ASSERT_TRUE(res.ended);
    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Complete");
    auto gone = res.For(P(r2));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].status, "foldererror");
    EXPECT_NE(gone[0].reason.find("No such file"), std::string::npos) << gone[0].reason;
    EXPECT_TRUE(res.HasMessageKey("rperr"));
    for (int i = 0; i < 3; ++i) {
        auto r = res.For(P(root / ("f" + std::to_string(i) + ".txt")));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, "Scanned");
    }
    ASSERT_EQ(res.For(P(r3 / "w.txt")).size(), 1u);
    EXPECT_EQ(res.For(P(r3 / "w.txt"))[0].status, "Scanned");
    EXPECT_TRUE(res.exitFlags.empty());
}

// A TCP relay whose connections carry nothing until it is opened: records a
// sender has queued stay in that sender's process until then.
class GatedRelay {
public:
    explicit GatedRelay(int target) : target_(target) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(lfd_, 16);
        socklen_t len = sizeof(a);
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        t_ = std::thread([this] { Run(); });
    }
    ~GatedRelay() {
        quit_ = true;
        t_.join();
        for (auto& [c, u] : pairs_) {
            ::close(c);
            if (u >= 0) ::close(u);
        }
        ::close(lfd_);
    }
    int port() const { return port_; }
    void Open() { open_ = true; }

private:
    void Run() {
        while (!quit_) {
            std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
            if (open_)
                for (auto& [c, u] : pairs_) {
                    if (u < 0) {
                        u = ::socket(AF_INET, SOCK_STREAM, 0);
                        sockaddr_in a{};
                        a.sin_family = AF_INET;
                        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                        a.sin_port = htons(static_cast<uint16_t>(target_));
                        ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof(a));
                    }
                    fds.push_back({c, POLLIN, 0});
                    fds.push_back({u, POLLIN, 0});
                }
            ::poll(fds.data(), fds.size(), 20);
            if (fds[0].revents & POLLIN) pairs_.push_back({::accept(lfd_, nullptr, nullptr), -1});
            char buf[65536];
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
                if (n <= 0) continue;
                int to = (i % 2 == 1) ? fds[i + 1].fd : fds[i - 1].fd;
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
                    if (w <= 0) break;
                    off += w;
                }
            }
        }
    }
    int target_, lfd_, port_ = 0;
    std::atomic<bool> open_{false}, quit_{false};
    std::vector<std::pair<int, int>> pairs_;
    std::thread t_;
};

// A file that runs into its time limit costs that file only: the scan agent
// is told to stop, closes its senders with their linger time, and the records
// of the files it finished before still reach the server, even though none
// could leave while it was stuck.
TEST_F(WalkerJob, TimeOutKeepsTheRecordsOfFilesAlreadyDone) {
    ::signal(SIGPIPE, SIG_IGN);
    GatedRelay relay(cfg["agent"]["hit_port"].get<int>());
    cfg["agent"]["hit_port"] = relay.port();
    cfg["agent"]["done_flush_wait"] = 4.0;
    Write(root / "a1.txt", "card 4111111111111111\n");
    Write(root / "b_stall.txt", "stalls\n");
    Write(root / "c_after.txt", "card 5555555555554444\n");
    cfg["fs_scanner"]["test_stall_names"] = {"b_stall.txt"};
    cfg["fs_scanner"]["large_file_timeout"] = 1.0;
    cfg["fs_scanner"]["files_in_flight"] = 1;  // a1 is done before b_stall is taken
    Start();
    const fs::path agentLog = dir.path() / "log" / "fs_scanner.log";
    Pump(30,
         [&] { return res.ended || ReadAll(agentLog).find("told to stop") != std::string::npos; });
    relay.Open();
    Pump(40, [&] { return res.ended; });
    Pump(1.0);
    ASSERT_TRUE(res.ended);
    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Complete");
    std::set<std::string> vals;
    for (const auto& h : res.hits) vals.insert(h.value("val", ""));
    EXPECT_EQ(vals, (std::set<std::string>{"4111111111111111", "5555555555554444"}));
    ASSERT_EQ(res.For(P(root / "a1.txt")).size(), 1u);
    EXPECT_EQ(res.For(P(root / "a1.txt"))[0].status, "Scanned")
        << res.For(P(root / "a1.txt"))[0].reason;
    ASSERT_EQ(res.For(P(root / "b_stall.txt")).size(), 1u);
    EXPECT_EQ(res.For(P(root / "b_stall.txt"))[0].reason, "Large file timeout exceeded");
    ASSERT_EQ(res.For(P(root / "c_after.txt")).size(), 1u);
    EXPECT_EQ(res.For(P(root / "c_after.txt"))[0].status, "Scanned");
}

// An agent that does not end when told to (a read that never returns) is
// killed after a grace, and the job goes on with the next files.
TEST_F(WalkerJob, StuckAgentIsKilledAfterAGraceAndTheJobGoesOn) {
    Write(root / "a_stall.txt", "stalls\n");
    Write(root / "b_after.txt", "card 4111111111111111\n");
    cfg["agent"]["done_flush_wait"] = 0.5;
    cfg["fs_scanner"]["test_stall_names"] = {"a_stall.txt"};
    cfg["fs_scanner"]["test_stall_ignores_stop"] = true;
    cfg["fs_scanner"]["large_file_timeout"] = 0.5;
    auto t0 = Clock::now();
    RunToEnd(30);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 20.0);
    EXPECT_EQ(res.LastOstat(), "Filesystem Scan Complete");
    ASSERT_EQ(res.For(P(root / "a_stall.txt")).size(), 1u);
    EXPECT_EQ(res.For(P(root / "a_stall.txt"))[0].status, "Partial");
    ASSERT_EQ(res.For(P(root / "b_after.txt")).size(), 1u);
    EXPECT_EQ(res.For(P(root / "b_after.txt"))[0].status, "Scanned");
    EXPECT_EQ(res.hits.size(), 1u);
}

// The walker and the engine apply one limit rule: a root written with a
// trailing "/" has both the time limit and the hit limit off at top level.
TEST_F(WalkerJob, TopLevelLimitsOffForARootWithTrailingSlash) {
    std::string three;
    for (const char* pan : {"4111111111111111", "5555555555554444", "378282246310005"})
        three += std::string("card ") + pan + "\n";
    Write(root / "top.txt", three);
    Write(root / "sub" / "deep.txt", three);
    cfg["PARMS"]["dirs"] = {P(root) + "/"};
    cfg["fs_scanner"]["disable_limits"] = "TOP LEVEL";
    cfg["fs_scanner"]["max_hits_per_file"] = 1;
    cfg["fs_scanner"]["bl_file_ext"] = "[\"log\"]";
    Write(root / "skip.log", "card 4111111111111111\n");
    RunToEnd();
    std::map<std::string, std::string> st;
    for (const auto& p : res.paths) st[p.path] = p.status;
    EXPECT_EQ(st[P(root) + "/top.txt"], "Scanned");
    EXPECT_EQ(st[P(root) + "/sub/deep.txt"], "Partial");
    EXPECT_EQ(st[P(root) + "/skip.log"], "blacklisted");
    int top = 0;
    for (const auto& h : res.hits) top += h.value("ctx", "") == P(root) + "/top.txt";
    EXPECT_EQ(top, 3);
}

// Names are bytes: every byte value survives the to-agent queue (through a
// real channel), several pairs share one message in order, and a path is
// one line in logs.
TEST(ScanAgentQueue, PathPairsTravelAsBytesAndPathsStayOneLine) {
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    const PathPair pp{"/r/bad\xff\xfe/" + all, "/shown/\xc3\xa9\x80\nx"};
    const PathPair second{"/r/b", "/shown/b"}, empty{"", ""};
    auto [a, b] = IpcChannel::Pair();
    PutPathPair(IpcQueue{a.get(), "toagent"}, pp);
    PutPathPairs(IpcQueue{a.get(), "toagent"}, {second, pp, empty});
    auto item = b->Get("toagent", 2.0);
    ASSERT_TRUE(item.has_value());
    auto back = PathPairsFromQueue(*item);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].truePath, pp.truePath);
    EXPECT_EQ(back[0].displayPath, pp.displayPath);
    item = b->Get("toagent", 2.0);
    ASSERT_TRUE(item.has_value());
    back = PathPairsFromQueue(*item);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].truePath, second.truePath);
    EXPECT_EQ(back[0].displayPath, second.displayPath);
    EXPECT_EQ(back[1].truePath, pp.truePath);
    EXPECT_EQ(back[2].truePath, "");
    EXPECT_EQ(back[2].displayPath, "");
    // Anything else on the queue is not a path pair.
    EXPECT_TRUE(PathPairsFromQueue(json::array({"/a", "/a"})).empty());
    EXPECT_TRUE(PathPairsFromQueue(json("x")).empty());
    EXPECT_TRUE(PathPairsFromQueue(json::array()).empty());
    const json one = json::array({json::binary({'/', 'a'})});
    EXPECT_TRUE(PathPairsFromQueue(one).empty());
    const json three =
        json::array({json::binary({'/', 'a'}), json::binary({'/', 'a'}), json::binary({'/', 'b'})});
    EXPECT_TRUE(PathPairsFromQueue(three).empty());

    EXPECT_EQ(SafeText("a\nb\\c\r\t\x01\x7f\xff"), "a\\nb\\\\c\\r\\t\\x01\\x7f\\xff");
    EXPECT_EQ(SafeText("/plain/name.txt"), "/plain/name.txt");
}

}  // namespace
