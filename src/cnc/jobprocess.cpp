#include "cnc/jobprocess.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "cnc/dummymod.h"
#include "cnc/outbox.h"
#include "cnc/taskmodule.h"
#include "cnc/wire.h"
#include "config/errors.h"
#include "config/fntrail.h"
#include "config/logging.h"
#include "config/plat.h"
#include "config/prefreader.h"
#include "config/prefschema.h"
#include "config/safetext.h"
#include "platform/error.h"
#include "platform/host.h"

namespace tvx {

using json = nlohmann::json;

namespace {

const logging::Logger& Log() { return logging::GetLogger("cncagent"); }

using Clock = std::chrono::steady_clock;

// Lays `layer`'s sections over `tree` key by key: a section present in both
// keeps the keys that `layer` does not carry.
void MergeSections(CfgTree& tree, const json& layer, const std::string& what) {
    // A job without "prefs" arrives here as null and changes nothing.
    if (layer.is_null()) return;
    if (!layer.is_object())
        throw ConfigError(what + " is not a mapping of sections (got " +
                          std::string(layer.type_name()) + ")");
    for (const auto& [section, keys] : layer.items()) {
        if (!keys.is_object())
            throw ConfigError(what + ": section '" + section + "' is not a mapping of keys");
        json& dst = tree[section];
        if (!dst.is_object()) dst = json::object();
        // The merge goes one level deep: {a: 1, b: 2} under {b: 3, c: 4} gives {a: 1, b: 3, c: 4},
        // but a value that is itself a mapping is replaced whole.
        for (const auto& [k, v] : keys.items()) dst[k] = v;
    }
}

// Null when the job has no process or one of another type, so callers test the result before using
// the channel.
ChildJobProcess* AsChild(Job& job) { return dynamic_cast<ChildJobProcess*>(job.proc.get()); }

std::string LostRecordsText(const Job& job) {
    return fmt::format(
        "{} records lost: the job's senders could not keep them (the outbox could not be "
        "written and the server was away); {} more wait in the outbox for the server",
        job.lostRecords, job.pendingRecords);
}

// Needs a number equal to 100: 99.9 or the text "100" does not count.
bool IsOprog100(const json& rec) {
    auto it = rec.find("oprog");
    return it != rec.end() && it->is_number() && it->get<double>() == 100.0;
}

}  // namespace

std::optional<std::string> AbnormalEnd(const ChildProcess& proc) {
    const auto code = proc.ExitCode();
    if (!code) return std::nullopt;
    // Windows has no signals: a negative code there is an exception status.
    if (*code < 0 && plat::WINDOWS)
        return fmt::format("job process exited with status 0x{:08X}", static_cast<uint32_t>(*code));
    if (*code < 0) return "job process killed by signal " + std::to_string(-*code);
    if (*code > 0) return "job process exited with status " + std::to_string(*code);
    return std::nullopt;
}

ChildJobProcess::~ChildJobProcess() {
    try {
        TerminateJobObject(jobObject);
    } catch (const std::exception& e) {
        LOG_WARNING(Log(), "Ending the job object of process {} failed: {}", Pid(), e.what());
    }
}

CfgTree BuildJobConfig(const CfgTree& agentCfg, const json& jobRec, const std::string& jid,
                       bool testing, const std::string& hostName, std::string* step,
                       std::vector<std::string>* dropped) {
    std::string dummy;
    std::string& st = step ? *step : dummy;
    st = "Config structure";
    CfgTree tree = prefs::EmptyPrefSections();
    st = "Merging initial cfg (tarvexagent.cfg or internal)";
    MergeSections(tree, agentCfg, "The agent configuration");
    st = "Merging job prefs";
    MergeSections(tree,
                  prefs::JobPrefs(jobRec.contains("prefs") ? jobRec["prefs"] : json(), dropped),
                  "The job's \"prefs\"");
    auto tdb = jobRec.find("test_db_name");
    if (tdb != jobRec.end() && tdb->is_string() && !tdb->get<std::string>().empty()) {
        st = "Filter db configs for test";
        const std::string keep = tdb->get<std::string>();
        json db = json::object();
        if (tree.contains("db") && tree["db"].is_object() && tree["db"].contains(keep))
            db[keep] = tree["db"][keep];
        tree["db"] = db;
    }
    st = "Job name";
    tree["job"]["job_name"] = jid;
    tree["job"]["testing"] = testing;
    tree["agent"]["host_name"] = hostName.empty() ? OsHostName() : hostName;
    st = "Merging job PARMS";
    auto parms = jobRec.find("parms");
    tree["PARMS"] = (parms != jobRec.end() && parms->is_object()) ? *parms : json::object();
    return tree;
}

std::string StartFailDetails(const std::exception& e, const std::string& step) {
    return json{
        {"tb", ErrorTrace(e)}, {"ret", "STARTFAIL"}, {"stre", ErrorMessageText(e)}, {"mod", step}}
        .dump();
}

std::string GetRunningUserName() { return platform::UserName(); }

std::string OsHostName() {
    std::string name = platform::HostName();
    if (name.empty())
        throw TvxError("Cannot read the host name (gethostname: " + platform::ErrorText(errno) + ")");
    return name;
}

JobProcesses::JobProcesses(const CfgTree& agentCfg, CommandSend send, JobProcOptions opts)
    : cfg_(agentCfg), send_(std::move(send)), opts_(std::move(opts)) {
    // The agent process needs the registration too, since GetTMInfo creates modules here and not
    // in the job process.
    RegisterDummyTaskModule();
}

JobProcesses::~JobProcesses() = default;

JobObjectHandle JobProcesses::AttachJobObjectAndCpuControl(const CfgTree& cfg, long pid) {
    if (!plat::WINDOWS) return nullptr;
    auto perf = cfg.find("performance");
    if (perf == cfg.end() || !perf->is_object()) {
        LOG_WARNING(Log(), "no 'performance' section in config");
        return nullptr;
    }
    CpuLevel level = CpuLevelFromName(prefs::Text(cfg, "performance", "cpu_priority"));
    auto cap = static_cast<unsigned>(prefs::Int(cfg, "performance", "cpu_cap"));
    return JobObjectCpuControl(pid, level, cap);
}

void JobProcesses::StartJob(JobTable& table, const std::string& jid) {
    std::string step;
    try {
        TVX_FN();
        step = "Job access";
        Job* job = table.Find(jid);
        if (!job) throw TvxError("Job " + jid + " is not in the job table; it cannot be started");
        // The stop event and the progress queue travel on the job process's
        // own channel, which is made with the process below.
        step = "Process control";
        std::vector<std::string> dropped;
        CfgTree tree =
            BuildJobConfig(cfg_, job->rec, jid, opts_.runJobMode, opts_.hostName, &step, &dropped);
        for (const auto& line : dropped) {
            LOG_WARNING(Log(), "Job {}: {}", jid, line);
            SendJobMessage(jid,
                           json{{"mkey", "pref_ignored"}, {"txt", line}, {"lvl", msglvl::WARNING}});
        }

        step = "Starting taskmodule";
        const std::string tmod = job->rec.value("tmod", "");
        json args{
            {"jid", jid}, {"tmod", tmod}, {"cfg", tree}, {"waitRunTimeout", opts_.waitRunTimeout}};
        auto started = StartWaitRunProcess(opts_.childEntry, args, opts_.startTimeout, opts_.child);
        auto jp = std::make_shared<ChildJobProcess>(std::move(started.proc));
        jp->jobObject = AttachJobObjectAndCpuControl(tree, jp->Pid());
        job->rec["pstate"] = "STARTING";
        job->rec["ostat"] = "Starting";
        job->proc = jp;
        table.SendJobProgress(jid);
        SignalWaitRun(started.waitRun);
        LOG_INFO(Log(), "Started job {} ({}) as process {}", jid, tmod, jp->Pid());
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "Cncagent failed starting job {}\n{}", jid, ErrorTrace(e));
        Job* job = table.Find(jid);
        json rec = job ? job->rec : json::object();
        rec["pstate"] = "STARTFAIL";
        rec["ostat"] = "Start Fail (Agent)";
        rec["ustat"] = "Failed to start job: " + ErrorMessageText(e);
        rec["ext"] = StartFailDetails(e, step);
        if (job) job->rec = rec;
        StopJob(table, {jid});
        rec["pstate"] = "STARTFAIL";
        if (job) job->rec["pstate"] = "STARTFAIL";
        table.SendJobProgress(jid, &rec);
        table.Remove(jid);
    }
}

