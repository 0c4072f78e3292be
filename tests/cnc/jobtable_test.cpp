#include "cnc/jobtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/jsonconv.h"
#include "support/tempdir.h"

using namespace tvx;
using json = nlohmann::json;
using std::chrono::hours;
using std::chrono::seconds;

namespace {

TimePoint At(const char* text) { return DateTime::Parse(text).ToTimePoint(); }

// Alive from the start until the flag is cleared, which FakeRunner::StopJob does; no real process
// is involved.
class FakeProc : public JobProcess {
public:
    bool alive = true;
    bool IsAlive() override { return alive; }
    long Pid() const override { return 4242; }
};

// Stands in for the job-process side; records what the table asked of it.
class FakeRunner : public JobRunner {
public:
    // May stay null, in which case SendProgress records an empty state.
    JobStore* store = nullptr;
    bool failStart = false;
    std::vector<std::string> started, stopped;
    std::vector<std::pair<std::string, json>> progress;
    std::vector<std::pair<std::string, std::string>> exited;
    // Filled together with progress, so the same index in both lists describes the same send.
    std::vector<std::optional<std::string>> storedAtSend;  // store's state when each was sent

    void StartJob(JobTable& table, const std::string& jid) override {
        started.push_back(jid);
        Job* job = table.Find(jid);
        if (failStart) {
            job->SetState("STARTFAIL");
            table.SendJobProgress(jid);
            table.Remove(jid);
            return;
        }
        job->proc = std::make_shared<FakeProc>();
        job->SetState("STARTING");
        job->rec["ostat"] = "Starting";
        table.SendJobProgress(jid);
    }
    std::vector<std::string> StopJob(JobTable& table,
                                     const std::vector<std::string>& jids) override {
        std::vector<std::string> out;
        for (const auto& jid : jids) {
            Job* job = table.Find(jid);
            if (job && job->proc && job->proc->IsAlive()) {
                static_cast<FakeProc&>(*job->proc).alive = false;
                out.push_back(jid);
                stopped.push_back(jid);
            }
        }
        return out;
    }
    void SendProgress(const std::string& jid, const json& fields) override {
        progress.emplace_back(jid, fields);
        storedAtSend.push_back(store ? store->Cached(jid) : std::nullopt);
    }
    void ExitedReasonMessage(const std::string& jid, const std::string& reason) override {
        exited.emplace_back(jid, reason);
    }
    std::vector<std::pair<std::string, std::string>> refused;
    void RefusedJobMessage(const std::string& jid, const std::string& txt) override {
        refused.emplace_back(jid, txt);
    }
};

// The dates are converted to their JSON object form, since MergeJobs refuses a plain text date.
json Rec(const std::string& jid, const char* start, const char* end,
         const std::string& tmod = "dummy") {
    return json{{"jid", jid},
                {"tmod", tmod},
                {"start", DateTimeToJson(DateTime::Parse(start))},
                {"end", DateTimeToJson(DateTime::Parse(end))},
                {"prefs", json::object()}};
}

// For tables built beside the fixture's own, as after a restart; the other options keep their
// defaults.
JobTableOptions WithClock(WallClock clock) {
    JobTableOptions o;
    o.clock = std::move(clock);
    return o;
}

class JobTableTest : public ::testing::Test {
protected:
    tvxtest::TempDir dir{"jobtable"};
    TimePoint now = At("2026-03-01T10:00:00");
    // Declared ahead of store, whose initializer uses it. The table comes last of all, so it is
    // destroyed before the store and the runner it works with.
    WallClock clock = [this] { return now; };
    JobStore store{clock};
    FakeRunner runner;
    std::unique_ptr<JobTable> table;

    void SetUp() override {
        store.Open(dir.path(), "aid");
        runner.store = &store;
        Make({});
    }
    // Replaces the current table, and with it the jobs it held, while the store and its states
    // live on. Clock and data folder are overwritten here, so a test sets just the options it is
    // about.
    void Make(JobTableOptions opts) {
        opts.clock = clock;
        opts.dataDir = dir.path();
        table = std::make_unique<JobTable>(store, runner, std::move(opts));
    }
    // A job list with one job whose window is [09:00, 11:00] of today.
    json OneJob(const std::string& jid = "job0001") {
        return json{{jid, Rec(jid, "2026-03-01T09:00:00", "2026-03-01T11:00:00")}};
    }
};

}  // namespace

