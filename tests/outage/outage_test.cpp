// A server outage in the middle of a file job: the development collector is
// stopped while the job runs and started again on the same ports and results
// database. Every hit, path record and the final state must arrive exactly
// once (records in flight at the cut are sent again; the collector keeps one
// per uscookie/monocount). The outage lasts TVX_OUTAGE_SECS seconds (default
// 3; the field case is 30).
//
// Also: the whole agent (with its job and scan processes) killed with SIGKILL
// while records wait in its outbox, then started again.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/luhn.h"
#include "support/proc.h"
#include "support/smallfs.h"
#include "support/tempdir.h"
#include "support/wire_peer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFiles = 400;
constexpr int kHitsPerFile = 10;

// A Visa-range number with its Luhn check digit.
std::string CardNumber(int n) {
    return tvxtest::WithLuhnDigit("4000001" + std::to_string(10000000 + n));  // 15 digits + check
}

// First column of the first row of `sql` as a number (-1 on failure).
long long Query(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return -1;
    }
    sqlite3_busy_timeout(h, 2000);
    long long out = -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// Every row of `sql`, one line each, columns joined by " | " (for messages).
std::string Rows(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(st); ++c) {
                    const unsigned char* t = sqlite3_column_text(st, c);
                    out += (c ? " | " : "") +
                           std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
                }
                out += "\n";
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        // Short: a fast collector takes a small job's records in a few
        // tenths of a second, and an outage must fall inside them.
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// Every process descending from `pid`.
std::vector<pid_t> Descendants(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> kids;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
            if (p <= 0) continue;
            std::ifstream f("/proc/" + std::to_string(p) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(f)), {});
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            kids[ppid].push_back(p);
        }
        ::closedir(d);
    }
    std::vector<pid_t> out = kids[pid];
    for (size_t i = 0; i < out.size(); ++i)
        for (pid_t k : kids[out[i]]) out.push_back(k);
    return out;
}

// Rows waiting on `channel` (0 command, 1 hit) in every outbox file under `dir`.
// Rows of a channel in the outbox files below `dir` (only files whose name
// starts with `prefix`, when given).
long long OutboxRows(const fs::path& dir, int channel, const std::string& prefix = "") {
    long long n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".db" && it->path().parent_path().filename() == "outbox" &&
            it->path().filename().string().rfind(prefix, 0) == 0)
            n += std::max(0LL, Query(it->path(), "SELECT COUNT(*) FROM q WHERE ch = " +
                                                     std::to_string(channel)));
    return n;
}

