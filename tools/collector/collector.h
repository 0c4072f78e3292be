// tarvex-collector: a development server for both channels of the agent.
//
// Binds ROUTER sockets on the command and hit ports, answers PING and
// WHAT_JOBS, pings agents, sends ABORT_JOB / REQ_AGENT_INFO on request, and
// records everything it receives in a results database and on the console.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "cnc/wire.h"
#include "flatrecord.h"
#include "config/errors.h"
#include "progress.h"
#include "resultsdb.h"
#include "workpool.h"

namespace tvx::collector {

/// Bad command line; the message says what to change.
class UsageError : public TvxError {
public:
    explicit UsageError(const std::string& message) : TvxError("UsageError", message, false) {}
};

struct CollectorOptions {
    std::optional<std::filesystem::path> jobsFile;           ///< --jobs
    std::filesystem::path dbFile;                            ///< --db (required)
    std::optional<std::filesystem::path> passphraseFile;     ///< --passphrase-file
    std::string bind = "127.0.0.1";                          ///< --bind
    int cmdPort = kDefaultCmdPort;                           ///< --cmd-port (0: any free port)
    int hitPort = kDefaultHitPort;                           ///< --hit-port (0: any free port)
    std::optional<std::filesystem::path> readyFile;          ///< --ready-file
    double pingInterval = 180.0;                             ///< --ping-interval (0: never)
    bool noPong = false;                                     ///< --no-pong
    std::optional<double> exitAfterQuiet;                    ///< --exit-after-quiet
    bool exitWhenJobsDone = false;                           ///< --exit-when-jobs-done
    std::vector<std::pair<std::string, double>> abortAfter;  ///< --abort-after JID:SECONDS
    std::vector<double> reqInfoAfter;                        ///< --req-info-after SECONDS
    std::optional<std::filesystem::path> controlFile;        ///< --control
    bool verbose = false;                                    ///< --verbose / -v
    bool progress = false;                                   ///< --progress (live job lines)
    std::optional<unsigned> openThreads;                     ///< --open-threads (default: by cores)
    std::optional<std::filesystem::path> curveSecretFile;    ///< --curve-secret-file
    std::optional<std::filesystem::path> allowedAgentsFile;  ///< --allowed-agents
};

/// Public keys (Z85) of an allowed-agents file: one key a line, blank lines
/// and lines starting with '#' ignored. Throws TvxError naming a bad line.
std::set<std::string> ReadAllowedAgents(const std::filesystem::path& path);

/// The usage text.
std::string CollectorUsage();

/// Options from the arguments (without the program name). Throws UsageError.
/// Returns nothing for --help.
std::optional<CollectorOptions> ParseCollectorArgs(const std::vector<std::string>& args);

/// Job states after which a job runs no more.
bool IsFinalJobState(const std::string& pstate);

class Collector {
public:
    /// Opens the database, reads the jobs and passphrase files and binds both
    /// ports. Throws TvxError naming what failed.
    explicit Collector(CollectorOptions opts);
    ~Collector();

    /// Runs until a stop condition; returns the process exit code (0).
    int Run();

    /// Asks Run to return at its next tick (signal-safe).
    static void RequestStop();

    int cmdPort() const { return cmdPort_; }
    int hitPort() const { return hitPort_; }

private:
    using Clock = std::chrono::steady_clock;

    struct Agent {
        std::string routingId;
        Clock::time_point lastSeen;
    };
    struct Timed {
        std::string jid;  // empty for REQ_AGENT_INFO
        double at;
        bool done = false;
    };

    void Log(std::string_view line);
    /// Writes the lines Log holds back and flushes the stream.
    void FlushLog();
    void CommitRound();
    void HandleCmd(std::vector<Frame> frames);
    // A hit record opened, masked and put into console lines, off the
    // receiving thread.
    // The record itself is dropped on the worker that parsed it: only flat
    // text crosses to the writing thread.
    struct OpenedHit {
        std::optional<HitRow> row;  // from the masked record
        std::optional<std::string> error;
        std::string aid;
        std::string job;                 // with --progress
        std::vector<std::string> lines;  // console lines, in order
        std::exception_ptr failure;      // making the lines or the row failed
    };
    struct ReadPath {
        std::optional<PathRow> row;
        std::optional<std::string> error;  // the record could not be read
        std::string aid, job, status;
        std::vector<std::string> lines;  // console lines, in order
    };
    ReadPath ReadPathRecord(const Frame& body) const;
    // One received hit-channel message and what the workers made of it.
    struct HitIn {
        std::vector<Frame> frames;  // without the routing id once prepared
        bool prepared = false;
        std::optional<HitChannelMsg> msg;
        std::exception_ptr parseError;
        std::optional<OpenedHit> opened;  // hit records
        std::optional<ReadPath> path;     // path records
    };