TEST_F(JobTableTest, AdmitsNewJobInSchedAndIgnoresHeldOne) {
    // The window is already open at 10:00, yet merging starts nothing; starting is left to
    // SchedCheck.
    table->MergeJobs(OneJob());
    ASSERT_EQ(table->Size(), 1u);
    Job* job = table->Find("job0001");
    EXPECT_EQ(job->State(), "SCHED");
    EXPECT_FALSE(job->proc);
    EXPECT_TRUE(runner.progress.empty());  // SCHED is never sent or stored
    EXPECT_FALSE(store.Cached("job0001"));

    // Sent again with another window: the held record stays as it was.
    table->MergeJobs(
        json{{"job0001", Rec("job0001", "2026-04-01T09:00:00", "2026-04-01T11:00:00")}});
    // The parsed end and the raw record are both checked, as an update of just one would leave
    // them contradicting each other.
    EXPECT_EQ(table->Find("job0001")->end, At("2026-03-01T11:00:00"));
    EXPECT_EQ(table->Find("job0001")->rec["end"]["val"], "2026-03-01T11:00:00");
}

TEST_F(JobTableTest, AdmissionFollowsStoredState) {
    struct Case {
        const char* stored;
        bool admitted;
    };
    // The four final states block admission. ABORTED is not one of them, unlike USERABORT, so such
    // a job may run again, and so may one stored as STARTING or RUNNING.
    for (const Case& c : {Case{"DONE", false}, Case{"EXITED", false}, Case{"STARTFAIL", false},
                          Case{"USERABORT", false}, Case{"STARTING", true}, Case{"RUNNING", true},
                          Case{"ABORTED", true}}) {
        std::string jid = std::string("j_") + c.stored;
        store.Update(jid, c.stored);
        table->MergeJobs(OneJob(jid));
        EXPECT_EQ(table->Find(jid) != nullptr, c.admitted) << c.stored;
    }
}

TEST_F(JobTableTest, FinishedJobOfferedAgainIsAnsweredWithItsStoredFinalState) {
    for (const char* st : {"DONE", "EXITED", "STARTFAIL", "USERABORT"}) {
        std::string jid = std::string("f_") + st;
        store.Update(jid, st);
        // Cleared for each state, so the count below is 2 for the two offers and not a running
        // total.
        runner.progress.clear();
        // Each offer is answered, as the server may have missed the previous answer.
        for (int offer = 0; offer < 2; ++offer) table->MergeJobs(OneJob(jid));
        EXPECT_EQ(table->Find(jid), nullptr) << st;
        ASSERT_EQ(runner.progress.size(), 2u) << st;
        for (const auto& [pjid, fields] : runner.progress) {
            EXPECT_EQ(pjid, jid);
            EXPECT_EQ(fields, (json{{"pstate", st}}));
        }
    }
    EXPECT_TRUE(runner.started.empty());
}

TEST_F(JobTableTest, UnknownTaskModuleIsReportedAsStartFailAndNotEntered) {
    json list{{"bad1", Rec("bad1", "2026-03-01T09:00:00", "2026-03-01T11:00:00", "nosuch")}};
    list["bad1"]["oprog"] = 0;  // a progress field the server's record carries is sent back
    table->MergeJobs(list);
    EXPECT_EQ(table->Size(), 0u);
    ASSERT_EQ(runner.progress.size(), 1u);
    // The answer joins the failure fields with the oprog taken from the record; jid, window and
    // prefs are not sent back.
    EXPECT_EQ(runner.progress[0].second, (json{{"pstate", "STARTFAIL"},
                                               {"ostat", "Invalid Taskmod"},
                                               {"ustat", "Invalid or unknown taskmod nosuch"},
                                               {"oprog", 0}}));
    EXPECT_EQ(runner.storedAtSend[0], "STARTFAIL");  // stored before it was sent
    table->MergeJobs(list);  // now a done job: not entered, answered with its final state
    EXPECT_EQ(table->Size(), 0u);
    ASSERT_EQ(runner.progress.size(), 2u);
    // The second answer is built from the store, which keeps the state but not the explaining
    // texts, so ostat, ustat and oprog are gone.
    EXPECT_EQ(runner.progress[1].second, (json{{"pstate", "STARTFAIL"}}));
}