// Returns the jobs that were alive at the call, including those that had to be killed. Unknown,
// duplicate-free or finished ids need no care from the caller: ids that are unknown or already
// ended are skipped. Table entries and states are left as they are.
std::vector<std::string> JobProcesses::StopJob(JobTable& table,
                                               const std::vector<std::string>& jids) {
    TVX_FN();
    std::vector<std::string> selected;
    if (table.Size() == 0) return selected;
    for (const auto& jid : jids) {
        Job* job = table.Find(jid);
        if (job && job->proc && job->proc->IsAlive()) selected.push_back(jid);
    }
    if (selected.empty()) return selected;
    // The stop events go out before the waiting starts, so the jobs wind down side by side and
    // share one time limit: three jobs with a limit of 10 s take about 10 s at most, not 30.
    for (const auto& jid : selected)
        if (auto* cp = AsChild(*table.Find(jid))) cp->StopEvent().Set();

    auto anyAlive = [&] {
        // The loop does not stop at the first live job, because the channels of the others must be
        // read in this round too.
        bool alive = false;
        for (const auto& jid : selected) {
            Job* job = table.Find(jid);
            // Keep reading so that a job busy writing progress is never blocked.
            if (auto* cp = AsChild(*job)) cp->Proc().Channel().Pump();
            if (job->proc->IsAlive()) alive = true;
        }
        return alive;
    };
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(opts_.killTimeout));
    // anyAlive is called before the clock is checked, so the channels are read at least once even
    // with a zero limit.
    while (anyAlive() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    for (const auto& jid : selected) {
        Job* job = table.Find(jid);
        auto* cp = AsChild(*job);
        long pid = job->proc->Pid();
        if (job->proc->IsAlive()) {
            if (cp && cp->jobObject) {
                LOG_WARNING(Log(), "Terminating job pid {} (jid {}) using job obj", pid, jid);
                TerminateJobObject(cp->jobObject);
                // Keeps the destructor from terminating the same job object again.
                cp->jobObject = nullptr;
            } else {
                LOG_WARNING(Log(), "Terminating job pid {} (jid {})", pid, jid);
                // SIGKILL: a job that ignored its stop event gets no second chance.
                if (cp) cp->Proc().Kill();
            }
        } else {
            LOG_INFO(Log(), "Job process shutdown ok {} (jid {})", pid, jid);
        }
    }
    for (const auto& jid : selected)
        if (auto* cp = AsChild(*table.Find(jid))) cp->Proc().Join(0.05);
    return selected;
}

