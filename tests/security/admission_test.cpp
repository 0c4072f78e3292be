// A malformed job in the server's list is refused alone; the job after it runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fsjob_run.h"
#include "support/results.h"
#include "support/tempdir.h"

TEST(Admission, MalformedJobIsReportedAndTheValidOneAfterItRunsToDone) {
    tvxtest::TempDir tmp("tvx_admit");
    tvxtest::FsJobRun run(tmp.path());
    // Job lists are read in identifier order: the bad job comes first.
    ASSERT_TRUE(run.StartCollectorWithJobs(
        std::string(TVX_BIN_DIR) + "/tarvex-collector",
        R"({"a_bad": {"jid": "a_bad", "tmod": "dummy", "start": "tomorrow", "end": "now+3600",
                      "prefs": {}, "parms": {"jobtime": 1}},
            "b_good": {"jid": "b_good", "tmod": "dummy", "start": "now-60", "end": "now+3600",
                       "prefs": {}, "parms": {"jobtime": 1}}})"))
        << run.CollectorOutput();
    const auto cfg = tmp.path() / "agent.cfg";
    std::ofstream(cfg) << run.AgentConfig("root = \"" + (tmp.path() / "root").string() +
                                          "\"\ntemp = \"" + (tmp.path() / "temp").string() + "\"");
    ASSERT_TRUE(run.RunAgent({TVX_AGENT_EXE, "run"}, {{"TARVEX_AGENT_CFG", cfg.string()}}, 60))
        << run.CollectorOutput() << run.AgentOutput();

    EXPECT_EQ(tvxtest::Rows(run.Db(), "SELECT jid, pstate FROM job_state ORDER BY jid"),
              (std::vector<std::vector<std::string>>{{"a_bad", "STARTFAIL"}, {"b_good", "DONE"}}));
    EXPECT_EQ(tvxtest::Rows(run.Db(),
                            "SELECT ostat, ustat FROM job_progress WHERE jid = 'a_bad'"),
              (std::vector<std::vector<std::string>>{
                  {"Invalid Job", "Invalid job: \"start\" is not a date-time: \"tomorrow\""}}));
}
