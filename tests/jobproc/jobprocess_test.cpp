// Job processes end to end: real job processes (the agent's job entry, run by
// tvxtestchild, which adds the test task modules), a
// real ZeroMQ server (ROUTER sockets on ephemeral ports) on both channels,
// the real job table and job-state store.
#include "cnc/jobprocess.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cnc/dummymod.h"
#include "cnc/jobstore.h"
#include "cnc/jobtable.h"
#include "cnc/wire.h"
#include "config/jsonconv.h"
#include "config/plat.h"
#include "config/prefschema.h"
#include "platform/env.h"
#include "platform/jobobject.h"
#include "platform/process.h"
#include "support/procs.h"
#include "support/tempdir.h"
#include "support/wire_peer.h"

using namespace tvx;
using json = nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Seconds on the steady clock, so a change of the wall clock during a test cannot distort a
// measured duration.
double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Plays the server: a ROUTER on the command port and one on the hit port.
struct FakeServer {
    // Declared before the sockets: members are destroyed in reverse order, so both sockets are
    // closed before the context ends, which would otherwise wait for them.
    zmq::context_t ctx{1};
    zmq::socket_t cmd{ctx, zmq::socket_type::router};
    zmq::socket_t hit{ctx, zmq::socket_type::router};
    // Known only after the constructor has bound the sockets. SetUp copies them into the agent
    // configuration.
    int cmdPort = 0, hitPort = 0;
    std::vector<AgentMsg> msgs;          // command channel, in arrival order
    std::vector<HitChannelMsg> hitMsgs;  // hit channel

    FakeServer() {
        cmd.set(zmq::sockopt::linger, 0);
        hit.set(zmq::sockopt::linger, 0);
        cmdPort = tvxtest::BindEphemeral(cmd);
        hitPort = tvxtest::BindEphemeral(hit);
    }
    // Takes everything that arrives within `ms`.
    void Drain(int ms) {
        zmq::pollitem_t items[] = {{cmd.handle(), 0, ZMQ_POLLIN, 0},
                                   {hit.handle(), 0, ZMQ_POLLIN, 0}};
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        do {
            zmq::poll(items, 2, std::chrono::milliseconds(10));
            while (auto f = TryRecvMultipart(cmd))
                msgs.push_back(ParseAgentMsg({f->begin() + 1, f->end()}));
            while (auto f = TryRecvMultipart(hit))
                hitMsgs.push_back(ParseHitChannelMsg({f->begin() + 1, f->end()}));
        } while (Clock::now() < deadline);
    }
    // Drains until the job's last progress is `state` or `ms` have passed: a
    // loaded machine may deliver a job's last words after its process ended.
    void DrainUntilState(const std::string& jid, const std::string& state, int ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        do {
            Drain(50);
            auto prog = Progress(jid);
            if (!prog.empty() && prog.back()["pstate"] == state) return;
        } while (Clock::now() < deadline);
    }
    std::vector<json> Progress(const std::string& jid) const {
        std::vector<json> out;
        for (const auto& m : msgs)
            if (m.type == "JOB_PROGRESS" && m.body.contains(jid)) out.push_back(m.body[jid]);
        return out;
    }
    std::vector<json> Messages(const std::string& jid) const {
        std::vector<json> out;
        for (const auto& m : msgs)
            if (m.type == "JOB_MESSAGE" && m.body.value("jid", "") == jid) out.push_back(m.body);
        return out;
    }
    std::vector<json> Hits(const std::string& type) const {
        std::vector<json> out;
        for (const auto& h : hitMsgs)
            if (h.type == type) out.push_back(json::parse(h.body.data));
        return out;
    }
};

#if !defined(_WIN32)
// Nice value of a process (field 19 of /proc/<pid>/stat).
int NiceOf(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i) rest >> field;
    return std::stoi(field);
}
#endif

// Open for an hour on both sides of now, so the first schedule check finds the job due and it
// cannot run out during a test.
json Window() {
    auto now = std::chrono::system_clock::now();
    return json{{"start", JobDateTimeJson(now - std::chrono::hours(1))},
                {"end", JobDateTimeJson(now + std::chrono::hours(1))}};
}

