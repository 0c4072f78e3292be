// The real agent ("tarvexagent run", "commtest", "capjob", "runjob") against a
// scripted ROUTER peer or the development collector, on loopback ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "agent_fixture.h"
#include "cnc/jobstore.h"
#include "config/jsonconv.h"

namespace {

using namespace std::chrono_literals;
using namespace tvxtest;
using json = nlohmann::json;

double Secs(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Sends the signal, then requires exit code 0 and the shutdown lines in both the log and the
// console output. The log is read after the process has ended, so its last lines are there. The
// ASSERT leaves this helper, not the calling test.
void ExpectCleanStop(BackgroundProcess& agent, AgentEnv& env, int sig) {
    agent.Signal(sig);
    auto rc = agent.Wait(15);
    ASSERT_TRUE(rc.has_value()) << "agent did not stop on signal " << sig;
    EXPECT_EQ(*rc, 0) << agent.Output();
    std::string log = env.Log();
    EXPECT_NE(log.find("C&C Agent exiting mainloop"), std::string::npos);
    EXPECT_NE(log.find("Shutting down..."), std::string::npos);
    EXPECT_NE(log.find("...shutdown complete"), std::string::npos);
    EXPECT_NE(agent.Output().find("Tarvex agent shutting down"), std::string::npos)
        << agent.Output();
}

// Leaves the database as an agent would that died while a job was running. Call it before the
// agent starts and once per environment: the CREATE TABLE fails if the table exists. `jid` is
// pasted into the SQL text and must not contain a quote.
void StoreRunningJob(const fs::path& lowData, const std::string& aid, const std::string& jid) {
    fs::create_directories(lowData);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((lowData / ("agent_" + aid + ".db")).c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE jidstate (jid VARCHAR(32) NOT NULL PRIMARY KEY, pstate VARCHAR(12) NOT "
        "NULL, stamp DATETIME); INSERT INTO jidstate VALUES ('" +
        jid + "', 'RUNNING', '" + tvx::FormatStamp(std::chrono::system_clock::now()) + "');";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Reads a job's state straight from the agent's database file, which also works while the agent is
// running. The result is empty if the database cannot be opened or has no row for the job.
std::string StoredState(const fs::path& lowData, const std::string& aid, const std::string& jid) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open((lowData / ("agent_" + aid + ".db")).c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT pstate FROM jidstate WHERE jid = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, jid.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    // SQLite hands out a handle even when opening fails, so the close stands outside the success
    // branch.
    sqlite3_close(db);
    return out;
}

// Start-up order: EXITED reports of jobs left RUNNING, then the agent
// information, then WHAT_JOBS; PING is answered with the same cookie; SIGTERM
// ends the run cleanly.
TEST(CncAgentRun, AnnouncesReportsRestartedJobsAndAnswersPing) {
    ScriptedServer srv;
    AgentEnv env(srv.Port());
    const std::string aid = ExpectedAgentId();
    // Must happen before Start, since the agent looks for jobs left RUNNING while it starts up.
    StoreRunningJob(env.LowData(), aid, "job_left_running");
    auto agent = env.Start({"run"});

    // The start-up messages are read with Next, not NextOfType: a message out of order or an extra
    // one fails the test instead of being skipped. The first wait is longer because it includes
    // the start of the process.
    auto m1 = srv.Next(15000);
    ASSERT_TRUE(m1) << agent->Output();
    ASSERT_EQ(m1->Type(), "JOB_MESSAGE");
    EXPECT_EQ(m1->frames[0].data, aid);
    json msg = tvx::json_loads(m1->Arg());
    EXPECT_EQ(msg["jid"], "job_left_running");
    EXPECT_EQ(msg["mkey"], "exited_reason");
    EXPECT_EQ(msg["txt"], "EXITED: Agent Restarted");

    auto m2 = srv.Next(5000);
    ASSERT_TRUE(m2);
    ASSERT_EQ(m2->Type(), "JOB_PROGRESS");
    // The whole body is compared, so a further job or a further field in the report would fail the
    // test.
    EXPECT_EQ(tvx::json_loads(m2->Arg()), (json{{"job_left_running", {{"pstate", "EXITED"}}}}));

    auto info = srv.Next(5000);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->Type(), "AGENT_INFO");
    ASSERT_EQ(info->frames.size(), 3u);
    EXPECT_EQ(info->frames[0].data, aid);
    json body = tvx::json_loads(info->Arg());
    EXPECT_EQ(body["agent"]["aID"], aid);
    EXPECT_EQ(body["agent"]["aIDSrc"], "ComputerHostname");
    EXPECT_EQ(body["agent"]["name"], tvx::GetComputerHostName());
    EXPECT_EQ(body["platform"]["hostname"], tvx::GetComputerHostName());
    // The command line is reported as one string in the form of a Python list, with single quotes
    // around the items.
    EXPECT_EQ(body["agent"]["cmdline"], "['" + std::string(TVX_AGENT_EXE) + "', 'run']");
    EXPECT_FALSE(body["agent"]["version"].get<std::string>().empty());
    EXPECT_EQ(body["agent"]["version"], body["agent"]["description"]);
    EXPECT_EQ(body["agent"]["v_git"].get<std::string>().size(), 40u);
    EXPECT_EQ(body["agent"]["build_time"].get<std::string>().size(), 12u);
    ASSERT_EQ(body["platform"]["uname"].size(), 6u);
    EXPECT_EQ(body["platform"]["uname"][0], "Linux");
    for (const char* tm : {"dummy", "chd_fs", "chd_sql"}) {
        ASSERT_TRUE(body["tm"].contains(tm)) << body["tm"].dump();
        // A task module may report a version or a failure; either will do, so the test does not
        // depend on whether the module can work on this machine.
        EXPECT_TRUE(body["tm"][tm].contains("ver") || body["tm"][tm].contains("FAIL"))
            << body["tm"].dump();
    }

    auto what = srv.Next(5000);
    ASSERT_TRUE(what);
    EXPECT_EQ(what->Type(), "WHAT_JOBS");
    // Agent id and type, with no body frame.
    EXPECT_EQ(what->frames.size(), 2u);
    // The new state is already on disk by the time the server hears WHAT_JOBS, so a further
    // restart would not find this job RUNNING.
    EXPECT_EQ(StoredState(env.LowData(), aid, "job_left_running"), "EXITED");

    srv.SendRaw({"PING", "1734251000.123456"});
    // NextOfType lets other messages come in between; from here on the order is no longer under
    // test.
    auto pong = srv.NextOfType("PONG", 5000);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->frames.size(), 3u);
    EXPECT_EQ(pong->Arg(), "1734251000.123456");

    srv.SendRaw({"REQ_AGENT_INFO"});
    auto again = srv.NextOfType("AGENT_INFO", 5000);
    ASSERT_TRUE(again);
    EXPECT_EQ(tvx::json_loads(again->Arg())["agent"]["aID"], aid);

    ExpectCleanStop(*agent, env, SIGTERM);
}

// With the PONG timeout shortened to 2 s (so 2 s to 2.29 s) and a server that
// never answers, the agent reopens its channel and announces itself again.
TEST(CncAgentRun, ReopensChannelWhenNoPongArrives) {
    ScriptedServer srv;
    // The two settings shorten the waits so that two full timeouts fit into a few seconds. They
    // are joined by a newline because each must be a TOML line of its own.
    AgentEnv env(srv.Port(), "test_pong_timeout = 2\ntest_sched_tick = 0.2");
    auto agent = env.Start({"run"});

    auto first = srv.NextOfType("WHAT_JOBS", 15000);
    ASSERT_TRUE(first) << agent->Output();
    auto prevRoute = first->routingId;
    auto prevAt = first->at;
    // Two rounds show that the watch is armed again after a reopening, not just once after the
    // start.
    for (int round = 0; round < 2; ++round) {
        // On the new channel a PING comes first, then AGENT_INFO and WHAT_JOBS. Job reports are
        // absent, unlike in the start-up test, because no job was left running.
        auto ping = srv.Next(6000);
        ASSERT_TRUE(ping) << "round " << round;
        ASSERT_EQ(ping->Type(), "PING") << "round " << round;
        double gap = Secs(ping->at - prevAt);
        // Measured from the last WHAT_JOBS to the PING on the new channel. The timeout is at most
        // 2.29 s and the scheduler tick adds 0.2 s, so 3.5 s leaves about a second for a slow
        // machine; 1.7 s allows for jitter in the other direction.
        EXPECT_GE(gap, 1.7) << "round " << round;
        EXPECT_LE(gap, 3.5) << "round " << round;
        // A new socket: the server sees a new peer.
        EXPECT_NE(ping->routingId, prevRoute);
        auto info = srv.Next(3000);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->Type(), "AGENT_INFO");
        auto what = srv.Next(3000);
        ASSERT_TRUE(what);
        EXPECT_EQ(what->Type(), "WHAT_JOBS");
        // The announcement has to arrive on the same new connection as the PING, not on yet
        // another one.
        EXPECT_EQ(what->routingId, ping->routingId);
        prevRoute = what->routingId;
        prevAt = what->at;
    }
    EXPECT_NE(env.Log().find("reopening the channel"), std::string::npos);
    ExpectCleanStop(*agent, env, SIGTERM);
}

// A server that answers PINGs keeps the channel: every PONG moves the watch on.
TEST(CncAgentRun, PongsKeepTheChannel) {
    ScriptedServer srv;
    // With a PING every 0.5 s, several PONGs fall into each 2 s timeout, so one late answer does
    // not end the channel.
    AgentEnv env(srv.Port(),
                 "test_pong_timeout = 2\ntest_sched_tick = 0.2\ntest_ping_interval = 0.5");
    auto agent = env.Start({"run"});
    auto first = srv.NextOfType("WHAT_JOBS", 15000);
    ASSERT_TRUE(first) << agent->Output();
    int pings = 0;
    // Five seconds is more than twice the timeout, so an agent that ignored the PONGs would have
    // reopened its channel within the loop.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        auto m = srv.Next(500);
        if (!m) continue;
        EXPECT_EQ(m->routingId, first->routingId) << "channel reopened although PONGs came";
        // AGENT_INFO is part of the announcement after a reopening, so it must not show up here.
        EXPECT_NE(m->Type(), "AGENT_INFO");
        if (m->Type() == "PING") {
            ++pings;
            // The cookie is sent back unchanged, as a real server would do.
            srv.SendRaw({"PONG", m->Arg()});
        }
    }
    // About ten PINGs are due in 5 s at 0.5 s apart; half of them is enough, which allows for a
    // slow machine.
    EXPECT_GE(pings, 5);
    ExpectCleanStop(*agent, env, SIGTERM);
}

TEST(CncAgentCommtest, SucceedsAgainstTheCollector) {
    TempDir colDir("tvx_cnccol");
    CollectorProc col(colDir.path());
    // A collector that did not start leaves port 0; stopping here avoids a second, misleading
    // failure from the agent.
    ASSERT_NE(col.CmdPort(), 0);
    AgentEnv env(col.CmdPort());
    auto t0 = std::chrono::steady_clock::now();
    auto r = env.RunToEnd({"commtest", "10"}, 40);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.rc, 0) << r.out;
    // The line breaks on both sides are part of the check: the result must stand on a line of its
    // own.
    EXPECT_NE(r.out.find("\nComm test: Success!\n"), std::string::npos) << r.out;
    // Less than the test's own 10 s timeout, process start included, so the answer ended the test
    // and not the clock.
    EXPECT_LT(Secs(std::chrono::steady_clock::now() - t0), 10.0);
    EXPECT_NE(env.Log().find("Comm test success!"), std::string::npos);
}