// A tree of files with card numbers, the jobs file with one file job over
// it, the agent's configuration and the collector, all in one folder.
struct FileJobBench {
    explicit FileJobBench(int files, fs::path dataRoot = {})
        : dir("tvx_outage"), files(files), data(dataRoot.empty() ? root / "root" : dataRoot) {
        fs::create_directories(tree);
        for (int f = 0; f < files; ++f) {
            std::ofstream out(tree / ("f" + std::to_string(f) + ".txt"));
            for (int h = 0; h < kHitsPerFile; ++h)
                out << "order " << f << "-" << h << " paid with "
                    << CardNumber(f * kHitsPerFile + h) << " thanks\n";
        }
        { std::ofstream(root / "pass.txt") << "outage-test-passphrase\n"; }
        fs::permissions(root / "pass.txt", fs::perms::owner_read | fs::perms::owner_write);
        {
            std::ofstream jobs(root / "jobs.json");
            jobs
                << R"({"fs1": {"jid": "fs1", "tmod": "chd_fs", "start": "now-60", "end": "now+3600",)"
                << R"( "prefs": {"path_reporter": {"allowed_statuses":)"
                << R"( ["scanned", "unknown", "partial", "fileerror", "agenterror", "folder"]}},)"
                << R"( "parms": {"cmdline": "scandirs", "fsaction": "fsscan", "dirs": [")"
                << tree.string() << R"("]}}})";
        }
        WriteAgentConfig();
    }
    // Every collector binds the same two held ports, which the agent is
    // configured with; while none runs, the agent's retries are refused.
    std::unique_ptr<tvxtest::BackgroundProcess> Collector(const std::string& out) {
        const fs::path ready = root / "ports";
        fs::remove(ready);
        auto p = std::make_unique<tvxtest::BackgroundProcess>(
            std::vector<std::string>{std::string(TVX_BIN_DIR) + "/tarvex-collector", "--db",
                                     db.string(), "--jobs", (root / "jobs.json").string(),
                                     "--passphrase-file", (root / "pass.txt").string(),
                                     "--cmd-port", cmdPort.str(), "--hit-port", hitPort.str(),
                                     "--ready-file", ready.string(), "--ping-interval", "2"},
            std::map<std::string, std::string>{}, (root / out).string());
        const bool up = WaitFor(
            [&] {
                std::ifstream f(ready);
                std::string line;
                int c = 0, h = 0;
                while (std::getline(f, line)) {
                    if (line.rfind("cmd_port=", 0) == 0) c = std::atoi(line.c_str() + 9);
                    if (line.rfind("hit_port=", 0) == 0) h = std::atoi(line.c_str() + 9);
                }
                return c == cmdPort.port() && h == hitPort.port();
            },
            30s);
        EXPECT_TRUE(up) << "the collector did not come up:\n" << p->Output();
        return p;
    }
    void WriteAgentConfig() const {
        std::ofstream cfg(root / "tarvexagent.cfg");
        cfg << "[agent]\nserver = \"127.0.0.1\"\ncmd_port = " << cmdPort.port()
            << "\nhit_port = " << hitPort.port() << "\nhit_passphrase_file = \""
            << (root / "pass.txt").string() << "\"\ntest_sched_tick = 0.2\ndone_flush_wait = 5\n"
            << extraAgent << "\n[dirs]\nroot = \"" << data.string() << "\"\ntemp = \""
            << (root / "temp").string() << "\"\n[logging]\nfile_level = \"INFO\"\n";
    }
    std::unique_ptr<tvxtest::BackgroundProcess> Agent(const std::string& out) const {
        return std::make_unique<tvxtest::BackgroundProcess>(
            std::vector<std::string>{TVX_AGENT_EXE, "run"},
            std::map<std::string, std::string>{
                {"TARVEX_AGENT_CFG", (root / "tarvexagent.cfg").string()}},
            (root / out).string());
    }
    long long Count(const std::string& sql) const { return Query(db, sql); }

    tvxtest::TempDir dir;
    const int files;
    const fs::path root = dir.path();
    const fs::path data;     // the agent's root folder
    std::string extraAgent;  // more [agent] lines (WriteAgentConfig again after a change)
    const fs::path tree = root / "tree";
    const fs::path db = root / "results.db";
    const tvxtest::HeldPort cmdPort, hitPort;
};

// Records of each sender (uscookie) in `table` that are missing inside the
// run of counters it sent (a sender numbers its records from 0 on).
long long GapsPerSender(const FileJobBench& b, const std::string& table) {
    return b.Count(
        "SELECT COALESCE(SUM(m + 1 - n), 0) FROM (SELECT MAX(monocount) AS m, "
        "COUNT(DISTINCT monocount) AS n FROM " +
        table + " GROUP BY uscookie)");
}

}  // namespace