class JobProcTest : public ::testing::Test {
protected:
    tvxtest::TempDir dir{"jobproc"};
    FakeServer server;
    CfgTree cfg;
    JobStore store;
    zmq::socket_t agentSock{server.ctx, zmq::socket_type::dealer};
    std::unique_ptr<JobProcesses> jp;
    std::unique_ptr<JobTable> table;

    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "log");
        cfg = json{{"agent",
                    {{"server", "127.0.0.1"},
                     {"cmd_port", server.cmdPort},
                     {"hit_port", server.hitPort},
                     {"agent_id", "aid0123"}}},
                   {"dirs", {{"log", (dir.path() / "log").string()}}},
                   {"logging", {{"console_level", "CRITICAL"}, {"file_level", "DEBUG"}}}};
        store.Open(dir.path(), "aid0123");
        agentSock.set(zmq::sockopt::linger, 0);
        agentSock.connect(TcpEndpoint("127.0.0.1", server.cmdPort));
        Make({});
    }
    void Make(JobProcOptions o, std::set<std::string> extraMods = {}) {
        // The agent's job entry, in the executable that also has the test task modules.
        o.child.exe = TVX_TEST_CHILD_EXE;
        o.taskModVer = "9.9.9-test";
        jp = std::make_unique<JobProcesses>(
            cfg,
            [this](const std::vector<std::string>& f) {
                encode_and_send_multipart(agentSock, f);
                return true;
            },
            o);
        JobTableOptions to;
        to.taskMods.insert(extraMods.begin(), extraMods.end());
        // Cases start side by side; the schedule tick is not run to free slots.
        to.maxRunning = 16;
        table = std::make_unique<JobTable>(store, *jp, to);
    }
    // Admits a job and lets the schedule tick start it.
    void Admit(const std::string& jid, const std::string& tmod, const json& parms,
               json extra = json::object()) {
        json rec = Window();
        rec["jid"] = jid;
        rec["tmod"] = tmod;
        rec["prefs"] = json::object();
        rec["parms"] = parms;
        rec.update(extra);
        table->MergeJobs(json{{jid, rec}});
        table->SchedCheck();
    }
    // Runs the loop's job step and the server until `pred` holds.
    bool RunUntil(const std::function<bool()>& pred, double timeoutSec) {
        auto t0 = Clock::now();
        while (Since(t0) < timeoutSec) {
            jp->CheckJobs(*table);
            server.Drain(50);
            if (pred()) return true;
        }
        return false;
    }
    bool HasState(const std::string& jid, const std::string& pstate) {
        for (const auto& p : server.Progress(jid))
            if (p.value("pstate", "") == pstate) return true;
        return false;
    }
    std::string LogText(const std::string& name) {
        std::ifstream f(dir.path() / "log" / name);
        return std::string((std::istreambuf_iterator<char>(f)), {});
    }
};

}  // namespace

