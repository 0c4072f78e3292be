#include "cnc/jobtable.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cnc/wire.h"
#include "config/errors.h"
#include "config/jsonconv.h"
#include "config/logging.h"
#include "config/prefreader.h"
#include "platform/files.h"
#include "platform/safefs.h"
#include "config/safetext.h"

namespace tvx {

namespace {

using json = nlohmann::json;

const logging::Logger& Log() { return logging::GetLogger("cncagent"); }

// Shortens identifiers for log lines: "job12345678" becomes "345678", and six characters or fewer
// stay whole.
std::string Last6(const std::string& jid) {
    return jid.size() > 6 ? jid.substr(jid.size() - 6) : jid;
}

// Job records travel and are kept in the wire's JSON text form.
std::string JobJsonText(const json& v) { return json_dumps(v); }

json ParseJobJson(const std::string& text) { return json_loads(text); }

}  // namespace

bool IsDoneState(const std::string& pstate) { return IsFinalJobState(pstate); }

// A value of the wrong kind and one that fails conversion both give no value, so callers need a
// single check.
std::optional<TimePoint> JobDateTime(const json& v) {
    if (!IsDateTimeJson(v)) return std::nullopt;
    try {
        return DateTimeFromJson(v).ToTimePoint();
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

json JobDateTimeJson(TimePoint t) { return DateTimeToJson(DateTime::FromTimePoint(t)); }

std::string Job::State() const {
    auto it = rec.find("pstate");
    return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::filesystem::path WriteCapturedJob(const std::filesystem::path& folder, const std::string& jid,
                                       const json& rec) {
    TVX_FN();
    // The identifier comes from the server: it must not steer the file elsewhere.
    bool bad = jid.empty();
    for (unsigned char c : jid)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20) bad = true;
    if (bad)
        throw TvxError(fmt::format(
            "Cannot capture job: identifier '{}' is not usable in a file name; ask the server "
            "for a job with a plain identifier",
            jid));
    auto path = folder / ("cap_job_" + jid + ".json");
    // A link or another account's file in its place is refused, not written through.
    safefs::UniqueFd fd =
        safefs::OpenWrite(path, safefs::kPrivateFile, safefs::WriteMode::Truncate);
    if (!platform::WriteAll(fd.get(), JobJsonText(rec)) || !platform::CloseChecked(fd))
        throw TvxError(
            fmt::format("Cannot write captured job file '{}': check that the data "
                        "folder exists and can be written",
                        path.string()));
    return path;
}

json ReadJobFile(const std::filesystem::path& path) {
    TVX_FN();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw TvxError(fmt::format("Cannot read job file '{}': check the path given after runjob",
                                   path.string()));
    std::stringstream ss;
    ss << in.rdbuf();
    json rec;
    try {
        rec = ParseJobJson(ss.str());
    } catch (const std::exception& e) {
        throw TvxError(
            fmt::format("Job file '{}' is not valid JSON ({}): capture it again with "
                        "capjob or fix the text",
                        path.string(), e.what()));
    }
    if (!rec.is_object())
        throw TvxError(
            fmt::format("Job file '{}' does not hold a job record (a JSON object)", path.string()));
    // Presence is tested before rec["jid"] is used, because operator[] on a non-const object would
    // insert a null for a missing key. The kind of "tmod" is checked later, in MergeJobs.
    for (const char* key : {"jid", "tmod", "prefs"})
        if (!rec.contains(key))
            throw TvxError(
                fmt::format("Job file '{}' lacks \"{}\": a job record needs \"jid\", "
                            "\"tmod\" and \"prefs\"",
                            path.string(), key));
    if (!rec["jid"].is_string())
        throw TvxError(fmt::format("Job file '{}': \"jid\" must be text", path.string()));
    return rec;
}

// opts is moved into opts_, so the initialisers after it must read opts_. Without a clock in the
// options, the system clock is used.
JobTable::JobTable(JobStore& store, JobRunner& runner, JobTableOptions opts)
    : store_(store),
      runner_(runner),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : WallClock(std::chrono::system_clock::now)),
      runPending_(opts_.runJob.has_value()) {}

void JobTable::Capture(const std::string& jid, const json& rec) {
    auto path = WriteCapturedJob(opts_.dataDir, jid, rec);
    LOG_INFO(Log(), "Job from server captured to {}, exiting.", path.string());
    // Ends at once: no shutdown sequence, and only the first job is captured.
    std::exit(1);
}

int MaxRunningJobs(const CfgTree& cfg) {
    return static_cast<int>(prefs::Int(cfg, "agent", "max_running_jobs"));
}

void JobTable::MergeJobs(const json& netJobs) {
    TVX_FN();
    if (!netJobs.is_object())
        throw TvxError("Job list from server is not a mapping of job identifier to job record");
    for (const auto& [jid, rec] : netJobs.items()) {
        if (opts_.capture) Capture(jid, rec);
        // One bad job never keeps the others of the list out.
        try {
            AdmitOne(jid, rec);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Fail admitting job {}\n{}", SafeText(jid), ErrorTrace(e));
        }
    }
}

namespace {

// What is wrong with a job identifier, or "" when it can be kept and reported.
std::string JidProblem(const std::string& jid) {
    if (jid.empty()) return "it is empty";
    if (jid.size() > kMaxJidLength)
        return fmt::format("it is longer than {} characters", kMaxJidLength);
    if (!IsValidUtf8(jid)) return "it is not valid UTF-8";
    for (unsigned char c : jid)
        if (c < 0x20 || c == 0x7f) return "it holds control characters";
    return "";
}

// The printed value of a field for a refusal text, short and safe.
std::string Shown(const json& v) {
    std::string s = v.dump();
    if (s.size() > 60) s = s.substr(0, 60) + "...";
    return SafeText(s);
}

}  // namespace

void JobTable::Refuse(const std::string& jid, const std::string& what) {
    LOG_WARNING(Log(), "Job {} from server refused: {}", SafeText(jid), what);
    json rec{{"pstate", "STARTFAIL"}, {"ostat", "Invalid Job"}, {"ustat", "Invalid job: " + what}};
    SendJobProgress(jid, &rec);
}

void JobTable::AdmitOne(const std::string& jid, const json& rec) {
    if (auto problem = JidProblem(jid); !problem.empty()) {
        // Nothing can be stored or answered under it; the server hears of it
        // through a job message.
        std::string txt = fmt::format("Job refused: its identifier '{}' is unusable ({})",
                                      SafeText(Utf8Prefix(jid, kMaxJidLength)), problem);
        LOG_WARNING(Log(), "{}", txt);
        runner_.RefusedJobMessage(jid, txt);
        return;
    }
    if (jobs_.count(jid)) {
        LOG_DEBUG(Log(), "Already have this job {}, ignoring", jid);
        return;
    }
    if (!RunJobMode()) {
        auto cached = store_.Cached(jid);
        if (cached && IsDoneState(*cached)) {
            // The server still offers it, so it has not seen the end: tell it again.
            LOG_DEBUG(Log(), "Job was already done  {}, answering with its state {}", jid,
                      *cached);
            runner_.SendProgress(jid, json{{"pstate", *cached}});
            return;
        }
    }
    LOG_DEBUG(Log(), "Got new job {}, adding", jid);
    if (!rec.is_object()) return Refuse(jid, "the job record is not a mapping");
    auto tmod = rec.find("tmod");
    if (tmod == rec.end() || !tmod->is_string())
        return Refuse(jid, tmod == rec.end() ? "\"tmod\" (task module) is missing"
                                             : "\"tmod\" is not text: " + Shown(*tmod));
    Job job;
    job.jid = jid;
    job.rec = rec;
    job.SetState("SCHED");
    std::string tm = tmod->get<std::string>();
    if (!opts_.taskMods.count(tm)) {
        LOG_WARNING(Log(), "job wants taskmod we dont have, ignoring ({})", SafeText(tm));
        job.SetState("STARTFAIL");
        job.rec["ostat"] = "Invalid Taskmod";
        job.rec["ustat"] = "Invalid or unknown taskmod " + tm;
        SendJobProgress(jid, &job.rec);
        return;
    }
    for (const char* key : {"start", "end"}) {
        auto it = rec.find(key);
        auto t = it == rec.end() ? std::nullopt : JobDateTime(*it);
        if (!t)
            return Refuse(jid, it == rec.end()
                                   ? fmt::format("\"{}\" is missing", key)
                                   : fmt::format("\"{}\" is not a date-time: {}", key, Shown(*it)));
        (key[0] == 's' ? job.start : job.end) = *t;
    }
    auto prefs = rec.find("prefs");
    if (prefs == rec.end() || !prefs->is_object())
        return Refuse(jid, prefs == rec.end() ? "\"prefs\" is missing"
                                              : "\"prefs\" is not a mapping: " + Shown(*prefs));
    if (auto parms = rec.find("parms"); parms != rec.end() && !parms->is_object())
        return Refuse(jid, "\"parms\" is not a mapping: " + Shown(*parms));
    jobs_.emplace(jid, std::move(job));
}

void JobTable::MergeTestRunJob() {
    TVX_FN();
    // Cleared before anything can throw, so a failed attempt does not stay pending.
    runPending_ = false;
    if (!opts_.runJob) return;
    const std::string& runJob = *opts_.runJob;
    LOG_INFO(Log(), "Running test job '{}'", runJob);
    json rec;
    // A database command word takes precedence over a job file of the same name. Its builder
    // returns JSON text, of which only "jid" is checked here because it is needed below.
    if (kDbCommandWords.count(runJob)) {
        if (!opts_.dbCommandJob)
            throw TvxError(
                fmt::format("No job is available for the database command '{}'", runJob));
        rec = ParseJobJson(opts_.dbCommandJob(runJob));
        if (!rec.is_object() || !rec.contains("jid") || !rec["jid"].is_string())
            throw TvxError(
                fmt::format("The job built for the database command '{}' has no \"jid\"", runJob));
    } else {
        rec = ReadJobFile(runJob);
    }
    // The file's window may lie in the past: a run job always runs now.
    auto now = clock_();
    // At noon on 15 June the window becomes 8 June to 27 July, so SchedCheck finds the job already
    // inside it.
    rec["start"] = JobDateTimeJson(now - std::chrono::hours(24 * 7));
    rec["end"] = JobDateTimeJson(now + std::chrono::hours(24 * 7 * 6));
    std::string jid = rec["jid"].get<std::string>();
    // Takes the same path as a server offer, so a run job gets the same module and date checks.
    // The braces build an object with one key, the identifier.
    MergeJobs(json{{jid, rec}});
}

void JobTable::SchedCheck() {
    TVX_FN();
    auto now = clock_();
    int running = 0;
    std::vector<Job*> due;
    for (const auto& jid : Jids()) {
        Job* job = Find(jid);
        if (!job) continue;
        if (job->proc) {
            if (!job->proc->IsAlive()) continue;
            if (now > job->end) {
                LOG_INFO(Log(), "job {} running but exited window, stopping", Last6(jid));
                runner_.StopJob(*this, {jid});
                if ((job = Find(jid))) job->SetState("EXITED");
                runner_.ExitedReasonMessage(jid, "Schedule Window");
            } else {
                ++running;
            }
        } else if (job->start < now && now < job->end) {
            due.push_back(job);
        } else if (now >= job->end && waitLogged_.erase(jid)) {
            // Its window closed while it waited for a free slot: it never ran,
            // and the server must hear so instead of nothing.
            LOG_WARNING(Log(), "job {} left its window while waiting for a free slot", Last6(jid));
            runner_.ExitedReasonMessage(jid, "Schedule Window ended while waiting for a free job slot");
            job->SetState("EXITED");
            SendJobProgress(jid);
            Remove(jid);
        }
    }
    // Waiting jobs go in the order their windows opened.
    std::stable_sort(due.begin(), due.end(),
                     [](const Job* a, const Job* b) { return a->start < b->start; });
    std::vector<std::string> dueJids;
    for (const Job* j : due) dueJids.push_back(j->jid);
    for (const auto& jid : dueJids) {
        if (running >= opts_.maxRunning) {
            if (waitLogged_.insert(jid).second)
                LOG_INFO(Log(), "job {} entered window, waiting for a free slot ({} running)",
                         Last6(jid), running);
            continue;
        }
        waitLogged_.erase(jid);
        LOG_INFO(Log(), "job {} nonexistant but entered window, starting", Last6(jid));
        runner_.StartJob(*this, jid);
        if (Job* job = Find(jid); job && job->proc) ++running;
    }
}

void JobTable::AbortJob(const std::string& jid) {
    TVX_FN();
    Job* job = Find(jid);
    if (!job) {
        LOG_INFO(Log(), "Got abort command for job {} we dont have, ignoring", SafeText(jid));
    } else if (!job->proc) {
        LOG_INFO(Log(), "Job {} awaiting schedule entry, wiping data", jid);
        Remove(jid);
    } else if (job->proc->IsAlive()) {
        LOG_INFO(Log(), "Job {} running, killing", jid);
        runner_.StopJob(*this, {jid});
        if ((job = Find(jid))) job->SetState("USERABORT");
    } else {
        LOG_INFO(Log(), "Job {} was running, now dead, ignoring", jid);
    }
}

void JobTable::LoadJidStates() {
    TVX_FN();
    for (const auto& jid : store_.Load()) {
        LOG_WARNING(Log(), "Job {} was running, marking EXITED(agent restart)", jid);
        // These jobs belong to an earlier run and are not in the table, so a record with only the
        // state is built for them. Sending it also stores "EXITED", so the next start does not
        // report the same job again.
        runner_.ExitedReasonMessage(jid, "Agent Restarted");
        json rec{{"pstate", "EXITED"}};
        SendJobProgress(jid, &rec);
    }
}

void JobTable::UpdateJidStateDB(const std::string& jid, const std::string& pstate) {
    store_.Update(jid, pstate);
}

// A null record means the job's own record in the table, and an unknown job then throws. Callers
// pass a record for jobs that are not in the table.
void JobTable::SendJobProgress(const std::string& jid, const json* record) {
    TVX_FN();
    if (!record) {
        Job* job = Find(jid);
        if (!job)
            throw TvxError(
                fmt::format("Cannot send progress of job {}: it is not in the table", jid));
        record = &job->rec;
    }
    // Only the fields named in kProgressFields are copied, and absent ones are left out instead of
    // being sent as null. A "pstate" that is not text is still sent but not stored.
    json fields = json::object();
    for (const auto& f : kProgressFields) {
        auto it = record->find(f);
        if (it != record->end()) fields[f] = *it;
    }
    // Stored before it is sent, so every state the server sees is on disk.
    if (fields.contains("pstate") && fields["pstate"].is_string())
        UpdateJidStateDB(jid, fields["pstate"].get<std::string>());
    runner_.SendProgress(jid, fields);
}

// The pointer is valid only while the entry exists, so look the job up again after calls that may
// remove it.
Job* JobTable::Find(const std::string& jid) {
    auto it = jobs_.find(jid);
    return it == jobs_.end() ? nullptr : &it->second;
}

bool JobTable::Remove(const std::string& jid) {
    waitLogged_.erase(jid);
    return jobs_.erase(jid) > 0;
}

std::vector<std::string> JobTable::Jids() const {
    std::vector<std::string> out;
    out.reserve(jobs_.size());
    for (const auto& [jid, _] : jobs_) out.push_back(jid);
    return out;
}

}  // namespace tvx