std::vector<std::string> JobProcesses::StopAllJobs(JobTable& table) {
    return StopJob(table, table.Jids());
}

void JobProcesses::ReadJobQ(JobTable& table, const std::string& jid) {
    Job* job = table.Find(jid);
    if (!job || !job->proc) return;
    auto* cp = AsChild(*job);
    if (!cp) return;
    const OutboxLoss loss = cp->Proc().TakeOutboxLoss();
    job->lostRecords += loss.lost;
    job->pendingRecords += loss.pending;
    IpcQueue q = cp->Queue();
    while (auto m = q.TryGet()) {
        if (!m->is_array() || m->size() != 2 || !(*m)[0].is_string()) {
            LOG_DEBUG(Log(), "Dropping malformed job queue message of job {}", jid);
            continue;
        }
        const std::string kind = (*m)[0].get<std::string>();
        json& payload = (*m)[1];
        if (kind == "progress") {
            // A final state the agent set (abort, window end, shutdown) stands:
            // a state the job wrote before it saw its stop event must not undo it.
            const bool agentEnded = IsDoneState(job->State());
            if (payload.is_object())
                for (const auto& f : kProgressFields)
                    if (payload.contains(f) && !(agentEnded && std::string_view(f) == "pstate"))
                        job->rec[f] = payload[f];
            table.SendJobProgress(jid);
            if (opts_.runJobMode && (IsOprog100(job->rec) || job->State() == "STARTFAIL"))
                runJobFinished_ = true;
        } else if (kind == "message") {
            SendJobMessage(jid, payload);
        } else if (kind == "exit_flag") {
            job->exitFlag = payload.is_string() ? payload.get<std::string>() : payload.dump();
        } else {
            LOG_DEBUG(Log(), "Dropping job queue message of unknown kind '{}' (job {})", kind, jid);
        }
    }
}