TEST_F(JobProcTest, DummyJobRunsTicksFinishesAndIsDone) {
    Admit("job1", "dummy", {{"jobtime", 2}});
    ASSERT_NE(table->Find("job1"), nullptr);
    auto t0 = Clock::now();
    ASSERT_TRUE(RunUntil([&] { return table->Size() == 0; }, 8.0)) << "job never ended";
    server.Drain(300);
    // The time includes the 0.3 s drain above, so a 2 s job has about 4.7 s to leave the table.
    EXPECT_LT(Since(t0), 5.0);

    auto prog = server.Progress("job1");
    // The least possible sequence is STARTING, RUNNING, Finished and DONE. Ticks come in between,
    // and the indexes below rely on this minimum.
    ASSERT_GE(prog.size(), 4u);
    EXPECT_EQ(prog.front()["pstate"], "STARTING");
    EXPECT_EQ(prog.front()["ostat"], "Starting");
    EXPECT_EQ(prog[1]["pstate"], "RUNNING");
    EXPECT_EQ(prog[1]["ostat"], "Start OK");
    int ticks = 0;
    for (const auto& p : prog)
        if (p["ostat"] == "Ticking") {
            ++ticks;
            EXPECT_GT(p["oprog"].get<double>(), 0.0);
        }
    EXPECT_GE(ticks, 1);
    EXPECT_LE(ticks, 3);
    // The closing DONE comes last, so the job's own final report is the one before it.
    const json& fin = prog[prog.size() - 2];
    EXPECT_EQ(fin["ostat"], "Finished");
    EXPECT_EQ(fin["oprog"].get<double>(), 100.0);
    EXPECT_EQ(fin["ustat"], "exited 1");
    // `ext` is JSON carried inside a string. Parsing it first makes the comparison independent of
    // key order and spacing.
    EXPECT_EQ(json::parse(fin["ext"].get<std::string>()),
              (json{{"1", "jelly"}, {"2", "problem?"}}));
    EXPECT_EQ(prog.back()["pstate"], "DONE");
    EXPECT_EQ(store.Cached("job1"), "DONE");

    auto msgs = server.Messages("job1");
    ASSERT_GE(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["txt"], "dummy scanner test message");
    EXPECT_EQ(msgs[0]["lvl"], 6);

    // Hit channel: one path record and two hits per cycle (about 0.5 s each).
    auto files = server.Hits("file_v307");
    auto hits = server.Hits("hit_v307");
    ASSERT_GE(files.size(), 2u);
    EXPECT_LE(files.size(), 6u);
    // Each path record has two hits, but the run may be cut between them, so the hits of one cycle
    // may be missing: 4 path records need at least 6 hits.
    ASSERT_GE(hits.size(), 2 * files.size() - 2);
    const json& f1 = files[0];
    EXPECT_EQ(f1["aid"], "aid0123");
    EXPECT_EQ(f1["job"], "job1");
    EXPECT_EQ(f1["path"], "/not/a/real/path/to/test_file1.txt");
    EXPECT_EQ(f1["status"], "Scanned");
    EXPECT_EQ(f1["reason"], "ok");
    // Compared as raw text, unlike the `ext` of the progress message, so key order and spacing
    // count here.
    EXPECT_EQ(f1["ext"], "{\"Test\":\"Data\",\"n\":\"1\"}");
    EXPECT_EQ(f1["mime"], "text/plain");
    EXPECT_EQ(f1["magic"], "Text File");
    EXPECT_EQ(f1["menc"], "");
    EXPECT_EQ(f1["monocount"], 1);
    EXPECT_FALSE(f1.contains("TL"));
    EXPECT_TRUE(std::regex_match(f1["uscookie"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    // The cookie stays the same for the whole stream while the counter goes up by one per record.
    EXPECT_EQ(files[1]["monocount"], 2);
    EXPECT_EQ(files[1]["uscookie"], f1["uscookie"]);

    const json& card = hits[0];
    EXPECT_EQ(card["ctx"], "/not/a/real/path/to/test_file2.txt");
    EXPECT_EQ(card["typ"], "PAN");
    EXPECT_EQ(card["val"], "4111111111111111");
    EXPECT_EQ(card["fh"], "- ");
    EXPECT_EQ(card["start"], 1);
    EXPECT_EQ(card["end"], 30);
    // `smatch` keeps the text as found, with its spaces, while `val` above holds the bare digits.
    // For the track hit below the two are equal.
    EXPECT_EQ(card["smatch"], "4111 1111 1111 1111");
    EXPECT_EQ(card["snip0"], "Test data before test PAN: ");
    EXPECT_EQ(card["snip1"], " ...after pan hit #1 test data");
    EXPECT_EQ(card["fx"], json::array());
    EXPECT_EQ(card["fxtot"], 0);
    EXPECT_EQ(card["monocount"], 1);
    // The keys must be absent altogether, since a null value would still count as contained.
    EXPECT_FALSE(card.contains("subtyp") || card.contains("lineno") || card.contains("TL"));
    const json& track = hits[1];
    EXPECT_EQ(track["typ"], "tt_track2");
    EXPECT_EQ(track["val"], ";4111111111111111=99011200XXXX00000000?");
    EXPECT_EQ(track["smatch"], track["val"]);
    EXPECT_EQ(track["fh"], "");
    EXPECT_EQ(track["snip1"], " ...after track hit #2 test data");
    EXPECT_EQ(track["monocount"], 2);
    EXPECT_EQ(track["ctx"], card["ctx"]);
    EXPECT_EQ(track["uscookie"], card["uscookie"]);
    // Hits and path records are numbered separately. Both start at 1 here, so only the cookie
    // together with the counter identifies a record.
    EXPECT_NE(card["uscookie"], f1["uscookie"]);
    // The third hit opens the next cycle: the path changes to file3 but the counter runs on from
    // 2.
    EXPECT_EQ(hits[2]["monocount"], 3);
    EXPECT_EQ(hits[2]["ctx"], "/not/a/real/path/to/test_file3.txt");

    std::string log = LogText("dummymod.log");
    EXPECT_NE(log.find("Dummy mod procmain STARTING"), std::string::npos) << log;
    EXPECT_NE(log.find("Commencing dummy job, jobtime = 2"), std::string::npos);
    EXPECT_NE(log.find("Dummy mod About to shut down"), std::string::npos);
    EXPECT_NE(log.find("Dummy mod Done"), std::string::npos);
}

TEST_F(JobProcTest, StopJobEndsARunningDummyQuicklyAndItStillFinishes) {
    Admit("job2", "dummy", {{"jobtime", 60}},
          json{{"prefs", {{"performance", {{"cpu_priority", "LOW"}}}}}});
    ASSERT_TRUE(RunUntil([&] { return HasState("job2", "RUNNING"); }, 5.0));
#if !defined(_WIN32)
    // The job process lowered its own priority before it reported RUNNING.
    EXPECT_EQ(NiceOf(table->Find("job2")->proc->Pid()), 10);
#endif
    auto t0 = Clock::now();
    auto stopped = jp->StopJob(*table, {"job2"});
    EXPECT_LT(Since(t0), 1.5);
    EXPECT_EQ(stopped, std::vector<std::string>{"job2"});
    ASSERT_TRUE(RunUntil([&] { return table->Size() == 0; }, 3.0));
    server.DrainUntilState("job2", "DONE", 5000);
    auto prog = server.Progress("job2");
    ASSERT_GE(prog.size(), 2u);
    EXPECT_EQ(prog[prog.size() - 2]["ostat"], "Finished");
    EXPECT_EQ(prog.back()["pstate"], "DONE");
    // Nothing left to stop.
    EXPECT_TRUE(jp->StopJob(*table, {"job2"}).empty());
}

TEST_F(JobProcTest, AbortDuringStartStaysUserAbortEvenWhenRunningIsReadAfterIt) {
    Admit("job2a", "dummy", {{"jobtime", 60}});
    // The job reports RUNNING while the agent is not reading its queue yet.
    auto* cp = dynamic_cast<ChildJobProcess*>(table->Find("job2a")->proc.get());
    ASSERT_NE(cp, nullptr);
    auto t0 = Clock::now();
    while (Since(t0) < 1.0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    table->AbortJob("job2a");
    EXPECT_EQ(table->Find("job2a")->State(), "USERABORT");
    ASSERT_TRUE(RunUntil([&] { return table->Size() == 0; }, 5.0));
    server.DrainUntilState("job2a", "USERABORT", 5000);
    EXPECT_FALSE(HasState("job2a", "DONE"));
    auto prog = server.Progress("job2a");
    ASSERT_FALSE(prog.empty());
    EXPECT_EQ(prog.back()["pstate"], "USERABORT");
    EXPECT_EQ(store.Cached("job2a"), "USERABORT");
}

TEST_F(JobProcTest, JobThatIgnoresItsStopEventIsKilledAfterTheGrace) {
    JobProcOptions o;
    o.killTimeout = 0.6;
    Make(o, {"test_stopdeaf"});
    Admit("deaf", "test_stopdeaf", json::object());
    ASSERT_TRUE(RunUntil([&] { return HasState("deaf", "RUNNING"); }, 5.0));
    long pid = table->Find("deaf")->proc->Pid();
    auto t0 = Clock::now();
    EXPECT_EQ(jp->StopJob(*table, {"deaf"}), std::vector<std::string>{"deaf"});
    double took = Since(t0);
    EXPECT_GE(took, 0.6);
    EXPECT_LT(took, 2.0);
    auto* cp = dynamic_cast<ChildJobProcess*>(table->Find("deaf")->proc.get());
    ASSERT_NE(cp, nullptr);
    ASSERT_TRUE(cp->Proc().Join(1.0));
    // Killed alone, or on Windows with its job object (exit code 999).
    EXPECT_EQ(cp->Proc().ExitCode(), plat::WINDOWS ? 999 : platform::KilledCode());
    EXPECT_TRUE(tvxtest::ProcessGone(pid));
}

// On Windows the job process runs in the job object the agent holds, and
// the end of that handle (however the agent lets go of it) ends the job.
TEST_F(JobProcTest, JobProcessLivesInItsJobObjectAndEndsWithTheAgentsHandle) {
    if (!platform::JobObjectsSupported()) GTEST_SKIP() << "no job objects on this system";
    Admit("inside", "dummy", {{"jobtime", 60}});
    ASSERT_TRUE(RunUntil([&] { return HasState("inside", "RUNNING"); }, 5.0));
    auto* cp = dynamic_cast<ChildJobProcess*>(table->Find("inside")->proc.get());
    ASSERT_NE(cp, nullptr);
    ASSERT_NE(cp->jobObject, nullptr);
    const long pid = cp->Pid();
    platform::JobObject job = platform::JobFromPointer(std::exchange(cp->jobObject, nullptr));
    EXPECT_TRUE(job.Contains(pid));
    job = platform::JobObject();
    ASSERT_TRUE(RunUntil([&] { return table->Size() == 0; }, 5.0))
        << "the job outlived its job object";
    EXPECT_TRUE(tvxtest::ProcessGone(pid));
}

TEST_F(JobProcTest, ShutdownStopsJobsAndReportsThemExited) {
    Admit("job3", "dummy", {{"jobtime", 60}});
    ASSERT_TRUE(RunUntil([&] { return HasState("job3", "RUNNING"); }, 5.0));
    // No job check follows: this one call has to stop the job, send the closing messages and store
    // the state.
    jp->ShutdownJobs(*table);
    server.Drain(300);
    auto msgs = server.Messages("job3");
    bool exited = false;
    for (const auto& m : msgs)
        if (m["mkey"] == "exited_reason") {
            exited = true;
            EXPECT_EQ(m["txt"], "EXITED: Agent Shutdown");
            EXPECT_EQ(m["lvl"], 4);
            EXPECT_EQ(json::parse(m["ext"].get<std::string>()),
                      (json{{"reason", "Agent Shutdown"}}));
        }
    EXPECT_TRUE(exited);
    auto prog = server.Progress("job3");
    ASSERT_FALSE(prog.empty());
    EXPECT_EQ(prog.back()["pstate"], "EXITED");
    EXPECT_EQ(store.Cached("job3"), "EXITED");
    // Shutdown leaves the job in the table, so its dead process can still be asked.
    EXPECT_FALSE(table->Find("job3")->proc->IsAlive());
}

TEST_F(JobProcTest, ExitFlagEndsTheJobExitedAndOddQueueMessagesAreHandled) {
    Make({}, {"test_exitflag"});
    Admit("flag", "test_exitflag", json::object());
    ASSERT_TRUE(RunUntil([&] { return table->Size() == 0; }, 5.0));
    server.Drain(200);
    auto prog = server.Progress("flag");
    // STARTING, RUNNING, the update with foreign keys only (sent unchanged), EXITED.
    ASSERT_EQ(prog.size(), 4u);
    EXPECT_EQ(prog[1]["pstate"], "RUNNING");
    EXPECT_EQ(prog[2], prog[1]);
    EXPECT_FALSE(prog[2].contains("foo"));
    EXPECT_EQ(prog[3]["pstate"], "EXITED");
    auto msgs = server.Messages("flag");
    // The job's own error message comes first. The closing message repeats its text as the reason,
    // with "EXITED: " in front.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["mkey"], "run_exception");
    EXPECT_EQ(msgs[0]["txt"], "test task failed");
    EXPECT_EQ(msgs[0]["ext"], "trace text");
    EXPECT_EQ(msgs[1]["mkey"], "exited_reason");
    EXPECT_EQ(msgs[1]["txt"], "EXITED: test task failed");
    EXPECT_EQ(store.Cached("flag"), "EXITED");
}

// A job process that ends without its module's final word is never DONE:
// killed from outside, or ended by itself with a failing status.
TEST_F(JobProcTest, JobProcessKilledOrFailingIsExitedWithTheReasonAtErrorLevel) {
    Make({}, {"test_exit3"});
    Admit("killed", "dummy", {{"jobtime", 60}});
    ASSERT_TRUE(RunUntil([&] { return HasState("killed", "RUNNING"); }, 5.0));
    auto* killed = dynamic_cast<ChildJobProcess*>(table->Find("killed")->proc.get());
    ASSERT_NE(killed, nullptr);
    killed->Proc().Kill();
    Admit("status3", "test_exit3", json::object());
    ASSERT_TRUE(RunUntil([&] { return table->Size() == 0; }, 10.0));
    server.Drain(200);
    for (const auto& [jid, reason] : std::vector<std::pair<std::string, std::string>>{
             {"killed", plat::WINDOWS ? "job process exited with status 137"
                                      : "job process killed by signal 9"},
             {"status3", "job process exited with status 3"}}) {
        SCOPED_TRACE(jid);
        auto prog = server.Progress(jid);
        ASSERT_FALSE(prog.empty());
        EXPECT_EQ(prog.back()["pstate"], "EXITED");
        EXPECT_FALSE(HasState(jid, "DONE"));
        EXPECT_EQ(store.Cached(jid), "EXITED");
        auto msgs = server.Messages(jid);
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back()["mkey"], "exited_reason");
        EXPECT_EQ(msgs.back()["txt"], "EXITED: " + reason);
        EXPECT_EQ(msgs.back()["lvl"], msglvl::ERR);
    }
}

TEST_F(JobProcTest, BadStartSettingsAreAStartFailureOfTheJobProcess) {
    struct Case {
        std::string jid;
        json parms;
        json prefs;
        std::string inUstat;
    };
    const json none = json::object();
    const std::vector<Case> cases = {{"t0", {{"jobtime", 0}}, none, "jobtime"},
                                     {"tneg", {{"jobtime", -3}}, none, "jobtime"},
                                     {"ttxt", {{"jobtime", "abc"}}, none, "jobtime"},
                                     {"tnone", none, none, "jobtime"},
                                     {"tnull", {{"jobtime", nullptr}}, none, "jobtime"}};
    for (const auto& c : cases) Admit(c.jid, "dummy", c.parms, json{{"prefs", c.prefs}});
    ASSERT_TRUE(RunUntil([&] { return table->Size() == 0; }, 8.0));
    server.Drain(100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jid);
        auto prog = server.Progress(c.jid);
        ASSERT_EQ(prog.size(), 3u);  // STARTING, STARTFAIL, and STARTFAIL sent at the end
        const json& f = prog[1];
        EXPECT_EQ(f["pstate"], "STARTFAIL");
        EXPECT_EQ(f["ostat"], "Start Fail");
        const std::string ustat = f["ustat"];
        EXPECT_NE(ustat.find(c.inUstat), std::string::npos) << ustat;
        EXPECT_NE(ustat.find("\nAT\n"), std::string::npos) << ustat;
        EXPECT_TRUE(json::parse(f["ext"].get<std::string>()).contains("tb"));
        EXPECT_EQ(prog[2]["pstate"], "STARTFAIL");
        EXPECT_EQ(store.Cached(c.jid), "STARTFAIL");
    }
    EXPECT_NE(LogText("dummymod.log").find("Startup FAILED"), std::string::npos);
}

// Preferences are checked before any process starts: a bad value or a key only
// the configuration file may carry is the agent's start failure, naming the
// key; a key this agent does not know is left out with a warning and the job runs.
TEST_F(JobProcTest, JobPrefsAreCheckedBeforeTheJobProcessStarts) {
    Admit("tprio", "dummy", {{"jobtime", 5}},
          json{{"prefs", {{"performance", {{"cpu_priority", "HIGH"}}}}}});
    Admit("tdirs", "dummy", {{"jobtime", 5}}, json{{"prefs", {{"dirs", {{"log", "/etc"}}}}}});
    Admit("tnew", "dummy", {{"jobtime", 1}},
          json{{"prefs", {{"fs_scanner", {{"newer_option", 1}}}}}});
    ASSERT_TRUE(RunUntil([&] { return table->Size() == 0; }, 8.0));
    server.Drain(100);
    for (const auto& [jid, named] : {std::pair{"tprio", "'cpu_priority' in section [performance]"},
                                     std::pair{"tdirs", "'log' in section [dirs]"}}) {
        SCOPED_TRACE(jid);
        auto prog = server.Progress(jid);
        ASSERT_EQ(prog.size(), 1u);  // never STARTING
        EXPECT_EQ(prog[0]["pstate"], "STARTFAIL");
        EXPECT_EQ(prog[0]["ostat"], "Start Fail (Agent)");
        EXPECT_NE(prog[0]["ustat"].get<std::string>().find(named), std::string::npos)
            << prog[0]["ustat"];
        EXPECT_EQ(json::parse(prog[0]["ext"].get<std::string>())["mod"], "Merging job prefs");
    }
    auto msgs = server.Messages("tnew");
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0]["mkey"], "pref_ignored");
    EXPECT_EQ(msgs[0]["lvl"], 4);
    EXPECT_NE(msgs[0]["txt"].get<std::string>().find("'newer_option' in section [fs_scanner]"),
              std::string::npos);
    EXPECT_EQ(store.Cached("tnew"), "DONE");
}