TEST_F(JobTableTest, MalformedJobIsRefusedAloneNamingWhatIsWrong) {
    struct Case {
        const char* jid;
        const char* field;
        json value;  // null: the field is removed
        const char* inUstat;
    };
    const std::vector<Case> cases = {
        {"b_notmod", "tmod", nullptr, "\"tmod\" (task module) is missing"},
        {"c_numtmod", "tmod", 7, "\"tmod\" is not text: 7"},
        {"d_tomorrow", "start", "tomorrow", "\"start\" is not a date-time: \"tomorrow\""},
        {"e_noend", "end", nullptr, "\"end\" is missing"},
        {"f_badval", "end", {{"__$cls__", "DTFMT1"}, {"val", "soon"}}, "\"end\" is not a date-time"},
        {"g_noprefs", "prefs", nullptr, "\"prefs\" is missing"},
        {"h_listprefs", "prefs", json::array({1}), "\"prefs\" is not a mapping: [1]"},
        {"i_parms", "parms", "x", "\"parms\" is not a mapping"},
    };
    json list = OneJob("a_good");
    for (const auto& c : cases) {
        json rec = Rec(c.jid, "2026-03-01T09:00:00", "2026-03-01T11:00:00");
        if (c.value.is_null())
            rec.erase(c.field);
        else
            rec[c.field] = c.value;
        list[c.jid] = rec;
    }
    list["j_notrecord"] = "just text";
    list.update(OneJob("z_good"));  // after every bad one
    table->MergeJobs(list);
    EXPECT_TRUE(table->Find("a_good"));
    EXPECT_TRUE(table->Find("z_good"));
    EXPECT_EQ(table->Size(), 2u);
    ASSERT_EQ(runner.progress.size(), cases.size() + 1);
    for (const auto& [jid, f] : runner.progress) {
        SCOPED_TRACE(jid);
        EXPECT_EQ(f["pstate"], "STARTFAIL");
        EXPECT_EQ(f["ostat"], "Invalid Job");
        EXPECT_EQ(store.Cached(jid), "STARTFAIL");
        const std::string ustat = f["ustat"];
        if (jid == "j_notrecord") {
            EXPECT_EQ(ustat, "Invalid job: the job record is not a mapping");
            continue;
        }
        auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.jid == jid; });
        ASSERT_NE(c, cases.end());
        EXPECT_NE(ustat.find(c->inUstat), std::string::npos) << ustat;
    }
    EXPECT_TRUE(runner.refused.empty());
}

TEST_F(JobTableTest, JobWithoutUsableIdentifierGetsAJobMessage) {
    const std::string longId(40, 'x');
    json list;
    list[""] = Rec("", "2026-03-01T09:00:00", "2026-03-01T11:00:00");
    list[longId] = Rec(longId, "2026-03-01T09:00:00", "2026-03-01T11:00:00");
    list["bad\n4111111111111111"] = Rec("x", "2026-03-01T09:00:00", "2026-03-01T11:00:00");
    list.update(OneJob("ok"));
    table->MergeJobs(list);
    EXPECT_EQ(table->Size(), 1u);
    EXPECT_TRUE(runner.progress.empty());  // nothing stored under an unusable identifier
    ASSERT_EQ(runner.refused.size(), 3u);
    for (const auto& [jid, txt] : runner.refused) {
        EXPECT_NE(txt.find("is unusable"), std::string::npos) << txt;
        EXPECT_EQ(txt.find('\n'), std::string::npos) << txt;
        EXPECT_EQ(txt.find("4111111111111111"), std::string::npos) << txt;
    }
    EXPECT_NE(runner.refused[0].second.find("it is empty"), std::string::npos);
    EXPECT_NE(runner.refused[2].second.find("longer than 32"), std::string::npos);
    EXPECT_NE(runner.refused[1].second.find("bad\\n411111******1111"), std::string::npos)
        << runner.refused[1].second;
}

