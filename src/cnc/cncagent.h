// The command-and-control loop of the agent process: keeps the command
// channel to the server, announces the agent, asks for jobs, answers pings,
// watches for PONGs and reconnects, merges server jobs into the job table,
// starts and stops job processes by their windows, forwards their progress,
// ticks the temporary space manager, and on stop ends every job process.
//
// The same loop runs the communications test ("commtest [seconds]"), the job
// capture ("capjob") and run-job mode ("runjob <file>" or a database command
// word), in which no server connection is opened.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "cnc/jobprocess.h"
#include "cnc/jobstore.h"
#include "cnc/jobtable.h"
#include "cnc/outbox.h"
#include "cnc/tempmgr.h"
#include "cnc/wire.h"
#include "config/cfgtree.h"
#include "config/errors.h"
#include "config/event.h"

namespace tvx {

/// Longest wait for server input per loop iteration; also the sleep when no
/// channel is open.
#ifdef _WIN32
inline constexpr std::chrono::milliseconds CNC_TICK{500};
#else
inline constexpr std::chrono::milliseconds CNC_TICK{400};
#endif

/// File in the data folder that keeps the agent identifier once made.
inline constexpr const char* kAgentIdentityFile = "agent_identity.json";

/// Every interval of the loop. Tests shorten them; the defaults are the
/// product's values.
struct CNCTimings {
    std::chrono::milliseconds tick = CNC_TICK;
    double schedTick = 2.0;         ///< schedule work interval (s)
    double runJobSchedTick = 0.2;   ///< schedule work interval in run-job mode (s)
    double runJobMergeDelay = 0.1;  ///< run job merged this long after the last schedule tick
    double pingInterval = 180.0;    ///< a PING when more than this has passed since the last
    /// PONG timeout = pongUnit x (pongBase + r), r uniform in [0, 1) drawn afresh
    /// at every schedule tick: 420.7 s to 480.8 s with the defaults.
    double pongUnit = 60.1;
    double pongBase = 7.0;
    double minuteTick = 60.0;              ///< minute hook interval (s)
    double resolveTimeout = 45.0;          ///< longest wait for the server name to resolve (s)
    double commTestResend = 1.0;           ///< PING resend interval during the communications test
    double commTestDefaultTimeout = 20.0;  ///< "commtest" without a whole number after it
    double shutdownFlush = 5.0;            ///< longest wait for queued records at shutdown (s)

    /// The defaults, changed by the test-only settings of section "agent":
    ///   test_pong_timeout   seconds: the PONG timeout then lies between this
    ///                       value and 8/7 of it (pongUnit = value / 7)
    ///   test_ping_interval  seconds between PINGs
    ///   test_sched_tick     seconds between schedule ticks (normal runs)
    ///   test_minute_tick    seconds between minute hooks
    ///   test_resolve_timeout seconds allowed for the server name to resolve
    ///   test_tick           seconds of the loop's longest wait for input
    /// They exist for integration tests against a real agent process and are
    /// not part of the documented configuration. A value that is not a
    /// positive number is a ConfigError.
    static CNCTimings FromConfig(const CfgTree& allCfg);
};

/// Build information the agent reports (filled in by the start-up code, which
/// owns the build record).
struct AgentBuildInfo {
    std::string release;    ///< VRELEASE; also every task module's default version
    std::string desc;       ///< VDESC
    std::string buildTime;  ///< VBUILDTIME
    std::string git;        ///< VGIT
    std::string banner;     ///< VBANNER (three lines)
};

/// Computer host name: Linux: the fully qualified domain name lower-cased,
/// or the host name lower-cased when that is empty or
/// "localhost.localdomain"; macOS: the host name unchanged.
std::string GetComputerHostName();

/// The agent identifier: the one kept in `dataDir` when there is one (a
/// warning names a changed computer name), else the MD5 of `hostName`, which
/// is then kept. A name lookup that fails later cannot change it.
std::string KeepAgentIdentity(const std::filesystem::path& dataDir, const std::string& hostName);

/// Lower-case hexadecimal MD5 (32 characters) of the bytes.
std::string Md5Hex(const std::string& bytes);

/// A uniform draw from [0, 1) from the system's secure random source.
double SecureRandomUnit();

/// Resolves a host name (or dotted address) to an IPv4 address text.
/// Throws TvxError naming the host when it cannot.
std::string ResolveIPv4(const std::string& host);

/// Runs `fn` on a background thread and waits at most `timeoutSec` for it.
/// A failure of `fn` becomes "Exception in threaded DoFunction routine: ..."
/// (the original failure's message appended); a time-out fails with a
/// message naming `what` and ending in "timed out", and the thread is left to
/// finish unobserved (it holds only its own copy of the arguments).
template <class R>
R DoFunctionThreaded(std::function<R()> fn, double timeoutSec, const std::string& what) {
    auto prom = std::make_shared<std::promise<R>>();
    auto fut = prom->get_future();
    std::thread([prom, fn = std::move(fn)]() mutable {
        try {
            prom->set_value(fn());
        } catch (...) {
            prom->set_exception(std::current_exception());
        }
    }).detach();
    if (fut.wait_for(std::chrono::duration<double>(timeoutSec)) != std::future_status::ready)
        throw TvxError("DoFunctionThreaded: " + what + " timed out");
    try {
        return fut.get();
    } catch (const std::exception& e) {
        throw TvxError(std::string("Exception in threaded DoFunction routine: ") + e.what());
    }
}

/// Argument list in the agent information's form: ['<path>', '<arg>', ...].
std::string CmdlineRepr(const std::vector<std::string>& args);

struct CNCAgentOptions {
    /// The process's argument list, program path first.
    std::vector<std::string> args;
    AgentBuildInfo build;
    /// Intervals; from CNCTimings::FromConfig when empty.
    std::optional<CNCTimings> timings;
    /// Computer host name; GetComputerHostName when empty (tests).
    std::function<std::string()> hostName;
    /// Server name resolver; ResolveIPv4 when empty (tests slow it down).
    std::function<std::string(const std::string&)> resolver;
    /// Full disk access check, run once at start on macOS.
    std::function<bool()> macFullDiskAccess;
    /// Job record built for a database command word (run-job mode).
    std::function<std::string(const std::string& word)> dbCommandJob;
    /// Job-process settings; `runJobMode` and `taskModVer` are set by the
    /// agent. Tests name the executable that runs job processes.
    JobProcOptions jobProc;
};

class CNCAgent {
public:
    /// Builds the agent (order: banner, identity, `server` check, run-job
    /// selection, channel, task modules, job-state store, temporary space).
    /// Throws ConfigError when `server` is missing or empty, TvxError when a
    /// runjob file is missing. `allCfg` gets `agent_id` in section "agent" and
    /// must outlive the object; `stop` may be null.
    CNCAgent(CfgTree& allCfg, StopFlag* stop, CNCAgentOptions opts);
    ~CNCAgent();
    CNCAgent(const CNCAgent&) = delete;
    CNCAgent& operator=(const CNCAgent&) = delete;