TEST_F(JobProcTest, AgentSideStartFailureIsReportedAndTheJobLeaves) {
    JobProcOptions o;
    o.startTimeout = 0.3;
    // A job process that never completes the handshake.
    o.childEntry = "test-noinit";
    o.child.exe = TVX_TEST_CHILD_EXE;
    JobProcesses noinit(
        cfg,
        [this](const std::vector<std::string>& f) {
            encode_and_send_multipart(agentSock, f);
            return true;
        },
        o);
    JobTable t(store, noinit);
    json rec = Window();
    rec.update({{"jid", "sf"}, {"tmod", "dummy"}, {"prefs", json::object()}});
    t.MergeJobs(json{{"sf", rec}});
    t.SchedCheck();
    EXPECT_EQ(t.Size(), 0u);
    server.Drain(200);
    auto prog = server.Progress("sf");
    ASSERT_EQ(prog.size(), 1u);
    EXPECT_EQ(prog[0]["pstate"], "STARTFAIL");
    EXPECT_EQ(prog[0]["ostat"], "Start Fail (Agent)");
    EXPECT_EQ(prog[0]["ustat"],
              "Failed to start job: Start process error: timeout waiting for process to start");
    json ext = json::parse(prog[0]["ext"].get<std::string>());
    EXPECT_EQ(ext["ret"], "STARTFAIL");
    EXPECT_EQ(ext["mod"], "Starting taskmodule");
    EXPECT_EQ(ext["stre"], "Start process error: timeout waiting for process to start");
    EXPECT_TRUE(ext.contains("tb"));
    EXPECT_EQ(store.Cached("sf"), "STARTFAIL");
}

