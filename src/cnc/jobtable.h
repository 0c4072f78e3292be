// The job table: the jobs the agent holds, their admission from the server's
// job lists, their schedule windows, aborts, and the local ways of obtaining a
// job (capturing one from the server, running one from a file).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/limits.h"
#include "cnc/jobstore.h"
#include "config/cfgtree.h"

namespace tvx {

using TimePoint = std::chrono::system_clock::time_point;

/// States after which a job is never admitted again from a server job list.
bool IsDoneState(const std::string& pstate);

/// Task modules the agent knows by default.
inline const std::set<std::string> kTaskModules = {"dummy", "chd_fs", "chd_sql"};

/// Database command words that select a built-in run job.
inline const std::set<std::string> kDbCommandWords = {"dbdiscover", "dbconnect", "dbtables",
                                                      "dbscan", "dbcounts"};

/// Date-time of a job record field ("start", "end"): local time written as
/// {"__$cls__": "DTFMT1", "val": "%Y-%m-%dT%H:%M:%S"}. None when `v` is not one.
std::optional<TimePoint> JobDateTime(const nlohmann::json& v);
/// The JSON form of a local date-time (seconds precision).
nlohmann::json JobDateTimeJson(TimePoint t);

/// A running (or finished) job process as the table sees it. The job-process
/// code derives from it and keeps the stop event, the progress queue and the
/// Windows job object beside the process.
class JobProcess {
public:
    virtual ~JobProcess() = default;
    virtual bool IsAlive() = 0;
    virtual long Pid() const = 0;
};

/// One job of the table.
struct Job {
    std::string jid;
    /// The server's record, carried unchanged, plus the progress fields the
    /// agent sets ("pstate", "ostat", ...).
    nlohmann::json rec;
    TimePoint start{}, end{};             ///< the window, read from rec at admission
    std::shared_ptr<JobProcess> proc;     ///< none until the job is started
    std::optional<std::string> exitFlag;  ///< exit reason reported by the task module
    /// Records the job's senders could not keep, and those they left on disk,
    /// as its processes told.
    int64_t lostRecords = 0, pendingRecords = 0;

    std::string State() const;
    void SetState(const std::string& pstate) { rec["pstate"] = pstate; }
};

class JobTable;

/// What the table needs from the job-process side: starting and stopping job
/// processes and putting progress and messages on the wire.
class JobRunner {
public:
    virtual ~JobRunner() = default;
    /// Starts the job's process. On success the job has `proc` and its state
    /// is reported; on failure the runner reports "STARTFAIL" and removes the
    /// job from the table.
    virtual void StartJob(JobTable& table, const std::string& jid) = 0;
    /// Stops the processes of the named jobs that are alive; returns those jobs.
    virtual std::vector<std::string> StopJob(JobTable& table,
                                             const std::vector<std::string>& jids) = 0;
    /// Sends "JOB_PROGRESS" with these fields; the state is already stored.
    virtual void SendProgress(const std::string& jid, const nlohmann::json& fields) = 0;
    /// Sends the "exited_reason" job message.
    virtual void ExitedReasonMessage(const std::string& jid, const std::string& reason) = 0;
    /// Sends a job message about a job the agent refused without a usable
    /// identifier (the record carries `jid` as given, cut to the store width).
    virtual void RefusedJobMessage(const std::string& jid, const std::string& txt) = 0;
};

/// Jobs running at once unless `max_running_jobs` of section "agent" says otherwise.
inline constexpr int kDefaultMaxRunningJobs = 4;
/// `max_running_jobs` of section "agent" (1 to 256); ConfigError for another value.
int MaxRunningJobs(const CfgTree& cfg);

struct JobTableOptions {
    std::set<std::string> taskMods = kTaskModules;
    /// "capjob": the first job received is written to a file and the process ends.
    bool capture = false;
    /// Low-security data folder: where captured job files go.
    std::filesystem::path dataDir;
    /// Run-job mode: the job file path or a database command word.
    std::optional<std::string> runJob;
    /// JSON text of the job record built for a database command word.
    std::function<std::string(const std::string& word)> dbCommandJob;
    WallClock clock;  ///< local "now"; the system clock when empty
    /// Job processes alive at once; jobs beyond it wait in "SCHED".
    int maxRunning = kDefaultMaxRunningJobs;
};

/// Writes "cap_job_<jid>.json" in `folder` with the record's JSON text and
/// returns its path. Refuses identifiers that would leave the folder.
std::filesystem::path WriteCapturedJob(const std::filesystem::path& folder, const std::string& jid,
                                       const nlohmann::json& rec);
/// Reads a captured or hand-written job file; it must hold "jid", "tmod" and "prefs".
nlohmann::json ReadJobFile(const std::filesystem::path& path);

/// The job table (mapping job identifier -> job), owned by the agent loop.
class JobTable {
public:
    JobTable(JobStore& store, JobRunner& runner, JobTableOptions opts = {});

    /// Admits the jobs of a server job list (job identifier -> job record),
    /// one at a time: a malformed job is refused alone ("STARTFAIL" naming
    /// what is wrong, or a job message when its identifier is unusable) and
    /// the others are admitted. Throws TvxError when the list is not a mapping.
    void MergeJobs(const nlohmann::json& netJobs);
    /// Admits the run job (once; clears the pending mark).
    void MergeTestRunJob();
    bool RunJobPending() const { return runPending_; }
    bool RunJobMode() const { return opts_.runJob.has_value(); }

    /// Enters and leaves windows; called at every schedule tick. At most
    /// `maxRunning` job processes are alive; waiting jobs start in the order
    /// of their windows' starts as slots free.
    void SchedCheck();
    /// Handles "ABORT_JOB".
    void AbortJob(const std::string& jid);

    /// Loads the store into the cache at agent start and reports jobs found
    /// "RUNNING" as "EXITED". Throws when the store cannot be read.
    void LoadJidStates();
    /// Stores a state change (before every progress report).
    void UpdateJidStateDB(const std::string& jid, const std::string& pstate);
    /// Stores the state and sends the progress fields of `record`, or of the
    /// job in the table when `record` is null.
    void SendJobProgress(const std::string& jid, const nlohmann::json* record = nullptr);

    Job* Find(const std::string& jid);
    bool Remove(const std::string& jid);
    /// Identifiers of the jobs held now (a snapshot to iterate over).
    std::vector<std::string> Jids() const;
    size_t Size() const { return jobs_.size(); }
    JobStore& Store() { return store_; }
    TimePoint Now() const { return clock_(); }

private:
    void Capture(const std::string& jid, const nlohmann::json& rec);
    void AdmitOne(const std::string& jid, const nlohmann::json& rec);
    void Refuse(const std::string& jid, const std::string& what);

    JobStore& store_;
    JobRunner& runner_;
    JobTableOptions opts_;
    WallClock clock_;
    bool runPending_ = false;
    std::map<std::string, Job> jobs_;
    std::set<std::string> waitLogged_;  // jobs whose wait for a free slot was logged
};

}  // namespace tvx