TEST(Outage, CollectorStoppedMidJobEverythingArrivesOnce) {
    FileJobBench b(kFiles);
    const fs::path& root = b.root;
    const fs::path& db = b.db;
    auto collector = [&](const std::string& out) { return b.Collector(out); };
    double outage = 3;
    if (const char* v = std::getenv("TVX_OUTAGE_SECS")) outage = std::atof(v);

    auto col = collector("collector1.out");
    ASSERT_TRUE(WaitFor([&] { return Query(db, "SELECT COUNT(*) FROM job_state") >= 0; }, 10s));
    auto agentProc = b.Agent("agent.out");
    auto& agent = *agentProc;

    // Stopped as soon as the job has started and its first records are in.
    ASSERT_TRUE(WaitFor([&] { return Query(db, "SELECT COUNT(*) FROM paths") > 0; }, 60s))
        << agent.Output();
    col->Signal(SIGTERM);
    ASSERT_TRUE(col->Wait(15).has_value());
    const long long before = Query(db, "SELECT COUNT(*) FROM hits");
    std::this_thread::sleep_for(std::chrono::duration<double>(outage));
    col = collector("collector2.out");
    auto back = Clock::now();

    const long long want = kFiles * kHitsPerFile;
    bool done = WaitFor(
        [&] {
            return Query(db,
                         "SELECT COUNT(*) FROM job_state WHERE jid = 'fs1' AND pstate = 'DONE'") ==
                       1 &&
                   Query(db, "SELECT COUNT(*) FROM hits") >= want - 100;
        },
        120s);
    std::this_thread::sleep_for(2s);  // anything sent twice would arrive now
    const double took = std::chrono::duration<double>(Clock::now() - back).count();
    auto text = [](const fs::path& p) {
        std::ifstream f(p);
        return std::string((std::istreambuf_iterator<char>(f)), {});
    };
    auto cmdLines = [&](const fs::path& p) {
        std::istringstream in(text(p));
        std::string out, line;
        while (std::getline(in, line))
            if (line.find(" cmd ") != std::string::npos) out += line + "\n";
        return out;
    };
    EXPECT_TRUE(done) << "after " << took << " s\n"
                      << cmdLines(root / "collector1.out") << "--\n"
                      << cmdLines(root / "collector2.out")
                      << text(root / "root/logs/tarvexagent.log").substr(0, 6000);
    EXPECT_LT(before, want) << "the outage did not fall in the middle of the job";
    EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM hits"), want);
    EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM (SELECT DISTINCT uscookie, monocount FROM hits)"),
              want);
    EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM hits WHERE opened = 1"), want);
    EXPECT_EQ(
        Query(db, "SELECT COUNT(*) FROM paths WHERE path LIKE '%.txt' AND status = 'Scanned'"),
        kFiles);
    EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM paths WHERE status = 'Partial'"), 0);
    EXPECT_EQ(Query(db, "SELECT COUNT(*) FROM paths"),
              Query(db, "SELECT COUNT(*) FROM (SELECT DISTINCT uscookie, monocount FROM paths)"));
    EXPECT_EQ(Query(db,
                    "SELECT COUNT(*) FROM (SELECT path FROM paths GROUP BY path HAVING "
                    "COUNT(*) > 1)"),
              0);

    agent.Signal(SIGTERM);
    EXPECT_TRUE(agent.Wait(20).has_value());
    col->Signal(SIGTERM);
    col->Wait(15);
}