TEST_F(JobTableTest, FarDatesAreClampedSoTheWindowStillOpens) {
    // An end past the clock's range must not wrap around into the past.
    table->MergeJobs(json{{"far", Rec("far", "2026-03-01T09:00:00", "9999-12-31T23:59:59")}});
    table->SchedCheck();
    EXPECT_EQ(runner.started, std::vector<std::string>{"far"});
    EXPECT_GT(table->Find("far")->end, At("2200-01-01T00:00:00"));
}

TEST_F(JobTableTest, RunningJobsAreBoundedAndWaitingOnesStartInWindowOrder) {
    JobTableOptions o;
    o.maxRunning = 2;
    Make(o);
    json list;
    // Identifiers in the reverse of their windows' order.
    const char* starts[] = {"2026-03-01T09:40:00", "2026-03-01T09:30:00", "2026-03-01T09:20:00",
                            "2026-03-01T09:10:00"};
    const char* jids[] = {"j1", "j2", "j3", "j4"};
    for (int i = 0; i < 4; ++i) list[jids[i]] = Rec(jids[i], starts[i], "2026-03-01T11:00:00");
    table->MergeJobs(list);
    table->SchedCheck();
    EXPECT_EQ(runner.started, (std::vector<std::string>{"j4", "j3"}));
    EXPECT_EQ(table->Find("j1")->State(), "SCHED");
    table->SchedCheck();
    EXPECT_EQ(runner.started.size(), 2u);

    // j4 ends: one slot, taken by the earliest waiting window.
    static_cast<FakeProc&>(*table->Find("j4")->proc).alive = false;
    table->Remove("j4");
    table->SchedCheck();
    EXPECT_EQ(runner.started, (std::vector<std::string>{"j4", "j3", "j2"}));
    EXPECT_EQ(table->Find("j1")->State(), "SCHED");

    // A process that died but is not yet removed frees its slot too.
    static_cast<FakeProc&>(*table->Find("j3")->proc).alive = false;
    table->SchedCheck();
    EXPECT_EQ(runner.started.back(), "j1");
}

TEST_F(JobTableTest, WindowThatClosesWhileWaitingForASlotEndsTheJobExited) {
    JobTableOptions o;
    o.maxRunning = 1;
    Make(o);
    table->MergeJobs(json{{"long", Rec("long", "2026-03-01T09:00:00", "2026-03-01T12:00:00")},
                          {"short", Rec("short", "2026-03-01T09:30:00", "2026-03-01T10:30:00")}});
    table->SchedCheck();
    ASSERT_EQ(runner.started, std::vector<std::string>{"long"});
    ASSERT_EQ(table->Find("short")->State(), "SCHED");

    now = At("2026-03-01T10:31:00");
    table->SchedCheck();
    EXPECT_EQ(table->Find("short"), nullptr);
    ASSERT_EQ(runner.exited.size(), 1u);
    EXPECT_EQ(runner.exited[0].first, "short");
    EXPECT_NE(runner.exited[0].second.find("waiting for a free job slot"), std::string::npos);
    ASSERT_FALSE(runner.progress.empty());
    EXPECT_EQ(runner.progress.back().first, "short");
    EXPECT_EQ(runner.progress.back().second["pstate"], "EXITED");
    EXPECT_EQ(store.Cached("short"), std::optional<std::string>("EXITED"));
    // A job that never entered its window while the agent ran is left as before.
    table->MergeJobs(json{{"missed", Rec("missed", "2026-03-01T08:00:00", "2026-03-01T09:00:00")}});
    table->SchedCheck();
    EXPECT_NE(table->Find("missed"), nullptr);
}