// A peer that never answers the test cookie: PINGs are resent every second
// with the same cookie, a PONG with another cookie does not end the test, and
// the test fails after its timeout.
TEST(CncAgentCommtest, TimesOutAgainstASilentPeer) {
    ScriptedServer srv;
    AgentEnv env(srv.Port());
    auto agent = env.Start({"commtest", "3"});
    auto p1 = srv.NextOfType("PING", 15000);
    ASSERT_TRUE(p1) << agent->Output();
    auto t0 = p1->at;
    std::string cookie = p1->Arg();
    // A well-formed PONG whose cookie differs from the one sent; the PINGs counted below must keep
    // coming after it.
    srv.SendRaw({"PONG", "1.5"});
    int pings = 1;
    // PINGs come a second apart, so 1.5 s of silence means the agent has stopped sending. The
    // count starts at 1 for the PING already taken; with a 3 s test they fall at about 0, 1 and 2
    // s, which gives the three required below.
    while (auto m = srv.Next(1500)) {
        if (m->Type() != "PING") continue;
        EXPECT_EQ(m->Arg(), cookie);
        ++pings;
    }
    auto rc = agent->Wait(15);
    ASSERT_TRUE(rc.has_value());
    // A failed comm test still exits with 0; the printed result line is what tells the two
    // outcomes apart.
    EXPECT_EQ(*rc, 0);
    EXPECT_GE(pings, 3);
    EXPECT_GE(Secs(std::chrono::steady_clock::now() - t0), 2.9);
    std::string out = agent->Output();
    EXPECT_NE(out.find("\nComm test: Failed\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Success!"), std::string::npos) << out;
    std::string log = env.Log();
    EXPECT_NE(log.find("Comm test timed out"), std::string::npos);
    EXPECT_EQ(log.find("Comm test success!"), std::string::npos);
}