TEST_F(JobProcTest, UnknownTaskModuleInTheJobProcessIsAStartFailure) {
    // Registering the name gets it past the table, so the lookup fails only in the job process.
    Make({}, {"no_such_module"});
    Admit("unk", "no_such_module", json::object());
    ASSERT_TRUE(RunUntil([&] { return table->Size() == 0; }, 5.0));
    server.Drain(100);
    auto prog = server.Progress("unk");
    ASSERT_GE(prog.size(), 2u);
    EXPECT_EQ(prog[1]["pstate"], "STARTFAIL");
    EXPECT_NE(prog[1]["ustat"].get<std::string>().find("Unknown task module 'no_such_module'"),
              std::string::npos);
}

TEST_F(JobProcTest, RunJobModeFinishesOnOprog100AndPrintsJobMessages) {
    JobProcOptions o;
    o.runJobMode = true;
    Make(o);
    Admit("run1", "dummy", {{"jobtime", 1}});
    // Waits for the finished flag, not for the table to become empty, so the job may still be
    // there when ShutdownJobs is called at the end.
    ASSERT_TRUE(RunUntil([&] { return jp->RunJobFinished(); }, 6.0));
    server.Drain(200);
    EXPECT_TRUE(server.Messages("run1").empty());    // printed, not sent
    EXPECT_FALSE(server.Hits("file_v307").empty());  // the hit channel still sends
    jp->ShutdownJobs(*table);
}