TEST(Outage, AgentKilledMidJobQueuedRecordsArriveOnceAfterRestart) {
    // Enough files that the job is still running at the kill.
    FileJobBench b(kFiles * 8);
    auto col = b.Collector("collector1.out");
    ASSERT_TRUE(WaitFor([&] { return b.Count("SELECT COUNT(*) FROM job_state") >= 0; }, 10s));
    auto agent = b.Agent("agent1.out");
    ASSERT_TRUE(WaitFor([&] { return b.Count("SELECT COUNT(*) FROM hits") > 0; }, 60s))
        << agent->Output() << "\ncollector:\n"
        << col->Output();

    // The server goes away; records pile up in the outboxes; then the agent
    // and every process under it die at once.
    col->Signal(SIGTERM);
    ASSERT_TRUE(col->Wait(15).has_value());
    // Records handed to the socket before the sender noticed the outage are
    // written back to disk when it does: kill only after the hit sender has
    // seen the connection go (a record still in the socket at a kill is lost)
    // and records wait on disk.
    const fs::path scanLog = b.root / "root" / "logs" / "fs_scanner.log";
    ASSERT_TRUE(WaitFor(
        [&] {
            std::ifstream f(scanLog);
            const std::string text((std::istreambuf_iterator<char>(f)), {});
            return text.find("Outbox hits: the server's hit channel connection is gone") !=
                       std::string::npos &&
                   OutboxRows(b.root / "root", 1) > 50 &&
                   OutboxRows(b.root / "root", 1, "ob_hits_") > 0;
        },
        30s))
        << "no records queued during the outage";
    std::vector<pid_t> all = Descendants(agent->Pid());
    all.insert(all.begin(), agent->Pid());
    for (pid_t p : all) ::kill(p, SIGSTOP);  // none reacts to another's death
    for (pid_t p : all) ::kill(p, SIGKILL);
    ASSERT_TRUE(agent->Wait(10).has_value());
    const long long arrived = b.Count("SELECT COUNT(*) FROM hits");
    ASSERT_GT(OutboxRows(b.root / "root", 1), 0);
    EXPECT_EQ(b.Count("SELECT COUNT(*) FROM job_state WHERE jid = 'fs1' AND pstate IN "
                      "('STARTING', 'RUNNING')"),
              1)
        << "the job should still have been running at the kill\n"
        << Rows(b.db, "SELECT received, pstate, ostat FROM job_progress");

    col = b.Collector("collector2.out");
    agent = b.Agent("agent2.out");
    const bool ended = WaitFor(
        [&] {
            return b.Count(
                       "SELECT COUNT(*) FROM job_state WHERE jid = 'fs1' AND pstate = "
                       "'EXITED'") == 1 &&
                   b.Count(
                       "SELECT COUNT(*) FROM job_messages WHERE jid = 'fs1' AND txt = "
                       "'EXITED: Agent Restarted'") == 1 &&
                   OutboxRows(b.root / "root", 0) + OutboxRows(b.root / "root", 1) == 0;
        },
        60s);
    std::this_thread::sleep_for(2s);  // anything sent twice would arrive now
    EXPECT_TRUE(ended)
        << Rows(b.db, "SELECT received, pstate, ostat FROM job_progress")
        << Rows(b.db,
                "SELECT txt, COUNT(*), MIN(received), MAX(received) FROM job_messages GROUP BY txt")
        << "outbox rows left: " << OutboxRows(b.root / "root", 0) << " + "
        << OutboxRows(b.root / "root", 1);
    // Every record queued before the kill arrived (the outboxes are empty),
    // once, none missing between the first and the last of each sender.
    EXPECT_GT(b.Count("SELECT COUNT(*) FROM hits"), arrived);
    EXPECT_EQ(b.Count("SELECT COUNT(*) FROM hits"),
              b.Count("SELECT COUNT(*) FROM (SELECT DISTINCT uscookie, monocount FROM hits)"));
    EXPECT_EQ(b.Count("SELECT COUNT(*) FROM hits WHERE opened = 1"),
              b.Count("SELECT COUNT(*) FROM hits"));
    EXPECT_EQ(GapsPerSender(b, "hits"), 0);
    EXPECT_EQ(GapsPerSender(b, "paths"), 0);
    EXPECT_EQ(b.Count("SELECT COUNT(*) FROM paths"),
              b.Count("SELECT COUNT(*) FROM (SELECT DISTINCT uscookie, monocount FROM paths)"));
    // The killed job is not run again: it stays EXITED.
    EXPECT_EQ(b.Count("SELECT COUNT(*) FROM job_state WHERE jid = 'fs1' AND pstate = 'EXITED'"), 1);
    EXPECT_EQ(b.Count("SELECT COUNT(*) FROM job_progress WHERE jid = 'fs1' AND pstate = 'DONE'"),
              0);

    agent->Signal(SIGTERM);
    EXPECT_TRUE(agent->Wait(20).has_value());
    col->Signal(SIGTERM);
    col->Wait(15);
}