// A server name that does not resolve ends the test before the loop: the
// start-up error report, no result line.
TEST(CncAgentCommtest, UnresolvableServerFailsTheStart) {
    AgentEnv env(0, "test_resolve_timeout = 5", "no-such-host.invalid");
    auto r = env.RunToEnd({"commtest", "5"}, 40);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out.find("Comm test:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("During: agent start/run"), std::string::npos) << r.out;
    EXPECT_NE(env.Log().find("Error connecting to \"no-such-host.invalid\": "), std::string::npos)
        << env.Log();
}

// "capjob": the first job of the first list is written to a file and the
// process ends with exit code 1.
TEST(CncAgentCapjob, WritesTheFirstJobAndExitsWithOne) {
    TempDir colDir("tvx_cnccap");
    // nlohmann::json keeps object keys sorted, so "capjob_a" precedes "capjob_b" in the file
    // whatever the order here. The second job is there to show that capturing stops after one.
    json jobs = {{"capjob_a",
                  {{"jid", "capjob_a"},
                   {"tmod", "dummy"},
                   {"start", "now-60"},
                   {"end", "now+3600"},
                   {"prefs", json::object()},
                   {"parms", {{"jobtime", 1}}}}},
                 {"capjob_b",
                  {{"jid", "capjob_b"},
                   {"tmod", "dummy"},
                   {"start", "now-60"},
                   {"end", "now+3600"},
                   {"prefs", json::object()}}}};
    { std::ofstream(colDir.path() / "jobs.json") << jobs.dump(); }
    CollectorProc col(colDir.path(), {"--jobs", (colDir.path() / "jobs.json").string()});
    ASSERT_NE(col.CmdPort(), 0);
    AgentEnv env(col.CmdPort());
    auto r = env.RunToEnd({"run", "capjob"}, 40);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.rc, 1) << r.out;
    std::vector<std::string> captured;
    // Collects the captured files by prefix, because the same folder also holds other agent data.
    // Comparing the whole list below catches a second captured job as well as a missing one.
    for (const auto& e : fs::directory_iterator(env.LowData()))
        if (e.path().filename().string().rfind("cap_job_", 0) == 0)
            captured.push_back(e.path().filename().string());
    ASSERT_EQ(captured, std::vector<std::string>{"cap_job_capjob_a.json"});
    json rec = tvx::json_loads(ReadText(env.LowData() / "cap_job_capjob_a.json"));
    EXPECT_EQ(rec["jid"], "capjob_a");
    EXPECT_EQ(rec["tmod"], "dummy");
    EXPECT_EQ(rec["parms"]["jobtime"], 1);
    // The jobs file gave the start as "now-60", but the captured job must carry a proper date-time
    // value.
    EXPECT_TRUE(tvx::IsDateTimeJson(rec["start"])) << rec.dump();
    EXPECT_NE(env.Log().find("Job from server captured to "), std::string::npos);
}