TEST_F(JobProcTest, ScaleModeDoesNotSleepBetweenCycles) {
    Admit("scale", "dummy", {{"jobtime", 1}, {"restype", "some"}, {"dirs", {"scale"}}});
    // Room for a slow start and end of the process (Wine on a busy machine).
    ASSERT_TRUE(RunUntil([&] { return table->Size() == 0; }, 15.0));
    server.Drain(200);
    // A sleeping run makes about three cycles in a second.
    EXPECT_GT(server.Hits("file_v307").size(), 50u);
    EXPECT_NE(LogText("dummymod.log").find("dummy run scale test on, no sleeping"),
              std::string::npos);
    auto prog = server.Progress("scale");
    ASSERT_GE(prog.size(), 2u);
    EXPECT_EQ(prog[prog.size() - 2]["ostat"], "Finished");
}

TEST(JobConfig, LayersMergeKeyByKeyAndTheJobSectionsAreAdded) {
    CfgTree agent = {{"agent", {{"server", "s"}, {"agent_id", "a"}}},
                     {"performance", {{"cpu_priority", "NORMAL"}, {"cpu_cap", 50}}},
                     {"db", {{"one", {{"type", "sqlite"}}}, {"two", {{"type", "mysql"}}}}}};
    json rec = {{"prefs", {{"performance", {{"cpu_cap", 25}}}, {"extra", {{"k", 1}}}}},
                {"parms", {{"jobtime", 5}}}};
    std::vector<std::string> dropped;
    CfgTree t = BuildJobConfig(agent, rec, "jid9", false, "hostA", nullptr, &dropped);
    EXPECT_EQ(t["performance"]["cpu_priority"], "NORMAL");  // kept
    EXPECT_EQ(t["performance"]["cpu_cap"], 25);             // overridden
    // A section this agent does not know is left out, and said so.
    EXPECT_FALSE(t.contains("extra"));
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(dropped[0].find("[extra]"), std::string::npos);
    EXPECT_EQ(t["db"].size(), 2u);
    EXPECT_EQ(t["job"]["job_name"], "jid9");
    EXPECT_EQ(t["job"]["testing"], false);
    EXPECT_EQ(t["agent"]["host_name"], "hostA");
    EXPECT_EQ(t["agent"]["server"], "s");
    EXPECT_EQ(t["PARMS"]["jobtime"], 5);
    for (const auto& s : prefs::PrefSectionNames()) EXPECT_TRUE(t.contains(s)) << s;

    rec["test_db_name"] = "two";
    rec.erase("parms");
    t = BuildJobConfig(agent, rec, "jid9", true, "hostA");
    EXPECT_EQ(t["db"], (json{{"two", {{"type", "mysql"}}}}));
    EXPECT_EQ(t["PARMS"], json::object());
    EXPECT_EQ(t["job"]["testing"], true);
    rec["test_db_name"] = "nomatch";
    EXPECT_EQ(BuildJobConfig(agent, rec, "j", false, "h")["db"], json::object());

    std::string step;
    EXPECT_THROW(
        BuildJobConfig(agent, json{{"prefs", {{"performance", 3}}}}, "j", false, "h", &step),
        ConfigError);
    EXPECT_EQ(step, "Merging job prefs");
    // What only the configuration file may set fails the build, naming the key.
    try {
        BuildJobConfig(agent, json{{"prefs", {{"db", {{"evil", {{"dbtype", "sqlite"}}}}}}}}, "j",
                       false, "h", &step);
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("'evil' in section [db]"), std::string::npos);
    }
    EXPECT_EQ(step, "Merging job prefs");
}