TEST(JobTableSettings, MaxRunningJobsSetting) {
    CfgTree cfg = CfgTree::object();
    EXPECT_EQ(MaxRunningJobs(cfg), 4);
    cfg["agent"]["max_running_jobs"] = 9;
    EXPECT_EQ(MaxRunningJobs(cfg), 9);
    for (json bad : {json(0), json(-1), json(257), json("four"), json(2.5)}) {
        cfg["agent"]["max_running_jobs"] = bad;
        EXPECT_THROW(MaxRunningJobs(cfg), ConfigError) << bad.dump();
    }
}

TEST_F(JobTableTest, WindowOpensAndClosesOnStrictComparisons) {
    table->MergeJobs(OneJob());
    // started and stopped say what has happened up to this step, not in it. The same table goes
    // through all steps: the job starts at 09:00:01, still runs at exactly 11:00:00, and is
    // stopped at 11:00:01.
    struct Step {
        const char* now;
        bool started, stopped;
    };
    // Window [09:00, 11:00]: equal to either bound is outside.
    for (const Step& s :
         {Step{"2026-03-01T08:59:59", false, false}, Step{"2026-03-01T09:00:00", false, false},
          Step{"2026-03-01T09:00:01", true, false}, Step{"2026-03-01T11:00:00", true, false},
          Step{"2026-03-01T11:00:01", true, true}}) {
        now = At(s.now);
        table->SchedCheck();
        EXPECT_EQ(runner.started.size(), s.started ? 1u : 0u) << s.now;
        EXPECT_EQ(runner.stopped.size(), s.stopped ? 1u : 0u) << s.now;
    }
    Job* job = table->Find("job0001");
    ASSERT_TRUE(job);  // removed later by the loop, with its progress
    EXPECT_EQ(job->State(), "EXITED");
    EXPECT_EQ(runner.exited,
              (std::vector<std::pair<std::string, std::string>>{{"job0001", "Schedule Window"}}));
    table->SchedCheck();  // a dead process is neither restarted nor stopped again
    EXPECT_EQ(runner.started.size(), 1u);
    EXPECT_EQ(runner.stopped.size(), 1u);
}

TEST_F(JobTableTest, JobNeverStartedWhenNowIsExactlyTheEndAndStaysSched) {
    table->MergeJobs(OneJob());
    // At exactly 11:00:00 the window no longer counts as open for a start. A job that missed its
    // window is neither reported nor dropped by SchedCheck; it stays in the table as it was.
    for (const char* t : {"2026-03-01T11:00:00", "2026-03-02T00:00:00"}) {
        now = At(t);
        table->SchedCheck();
    }
    EXPECT_TRUE(runner.started.empty());
    EXPECT_EQ(table->Find("job0001")->State(), "SCHED");
}

TEST_F(JobTableTest, FailedStartLeavesTheTableAndIsNotAdmittedAgain) {
    runner.failStart = true;
    table->MergeJobs(OneJob());
    // StartJob removes the job while SchedCheck is going through the table, so SchedCheck must not
    // touch that job, or an iterator to it, after the call.
    table->SchedCheck();
    EXPECT_EQ(table->Size(), 0u);
    EXPECT_EQ(store.Cached("job0001"), "STARTFAIL");
    // The stored STARTFAIL is what keeps the job out now, as the table itself no longer knows it.
    table->MergeJobs(OneJob());
    EXPECT_EQ(table->Size(), 0u);
}