// Run-job mode opens no connection to the server, even a reachable one.
TEST(CncAgentRunjob, RunsTheJobWithoutOpeningASocket) {
    // Non-blocking, so that the accept after the run returns at once when nobody has connected
    // instead of hanging the test.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is zero from the initialisation above, so the kernel picks a free one; getsockname
    // then fetches the number for the agent's configuration.
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Once listening, the kernel completes connections into the backlog without an accept. A
    // connection made at some point during the run is therefore still found afterwards.
    ASSERT_EQ(listen(lfd, 8), 0);
    socklen_t alen = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    AgentEnv env(ntohs(a.sin_port));

    // A window in the past: run-job mode replaces it.
    json job = {{"jid", "runjob_1"},
                {"tmod", "dummy"},
                {"start", tvx::DateTimeToJson(tvx::DateTime::Parse("2020-01-01T00:00:00"))},
                {"end", tvx::DateTimeToJson(tvx::DateTime::Parse("2020-01-02T00:00:00"))},
                {"prefs", json::object()},
                {"parms", {{"jobtime", 1}}}};
    fs::path jobFile = env.Dir() / "job.json";
    std::ofstream(jobFile) << tvx::json_dumps(job);

    auto agent = env.Start({"run", "runjob", jobFile.string()});
    auto rc = agent->Wait(60);
    ASSERT_TRUE(rc.has_value()) << agent->Output();
    EXPECT_EQ(*rc, 0) << agent->Output();
    // Done after the agent has ended, so the whole run is covered. A negative result is the wanted
    // one: the queue is empty.
    int conn = accept(lfd, nullptr, nullptr);
    EXPECT_LT(conn, 0) << "the agent connected to the server port in run-job mode";
    if (conn >= 0) close(conn);
    close(lfd);

    std::string log = env.Log();
    EXPECT_NE(log.find("Running test job '" + jobFile.string() + "'"), std::string::npos);
    EXPECT_NE(log.find("C&C Agent exiting mainloop (runjob test finished)"), std::string::npos);
    // Not even the name lookup may take place, which the accept above could not show.
    EXPECT_EQ(log.find("Resolving server"), std::string::npos);
    // Testing mode: the job's messages are printed, not sent.
    EXPECT_NE(agent->Output().find("[ Message      ]    "), std::string::npos) << agent->Output();
}

