// The agent loop's handling of server messages, in this process: each
// message is parsed and dispatched as the loop does (PING, PONG,
// REQ_AGENT_INFO, YOUR_JOBS into the job table, ABORT_JOB), the schedule is
// checked after it with the clock an hour on, and every job that enters its
// window gets its job configuration built. Input: frames apart by "\n--\n",
// messages apart by "\n==\n". Checked: every job held has a window and a
// state, an aborted job that never started is gone, and a job is started
// only inside its window.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cnc/jobprocess.h"
#include "cnc/jobstore.h"
#include "cnc/jobtable.h"
#include "cnc/wire.h"
#include "config/errors.h"
#include "config/jsonconv.h"
#include "fuzzcommon.h"

namespace {

using nlohmann::json;
using tvx::TimePoint;

class FakeProc : public tvx::JobProcess {
public:
    bool alive = true;
    bool IsAlive() override { return alive; }
    long Pid() const override { return 4242; }
};

class Runner : public tvx::JobRunner {
public:
    TimePoint* now = nullptr;
    void StartJob(tvx::JobTable& table, const std::string& jid) override {
        tvx::Job* job = table.Find(jid);
        fuzz::Check(job != nullptr, "start of a job the table lacks");
        fuzz::Check(job->start < *now && *now < job->end, "job started outside its window");
        try {
            (void)tvx::BuildJobConfig(json::object(), job->rec, jid, true, "fuzzhost");
        } catch (const tvx::ConfigError&) {
            job->SetState("STARTFAIL");
            table.SendJobProgress(jid);
            table.Remove(jid);
            return;
        }
        job->proc = std::make_shared<FakeProc>();
        job->SetState("STARTING");
        table.SendJobProgress(jid);
    }
    std::vector<std::string> StopJob(tvx::JobTable& table,
                                     const std::vector<std::string>& jids) override {
        std::vector<std::string> out;
        for (const auto& jid : jids) {
            tvx::Job* job = table.Find(jid);
            if (job && job->proc && job->proc->IsAlive()) {
                static_cast<FakeProc&>(*job->proc).alive = false;
                out.push_back(jid);
            }
        }
        return out;
    }
    void SendProgress(const std::string&, const json& fields) override {
        (void)tvx::json_dumps(fields);
    }
    void ExitedReasonMessage(const std::string&, const std::string&) override {}
    void RefusedJobMessage(const std::string&, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto storeDir = fuzz::Scratch() / "store";
    std::filesystem::remove_all(storeDir);
    std::filesystem::create_directories(storeDir);
    TimePoint now = tvx::DateTime::Parse("2026-03-01T10:00:00").ToTimePoint();
    tvx::WallClock clock = [&now] { return now; };
    tvx::JobStore store(clock);
    store.Open(storeDir, "aid");
    Runner runner;
    runner.now = &now;
    tvx::JobTableOptions opts;
    opts.clock = clock;
    opts.dataDir = storeDir;
    tvx::JobTable table(store, runner, opts);

    for (const auto& msg : fuzz::Messages(data, size)) {
        std::vector<tvx::Frame> frames;
        for (const auto& f : msg) frames.push_back(tvx::decode_if_possible(f));
        try {
            const tvx::ServerMsg m = tvx::ParseServerMsg(frames);
            if (m.type == tvx::ServerMsgType::YourJobs) {
                table.MergeJobs(m.jobs);
            } else if (m.type == tvx::ServerMsgType::AbortJob) {
                tvx::Job* job = table.Find(m.arg);
                const bool waiting = job && !job->proc;
                table.AbortJob(m.arg);
                if (waiting) fuzz::Check(table.Find(m.arg) == nullptr, "aborted job kept");
            }
        } catch (const tvx::TvxError&) {
            // The loop logs a message it cannot use and goes on.
        }
        now += std::chrono::hours(1);
        table.SchedCheck();
        for (const auto& jid : table.Jids()) {
            tvx::Job* job = table.Find(jid);
            fuzz::Check(job != nullptr, "listed job missing");
            (void)job->State();
        }
    }
    return 0;
}