// The self-test task through an outage: its path records, its test hits
// (held in memory only, never on disk), its job messages and its final state
// all arrive, none lost, none twice where the record has an identifier.
TEST(Outage, CollectorStoppedDuringADummyJobEverythingArrivesOnce) {
    double outage = 3;
    if (const char* v = std::getenv("TVX_OUTAGE_SECS")) outage = std::atof(v);
    // Still running when the server is back: unstorable hits wait for it.
    const double jobtime = outage + 5;
    FileJobBench b(0);
    {
        std::ofstream jobs(b.root / "jobs.json");
        jobs << R"({"d1": {"jid": "d1", "tmod": "dummy", "start": "now-60", "end": "now+3600",)"
             << R"( "prefs": {}, "parms": {"jobtime": )" << jobtime << "}}}";
    }
    auto col = b.Collector("collector1.out");
    ASSERT_TRUE(WaitFor([&] { return b.Count("SELECT COUNT(*) FROM job_state") >= 0; }, 10s));
    auto agent = b.Agent("agent.out");
    ASSERT_TRUE(WaitFor([&] { return b.Count("SELECT COUNT(*) FROM hits") >= 4; }, 60s))
        << agent->Output();
    col->Signal(SIGTERM);
    ASSERT_TRUE(col->Wait(15).has_value());
    const long long before = b.Count("SELECT COUNT(*) FROM hits");
    std::this_thread::sleep_for(std::chrono::duration<double>(outage));
    col = b.Collector("collector2.out");

    const bool done = WaitFor(
        [&] {
            return b.Count("SELECT COUNT(*) FROM job_state WHERE jid = 'd1' AND pstate = 'DONE'") ==
                   1;
        },
        std::chrono::seconds(120 + static_cast<int>(jobtime)));
    std::this_thread::sleep_for(2s);  // anything sent twice would arrive now
    ASSERT_TRUE(done) << Rows(b.db, "SELECT received, pstate, ostat FROM job_progress");
    EXPECT_GT(b.Count("SELECT COUNT(*) FROM hits"), before) << "nothing was sent in the outage";
    // Each sender numbers its test records from 1: every number, once.
    for (const char* table : {"hits", "paths"}) {
        SCOPED_TRACE(table);
        const std::string t = table;
        EXPECT_EQ(
            b.Count("SELECT COUNT(*) FROM " + t),
            b.Count("SELECT COUNT(*) FROM (SELECT DISTINCT uscookie, monocount FROM " + t + ")"));
        EXPECT_EQ(
            b.Count("SELECT COALESCE(SUM(m - l + 1 - n), -1) FROM (SELECT MIN(monocount) AS l, "
                    "MAX(monocount) AS m, COUNT(*) AS n FROM " +
                    t + " GROUP BY uscookie)"),
            0);
        EXPECT_EQ(b.Count("SELECT MAX(l) FROM (SELECT MIN(monocount) AS l FROM " + t +
                          " GROUP BY uscookie)"),
                  1);
    }
    // Two test hits per path record.
    EXPECT_EQ(b.Count("SELECT COUNT(*) FROM hits"), 2 * b.Count("SELECT COUNT(*) FROM paths"));
    // One job message per progress tick (messages arrive at least once;
    // ticks are told apart by their percentage).
    const long long ticks = b.Count(
        "SELECT COUNT(DISTINCT oprog) FROM job_progress WHERE jid = 'd1' AND ostat = 'Ticking'");
    EXPECT_GE(ticks, static_cast<long long>(jobtime / 2));
    EXPECT_GE(b.Count("SELECT COUNT(*) FROM job_messages WHERE jid = 'd1' AND txt = 'dummy "
                      "scanner test message'"),
              ticks);

    agent->Signal(SIGTERM);
    EXPECT_TRUE(agent->Wait(20).has_value());
    col->Signal(SIGTERM);
    col->Wait(15);
}

namespace {

// Processes whose parent is `pid`.
std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> out;
    for (pid_t p : Descendants(pid)) {
        std::ifstream f("/proc/" + std::to_string(p) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid) out.push_back(p);
    }
    return out;
}

std::string JobLog(const FileJobBench& b) {
    return Rows(b.db, "SELECT received, pstate, ostat FROM job_progress") +
           Rows(b.db, "SELECT lvl, mkey, txt FROM job_messages");
}

}  // namespace

// The job process of a file job killed from outside (as the OOM killer
// would): the job ends EXITED with the reason, never DONE.
TEST(EndStates, KilledFileJobProcessIsExitedWithTheReason) {
    FileJobBench b(kFiles * 8);
    auto col = b.Collector("collector.out");
    ASSERT_TRUE(WaitFor([&] { return b.Count("SELECT COUNT(*) FROM job_state") >= 0; }, 10s));
    auto agent = b.Agent("agent.out");
    ASSERT_TRUE(WaitFor([&] { return b.Count("SELECT COUNT(*) FROM paths") > 0; }, 60s))
        << agent->Output();
    const auto jobs = Children(agent->Pid());
    ASSERT_EQ(jobs.size(), 1u) << "one job process under the agent";
    ASSERT_EQ(::kill(jobs[0], SIGKILL), 0);
    const bool ended = WaitFor(
        [&] {
            return b.Count(
                       "SELECT COUNT(*) FROM job_state WHERE jid = 'fs1' AND pstate = "
                       "'EXITED'") == 1 &&
                   b.Count(
                       "SELECT COUNT(*) FROM job_messages WHERE jid = 'fs1' AND lvl = 3 AND "
                       "txt = 'EXITED: job process killed by signal 9'") == 1;
        },
        30s);
    EXPECT_TRUE(ended) << JobLog(b);
    EXPECT_EQ(b.Count("SELECT COUNT(*) FROM job_progress WHERE jid = 'fs1' AND pstate = 'DONE'"),
              0);
    EXPECT_LT(b.Count("SELECT COUNT(*) FROM paths WHERE path LIKE '%.txt'"), b.files)
        << "the job should have been cut short";
    agent->Signal(SIGTERM);
    EXPECT_TRUE(agent->Wait(20).has_value());
    col->Signal(SIGTERM);
    col->Wait(15);
}