TEST(CncAgentRunjob, MissingJobFileFailsTheStart) {
    AgentEnv env(0);
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const Case cases[] = {
        {{"run", "runjob", "/no/such/job.json"}, "runjob file '/no/such/job.json' not found"},
        {{"run", "runjob", env.Dir().string()},
         "runjob file '" + env.Dir().string() + "' not found"},
        {{"run", "runjob"}, "runjob file '' not found"},
    };
    for (const auto& c : cases) {
        auto r = env.RunToEnd(c.args, 30);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("During: agent start/run"), std::string::npos) << r.out;
    }
}

// Malformed server messages are logged (or, for unknown types, ignored) and
// the loop goes on answering.
TEST(CncAgentRun, MalformedServerMessagesAreLoggedAndTheLoopGoesOn) {
    ScriptedServer srv;
    AgentEnv env(srv.Port());
    auto agent = env.Start({"run"});
    ASSERT_TRUE(srv.NextOfType("WHAT_JOBS", 15000)) << agent->Output();

    struct Case {
        std::vector<std::string> frames;
        bool logged;
    };
    const Case cases[] = {
        {{"YOUR_JOBS", "not json{"}, true},
        {{"YOUR_JOBS",
          R"({"j1": {"jid": "j1", "tmod": "dummy", "prefs": {},
              "start": {"__$cls__": "DTFMT1", "val": "2024-13-45 nonsense"},
              "end": {"__$cls__": "DTFMT1", "val": "2024-07-25T23:43:00"}}})"},
         true},
        {{"YOUR_JOBS", "{\"j2\": \"\xff\xfe\"}"}, true},
        // A job without a task module is refused alone, not the message.
        {{"YOUR_JOBS", R"({"j3": {"jid": "j3", "prefs": {}}})"}, false},
        {{"PING"}, true},
        {{"HELLO_THERE", "x"}, false},
        {{"\xff\xfePING", "x"}, false},
        {{"ABORT_JOB", "nosuchjob"}, false},
    };
    for (const auto& c : cases) srv.SendRaw(c.frames);
    srv.SendRaw({"PING", "after-junk"});
    auto pong = srv.NextOfType("PONG", 5000);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->Arg(), "after-junk");

    std::string log = env.Log();
    size_t expected = 0;
    for (const auto& c : cases) expected += c.logged;
    EXPECT_EQ(CountOf(log, "Exception processing Message from server "), expected) << log;
    EXPECT_NE(log.find("Exception processing Message from server ['YOUR_JOBS', 'not json{']"),
              std::string::npos);
    EXPECT_EQ(log.find("HELLO_THERE"), std::string::npos);
    EXPECT_NE(log.find("Job j3 from server refused: \"tmod\" (task module) is missing"),
              std::string::npos);
    EXPECT_NE(log.find("Got abort command for job nosuchjob we dont have, ignoring"),
              std::string::npos);
    ExpectCleanStop(*agent, env, SIGINT);
}

// Random frames from a peer on loopback (bounded in number and time), then a
// PING that must still be answered.
TEST(CncAgentRun, SurvivesRandomFrames) {
    ScriptedServer srv;
    AgentEnv env(srv.Port());
    auto agent = env.Start({"run"});
    ASSERT_TRUE(srv.NextOfType("WHAT_JOBS", 15000)) << agent->Output();

    unsigned seed = std::random_device{}();
    // The seed is new in each run and is printed with a failure, so a failing sequence of frames
    // can be generated again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const char* types[] = {"PING", "PONG", "YOUR_JOBS", "ABORT_JOB", "REQ_AGENT_INFO", "X"};
    auto randomBytes = [&](size_t maxLen) {
        // Lengths run from 0 to `maxLen` inclusive, so empty frames occur as well.
        std::string s(rng() % (maxLen + 1), '\0');
        for (auto& c : s) c = static_cast<char>(rng() & 0xff);
        return s;
    };
    auto deadline = std::chrono::steady_clock::now() + 4s;
    int sent = 0;
    // Ends after 400 messages or 4 s, whichever comes first, so a slow machine sends fewer instead
    // of taking longer.
    for (; sent < 400 && std::chrono::steady_clock::now() < deadline; ++sent) {
        std::vector<std::string> frames;
        // One to four frames; never zero, because SendRaw needs at least one to finish a message.
        size_t n = 1 + rng() % 4;
        for (size_t i = 0; i < n; ++i) {
            // Half of the messages start with a known type. With purely random types nearly all of
            // them would be ignored before their body was looked at.
            if (i == 0 && rng() % 2) {
                frames.push_back(types[rng() % 6]);
            } else if (i == 1 && rng() % 3 == 0) {
                // JSON-looking bodies reach the job-list reader.
                std::string j = "{\"" + randomBytes(4) + "\": {\"tmod\": " + randomBytes(6) + "}}";
                // One half is a job entry with a broken "tmod" value, the other a tagged date with
                // random text, so that the JSON parser and the date reader both get input.
                frames.push_back(rng() % 2 ? j
                                           : "{\"a\": {\"__$cls__\": \"DTFMT1\", \"val\": \"" +
                                                 randomBytes(12) + "\"}}");
            } else {
                frames.push_back(randomBytes(40));
            }
        }
        srv.SendRaw(frames);
        // Drain what the agent answers so its queue never fills.
        while (srv.Next(1)) {
        }
    }
    // Guards against a run so slow that hardly anything was tested.
    EXPECT_GT(sent, 50);
    srv.SendRaw({"PING", "still-alive"});
    std::optional<Got> pong;
    auto until = std::chrono::steady_clock::now() + 15s;
    while (!pong && std::chrono::steady_clock::now() < until) {
        auto m = srv.Next(1000);
        // The cookie has to match: random PINGs may have been answered too, and one of their PONGs
        // could still be on its way. NextOfType would accept the first PONG it met.
        if (m && m->Type() == "PONG" && m->Arg() == "still-alive") pong = m;
    }
    ASSERT_TRUE(pong) << "no PONG after " << sent << " random messages";
    EXPECT_TRUE(agent->Running());
    ExpectCleanStop(*agent, env, SIGTERM);
}

}  // namespace