void JobProcesses::CheckJobs(JobTable& table) {
    for (const auto& jid : table.Jids()) {
        try {
            TVX_FN();
            ReadJobQ(table, jid);
            Job* job = table.Find(jid);
            if (!job || !job->proc || job->proc->IsAlive()) continue;
            // What the process wrote before it ended is all in the channel now.
            ReadJobQ(table, jid);
            auto* cp = AsChild(*job);
            if (!IsDoneState(job->State())) {
                // Only a process that ended by itself, in order, after it
                // reported running, has done its job; anything else (a
                // signal, a crash, the OOM killer) must not read as DONE.
                const auto why = cp ? AbnormalEnd(cp->Proc()) : std::nullopt;
                if (job->exitFlag) {
                    ExitedReasonMessage(jid, *job->exitFlag);
                    job->SetState("EXITED");
                } else if (why) {
                    SendExitedReason(jid, *why, msglvl::ERR);
                    job->SetState("EXITED");
                } else if (job->lostRecords > 0) {
                    // A scan whose findings did not all survive is not complete.
                    SendExitedReason(jid, LostRecordsText(*job), msglvl::ERR);
                    job->lostRecords = 0;  // told
                    job->SetState("EXITED");
                } else if (job->State() == "RUNNING") {
                    job->SetState("DONE");
                } else {
                    SendExitedReason(jid, "job process ended before it reported running",
                                     msglvl::ERR);
                    job->SetState("EXITED");
                }
            }
            if (job->lostRecords > 0)
                SendJobMessage(jid, json{{"mkey", "records_lost"},
                                         {"txt", LostRecordsText(*job)},
                                         {"lvl", msglvl::ERR}});
            LOG_INFO(Log(), "Job {} process ended (exit {}), state {}", jid,
                     cp && cp->Proc().ExitCode() ? std::to_string(*cp->Proc().ExitCode()) : "?",
                     job->State());
            table.SendJobProgress(jid);
            table.Remove(jid);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Fail reading jobQ for job {}\n{}", jid, ErrorTrace(e));
        }
    }
}

std::vector<platform::NativeHandle> JobProcesses::WakeFds(JobTable& table) {
    std::vector<platform::NativeHandle> fds;
    for (const auto& jid : table.Jids()) {
        Job* job = table.Find(jid);
        auto* cp = job && job->proc ? AsChild(*job) : nullptr;
        if (!cp) continue;
        // A closed channel stays readable (end of stream), and an ended
        // process's descriptor stays readable: either would wake the loop
        // at once for ever if a failing job step kept it in the table.
        const auto none = platform::InvalidNative();
        if (!cp->Proc().Channel().Closed() && cp->Proc().Channel().Native() != none)
            fds.push_back(cp->Proc().Channel().Native());
        if (cp->Proc().EndHandle() != none && !cp->Proc().Ended())
            fds.push_back(cp->Proc().EndHandle());
    }
    return fds;
}