// A finished job is not run again when the job-state store is damaged or
// emptied while the agent is down, though the server offers the job again.
TEST(EndStates, DamagedOrEmptiedStoreRunsNoFinishedJobAgain) {
    FileJobBench b(40);
    auto col = b.Collector("collector.out");
    ASSERT_TRUE(WaitFor([&] { return b.Count("SELECT COUNT(*) FROM job_state") >= 0; }, 10s));
    auto agent = b.Agent("agent1.out");
    const long long want = 40 * kHitsPerFile;
    ASSERT_TRUE(WaitFor(
        [&] {
            return b.Count(
                       "SELECT COUNT(*) FROM job_state WHERE jid = 'fs1' AND pstate = "
                       "'DONE'") == 1 &&
                   b.Count("SELECT COUNT(*) FROM hits") == want;
        },
        60s))
        << JobLog(b);
    agent->Signal(SIGTERM);
    ASSERT_TRUE(agent->Wait(20).has_value());
    fs::path store;
    for (const auto& e : fs::directory_iterator(b.data / "data" / "low"))
        if (e.path().filename().string().rfind("agent_", 0) == 0 && e.path().extension() == ".db")
            store = e.path();
    ASSERT_FALSE(store.empty());

    struct Case {
        const char* name;
        std::string content;
    };
    std::string junk(16384, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) & 0xff);
    int n = 2;
    for (const Case& c : {Case{"random bytes", junk}, Case{"zero bytes", ""}}) {
        SCOPED_TRACE(c.name);
        std::ofstream(store, std::ios::binary | std::ios::trunc) << c.content;
        const long long offered = b.Count("SELECT COUNT(*) FROM messages WHERE type = 'WHAT_JOBS'");
        agent = b.Agent("agent" + std::to_string(n++) + ".out");
        // The server hands the job out again; the agent answers with its end.
        ASSERT_TRUE(WaitFor(
            [&] {
                return b.Count("SELECT COUNT(*) FROM messages WHERE type = 'WHAT_JOBS'") > offered;
            },
            30s))
            << agent->Output();
        std::this_thread::sleep_for(4s);  // a job started again would have reported by now
        EXPECT_EQ(b.Count("SELECT COUNT(*) FROM job_progress WHERE jid = 'fs1' AND ostat = "
                          "'Starting'"),
                  1)
            << JobLog(b);
        EXPECT_EQ(b.Count("SELECT COUNT(*) FROM hits"), want);
        EXPECT_EQ(b.Count("SELECT pstate = 'DONE' FROM job_state WHERE jid = 'fs1'"), 1);
        agent->Signal(SIGTERM);
        ASSERT_TRUE(agent->Wait(20).has_value());
    }
    col->Signal(SIGTERM);
    col->Wait(15);
}

