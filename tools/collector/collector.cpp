#include "collector.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <zmq_addon.hpp>

#include "base/text.h"
#include "config/jsonconv.h"
#include "envelope.h"
#include "jobsfile.h"
#include "panmask.h"
#include "platform/console.h"
#include "platform/threadslot.h"
#include "workpool.h"

namespace tvx::collector {

// Shared by all Collector objects in the process. Nothing here sets it back to false, so a Run
// started after a stop request ends at once.
std::atomic<bool> Collector::stopRequested_{false};

namespace {

constexpr int kTickMs = 100;
constexpr double kJobsDoneDrainSec = 3.0;  // quiet time before --exit-when-jobs-done exits
constexpr size_t kMaxPerTick = 1000;       // messages per socket per tick, so timers still run
// While messages keep coming, rows are committed this often rather than once
// a round: a busy round is small, and a commit per round costs more than
// recording its rows. A quiet round commits at once.
constexpr double kBusyCommitSec = 0.01;
constexpr long kMaxOpenThreads = 64;
// A thread is woken for a round's hits only when it gets at least this many
// (opening one takes a few microseconds; a wake-up about as long).
constexpr size_t kHitsPerThread = 16;
// Prepared rounds waiting for the writing thread at most; past them the
// receiving thread waits, and the agents' sockets hold what comes.
constexpr size_t kRoundsAhead = 4;

// Accepts the value only if std::stod consumed all of it: "2.5" passes, while "5s" stops after one
// of two characters and is refused.
double ParseSeconds(const std::string& opt, const std::string& v) {
    size_t used = 0;
    double d = -1;
    try {
        d = std::stod(v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Written as !(d >= 0) rather than d < 0 so that "nan", which std::stod accepts, is refused
    // too: every comparison with NaN is false.
    if (used == 0 || used != v.size() || !(d >= 0))
        throw UsageError(fmt::format("{} needs a number of seconds >= 0, got '{}'", opt, v));
    return d;
}

// The whole text as a whole number in [lo, hi], else nothing.
std::optional<long> WholeNumber(const std::string& v, long lo, long hi) {
    size_t used = 0;
    long n = 0;
    try {
        n = std::stol(v, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used == 0 || used != v.size() || n < lo || n > hi) return std::nullopt;
    return n;
}

int ParsePort(const std::string& opt, const std::string& v) {
    auto p = WholeNumber(v, 0, 65535);
    if (!p)
        throw UsageError(fmt::format(
            "{} needs a port number from 1 to 65535 (0: any free port), got '{}'", opt, v));
    return static_cast<int>(*p);
}

std::string ReadPassphrase(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f)
        throw TvxError(
            fmt::format("cannot open passphrase file {}: {}; give a readable file with "
                        "--passphrase-file",
                        p.string(), std::strerror(errno)));
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    // The passphrase is the first line; editors add a line end.
    if (auto nl = s.find_first_of("\r\n"); nl != std::string::npos) s.resize(nl);
    if (s.empty())
        throw TvxError(
            fmt::format("passphrase file {} holds no passphrase on its first line; "
                        "write the hit passphrase there",
                        p.string()));
    return s;
}

int BindRouter(zmq::socket_t& s, const std::string& addr, int port, const char* what) {
    s.set(zmq::sockopt::linger, 0);
    std::string ep = port == 0 ? fmt::format("tcp://{}:*", addr) : TcpEndpoint(addr, port);
    try {
        s.bind(ep);
    } catch (const zmq::error_t& e) {
        throw TvxError(
            fmt::format("cannot bind the {} socket to {}: {}; choose another address or "
                        "port (or stop the program that uses it)",
                        what, ep, e.what()));
    }
    std::string got = s.get(zmq::sockopt::last_endpoint);
    return std::stoi(got.substr(got.rfind(':') + 1));
}

// The limit n counts bytes and the three dots come on top, so a limit of 80 can return 83 bytes.
std::string Clip(const std::string& s, size_t n) {
    return s.size() <= n ? s : s.substr(0, n) + "...";
}

// Reads a field for display without throwing on odd input. A non-object, a missing key and null
// all give an empty string; a string comes back without quotes and other values as JSON text, so
// the number 12 gives "12".
std::string JStr(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : json_dumps(*it);
}

}  // namespace

std::string CollectorUsage() {
    return R"(usage: tarvex-collector --db RESULTS.db [options]
       tarvex-collector report --db RESULTS.db [--job JID] [--format table|csv|json]
       tarvex-collector keygen FILE   (a new CURVE key pair in FILE; prints the public key)

Development server for the Tarvex agent: answers on the command channel and
records everything that arrives on both channels. "report" prints the
findings and job summaries of a results database (see report --help).

  --db FILE               results database (SQLite; created when missing)
  --jobs FILE             jobs file handed out as YOUR_JOBS (JSON mapping of
                          job identifier to job record, or a list of records;
                          "start"/"end" may be "now", "now+SECONDS", "now-SECONDS")
  --passphrase-file FILE  hit passphrase (first line) to open sealed hits
  --bind ADDR             address to bind (default 127.0.0.1)
  --cmd-port N            command channel port (default 55555; 0 = any free port)
  --hit-port N            hit channel port (default 55559; 0 = any free port)
  --ready-file FILE       write "cmd_port=N" and "hit_port=N" lines once bound
  --ping-interval SECS    ping every known agent this often (default 180; 0 = never)
  --no-pong               never answer PING (a silent server, for tests)
  --exit-after-quiet SECS exit when nothing arrived for this long
  --exit-when-jobs-done   exit when every job of the jobs file reached DONE,
                          EXITED, STARTFAIL or USERABORT and nothing more
                          arrived for 3 s (late path records and hits)
  --abort-after JID:SECS  send ABORT_JOB for JID this long after start (repeatable)
  --req-info-after SECS   send REQ_AGENT_INFO this long after start (repeatable)
  --control FILE          read commands appended to FILE, one a line:
                          abort JID [AID] | reqinfo [AID] | ping [AID] |
                          jobs [AID] | reload | quit
  --progress              show each job's live state on standard error: state,
                          percentage, files (or tables) done, hits, elapsed
                          time; one line per job redrawn in place on a
                          terminal, plain "progress ..." lines otherwise
  --open-threads N        threads opening sealed hits beside the receiving one
                          (default: one less than the cores, at most 4; none
                          on two cores or fewer; 0 = open them all inline)
  --curve-secret-file FILE  the server's CURVE secret key (a line of 40 Z85
                          characters, or secret-key = "..."): both channels
                          take CURVE clients only
  --allowed-agents FILE   with --curve-secret-file: only agents whose public
                          key (Z85, one a line, # comments) is listed get in
  -v, --verbose           print message bodies (card numbers masked)
  -h, --help              this text
)";
}

std::optional<CollectorOptions> ParseCollectorArgs(const std::vector<std::string>& args) {
    CollectorOptions o;
    bool haveDb = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        if (a == "-h" || a == "--help") return std::nullopt;
        if (a == "--progress") {
            o.progress = true;
        } else if (a == "--db") {
            o.dbFile = value();
            haveDb = true;
        } else if (a == "--jobs") {
            o.jobsFile = value();
        } else if (a == "--passphrase-file") {
            o.passphraseFile = value();
        } else if (a == "--bind") {
            o.bind = value();
        } else if (a == "--cmd-port") {
            o.cmdPort = ParsePort(a, value());
        } else if (a == "--hit-port") {
            o.hitPort = ParsePort(a, value());
        } else if (a == "--ready-file") {
            o.readyFile = value();
        } else if (a == "--ping-interval") {
            o.pingInterval = ParseSeconds(a, value());
        } else if (a == "--no-pong") {
            o.noPong = true;
        } else if (a == "--exit-after-quiet") {
            o.exitAfterQuiet = ParseSeconds(a, value());
        } else if (a == "--exit-when-jobs-done") {
            o.exitWhenJobsDone = true;
        } else if (a == "--abort-after") {
            const std::string& v = value();
            auto colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0)
                throw UsageError("--abort-after needs JID:SECONDS, got '" + v + "'");
            o.abortAfter.emplace_back(v.substr(0, colon), ParseSeconds(a, v.substr(colon + 1)));
        } else if (a == "--req-info-after") {
            o.reqInfoAfter.push_back(ParseSeconds(a, value()));
        } else if (a == "--control") {
            o.controlFile = value();
        } else if (a == "--open-threads") {
            const std::string& v = value();
            auto n = WholeNumber(v, 0, kMaxOpenThreads);
            if (!n)
                throw UsageError(fmt::format("--open-threads needs a number from 0 to {}, got '{}'",
                                             kMaxOpenThreads, v));
            o.openThreads = static_cast<unsigned>(*n);
        } else if (a == "--curve-secret-file") {
            o.curveSecretFile = value();
        } else if (a == "--allowed-agents") {
            o.allowedAgentsFile = value();
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else {
            throw UsageError("unknown argument '" + a + "'");
        }
    }
    if (!haveDb) throw UsageError("--db FILE is required (the results database)");
    if (o.allowedAgentsFile && !o.curveSecretFile)
        throw UsageError("--allowed-agents needs --curve-secret-file (keys exist only with CURVE)");
    if (o.cmdPort != 0 && o.cmdPort == o.hitPort)
        throw UsageError("--cmd-port and --hit-port must differ");
    return o;
}

// The comparison is exact and case-sensitive. An empty string isn't final, so a progress record
// without pstate leaves its job open.
bool IsFinalJobState(const std::string& s) {
    return s == "DONE" || s == "EXITED" || s == "STARTFAIL" || s == "USERABORT";
}

Collector::Collector(CollectorOptions opts)
    : opts_(std::move(opts)),
      ctx_(1),
      cmd_(ctx_, zmq::socket_type::router),
      hit_(ctx_, zmq::socket_type::router) {
    db_ = std::make_unique<ResultsDb>(opts_.dbFile);
    if (opts_.progress) {
        progress_ = std::make_unique<ProgressView>(ProgressView::ForStderr());
        logOnProgressTerminal_ = progress_->terminal() && platform::StreamIsTerminal(false);
    }
    if (opts_.passphraseFile) passphrase_ = ReadPassphrase(*opts_.passphraseFile);
    LoadJobs();
    if (opts_.curveSecretFile) {
        const std::string secret = ReadCurveKeyFile(*opts_.curveSecretFile, "secret-key");
        char pub[41] = {};
        if (zmq_curve_public(pub, secret.c_str()) != 0)
            throw TvxError("cannot derive the public key from --curve-secret-file");
        curvePublic_ = pub;
        if (opts_.allowedAgentsFile) {
            allowedAgents_ = ReadAllowedAgents(*opts_.allowedAgentsFile);
            // The library asks this socket about every CURVE client of the
            // context; it must be bound before the channels are.
            zap_.emplace(ctx_, zmq::socket_type::rep);
            zap_->set(zmq::sockopt::linger, 0);
            zap_->bind("inproc://zeromq.zap.01");
        }
        for (zmq::socket_t* s : {&cmd_, &hit_}) {
            s->set(zmq::sockopt::curve_server, true);
            s->set(zmq::sockopt::curve_secretkey, secret);
            if (zap_) s->set(zmq::sockopt::zap_domain, "tarvex");
        }
    }
    cmdPort_ = BindRouter(cmd_, opts_.bind, opts_.cmdPort, "command channel");
    hitPort_ = BindRouter(hit_, opts_.bind, opts_.hitPort, "hit channel");
    for (const auto& [jid, secs] : opts_.abortAfter) timed_.push_back({jid, secs});
    for (double secs : opts_.reqInfoAfter) timed_.push_back({"", secs});
    if (opts_.controlFile) {
        // Only commands appended after start count.
        std::error_code ec;
        auto sz = std::filesystem::file_size(*opts_.controlFile, ec);
        controlOffset_ = ec ? 0 : sz;
    }
    pool_ = std::make_unique<WorkPool>(opts_.openThreads.value_or(WorkPool::DefaultWorkers()));
}

Collector::~Collector() {
    StopWriter();
    // Lines of a round that ended in a failure are still shown.
    FlushLog();
}

// Only stores to an atomic. Run tests the flag at the top of each round, so the round in progress
// is finished and committed first.
void Collector::RequestStop() { stopRequested_ = true; }

void Collector::LoadJobs() {
    // If LoadJobsFile throws, the assignment never happens and pendingJobs_ is not yet cleared, so
    // both keep their old contents. The reload command counts on this; keep the load ahead of the
    // clear.
    jobs_ = opts_.jobsFile ? LoadJobsFile(*opts_.jobsFile) : nlohmann::json::object();
    pendingJobs_.clear();
    for (auto& [jid, rec] : jobs_.items()) pendingJobs_.insert(jid);
}

// Also true when there is no jobs file or it is empty. With --exit-when-jobs-done the collector
// then leaves after the first 3 quiet seconds.
bool Collector::AllJobsDone() const { return pendingJobs_.empty(); }

double Collector::Since(Clock::time_point t) const {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Shortens an agent identifier for log lines only. Database rows and lookups in agents_ need the
// full one.
std::string Collector::Short(const std::string& aid) const {
    return opts_.verbose || aid.size() <= 8 ? aid : aid.substr(0, 8);
}

void Collector::Log(std::string_view line) {
    auto now = std::chrono::system_clock::now();
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    // Local time changes its text once a second: converted once a second,
    // not once a line.
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    if (t != logSecond_) {
        std::tm tmv{};
        localtime_r(&t, &tmv);
        fmt::format_to(logClock_, "{:02d}:{:02d}:{:02d}.", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        logSecond_ = t;
    }
    char stamp[14];
    std::memcpy(stamp, logClock_, 9);
    stamp[9] = static_cast<char>('0' + ms / 100);
    stamp[10] = static_cast<char>('0' + ms / 10 % 10);
    stamp[11] = static_cast<char>('0' + ms % 10);
    stamp[12] = ' ';
    // Inside the receive loop the lines of a round are written together:
    // every write to the standard stream takes its lock. Progress lines go
    // straight to the stream, so beside them each line goes at once, in order.
    if (inLoop_ && !progress_) {
        logLines_.append(stamp, 13).append(line).push_back('\n');
        return;
    }
    FlushLog();
    if (logOnProgressTerminal_) progress_->Suspend();
    std::cout.write(stamp, 13)
        .write(line.data(), static_cast<std::streamsize>(line.size()))
        .put('\n');
    if (!inLoop_ || logOnProgressTerminal_) std::cout.flush();
    if (logOnProgressTerminal_) progress_->Resume(Clock::now());
}

void Collector::FlushLog() {
    if (!logLines_.empty()) {
        std::cout.write(logLines_.data(), static_cast<std::streamsize>(logLines_.size()));
        logLines_.clear();
    }
    std::cout.flush();
}

void Collector::CommitRound() {
    try {
        db_->Commit();
    } catch (const std::exception& e) {
        Log("ERROR " + ErrorText(e));
    }
    FlushLog();
}

// A ROUTER socket takes the first frame as the address of the peer and does not pass it on, so the
// agent's routing id goes in front. The aid must be in agents_, otherwise at() throws.
void Collector::SendTo(const std::string& aid, const Frames& frames) {
    Frames out;
    out.reserve(frames.size() + 1);
    out.push_back(agents_.at(aid).routingId);
    out.insert(out.end(), frames.begin(), frames.end());
    encode_and_send_multipart(cmd_, out);
}

size_t Collector::SendToAgents(const std::string& aid, const Frames& frames,
                               const std::string& what) {
    if (!aid.empty()) {
        if (!agents_.count(aid)) {
            Log(fmt::format(
                "ERROR cannot send {}: agent {} has not been seen on the command channel", what,
                aid));
            return 0;
        }
        SendTo(aid, frames);
        Log(fmt::format("cmd  {} <- {}", Short(aid), what));
        return 1;
    }
    if (agents_.empty()) {
        Log(fmt::format("WARNING cannot send {}: no agent has connected yet", what));
        return 0;
    }
    for (const auto& [a, info] : agents_) {
        SendTo(a, frames);
        Log(fmt::format("cmd  {} <- {}", Short(a), what));
    }
    return agents_.size();
}

void Collector::PingAgents() {
    for (const auto& [aid, info] : agents_) {
        // Each agent gets its own cookie, stored with the send time, so that its PONG can be
        // matched and the round trip measured in HandleCmd.
        auto cookie = MakeCookie();
        sentPings_[cookie] = Clock::now();
        SendTo(aid, MakeServerPingMsg(cookie));
        if (opts_.verbose) Log(fmt::format("cmd  {} <- PING {}", Short(aid), cookie));
    }
    // Unanswered cookies older than a few rounds are of no more use.
    while (sentPings_.size() > 1000) sentPings_.erase(sentPings_.begin());
}

void Collector::HandleCmd(std::vector<Frame> frames) {
    ++nCmd_;
    if (frames.empty()) return;
    std::string routing = frames.front().data;
    frames.erase(frames.begin());
    AgentMsg m;
    try {
        m = ParseAgentMsg(frames);
    } catch (const std::exception& e) {
        std::string aid = !frames.empty() && frames[0].text ? frames[0].data : "";
        std::string type = frames.size() > 1 && frames[1].text ? frames[1].data : "";
        Log(fmt::format("ERROR cmd  malformed message {}: {}", Clip(FramesRepr(frames), 200),
                        ErrorText(e)));
        db_->AddMessage("cmd", aid, type, Clip(FramesRepr(frames), 4000), ErrorText(e));
        return;
    }
    // Job processes send their job messages over sockets of their own with
    // the agent's identifier: only the agent's own traffic says where the
    // agent listens, or an abort would go to a job process that never reads.
    auto known = agents_.find(m.aid);
    if (m.type != msgtype::JOB_MESSAGE || known == agents_.end())
        agents_[m.aid] = Agent{routing, Clock::now()};
    else
        known->second.lastSeen = Clock::now();
    const std::string who = Short(m.aid);
    std::optional<std::string> body;
    if (frames.size() > 2) body = frames[2].data;

    if (m.type == msgtype::PING) {
        if (opts_.noPong) {
            Log(fmt::format("cmd  {} PING {} (not answered: --no-pong)", who, m.cookie));
        } else {
            SendTo(m.aid, MakeServerPongMsg(m.cookie));
            Log(fmt::format("cmd  {} PING {} -> PONG", who, m.cookie));
        }
        db_->UpsertAgent(m.aid, std::nullopt);
    } else if (m.type == msgtype::PONG) {
        auto it = sentPings_.find(m.cookie);
        if (it != sentPings_.end()) {
            Log(fmt::format("cmd  {} PONG {} (after {:.3f} s)", who, m.cookie, Since(it->second)));
            sentPings_.erase(it);
        } else {
            Log(fmt::format("cmd  {} PONG {} (not a cookie of ours)", who, m.cookie));
        }
        db_->UpsertAgent(m.aid, std::nullopt);
    } else if (m.type == msgtype::WHAT_JOBS) {
        SendTo(m.aid, MakeYourJobsMsg(jobs_));
        Log(fmt::format("cmd  {} WHAT_JOBS -> YOUR_JOBS ({} jobs)", who, jobs_.size()));
        db_->UpsertAgent(m.aid, std::nullopt);
    } else if (m.type == msgtype::AGENT_INFO) {
        const auto& agent = m.body.value("agent", nlohmann::json::object());
        Log(fmt::format("cmd  {} AGENT_INFO name={} version={} tm=[{}]", who, JStr(agent, "name"),
                        JStr(agent, "version"), [&] {
                            std::string s;
                            if (m.body.contains("tm") && m.body["tm"].is_object())
                                for (auto& [k, v] : m.body["tm"].items())
                                    s += (s.empty() ? "" : ",") + k;
                            return s;
                        }()));
        if (opts_.verbose) Log("     " + json_dumps(m.body));
        db_->UpsertAgent(m.aid, m.body);
    } else if (m.type == msgtype::JOB_PROGRESS) {
        db_->UpsertAgent(m.aid, std::nullopt);
        for (auto& [jid, f] : m.body.items()) {
            std::string line = fmt::format("cmd  {} JOB_PROGRESS {}", who, jid);
            if (f.is_object())
                for (const char* k : kProgressFields)
                    if (f.contains(k))
                        line +=
                            fmt::format(" {}={}", k, Clip(JStr(f, k), opts_.verbose ? 4000 : 80));
            Log(line);
            db_->AddJobProgress(m.aid, jid, f);
            if (progress_) progress_->OnProgress(jid, f, Clock::now());
            std::string ps = JStr(f, "pstate");
            if (IsFinalJobState(ps) && pendingJobs_.erase(jid))
                Log(fmt::format(
                    "     job {} reached final state {} ({} of the jobs file still open)", jid, ps,
                    pendingJobs_.size()));
        }
    } else if (m.type == msgtype::JOB_MESSAGE) {
        db_->UpsertAgent(m.aid, std::nullopt);
        auto jm = JobMessageFromJson(m.body);
        std::string ext = JStr(m.body, "ext");
        Log(fmt::format("cmd  {} JOB_MESSAGE {} [{}]{} {}{}", who, jm.jid, MsgLevelName(jm.lvl),
                        jm.mkey.empty() ? "" : " " + jm.mkey + ":", jm.txt,
                        ext.empty() ? "" : fmt::format(" (ext {} chars)", Utf8Length(ext))));
        if (opts_.verbose && !ext.empty()) Log("     ext: " + ext);
        db_->AddJobMessage(m.aid, m.body);
    } else {
        ++nOther_;
        Log(fmt::format("WARNING cmd  {} unknown message type '{}' ({} frames)", who, m.type,
                        frames.size()));
        db_->AddMessage("cmd", m.aid, m.type, Clip(FramesRepr(frames), 4000),
                        "unknown message type");
        return;
    }
    db_->AddMessage("cmd", m.aid, m.type, body, std::nullopt);
}

void Collector::PrepareHit(HitIn& in) const {
    if (in.frames.empty()) return;
    in.frames.erase(in.frames.begin());  // routing id
    in.prepared = true;
    try {
        in.msg = ParseHitChannelMsg(in.frames);
    } catch (...) {
        in.parseError = std::current_exception();
        return;
    }
    if (in.msg->type == msgtype::HIT_C_V307 || in.msg->type == msgtype::HIT_V307) {
        in.opened = OpenHit(in.msg->type == msgtype::HIT_C_V307, in.msg->body);
        in.msg->body = {};  // this thread's copy, freed by this thread
    } else if (in.msg->type == msgtype::FILE_V307) {
        in.path = ReadPathRecord(in.msg->body);
    }
}

Collector::ReadPath Collector::ReadPathRecord(const Frame& body) const {
    ReadPath p;
    try {
        if (!body.text) throw WireError("path record is not UTF-8 text");
        auto rec = json_loads(body.data);
        if (!rec.is_object()) throw WireError("path record is not a JSON object");
        p.aid = JStr(rec, "aid");
        p.job = JStr(rec, "job");
        p.status = JStr(rec, "status");
        p.lines.push_back(fmt::format(
            "hit  {} file_v307 [{}] {}{}", Short(p.aid), p.status, JStr(rec, "path"),
            JStr(rec, "reason").empty() ? "" : "  (" + Clip(JStr(rec, "reason"), 120) + ")"));
        if (opts_.verbose) p.lines.push_back("     " + json_dumps(rec));
        p.row.emplace(rec);
    } catch (const std::exception& e) {
        p.error = ErrorText(e);
    }
    return p;
}

Collector::OpenedHit Collector::OpenHit(bool sealed, const Frame& body) const {
    OpenedHit h;
    nlohmann::json rec;
    try {
        std::string opened;
        if (sealed) {
            if (passphrase_.empty())
                throw TvxError("sealed hit not opened: no passphrase given (--passphrase-file)");
            opened = OpenHitEnvelope(passphrase_, body.data);
        }
        const std::string_view plain = sealed ? std::string_view(opened) : body.data;
        // The common flat record is read without building a JSON tree; the
        // verbose dump needs the tree.
        if (!opts_.verbose) {
            FlatRecord& flat = platform::PerThread<FlatRecord>();
            if (flat.Read(plain)) {
                FlatHit(sealed, flat, h);
                return h;
            }
        }
        rec = json_loads(plain);
        if (!rec.is_object()) throw WireError("hit record is not a JSON object");
        MaskPansInJsonInPlace(rec);  // from here on nothing holds a full card number
    } catch (const std::exception& e) {
        h.error = ErrorText(e);
        rec = nlohmann::json::object();
    }
    // The console lines too: what fails here fails the message as a whole,
    // after the lines made so far are printed.
    try {
        const std::string_view type = sealed ? msgtype::HIT_C_V307 : msgtype::HIT_V307;
        h.aid = JStr(rec, "aid");
        if (h.error) {
            h.lines.push_back(fmt::format("ERROR hit  {} ({} bytes) could not be read: {}", type,
                                          body.data.size(), *h.error));
        } else {
            std::string val = JStr(rec, "val");
            h.lines.push_back(fmt::format("hit  {} {} {} {} ctx={} line={}", Short(h.aid), type,
                                          JStr(rec, "typ"), val.empty() ? JStr(rec, "smatch") : val,
                                          JStr(rec, "ctx"), JStr(rec, "lineno")));
            if (opts_.verbose) h.lines.push_back("     " + json_dumps(rec));
        }
        h.row.emplace(sealed, rec, h.error);
        if (progress_ && !h.error) h.job = JStr(rec, "job");
    } catch (...) {
        h.failure = std::current_exception();
    }
    return h;
}

void Collector::FlatHit(bool sealed, const FlatRecord& rec, OpenedHit& h) const {
    try {
        const std::string_view type = sealed ? msgtype::HIT_C_V307 : msgtype::HIT_V307;
        h.aid = rec.Str("aid");
        const std::string_view val = rec.Str("val");
        h.lines.push_back(fmt::format("hit  {} {} {} {} ctx={} line={}", Short(h.aid), type,
                                      rec.Str("typ"), val.empty() ? rec.Str("smatch") : val,
                                      rec.Str("ctx"), rec.Str("lineno")));
        h.row.emplace(sealed, rec);
        if (progress_) h.job = rec.Str("job");
    } catch (...) {
        h.failure = std::current_exception();
    }
}

void Collector::HandleHit(HitIn& in) {
    if (!in.prepared) return;
    const std::vector<Frame>& frames = in.frames;
    try {
        if (in.parseError) std::rethrow_exception(in.parseError);
    } catch (const std::exception& e) {
        ++nOther_;
        // Never log or store the body of something that may be a hit: the
        // parser's own text quotes the frames, so the reason is told from
        // their shape, and a first frame that is no type is masked.
        std::string type = frames.size() && frames[0].text ? MaskPans(frames[0].data) : "";
        std::string why = ErrorText(e);
        if (dynamic_cast<const WireError*>(&e))
            why = ErrorText(WireError(frames.empty() ? "message has no record type (frame 0)"
                                      : !frames[0].text
                                          ? "record type (frame 0) is not UTF-8 text"
                                          : fmt::format("{} message needs 2 frames, got {}",
                                                        Clip(type, 40), frames.size())));
        Log(fmt::format("ERROR hit  malformed message of {} frames: {}", frames.size(), why));
        db_->AddMessage("hit", "", type, std::nullopt, why);
        return;
    }
    HitChannelMsg& m = *in.msg;
    if (m.type == msgtype::FILE_V307) {
        ++nPaths_;
        const ReadPath& p = *in.path;
        if (p.error) {
            Log(fmt::format("ERROR hit  bad file_v307 record: {}", *p.error));
            db_->AddMessage("hit", "", m.type, Clip(FramesRepr({m.body}), 4000), *p.error);
            return;
        }
        for (const auto& line : p.lines) Log(line);
        db_->AddPath(*p.row);
        if (progress_) progress_->OnPath(p.job, p.status, Clock::now());
        db_->AddMessage("hit", p.aid, m.type, m.body.data, std::nullopt);
    } else if (m.type == msgtype::HIT_C_V307 || m.type == msgtype::HIT_V307) {
        ++nHits_;
        HandleHitRecord(m.type == msgtype::HIT_C_V307, *in.opened);
    } else {
        ++nOther_;
        Log(fmt::format("WARNING hit  unknown record type '{}'", m.type));
        db_->AddMessage("hit", "", m.type, std::nullopt, "unknown record type");
    }
}

void Collector::HandleHitRecord(bool sealed, const OpenedHit& h) {
    for (const auto& line : h.lines) Log(line);
    if (h.failure) std::rethrow_exception(h.failure);
    db_->AddHit(*h.row);
    if (progress_ && !h.error) progress_->OnHit(h.job, Clock::now());
    db_->AddMessage("hit", h.aid, std::string(sealed ? msgtype::HIT_C_V307 : msgtype::HIT_V307),
                    std::nullopt, h.error);
}

// Splits the line at white space and ignores words after the third. Missing words stay empty, and
// an empty AID means all agents: "abort J1" goes to everyone, "abort J1 A7" only to agent A7.
void Collector::RunControlCommand(const std::string& raw) {
    std::istringstream ss(raw);
    std::string cmd, a1, a2;
    ss >> cmd >> a1 >> a2;
    if (cmd.empty() || cmd[0] == '#') return;
    Log("control: " + raw);
    if (cmd == "abort") {
        if (a1.empty()) {
            Log("ERROR control: abort needs a job identifier: abort JID [AID]");
            return;
        }
        SendToAgents(a2, MakeAbortJobMsg(a1), "ABORT_JOB " + a1);
    } else if (cmd == "reqinfo") {
        SendToAgents(a1, MakeReqAgentInfoMsg(), "REQ_AGENT_INFO");
    } else if (cmd == "ping") {
        auto cookie = MakeCookie();
        // The cookie is kept only if the ping went to somebody. Storing it after sending is early
        // enough, because the same thread reads the answers in a later round.
        if (SendToAgents(a1, MakeServerPingMsg(cookie), "PING " + cookie))
            sentPings_[cookie] = Clock::now();
    } else if (cmd == "jobs") {
        SendToAgents(a1, MakeYourJobsMsg(jobs_), fmt::format("YOUR_JOBS ({} jobs)", jobs_.size()));
    } else if (cmd == "reload") {
        try {
            LoadJobs();
            Log(fmt::format("control: jobs file reloaded, {} jobs", jobs_.size()));
        } catch (const std::exception& e) {
            Log("ERROR control: reload failed, keeping the old jobs: " + std::string(e.what()));
        }
    } else if (cmd == "quit") {
        // Only sets a flag that Run tests at the start of its next round, so commands on the
        // following lines of the same chunk are still carried out.
        quit_ = true;
    } else {
        Log("ERROR control: unknown command '" + cmd +
            "' (use abort JID [AID], reqinfo [AID], ping [AID], jobs [AID], reload, quit)");
    }
}

void Collector::ReadControlFile() {
    if (!opts_.controlFile) return;
    std::error_code ec;
    auto size = std::filesystem::file_size(*opts_.controlFile, ec);
    if (ec) return;               // not there (yet)
    if (size < controlOffset_) {  // truncated: start over
        controlOffset_ = 0;
        controlPartial_.clear();
    }
    if (size == controlOffset_) return;
    std::ifstream f(*opts_.controlFile, std::ios::binary);
    if (!f) return;
    f.seekg(static_cast<std::streamoff>(controlOffset_));
    std::string chunk(size - controlOffset_, '\0');
    f.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(f.gcount()));
    controlOffset_ += chunk.size();
    controlPartial_ += chunk;
    size_t nl;
    while ((nl = controlPartial_.find('\n')) != std::string::npos) {
        std::string line = controlPartial_.substr(0, nl);
        controlPartial_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        RunControlCommand(line);
    }
}

void Collector::RunTimedActions(double elapsed) {
    for (auto& t : timed_) {
        // An action that falls due while no agent is known stays open instead of being lost. With
        // --abort-after J1:10 and a first agent at 25 s, the abort goes out at about 25 s, and
        // only once.
        if (t.done || elapsed < t.at || agents_.empty()) continue;  // waits for an agent
        t.done = true;
        if (t.jid.empty())
            SendToAgents("", MakeReqAgentInfoMsg(), "REQ_AGENT_INFO");
        else
            SendToAgents("", MakeAbortJobMsg(t.jid), "ABORT_JOB " + t.jid);
    }
}

size_t Collector::ReceiveHits() {
    // The messages of a round are opened side by side on the pool; the
    // writing thread records them in the order they arrived, while this
    // thread takes in the next round.
    std::vector<HitIn> round;
    for (size_t n = 0; n < kMaxPerTick; ++n) {
        auto f = TryRecvMultipart(hit_);
        if (!f) break;
        round.emplace_back().frames = std::move(*f);
    }
    const size_t got = round.size();
    if (!got) return 0;
    lastActivity_ = Clock::now();
    pool_->Run(
        round.size(), [&round, this](size_t i) { PrepareHit(round[i]); }, [](size_t) {},
        kHitsPerThread);
    std::unique_lock<std::mutex> q(roundsMu_);
    roundsCv_.wait(q, [this] { return rounds_.size() < kRoundsAhead; });
    rounds_.push_back(std::move(round));
    roundsCv_.notify_all();
    return got;
}

void Collector::WriterMain() {
    std::unique_lock<std::mutex> q(roundsMu_);
    for (;;) {
        roundsCv_.wait(q, [this] { return writerStop_ || !rounds_.empty(); });
        if (rounds_.empty()) return;  // stopped, and nothing is left
        std::vector<HitIn> round = std::move(rounds_.front());
        rounds_.pop_front();
        writing_ = true;
        q.unlock();
        roundsCv_.notify_all();
        {
            std::lock_guard<std::mutex> lk(mu_);
            for (auto& in : round) {
                try {
                    HandleHit(in);
                } catch (const std::exception& e) {
                    Log("ERROR handling a hit-channel message: " + ErrorText(e));
                }
            }
            // What was received becomes visible to readers of the database:
            // once the writer has caught up, or every busy interval.
            bool more;
            {
                std::lock_guard<std::mutex> rq(roundsMu_);
                more = !rounds_.empty();
            }
            if (!more || Since(lastCommit_) >= kBusyCommitSec) {
                CommitRound();
                lastCommit_ = Clock::now();
            } else {
                FlushLog();
            }
        }
        round.clear();  // freed outside the lock
        q.lock();
        writing_ = false;
        roundsCv_.notify_all();
    }
}

void Collector::WaitForWriter() {
    std::unique_lock<std::mutex> q(roundsMu_);
    roundsCv_.wait(q, [this] { return (rounds_.empty() && !writing_) || !writer_.joinable(); });
}

void Collector::StopWriter() {
    if (!writer_.joinable()) return;
    {
        std::lock_guard<std::mutex> q(roundsMu_);
        writerStop_ = true;
    }
    roundsCv_.notify_all();
    writer_.join();
}

std::set<std::string> ReadAllowedAgents(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in)
        throw TvxError(fmt::format("cannot open the allowed-agents file {}: {}", path.string(),
                                   std::strerror(errno)));
    std::set<std::string> keys;
    int lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        const std::string key = Trim(line, " \t\r");
        if (key.empty() || key[0] == '#') continue;
        if (!IsZ85Key(key))
            throw TvxError(fmt::format(
                "allowed-agents file {} line {}: not an agent public key (40 characters of Z85, "
                "as `tarvexagent curvekey` prints it)",
                path.string(), lineNo));
        keys.insert(key);
    }
    return keys;
}