namespace {

// A job whose window opened a minute ago and closes in an hour, so it may start at once and the
// window does not end it during a test. `jobtime` goes to the task module as its parameter.
json DummyJob(const std::string& jid, int jobtime) {
    auto now = std::chrono::system_clock::now();
    return {{"jid", jid},
            {"tmod", "dummy"},
            {"start", tvx::JobDateTimeJson(now - std::chrono::minutes(1))},
            {"end", tvx::JobDateTimeJson(now + std::chrono::hours(1))},
            {"prefs", json::object()},
            {"parms", {{"jobtime", jobtime}}}};
}

// An unknown job or a missing key gives an empty string, so the wait loops can compare states
// before the first report has arrived. Values that are not strings come back as JSON text: a
// number 100.0 becomes "100.0".
std::string Field(std::map<std::string, json>& latest, const std::string& jid, const char* key) {
    auto it = latest.find(jid);
    if (it == latest.end() || !it->second.contains(key)) return "";
    const json& v = it->second[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Latest progress fields per job from the JOB_PROGRESS messages seen so far.
void TakeProgress(const Got& m, std::map<std::string, json>& latest) {
    if (m.Type() != "JOB_PROGRESS") return;
    json body = tvx::json_loads(m.Arg());
    // The newest report replaces the earlier fields of that job; they are not merged. A field left
    // out of the latest report therefore reads as empty through Field.
    for (const auto& [jid, fields] : body.items()) latest[jid] = fields;
}

// A job that ends by itself is reported "DONE"; one still running at SIGTERM
// gets the "Agent Shutdown" message and ends "EXITED".
TEST(CncAgentJobs, FinishedJobIsDoneAndRunningJobExitsAtShutdown) {
    ScriptedServer srv;
    AgentEnv env(srv.Port(), "test_sched_tick = 0.2");
    HitSink hits(env.HitPort());  // the jobs' test hits are delivered, none lost
    auto agent = env.Start({"run"});
    ASSERT_TRUE(srv.NextOfType("WHAT_JOBS", 15000)) << agent->Output();
    srv.SendRaw({"YOUR_JOBS", tvx::json_dumps(json{{"job_short", DummyJob("job_short", 1)},
                                                   {"job_long", DummyJob("job_long", 60)}})});

    std::map<std::string, json> latest;
    std::vector<json> messages;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until &&
           !(Field(latest, "job_short", "pstate") == "DONE" &&
             Field(latest, "job_long", "pstate") == "RUNNING")) {
        if (auto m = srv.Next(500)) TakeProgress(*m, latest);
    }
    ASSERT_EQ(Field(latest, "job_short", "pstate"), "DONE") << agent->Output() << env.Log();
    EXPECT_EQ(std::stod(Field(latest, "job_short", "oprog")), 100.0);
    ASSERT_EQ(Field(latest, "job_long", "pstate"), "RUNNING");

    agent->Signal(SIGTERM);
    until = std::chrono::steady_clock::now() + 15s;
    bool shutdownMsg = false;
    while (std::chrono::steady_clock::now() < until &&
           Field(latest, "job_long", "pstate") != "EXITED") {
        auto m = srv.Next(500);
        if (!m) continue;
        TakeProgress(*m, latest);
        if (m->Type() == "JOB_MESSAGE") {
            json rec = tvx::json_loads(m->Arg());
            if (rec["jid"] == "job_long" && rec["txt"] == "EXITED: Agent Shutdown")
                shutdownMsg = true;
        }
    }
    EXPECT_TRUE(shutdownMsg);
    EXPECT_EQ(Field(latest, "job_long", "pstate"), "EXITED");
    // "ostat" is "Agent Shutdown" unless a last update still waiting in the
    // job's queue (drained after it) replaced it, as the shutdown allows.
    auto rc = agent->Wait(15);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    EXPECT_EQ(StoredState(env.LowData(), ExpectedAgentId(), "job_short"), "DONE");
    EXPECT_EQ(StoredState(env.LowData(), ExpectedAgentId(), "job_long"), "EXITED");
}

// The loop waits on its job processes as well as on the server: a job that
// ends is reported DONE at once, not when the loop's wait for server input
// runs out (made long here, so that waiting it out cannot pass for prompt).
TEST(CncAgentJobs, EndedJobIsReportedWithoutWaitingForTheLoopTick) {
    ScriptedServer srv;
    AgentEnv env(srv.Port(), "test_sched_tick = 0.2\ntest_tick = 3");
    HitSink hits(env.HitPort());
    auto agent = env.Start({"run"});
    ASSERT_TRUE(srv.NextOfType("WHAT_JOBS", 15000)) << agent->Output();
    // Past the first schedule tick, so that the job starts on this message.
    std::this_thread::sleep_for(300ms);
    srv.SendRaw({"YOUR_JOBS", tvx::json_dumps(json{{"job_quick", DummyJob("job_quick", 1)}})});

    // The job process, from the agent's log once the job has started.
    long pid = 0;
    auto until = std::chrono::steady_clock::now() + 20s;
    const std::string mark = "Started job job_quick (dummy) as process ";
    while (pid == 0 && std::chrono::steady_clock::now() < until) {
        std::string log = env.Log();
        auto p = log.find(mark);
        if (p != std::string::npos)
            pid = std::stol(log.substr(p + mark.size()));
        else
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(pid, 0) << env.Log();
    int endFd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    ASSERT_GE(endFd, 0) << "job process " << pid << " already gone: " << std::strerror(errno);
    pollfd p{endFd, POLLIN, 0};
    const int ended = ::poll(&p, 1, 15000);
    const auto endedAt = std::chrono::steady_clock::now();
    ::close(endFd);
    ASSERT_EQ(ended, 1) << "the 1 s job did not end";

    std::map<std::string, json> latest;
    std::optional<std::chrono::steady_clock::time_point> doneAt;
    until = std::chrono::steady_clock::now() + 10s;
    while (!doneAt && std::chrono::steady_clock::now() < until) {
        auto m = srv.Next(500);
        if (!m) continue;
        TakeProgress(*m, latest);
        if (Field(latest, "job_quick", "pstate") == "DONE") doneAt = m->at;
    }
    ASSERT_TRUE(doneAt) << env.Log();
    // Received here, so an upper bound on when the agent sent it.
    EXPECT_LT(Secs(*doneAt - endedAt), 1.0) << env.Log();
    ExpectCleanStop(*agent, env, SIGTERM);
}

// "runtest:<id>:<seconds>": the test identity, and one simulated hibernation
// after the first job list, during which no message is handled.
TEST(CncAgentJobs, RuntestIdentityAndFakeHibernation) {
    ScriptedServer srv;
    AgentEnv env(srv.Port());
    auto agent = env.Start({"run", "runtest:hiber_agent:2"});
    auto info = srv.NextOfType("AGENT_INFO", 15000);
    ASSERT_TRUE(info) << agent->Output();
    // The id from the command line is sent as it stands, in place of the MD5 of the host name.
    EXPECT_EQ(info->frames[0].data, "hiber_agent");
    json body = tvx::json_loads(info->Arg());
    EXPECT_EQ(body["agent"]["aIDSrc"], "Runtest_CmdLine");
    EXPECT_EQ(body["agent"]["name"], "hiber_agent");
    ASSERT_TRUE(srv.NextOfType("WHAT_JOBS", 5000));

    // The same steps twice, with opposite expectations: the first job list triggers the pause, the
    // second must not.
    for (int round = 0; round < 2; ++round) {
        // An empty job list is enough to count as the first one. The PING sent right after it
        // queues behind the pause, so the delay of its PONG measures how long the loop stood
        // still.
        srv.SendRaw({"YOUR_JOBS", "{}"});
        auto sent = std::chrono::steady_clock::now();
        srv.SendRaw({"PING", "r" + std::to_string(round)});
        auto pong = srv.NextOfType("PONG", 10000);
        ASSERT_TRUE(pong);
        // The clock starts after the job list has gone out, so the pause may begin slightly
        // earlier than `sent`; hence 1.9 s and not the full 2 s.
        double waited = Secs(pong->at - sent);
        if (round == 0)
            EXPECT_GE(waited, 1.9) << "the first job list must block the loop for 2 s";
        else
            EXPECT_LT(waited, 1.5) << "the hibernation runs only once";
    }
    std::string log = env.Log();
    // The log confirms the timing: exactly one pause was entered and one left over both rounds.
    EXPECT_EQ(CountOf(log, "Faking hibernation! sleeping for 2.00s..."), 1u);
    EXPECT_EQ(CountOf(log, "...Back from fake hibernation!"), 1u);
    ExpectCleanStop(*agent, env, SIGTERM);
}

// A run job that never reaches 100 % (here: a task module the agent does not
// have) still ends the run instead of leaving the agent waiting forever.
TEST(CncAgentRunjob, RunJobThatCannotStartEndsTheRun) {
    AgentEnv env(0);
    json job = DummyJob("runjob_bad", 1);
    job["tmod"] = "no_such_module";
    fs::path jobFile = env.Dir() / "bad.json";
    std::ofstream(jobFile) << tvx::json_dumps(job);
    auto r = env.RunToEnd({"run", "runjob", jobFile.string()}, 40);
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.rc, 0) << r.out;
    std::string log = env.Log();
    EXPECT_NE(log.find("job wants taskmod we dont have, ignoring (no_such_module)"),
              std::string::npos);
    EXPECT_NE(log.find("C&C Agent exiting mainloop (runjob test finished)"), std::string::npos);
    EXPECT_EQ(StoredState(env.LowData(), ExpectedAgentId(), "runjob_bad"), "STARTFAIL");
}

}  // namespace

// ABORT_JOB ends a running job at once as USERABORT; the end of a job's window
// ends it as EXITED with "Schedule Window". Neither runs again when resent.
TEST(CncAgentJobs, AbortAndWindowEndStopRunningJobs) {
    ScriptedServer srv;
    AgentEnv env(srv.Port(), "test_sched_tick = 0.2");
    auto agent = env.Start({"run"});
    ASSERT_TRUE(srv.NextOfType("WHAT_JOBS", 15000)) << agent->Output();
    json windowJob = DummyJob("job_window", 60);
    // The window closes after 6 s while the job itself would take 60, so it can end early only
    // through the window. That leaves time for it to start first.
    windowJob["end"] = tvx::JobDateTimeJson(std::chrono::system_clock::now() + 6s);
    json jobs = {{"job_abort", DummyJob("job_abort", 60)}, {"job_window", windowJob}};
    srv.SendRaw({"YOUR_JOBS", tvx::json_dumps(jobs)});

    std::map<std::string, json> latest;
    bool windowMsg = false;
    // Reads messages until `done` holds or `limit` has passed. It records progress and the window
    // message in the variables outside, so whatever arrives while another event is awaited is kept
    // for the later checks.
    auto pump = [&](auto done, std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until && !done()) {
            auto m = srv.Next(200);
            if (!m) continue;
            TakeProgress(*m, latest);
            if (m->Type() == "JOB_MESSAGE") {
                json rec = tvx::json_loads(m->Arg());
                if (rec["jid"] == "job_window" && rec["txt"] == "EXITED: Schedule Window")
                    windowMsg = true;
            }
        }
    };
    // The abort has to hit a running job; sent earlier, it could meet one that has not started.
    pump([&] { return Field(latest, "job_abort", "pstate") == "RUNNING"; }, 20s);
    ASSERT_EQ(Field(latest, "job_abort", "pstate"), "RUNNING") << agent->Output();