// The agent's data folder on a small file system that fills up while the
// server is away: the scan waits for room rather than dropping, and once
// the server is back either every record arrives and the job is DONE, or
// the job ends EXITED with a job message that says how many were lost.
TEST(EndStates, FullDiskDuringAnOutageLosesNothingSilently) {
    tvxtest::SmallFs small("6m");
    if (!small.Mounted()) GTEST_SKIP() << small.WhyNot();
    constexpr int kFullFiles = 1500;
    FileJobBench b(kFullFiles, small.Path() / "root");
    b.extraAgent = "outbox_mem_mb = 1";
    b.WriteAgentConfig();
    auto col = b.Collector("collector1.out");
    ASSERT_TRUE(WaitFor([&] { return b.Count("SELECT COUNT(*) FROM job_state") >= 0; }, 10s));
    auto agent = b.Agent("agent.out");
    ASSERT_TRUE(WaitFor([&] { return b.Count("SELECT COUNT(*) FROM paths") > 0; }, 60s))
        << agent->Output();
    col->Signal(SIGTERM);
    ASSERT_TRUE(col->Wait(15).has_value());
    small.Fill();
    std::this_thread::sleep_for(6s);  // records pile up in memory; the scan waits
    const long long before = b.Count("SELECT COUNT(*) FROM paths WHERE path LIKE '%.txt'");
    col = b.Collector("collector2.out");
    const bool ended = WaitFor(
        [&] {
            return b.Count(
                       "SELECT COUNT(*) FROM job_state WHERE jid = 'fs1' AND pstate IN "
                       "('DONE', 'EXITED')") == 1;
        },
        180s);
    ASSERT_TRUE(ended) << JobLog(b);
    std::this_thread::sleep_for(3s);  // the last records after the final state
    EXPECT_LT(before, kFullFiles) << "the outage did not fall in the middle of the job";
    const long long paths = b.Count("SELECT COUNT(*) FROM paths WHERE path LIKE '%.txt'");
    const long long hits = b.Count("SELECT COUNT(DISTINCT uscookie || '/' || monocount) FROM hits");
    const long long missing = (kFullFiles - paths) + (kFullFiles * kHitsPerFile - hits);
    std::cout << "full disk outage: " << paths << " path records and " << hits << " hits arrived, "
              << missing << " missing\n";
    const long long lostMsgs = b.Count(
        "SELECT COUNT(*) FROM job_messages WHERE jid = 'fs1' AND lvl = 3 AND txt LIKE '%records "
        "lost%'");
    if (b.Count("SELECT pstate = 'DONE' FROM job_state WHERE jid = 'fs1'") == 1) {
        EXPECT_EQ(missing, 0) << JobLog(b);
        EXPECT_EQ(lostMsgs, 0);
    } else {
        // The message names the count; it covers at least what is missing.
        const std::string txt = Rows(b.db,
                                     "SELECT txt FROM job_messages WHERE jid = 'fs1' AND txt LIKE "
                                     "'%records lost%' LIMIT 1");
        ASSERT_EQ(lostMsgs, 1) << JobLog(b);
        const long long told = std::atoll(txt.substr(txt.find(": ") + 2).c_str());
        EXPECT_GE(told, missing) << txt;
        EXPECT_GT(told, 0) << txt;
    }
    agent->Signal(SIGTERM);
    EXPECT_TRUE(agent->Wait(30).has_value());
    col->Signal(SIGTERM);
    col->Wait(15);
}

// Started on a full disk, the agent stays up, takes no job and tells the
// server why; once space is freed it takes the job and runs it.
TEST(EndStates, AgentOnAFullDiskTakesNoJobAndSaysWhyUntilThereIsRoom) {
    tvxtest::SmallFs small("8m");
    if (!small.Mounted()) GTEST_SKIP() << small.WhyNot();
    FileJobBench b(20, small.Path() / "root");
    auto col = b.Collector("collector.out");
    ASSERT_TRUE(WaitFor([&] { return b.Count("SELECT COUNT(*) FROM job_state") >= 0; }, 10s));
    {
        // The data folder exists (an agent ran before); then the disk fills.
        fs::create_directories(b.data);
        small.Fill();
    }
    auto agent = b.Agent("agent.out");
    const bool told = WaitFor(
        [&] {
            return b.Count(
                       "SELECT COUNT(*) FROM job_messages WHERE jid = 'fs1' AND lvl = 3 AND "
                       "mkey = 'agent_degraded' AND txt LIKE 'The agent cannot take jobs: no "
                       "space left in folder %'") == 1;
        },
        30s);
    EXPECT_TRUE(told) << JobLog(b) << agent->Output();
    EXPECT_TRUE(agent->Running());
    EXPECT_EQ(b.Count("SELECT COUNT(*) FROM job_progress WHERE jid = 'fs1'"), 0);
    small.Unfill();
    EXPECT_TRUE(WaitFor(
        [&] {
            return b.Count(
                       "SELECT COUNT(*) FROM job_state WHERE jid = 'fs1' AND pstate = "
                       "'DONE'") == 1;
        },
        60s))
        << JobLog(b);
    EXPECT_EQ(b.Count("SELECT COUNT(*) FROM hits"), 20 * kHitsPerFile);
    agent->Signal(SIGTERM);
    EXPECT_TRUE(agent->Wait(30).has_value());
    col->Signal(SIGTERM);
    col->Wait(15);
}