TEST_F(JobTableTest, AbortInEachCase) {
    // Not held: nothing happens.
    table->AbortJob("nosuch");
    EXPECT_TRUE(runner.stopped.empty());

    // Waiting for its window: wiped silently, admitted again by the next list.
    now = At("2026-03-01T08:00:00");
    // At 08:00 the window has yet to open, so there is no process to stop. No state is stored
    // either, and that is why the next list can bring the job back.
    table->MergeJobs(OneJob("wait"));
    table->AbortJob("wait");
    EXPECT_FALSE(table->Find("wait"));
    EXPECT_TRUE(runner.progress.empty());
    EXPECT_FALSE(store.Cached("wait"));
    table->MergeJobs(OneJob("wait"));
    EXPECT_TRUE(table->Find("wait"));

    // Running: stopped, USERABORT held for the loop to send at removal.
    now = At("2026-03-01T10:00:00");
    table->MergeJobs(OneJob("run"));
    // The job "wait" is in the table again and its window is open too, so this pass starts both
    // jobs. The abort below must stop "run" alone.
    table->SchedCheck();
    // Taken after the start reports, so an equal count later shows that the abort itself sent
    // nothing.
    size_t sent = runner.progress.size();
    table->AbortJob("run");
    EXPECT_EQ(runner.stopped, std::vector<std::string>{"run"});
    EXPECT_EQ(table->Find("run")->State(), "USERABORT");
    EXPECT_EQ(runner.progress.size(), sent);

    // Process already ended: ignored.
    table->AbortJob("run");
    EXPECT_EQ(runner.stopped.size(), 1u);
    EXPECT_EQ(table->Find("run")->State(), "USERABORT");
}

TEST_F(JobTableTest, RestartReportsRunningJobExitedAgentRestarted) {
    table->MergeJobs(OneJob());
    table->SchedCheck();
    Job* job = table->Find("job0001");
    // Sets by hand what the fake runner never reports, as it stops at STARTING, and then sends it
    // so that it reaches the store file.
    job->SetState("RUNNING");
    table->SendJobProgress("job0001");
    ASSERT_EQ(store.Cached("job0001"), "RUNNING");

    // A new agent on the same store file.
    now += hours(1);
    JobStore store2(clock);
    store2.Open(dir.path(), "aid");
    FakeRunner runner2;
    runner2.store = &store2;
    JobTable table2(store2, runner2, WithClock(clock));
    // The new table cannot take over a process of the old one, so a job stored as RUNNING is
    // closed as EXITED. The reason goes through ExitedReasonMessage and the state through
    // SendProgress.
    table2.LoadJidStates();
    EXPECT_EQ(runner2.exited,
              (std::vector<std::pair<std::string, std::string>>{{"job0001", "Agent Restarted"}}));
    ASSERT_EQ(runner2.progress.size(), 1u);
    EXPECT_EQ(runner2.progress[0].second, (json{{"pstate", "EXITED"}}));
    EXPECT_EQ(store2.Cached("job0001"), "EXITED");

    // A third store reads the file afresh; asking store2 would show its cache and not prove that
    // the row was written.
    JobStore store3(clock);
    store3.Open(dir.path(), "aid");
    store3.Load();
    EXPECT_EQ(store3.Cached("job0001"), "EXITED");  // written with a new stamp
    table2.MergeJobs(OneJob());
    EXPECT_EQ(table2.Size(), 0u);  // and never run again
}

TEST_F(JobTableTest, DoneJobIsAdmittedAgainAfterItsRowAgedOut) {
    store.Update("job0001", "DONE");
    // One second past the 63 days a stored state is kept, which makes it 2026-05-03.
    now += hours(24 * 63) + seconds(1);
    // Rows age when they are loaded, and the fixture's store still has DONE in its cache, so a new
    // store is needed.
    JobStore later(clock);
    later.Open(dir.path(), "aid");
    JobTable t(later, runner, WithClock(clock));
    t.LoadJidStates();
    // The job's window closed weeks ago, but admission goes by the stored state and does not look
    // at the window.
    t.MergeJobs(OneJob());
    EXPECT_TRUE(t.Find("job0001"));
}