    auto sent = std::chrono::steady_clock::now();
    srv.SendRaw({"ABORT_JOB", "job_abort"});
    pump([&] { return Field(latest, "job_abort", "pstate") == "USERABORT"; }, 10s);
    EXPECT_EQ(Field(latest, "job_abort", "pstate"), "USERABORT") << env.Log();
    // Three seconds is far below the job's 60, so the abort ended it and not its normal finish.
    EXPECT_LT(Secs(std::chrono::steady_clock::now() - sent), 3.0);

    // Waits for the state and the message together, so the order in which the two arrive does not
    // matter here.
    pump([&] { return Field(latest, "job_window", "pstate") == "EXITED" && windowMsg; }, 20s);
    EXPECT_EQ(Field(latest, "job_window", "pstate"), "EXITED");
    EXPECT_TRUE(windowMsg);

    // Sent again, the ended jobs are not admitted again: the server is told
    // their final states once more, as it evidently missed them.
    latest.clear();
    srv.SendRaw({"YOUR_JOBS", tvx::json_dumps(jobs)});
    // The condition is never true, so messages are collected for the full 2 s. A job wrongly
    // started again would have time to report another state, which would replace the final one in
    // `latest`.
    pump([&] { return false; }, 2s);
    EXPECT_EQ(Field(latest, "job_abort", "pstate"), "USERABORT");
    EXPECT_EQ(Field(latest, "job_window", "pstate"), "EXITED");
    ExpectCleanStop(*agent, env, SIGTERM);
}