    /// The loop and the shutdown sequence; returns when both are done.
    void Run();

    /// Opens the command channel (closing any previous one). True when open.
    /// During the communications test a failure propagates.
    bool ReopenSockets();
    /// Closes the channel; queued messages get `lingerSec` (default: none).
    void CloseSockets(double lingerSec = 0);
    bool ChannelOpen() const { return sock_ != nullptr; }

    nlohmann::json GatherAgentInfo();
    void SendAgentInfo();

    /// Logs "Error <verbing> "<server>": <message>" and sends it with the
    /// trace to the system log.
    void LogCommsError(const std::exception& failure, const std::string& verbing);

    void DoFakeHibernateTest();

    /// Sends a message on the command channel; false (nothing sent) while the
    /// channel is closed or its queue is full.
    bool Send(const Frames& frames);
    /// Sends a job record (progress, final state, job message) through the
    /// outbox: never lost while the server is away. Falls back to Send
    /// where there is no outbox (run-job mode).
    bool SendDurable(const Frames& frames);
    Outbox* AgentOutbox() { return outbox_.get(); }

    const std::string& AgentID() const { return agentID_; }
    const std::string& AgentIDSrc() const { return agentIDSrc_; }
    const std::string& ComputerHostName() const { return computerHostName_; }
    const CNCTimings& Timings() const { return t_; }
    CfgTree& AllCfg() { return allCfg_; }
    const AgentBuildInfo& Build() const { return opts_.build; }
    bool RunJobMode() const { return runJob_.has_value(); }
    std::optional<bool> CommTestResult() const { return commTestResult_; }
    JobTable& Table() { return *table_; }
    const std::filesystem::path& WriteAgentDir() const { return writeAgentDir_; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Step { Continue, Leave };

    bool HasArg(const std::string& word) const;
    std::string ServerName() const;
    void SelectRunJob();
    void BeforeLoop();
    Step Iteration();
    void DrainJobs();
    Step HandleServerMessage(const std::vector<Frame>& frames);
    void ScheduleWork();
    /// Opens the job-state store and loads it; a failure puts the agent in
    /// its degraded mode.
    void OpenJobStore();
    /// Degraded mode (the data folder full, or no job-state store): the
    /// agent sends what it holds but takes no job; each job the server
    /// offers gets one job message saying why. Left at a schedule tick once
    /// the data folder has room and the store is open.
    void CheckDegraded();
    void TellDegraded(const nlohmann::json& jobs);
    void MinuteHook();
    void Shutdown();
    void SendPing(const std::string& cookie);
    static double Since(Clock::time_point t);

    CfgTree& allCfg_;
    StopFlag* stop_;
    CNCAgentOptions opts_;
    CNCTimings t_;
    std::string computerHostName_;
    std::string agentID_;
    std::string agentIDSrc_;
    Clock::time_point lastPong_, lastPing_;

    std::optional<CurveKeys> curve_;  // both channels encrypted when set
    std::unique_ptr<zmq::context_t> ctx_;
    std::unique_ptr<zmq::socket_t> sock_;
    std::unique_ptr<Outbox> outbox_;

    std::optional<bool> commTestResult_;
    bool commTest_ = false;
    double commTestTimeout_ = 0;
    std::string commTestCookie_;
    Clock::time_point commTestStart_, commTestLastPing_;

    std::optional<std::string> runJob_;
    bool runJobShutdown_ = false;
    bool runJobMerged_ = false;

    std::filesystem::path writeAgentDir_;
    JobStore store_;
    std::unique_ptr<JobProcesses> jp_;
    std::unique_ptr<JobTable> table_;
    std::unique_ptr<TempMgr> tempmgr_;
    bool fakeHiberTested_ = false;
    std::string degraded_;  ///< why the agent takes no jobs; empty when it does
    std::set<std::string> degradedTold_;
    /// Free space the data folder needs before the agent takes jobs again.
    static constexpr uint64_t kDegradedRoomBytes = 4u << 20;
    double schedTick_ = 2.0;
    Clock::time_point lastSchedTick_, lastMinuteTick_;
};

}  // namespace tvx