    /// One round of the hit channel, received and prepared here, then queued
    /// for the writing thread; returns the messages received.
    size_t ReceiveHits();
    /// The writing thread: records queued rounds in order, under mu_.
    void WriterMain();
    /// Returns once every queued round is recorded.
    void WaitForWriter();
    void StopWriter();
    /// Answers one ZAP request: CURVE clients whose key is allowed get in.
    void AnswerZap();
    /// The per-message work that touches no shared state (runs on workers).
    void PrepareHit(HitIn& in) const;
    OpenedHit OpenHit(bool sealed, const Frame& body) const;
    /// The lines and row of a hit record read by FlatRecord.
    void FlatHit(bool sealed, const FlatRecord& rec, OpenedHit& h) const;
    void HandleHit(HitIn& in);
    void HandleHitRecord(bool sealed, const OpenedHit& hit);
    void SendTo(const std::string& aid, const Frames& frames);
    /// Sends to one agent, or to every known agent when `aid` is empty.
    /// Returns the number of agents it went to.
    size_t SendToAgents(const std::string& aid, const Frames& frames, const std::string& what);
    void PingAgents();
    void ReadControlFile();
    void RunControlCommand(const std::string& line);
    void RunTimedActions(double elapsed);
    void LoadJobs();
    bool AllJobsDone() const;
    std::string Short(const std::string& aid) const;
    double Since(Clock::time_point t) const;

    CollectorOptions opts_;
    std::unique_ptr<ResultsDb> db_;
    std::unique_ptr<WorkPool> pool_;          // opens hits
    // The database, the console lines, the job set and the counters are used
    // under mu_: by the receiving thread for the command channel and timers,
    // by the writing thread for hit-channel rounds, while the receiving
    // thread takes in and opens the next round.
    std::mutex mu_;
    std::mutex roundsMu_;  // taken after mu_ when both are held
    std::condition_variable roundsCv_;
    std::deque<std::vector<HitIn>> rounds_;  // prepared, not yet recorded
    bool writing_ = false;                   // the writer is recording a round
    bool writerStop_ = false;
    std::thread writer_;
    std::unique_ptr<ProgressView> progress_;  // --progress
    bool logOnProgressTerminal_ = false;      // log lines and progress share one terminal
    bool inLoop_ = false;                     // Run's receive loop: output flushed per round
    std::string logLines_;                    // this round's lines, not yet written
    std::string passphrase_;
    nlohmann::json jobs_ = nlohmann::json::object();
    std::set<std::string> pendingJobs_;  // jobs of the jobs file not yet final
    zmq::context_t ctx_;
    std::optional<zmq::socket_t> zap_;   // with --allowed-agents
    std::set<std::string> allowedAgents_;
    std::string curvePublic_;  // with --curve-secret-file
    std::map<std::string, size_t> refusedAgents_;  // key -> refusals so far
    zmq::socket_t cmd_;
    zmq::socket_t hit_;
    int cmdPort_ = 0;
    int hitPort_ = 0;
    std::map<std::string, Agent> agents_;
    std::map<std::string, Clock::time_point> sentPings_;  // cookie -> time sent
    std::vector<Timed> timed_;
    std::uintmax_t controlOffset_ = 0;
    std::string controlPartial_;
    Clock::time_point start_;
    Clock::time_point lastActivity_;
    Clock::time_point lastPingRound_;
    Clock::time_point lastCommit_;
    bool quit_ = false;
    std::time_t logSecond_ = -1;  // the second logClock_ shows
    char logClock_[9] = {};       // "HH:MM:SS."
    size_t nCmd_ = 0, nPaths_ = 0, nHits_ = 0, nOther_ = 0;

    static std::atomic<bool> stopRequested_;
};

}  // namespace tvx::collector