TEST(JobInfo, TaskInfoUserNameAndJobtime) {
    CfgTree cfg = {{"agent", {{"agent_id", "a"}}}};
    JobProcOptions o;
    o.taskModVer = "1.2.3-linux";
    JobProcesses jp(cfg, nullptr, o);
    EXPECT_EQ(jp.GetTMInfo("dummy"), (json{{"ver", "1.2.3-linux"}, {"finfo", "Self Test Module"}}));
    json bad = jp.GetTMInfo("no_such_module");
    EXPECT_TRUE(bad.contains("FAIL"));
    EXPECT_TRUE(bad.contains("FAILAT"));

#if defined(_WIN32)
    EXPECT_EQ(GetRunningUserName(), platform::GetEnv("USERNAME"));
#else
    struct passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(GetRunningUserName(), pw->pw_name);
#endif

    auto jt = [](json v) { return DummyJobTime(json{{"PARMS", {{"jobtime", v}}}}); };
    EXPECT_EQ(jt(5), 5.0);
    EXPECT_EQ(jt(0.5), 0.5);
    EXPECT_EQ(jt("7"), 7.0);
    for (json bad : {json(0), json(-1), json("x"), json("7s"), json(true), json::array()})
        EXPECT_THROW(jt(bad), ConfigError) << bad;
}