void Collector::AnswerZap() {
    // ZAP 1.0: version, request id, domain, address, routing id, mechanism,
    // then the mechanism's credentials (CURVE: the client's 32-byte key).
    for (;;) {
        std::vector<zmq::message_t> req;
        if (!zmq::recv_multipart(*zap_, std::back_inserter(req), zmq::recv_flags::dontwait))
            return;
        std::string status = "400", text = "not allowed", user;
        if (req.size() >= 7 && req[0].to_string() == "1.0" && req[5].to_string() == "CURVE" &&
            req[6].size() == 32) {
            char z85[41] = {};
            zmq_z85_encode(z85, static_cast<const uint8_t*>(req[6].data()), 32);
            user = z85;
            if (allowedAgents_.count(user)) {
                status = "200";
                text = "OK";
            } else if (size_t n = ++refusedAgents_[user]; n == 1 || n % 100 == 0) {
                Log(fmt::format("CURVE agent key {} from {} refused: not in --allowed-agents ({} "
                                "time{})",
                                user, req[3].to_string(), n, n == 1 ? "" : "s"));
            }
        }
        if (status != "200") user.clear();  // the user id goes to allowed clients only
        // The buffers point into these strings: all of them outlive the send.
        std::vector<zmq::const_buffer> reply = {
            zmq::buffer(std::string_view("1.0")),
            zmq::buffer(req.size() > 1 ? req[1].data() : nullptr, req.size() > 1 ? req[1].size() : 0),
            zmq::buffer(status), zmq::buffer(text), zmq::buffer(user),
            zmq::buffer(std::string_view())};
        zmq::send_multipart(*zap_, reply);
    }
}