TEST_F(JobTableTest, CapturedFileRoundTrip) {
    json rec = Rec("cap1", "2026-03-01T09:00:00", "2026-03-01T11:00:00");
    rec["prefs"] = {{"scan", {{"name", "caf\u00e9"}}}};
    rec["extra"] = "carried unchanged";
    auto path = WriteCapturedJob(dir.path(), "cap1", rec);
    EXPECT_EQ(path, dir.path() / "cap_job_cap1.json");
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(R"({"__$cls__": "DTFMT1", "val": "2026-03-01T09:00:00"})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("caf\\u00e9"), std::string::npos) << "ASCII only: " << text;
    EXPECT_EQ(ReadJobFile(path), rec);
}

TEST_F(JobTableTest, CaptureRefusesIdentifiersThatLeaveTheFolder) {
    // The jid becomes part of the file name, so path separators and the colon are refused.
    for (const char* jid : {"../evil", "a/b", "a\\b", "c:d", ""})
        EXPECT_THROW(WriteCapturedJob(dir.path(), jid, json::object()), TvxError) << jid;
}

TEST_F(JobTableTest, JobFileMustHoldJidTmodPrefs) {
    for (const char* missing : {"jid", "tmod", "prefs"}) {
        json rec = Rec("f1", "2026-03-01T09:00:00", "2026-03-01T11:00:00");
        rec.erase(missing);
        auto p = dir.path() / (std::string("f_") + missing + ".json");
        std::ofstream(p) << json_dumps(rec);
        try {
            ReadJobFile(p);
            ADD_FAILURE() << "no failure without " << missing;
        } catch (const TvxError& e) {
            EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
        }
    }
    std::ofstream(dir.path() / "broken.json") << "{not json";
    EXPECT_THROW(ReadJobFile(dir.path() / "broken.json"), TvxError);
    EXPECT_THROW(ReadJobFile(dir.path() / "absent.json"), TvxError);
}

#if !defined(_WIN32)  // the death test's child must share the fixture's folder (fork)
using JobTableDeathTest = JobTableTest;

TEST_F(JobTableDeathTest, CaptureWritesFirstJobOnlyAndExitsWithOne) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must share our folder
    JobTableOptions opts;
    opts.capture = true;
    Make(opts);
    json list = OneJob("a1");
    list.update(OneJob("b2"));
    list.update(OneJob("c3"));
    EXPECT_EXIT(table->MergeJobs(list), ::testing::ExitedWithCode(1), "");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".json") files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"cap_job_a1.json"});
    EXPECT_EQ(ReadJobFile(dir.path() / "cap_job_a1.json"), list["a1"]);
}
#endif

TEST_F(JobTableTest, RunJobFromFileReplacesWindowAndRunsEveryTime) {
    // This window closed in 2020, so the job could never start if the window were not replaced.
    json rec = Rec("rj1", "2020-01-01T00:00:00", "2020-01-02T00:00:00");
    auto p = dir.path() / "cap_job_rj1.json";
    std::ofstream(p) << json_dumps(rec);
    store.Update("rj1", "DONE");  // a run job runs again whatever the store says

    JobTableOptions opts;
    opts.runJob = p.string();
    Make(opts);
    EXPECT_TRUE(table->RunJobPending());
    table->MergeTestRunJob();
    // Merging uses up the request, so the job is not taken in a second time.
    EXPECT_FALSE(table->RunJobPending());
    Job* job = table->Find("rj1");
    ASSERT_TRUE(job);
    // The new window runs from 7 days before now to 42 days after it, here 2026-02-22 to
    // 2026-04-12. The record is changed along with the parsed fields and keeps the JSON date form.
    EXPECT_EQ(job->start, now - hours(24 * 7));
    EXPECT_EQ(job->end, now + hours(24 * 7 * 6));
    EXPECT_TRUE(IsDateTimeJson(job->rec["start"]));
    table->SchedCheck();
    EXPECT_EQ(runner.started, std::vector<std::string>{"rj1"});
}

TEST_F(JobTableTest, RunJobForDatabaseCommandUsesBuiltRecord) {
    std::string asked;
    JobTableOptions opts;
    opts.runJob = "dbtables";
    // For this word the job comes from the callback as JSON text, not from a file. The record has
    // no start or end, which works because a run job gets its window from the table.
    opts.dbCommandJob = [&](const std::string& word) {
        asked = word;
        return json_dumps(
            json{{"jid", "dbtables_job"}, {"tmod", "chd_sql"}, {"prefs", json::object()}});
    };
    Make(opts);
    table->MergeTestRunJob();
    EXPECT_EQ(asked, "dbtables");
    ASSERT_TRUE(table->Find("dbtables_job"));
    EXPECT_EQ(table->Find("dbtables_job")->rec["tmod"], "chd_sql");
}