void JobProcesses::ShutdownJobs(JobTable& table) {
    for (const auto& jid : StopAllJobs(table)) {
        try {
            TVX_FN();
            ExitedReasonMessage(jid, "Agent Shutdown");
            Job* job = table.Find(jid);
            if (!job) continue;
            // Set before the last ReadJobQ, whose test for an ended job then keeps a late
            // "RUNNING" from replacing it.
            job->SetState("EXITED");
            job->rec["ostat"] = "Agent Shutdown";
            ReadJobQ(table, jid);
            table.SendJobProgress(jid);
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Fail stopping job {} at shutdown\n{}", jid, ErrorTrace(e));
        }
    }
}

void JobProcesses::SendProgress(const std::string& jid, const json& fields) {
    const std::string aid = prefs::Text(cfg_, "agent", "agent_id");
    if (send_) send_(MakeJobProgressMsg(aid, jid, fields));
}

void JobProcesses::SendJobMessage(const std::string& jid, json message) {
    if (!message.is_object())
        throw WireError("Job " + jid + " sent a job message that is not a mapping: " +
                        message.dump().substr(0, 80));
    if (message.contains("ext")) message["ext"] = EncodeMessageExt(message["ext"]);
    if (!message.contains("mkey")) message["mkey"] = "";
    message["jid"] = jid;
    JobMessage m = JobMessageFromJson(message);
    const std::string aid = prefs::Text(cfg_, "agent", "agent_id");
    if (send_) send_(MakeJobMessageMsg(aid, m));
}

void JobProcesses::ExitedReasonMessage(const std::string& jid, const std::string& reason) {
    SendExitedReason(jid, reason, msglvl::WARN);
}

void JobProcesses::SendExitedReason(const std::string& jid, const std::string& reason, int lvl) {
    SendJobMessage(jid, json{{"mkey", "exited_reason"},
                             {"txt", "EXITED: " + reason},
                             {"lvl", lvl},
                             {"ext", json{{"reason", reason}}.dump()}});
}

void JobProcesses::RefusedJobMessage(const std::string& jid, const std::string& txt) {
    JobMessage m;
    m.jid = Utf8Prefix(ReplaceInvalidUtf8(jid), kMaxJidLength);
    m.txt = txt;
    m.lvl = msglvl::ERR;
    m.mkey = "job_refused";
    const std::string aid = CfgGet<std::string>(cfg_, "agent", "agent_id", "");
    if (send_) send_(MakeJobMessageMsg(aid, m));
}

// Failures are returned in the result instead of thrown: "FAIL" holds the message and "FAILAT" the
// function trail. Fields filled in before the failure remain beside them.
json JobProcesses::GetTMInfo(const std::string& module) const {
    json info = json::object();
    try {
        TVX_FN();
        auto m = MakeTaskModule(module);
        if (!m) throw TvxError("Task module '" + module + "' is not part of this agent build");
        const std::string ver = m->Version().empty() ? opts_.taskModVer : m->Version();
        info["ver"] = ver;
        const std::string finfo = m->FriendlyInfo();
        info["finfo"] = finfo;
        if (auto ti = m->TaskInfo()) {
            if (ti->is_object()) info.update(*ti);
            // Written again because the update may have replaced both; the module's version, or
            // the configured fallback, and its friendly name take precedence over TaskInfo.
            info["ver"] = ver;
            info["finfo"] = finfo;
        }
    } catch (const std::exception& e) {
        info["FAIL"] = ErrorMessageText(e);
        info["FAILAT"] = ExcFnTrail(e);
    }
    return info;
}

}  // namespace tvx