int Collector::Run() {
    if (opts_.readyFile) {
        auto tmp = opts_.readyFile->string() + ".tmp";
        {
            std::ofstream f(tmp);
            f << "cmd_port=" << cmdPort_ << "\nhit_port=" << hitPort_ << "\n";
            if (!f)
                throw TvxError(
                    fmt::format("cannot write ready file {}; give a writable path with "
                                "--ready-file",
                                tmp));
        }
        std::filesystem::rename(tmp, *opts_.readyFile);
    }
    Log(
        fmt::format("tarvex-collector listening: command channel tcp://{}:{}, hit channel "
                    "tcp://{}:{}; {} jobs; results in {}{}",
                    opts_.bind, cmdPort_, opts_.bind, hitPort_, jobs_.size(), opts_.dbFile.string(),
                    passphrase_.empty() ? "; no passphrase: sealed hits stay closed" : ""));
    if (!curvePublic_.empty())
        Log(fmt::format("CURVE on: server public key {}; {}", curvePublic_,
                        zap_ ? fmt::format("{} allowed agent keys", allowedAgents_.size())
                             : std::string("any agent key")));
    start_ = lastActivity_ = lastPingRound_ = Clock::now();
    inLoop_ = true;
    writerStop_ = false;
    writer_ = std::thread([this] { WriterMain(); });
    std::string reason = "stop requested";
    zmq::pollitem_t items[] = {{cmd_.handle(), 0, ZMQ_POLLIN, 0},
                               {hit_.handle(), 0, ZMQ_POLLIN, 0},
                               {zap_ ? zap_->handle() : nullptr, 0, ZMQ_POLLIN, 0}};
    for (;;) {
        if (stopRequested_) break;
        if (quit_) {
            reason = "quit command";
            break;
        }
        try {
            zmq::poll(items, zap_ ? 3 : 2, std::chrono::milliseconds(kTickMs));
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) continue;
            throw;
        }
        std::unique_lock<std::mutex> lk(mu_);
        if (zap_) AnswerZap();
        size_t got = 0;
        for (size_t n = 0; n < kMaxPerTick; ++n) {
            auto f = TryRecvMultipart(cmd_);
            if (!f) break;
            ++got;
            lastActivity_ = Clock::now();
            try {
                HandleCmd(std::move(*f));
            } catch (const std::exception& e) {
                Log("ERROR handling a command-channel message: " + ErrorText(e));
            }
        }
        lk.unlock();
        got += ReceiveHits();
        lk.lock();
        // What was received becomes visible to readers of the database (one
        // transaction per quiet round or busy interval, not per record; the
        // writer commits the hit channel's rounds).
        if (!got || Since(lastCommit_) >= kBusyCommitSec) {
            CommitRound();
            lastCommit_ = Clock::now();
        } else {
            FlushLog();
        }
        ReadControlFile();
        RunTimedActions(Since(start_));
        if (progress_) progress_->Tick(Clock::now());
        if (opts_.pingInterval > 0 && Since(lastPingRound_) >= opts_.pingInterval) {
            lastPingRound_ = Clock::now();
            PingAgents();
        }
        // A job's last path records and hits travel on the hit channel and may
        // arrive after its final state: drain until the channels fall quiet.
        if (opts_.exitWhenJobsDone && AllJobsDone() && Since(lastActivity_) >= kJobsDoneDrainSec) {
            reason = "every job of the jobs file reached a final state";
            break;
        }
        if (opts_.exitAfterQuiet && Since(lastActivity_) >= *opts_.exitAfterQuiet) {
            reason = fmt::format("nothing received for {:g} s", *opts_.exitAfterQuiet);
            break;
        }
    }
    WaitForWriter();
    StopWriter();
    CommitRound();
    inLoop_ = false;
    if (progress_) progress_->Finish(Clock::now());
    Log(
        fmt::format("tarvex-collector exiting ({}): {} command-channel messages, {} path records, "
                    "{} hits, {} other",
                    reason, nCmd_, nPaths_, nHits_, nOther_));
    return 0;
}

}  // namespace tvx::collector
