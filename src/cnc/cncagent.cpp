#include "cnc/cncagent.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "base/text.h"
#include "cnc/eventlog.h"
#include "config/foldersconfigs.h"
#include "config/jsonconv.h"
#include "config/logging.h"
#include "config/plat.h"
#include "config/prefreader.h"
#include "config/safetext.h"
#include "platform/files.h"
#include "platform/host.h"

namespace tvx {

namespace {

using json = nlohmann::json;

const logging::Logger& Log() { return logging::GetLogger("cncagent"); }

const char* const kDbWords[] = {"dbdiscover", "dbconnect", "dbtables", "dbscan", "dbcounts"};
// Task modules in the order the agent information lists them.
const char* const kTaskModOrder[] = {"dummy", "chd_fs", "chd_sql"};

bool IsWholeNumber(const std::string& s) {
    return !s.empty() && s.size() < 10 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return IsAsciiDigit(c); });
}

std::optional<double> PositiveSetting(const CfgTree& cfg, const char* key) {
    if (!prefs::Has(cfg, "agent", key)) return std::nullopt;
    return prefs::Float(cfg, "agent", key);
}

void SleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace

// ---- Free helpers -------------------------------------------------------------

CNCTimings CNCTimings::FromConfig(const CfgTree& allCfg) {
    CNCTimings t;
    if (auto v = PositiveSetting(allCfg, "test_pong_timeout")) {
        t.pongUnit = *v / t.pongBase;
    }
    if (auto v = PositiveSetting(allCfg, "test_ping_interval")) t.pingInterval = *v;
    if (auto v = PositiveSetting(allCfg, "test_sched_tick")) t.schedTick = *v;
    if (auto v = PositiveSetting(allCfg, "test_minute_tick")) t.minuteTick = *v;
    if (auto v = PositiveSetting(allCfg, "test_resolve_timeout")) t.resolveTimeout = *v;
    if (auto v = PositiveSetting(allCfg, "test_tick"))
        t.tick = std::max(std::chrono::milliseconds(1),
                          std::chrono::milliseconds(static_cast<int64_t>(*v * 1000.0 + 0.5)));
    return t;
}

std::string GetComputerHostName() {
    std::string host = platform::HostName();
    if constexpr (plat::MAC) return host;
    std::string fqdn = Lower(platform::CanonicalHostName(host));
    if (fqdn.empty() || fqdn == "localhost.localdomain") return Lower(host);
    return fqdn;
}

// Gives 32 lower-case hex digits, the form that KeepAgentIdentity demands of a stored identifier.
std::string Md5Hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr) != 1)
        throw TvxError("MD5 of the host name failed in OpenSSL: check the OpenSSL installation");
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

double SecureRandomUnit() {
    unsigned char b[8];
    if (RAND_bytes(b, sizeof b) != 1)
        throw TvxError("The system's secure random source gave no bytes (OpenSSL RAND_bytes)");
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them to 0 <= result <
    // 1. The largest value is (2^53 - 1) / 2^53, so rounding cannot produce 1.
    return static_cast<double>(v >> 11) * 0x1.0p-53;
}

std::string ResolveIPv4(const std::string& host) {
    std::string why;
    auto ip = platform::ResolveIPv4(host, why);
    if (!ip)
        throw TvxError(
            fmt::format("cannot resolve server name '{}' to an IPv4 address ({}): "
                        "check the 'server' setting in [agent] of tarvexagent.cfg "
                        "and the name service",
                        host, why));
    return *ip;
}

std::string KeepAgentIdentity(const std::filesystem::path& dataDir, const std::string& hostName) {
    const std::string derived = Md5Hex(hostName);
    if (dataDir.empty()) return derived;
    const auto path = dataDir / kAgentIdentityFile;
    // Read without following links; anything odd is replaced by a fresh file.
    if (platform::Handle fd = platform::OpenForRead(path)) {
        std::string text;
        auto st = platform::StatusOf(fd.get());
        if (st && st->kind == platform::FileKind::Regular && st->size < 4096) {
            // A file kept by an older agent may still be readable by others.
            platform::TightenOwnFile(fd.get(), 0600);
            text = platform::ReadUpTo(fd.get(), 4095).value_or("");
        }
        fd.reset();
        try {
            json j = json_loads(text);
            std::string aid = j.value("aid", "");
            std::string was = j.value("hostname", "");
            bool hex = aid.size() == 32 && std::all_of(aid.begin(), aid.end(), [](unsigned char c) {
                           return std::isxdigit(c) && !std::isupper(c);
                       });
            if (hex) {
                if (was != hostName)
                    LOG_WARNING(Log(),
                                "Computer name is now '{}' but was '{}' when the agent "
                                "identifier was made; keeping agent identifier {} (delete {} to "
                                "take a new one)",
                                hostName, was, aid, path.string());
                return aid;
            }
        } catch (const std::exception&) {
        }
        LOG_WARNING(Log(), "Agent identity file {} is unreadable; making it again", path.string());
    }
    auto tmp = path;
    tmp += ".tmp";
    platform::RemoveFile(tmp);
    platform::Handle fd = platform::CreateNewFile(tmp, 0600);
    std::string text = json_dumps(json{{"aid", derived}, {"hostname", hostName}});
    bool ok = fd && platform::WriteAll(fd.get(), text) && platform::SyncFile(fd.get());
    ok = platform::CloseChecked(fd) && ok;
    if (!ok || !platform::RenameReplace(tmp, path)) {
        LOG_ERROR(Log(), "Cannot keep the agent identifier in {}: {}", path.string(),
                  std::strerror(errno));
        platform::RemoveFile(tmp);
    }
    return derived;
}

// Writes the arguments as a bracketed list in single quotes, with backslashes and single quotes
// escaped: the arguments a and b'c give ['a', 'b\'c'].
std::string CmdlineRepr(const std::vector<std::string>& args) {
    std::string out = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += '\'';
        for (char c : args[i]) {
            if (c == '\\' || c == '\'') out += '\\';
            out += c;
        }
        out += '\'';
    }
    return out + "]";
}

// ---- Construction ---------------------------------------------------------------

CNCAgent::CNCAgent(CfgTree& allCfg, StopFlag* stop, CNCAgentOptions opts)
    : allCfg_(allCfg), stop_(stop), opts_(std::move(opts)) {
    TVX_FN();
    if (!allCfg_.is_object()) allCfg_ = CfgTree::object();
    if (!allCfg_.contains("agent") || !allCfg_["agent"].is_object())
        allCfg_["agent"] = CfgTree::object();
    t_ = opts_.timings ? *opts_.timings : CNCTimings::FromConfig(allCfg_);

    // 1. banner and library version
    std::istringstream banner(opts_.build.banner);
    for (std::string line; std::getline(banner, line);) LOG_INFO(Log(), "{}", line);
    int zmaj = 0, zmin = 0, zpat = 0;
    zmq_version(&zmaj, &zmin, &zpat);
    LOG_DEBUG(Log(), "ZeroMQ version {}.{}.{}", zmaj, zmin, zpat);

    // 2. identity
    computerHostName_ = opts_.hostName ? opts_.hostName() : GetComputerHostName();
    std::filesystem::path idDir;
    try {
        idDir = GetDataSubdir("", &allCfg_, "low");
    } catch (const std::exception& e) {
        LOG_WARNING(Log(), "No data folder to keep the agent identifier in: {}",
                    ErrorMessageText(e));
    }
    std::string tAID = prefs::Text(allCfg_, "agent", "tAID");
    if (!tAID.empty()) {
        agentID_ = tAID;
        agentIDSrc_ = "Runtest_CmdLine";
    } else {
        agentID_ = KeepAgentIdentity(idDir, computerHostName_);
        agentIDSrc_ = "ComputerHostname";
    }
    allCfg_["agent"]["agent_id"] = agentID_;
    LOG_DEBUG(Log(), "Computer Hostname {}  agentID {}", computerHostName_, agentID_);

    // 3.
    lastPong_ = lastPing_ = Clock::now();

    // 4.
    if (ServerName().empty())
        throw ConfigError("Please specify 'server' setting in [agent] section of tarvexagent.cfg");

    // 5.
    SelectRunJob();

    // CURVE keys before any socket: the agent's pair is made at first start.
    curve_ = CurveKeysFor(allCfg_, true);
    if (curve_)
        LOG_INFO(Log(), "CURVE on: server key {}, agent public key {}", curve_->serverPublic,
                 curve_->agent.publicKey);

    // 6. the outbox that carries every job record, then the channel: the
    // outbox must watch the socket before it connects, or it misses the
    // handshake and holds every record back until the next reconnect.
    if (!runJob_ && !HasArg("commtest") && !HasArg("capjob")) {
        OutboxOptions o = OutboxOptionsFor(allCfg_, "agent");
        // Job records share the command socket: the server answers on the
        // connection it last heard the agent on, and the loop reads that one.
        o.hitEndpoint = TcpEndpoint(ServerName(), HitPort(allCfg_));
        o.pumpThread = false;
        o.stallWait = {};  // the loop never waits for room
        outbox_ = std::make_unique<Outbox>(std::move(o));
    }
    if (!runJob_) ReopenSockets();

    // 7. job-process side
    JobProcOptions jpo = opts_.jobProc;
    jpo.runJobMode = runJob_.has_value();
    if (jpo.taskModVer.empty()) jpo.taskModVer = opts_.build.release;
    jp_ = std::make_unique<JobProcesses>(
        allCfg_, [this](const Frames& f) { return SendDurable(f); }, std::move(jpo));

    // 8. job-state store
    writeAgentDir_ = GetDataSubdir("", &allCfg_, "low");
    LOG_DEBUG(Log(), "scan datDir is [{}]", writeAgentDir_.string());
    JobTableOptions to;
    to.capture = HasArg("capjob");
    to.dataDir = writeAgentDir_;
    to.runJob = runJob_;
    to.dbCommandJob = opts_.dbCommandJob;
    to.maxRunning = MaxRunningJobs(allCfg_);
    table_ = std::make_unique<JobTable>(store_, *jp_, std::move(to));
    OpenJobStore();
    // A full disk is the cause to name, whatever else it broke.
    for (const auto& d : FullFoldersAtStart())
        if (degraded_.empty() || degraded_.rfind("no space", 0) != 0)
            degraded_ = fmt::format(
                "no space left in folder {}: the agent cannot keep job states and findings; it "
                "sends what it holds and takes jobs again once space is freed",
                d.string());
    if (!degraded_.empty()) LOG_ERROR(Log(), "The agent cannot take jobs: {}", degraded_);

    // 9.
    tempmgr_ = std::make_unique<TempMgr>(&allCfg_, true);

    // 10.
    if constexpr (plat::MAC) {
        if (opts_.macFullDiskAccess && opts_.macFullDiskAccess())
            LOG_INFO(Log(), "MacOS full disk access appears to be ok");
        else
            LOG_WARNING(Log(),
                        "MacOS full disk access seems to be Denied. Please request the "
                        "user enable it.");
    }

    // 11.
    LOG_INFO(Log(), "...C&C Agent Init Complete");
    schedTick_ = runJob_ ? t_.runJobSchedTick : t_.schedTick;
    lastSchedTick_ = lastMinuteTick_ = Clock::now();
}

CNCAgent::~CNCAgent() {
    // Linger 0 on the channel: job records are in the outbox, which keeps
    // what it could not send for the next start.
    try {
        // Takes the socket away from the outbox before the outbox is closed. After a normal
        // Shutdown the channel is closed already and this does nothing, but Close reaches the
        // outbox a second time. The catch matters because an exception leaving a destructor ends
        // the program.
        CloseSockets();
        if (outbox_) outbox_->Close(0);
    } catch (...) {
    }
}

bool CNCAgent::HasArg(const std::string& word) const {
    return std::find(opts_.args.begin(), opts_.args.end(), word) != opts_.args.end();
}

std::string CNCAgent::ServerName() const {
    return prefs::Text(allCfg_, "agent", "server");
}

// Leaves runJob_ empty for normal operation. The file after runjob is checked even when a database
// word replaces it: "runjob a.json dbscan" ends with dbscan, but throws if a.json does not exist.
void CNCAgent::SelectRunJob() {
    const auto& a = opts_.args;
    auto it = std::find(a.begin(), a.end(), "runjob");
    if (it != a.end()) {
        if (it + 1 == a.end())
            throw TvxError("runjob file '' not found: give the path of a job file after runjob");
        const std::string& file = *(it + 1);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec))
            throw TvxError("runjob file '" + file + "' not found");
        runJob_ = file;
    }
    // A database word wins over a runjob file, and the last one wins.
    for (const auto& arg : a)
        for (const char* w : kDbWords)
            if (arg == w) runJob_ = arg;
}

// ---- Channel ---------------------------------------------------------------------

bool CNCAgent::ReopenSockets() {
    TVX_FN();
    CloseSockets();
    std::string server = ServerName();
    try {
        ctx_ = std::make_unique<zmq::context_t>();
        LOG_INFO(Log(), "Resolving server {}...", server);
        auto resolver = opts_.resolver ? opts_.resolver : ResolveIPv4;
        std::string addr =
            DoFunctionThreaded<std::string>([resolver, server] { return resolver(server); },
                                            t_.resolveTimeout, "ResolveIPv4('" + server + "')");
        LOG_INFO(Log(), "Attempting connection to server {} ( {} )...", server, addr);
        // Linger 0 and the reconnect intervals, read back and checked.
        sock_ =
            std::make_unique<zmq::socket_t>(OpenDealerUnconnected(
            *ctx_, SocketRole::AgentCommand, curve_ ? &*curve_ : nullptr));
        if (outbox_) outbox_->AttachSocket(OutChannel::Cmd, ctx_.get(), sock_.get());
        sock_->connect(TcpEndpoint(addr, CmdPort(allCfg_)));
        return true;
    } catch (const std::exception& e) {
        LogCommsError(e, "connecting to");
        CloseSockets();
        if (HasArg("commtest")) {
            commTestResult_ = false;
            throw;
        }
        return false;
    }
}

// The order matters: the outbox must let go of the socket before it is closed, and the socket must
// be closed before the context, because ZeroMQ waits for open sockets when it ends a context.
// Calling this with nothing open does nothing.
void CNCAgent::CloseSockets(double lingerSec) {
    if (sock_) {
        if (outbox_) outbox_->AttachSocket(OutChannel::Cmd, nullptr, nullptr);
        sock_->set(zmq::sockopt::linger, LingerMs(lingerSec));
        sock_->close();
        LOG_DEBUG(Log(), "Closing old socket");
        sock_.reset();
    }
    if (ctx_) {
        ctx_->close();
        LOG_DEBUG(Log(), "Closing old CTX");
        ctx_.reset();
    }
}

// True means that the message was queued, here or in the outbox, not that the server has it. False
// means that there was no socket, no frame or no room.
bool CNCAgent::Send(const Frames& frames) {
    if (!sock_ || frames.empty()) return false;
    // Behind job records still waiting, in order (in memory only: these are
    // answers and announcements that mean nothing after a restart).
    if (outbox_ && outbox_->QueuedOn(OutChannel::Cmd) > 0)
        return outbox_->Send(OutChannel::Cmd, frames, false);
    // The first frame is never allowed to block: with the server gone the
    // queue fills up, and a blocked loop would no longer see its stop event.
    if (!sock_->send(zmq::buffer(frames[0]),
                     (frames.size() > 1 ? zmq::send_flags::sndmore : zmq::send_flags::none) |
                         zmq::send_flags::dontwait)) {
        LOG_WARNING(Log(),
                    "Command channel queue is full (server unreachable?), dropped a {} "
                    "message",
                    frames.size() > 1 ? frames[1] : frames[0]);
        return false;
    }
    // ZeroMQ passes on a multipart message whole or not at all, so once the first frame is taken
    // the others must follow. The last frame goes without sndmore, which closes the message.
    for (size_t i = 1; i < frames.size(); ++i)
        sock_->send(zmq::buffer(frames[i]),
                    i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    return true;
}

bool CNCAgent::SendDurable(const Frames& frames) {
    if (!outbox_) return Send(frames);
    return outbox_->Send(OutChannel::Cmd, frames);
}

void CNCAgent::SendPing(const std::string& cookie) { Send(MakePingMsg(agentID_, cookie)); }

// `verbing` completes the sentence "Error ... <server>", as in "connecting to". The short text
// goes to the log, and the same text with the trace goes to the event log.
void CNCAgent::LogCommsError(const std::exception& failure, const std::string& verbing) {
    std::string text =
        "Error " + verbing + " \"" + ServerName() + "\": " + ErrorMessageText(failure);
    LOG_ERROR(Log(), "{}", text);
    EventLogWarning(text + "\n\n" + ErrorTrace(failure) + "\n");
}

// ---- Agent information -------------------------------------------------------------

json CNCAgent::GatherAgentInfo() {
    TVX_FN();
    const auto& b = opts_.build;
    json info;
    std::string name = prefs::Text(allCfg_, "agent", "tName");
    info["agent"] = {{"aID", agentID_},       {"name", name.empty() ? computerHostName_ : name},
                     {"description", b.desc}, {"build_time", b.buildTime},
                     {"version", b.release},  {"cmdline", CmdlineRepr(opts_.args)},
                     {"aIDSrc", agentIDSrc_}, {"v_git", b.git}};
    json uname = json::array();
    if (auto u = platform::GetOsInfo())
        uname = {u->sysname, u->nodename, u->release, u->version, u->machine};
    else
        uname = {"", "", "", "", ""};
    uname.push_back(GetRunningUserName());
    info["platform"] = {{"hostname", computerHostName_}, {"uname", uname}};
    json tm = json::object();
    for (const char* mod : kTaskModOrder) tm[mod] = jp_->GetTMInfo(mod);
    info["tm"] = tm;
    if (!degraded_.empty()) info["agent"]["degraded"] = degraded_;
    return info;
}

void CNCAgent::SendAgentInfo() {
    // Checked first, so that the information is not gathered when it cannot be sent.
    if (!sock_) return;
    Send(MakeAgentInfoMsg(agentID_, GatherAgentInfo()));
}

void CNCAgent::DoFakeHibernateTest() {
    if (fakeHiberTested_ || !prefs::Has(allCfg_, "agent", "tHiberTime")) return;
    const auto& v = allCfg_["agent"]["tHiberTime"];
    std::string text = v.is_string() ? v.get<std::string>() : v.is_number_integer() ? v.dump() : "";
    if (!IsWholeNumber(text)) return;
    double secs = std::stod(text);
    if (secs == 0) return;
    LOG_WARNING(Log(), "Faking hibernation! sleeping for {:2.2f}s...", secs);
    SleepSeconds(secs);
    LOG_WARNING(Log(), "...Back from fake hibernation!");
    fakeHiberTested_ = true;
}

// ---- The loop ----------------------------------------------------------------------

double CNCAgent::Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Shutdown runs only when the loop ends through Leave; an exception that escapes skips it and
// leaves the cleanup to whoever destroys the object.
void CNCAgent::Run() {
    TVX_FN();
    LOG_INFO(Log(), "C&C Agent Mainloop Running");
    BeforeLoop();
    while (Iteration() == Step::Continue) {
    }
    Shutdown();
}

void CNCAgent::BeforeLoop() {
    TVX_FN();
    if (HasArg("commtest")) {
        commTest_ = true;
        commTestTimeout_ = t_.commTestDefaultTimeout;
        auto it = std::find(opts_.args.begin(), opts_.args.end(), "commtest");
        // The word after commtest is optional: "commtest 20" sets 20 seconds, and anything that is
        // not a whole number leaves the default.
        if (it + 1 != opts_.args.end() && IsWholeNumber(*(it + 1)))
            commTestTimeout_ = std::stod(*(it + 1));
        // The test passes only on a PONG that carries this cookie, so the answer to another ping
        // does not count.
        commTestCookie_ = MakeCookie();
        commTestStart_ = commTestLastPing_ = Clock::now();
        if (!sock_) throw TvxError("Failed to connect to server (no TX socket)");
        LOG_DEBUG(Log(), "Comm test trying connect/ping server (cookie {})", commTestCookie_);
        SendPing(commTestCookie_);
    }
    SendAgentInfo();
    if (sock_) Send(MakeWhatJobsMsg(agentID_));
    if (outbox_) outbox_->DeliverOrphans();
    // The delay before a run job is merged is measured from this moment.
    lastSchedTick_ = Clock::now();
}

CNCAgent::Step CNCAgent::Iteration() {
    // 1, 2
    if (stop_ && stop_->IsSet()) {
        LOG_INFO(Log(), "C&C Agent exiting mainloop");
        return Step::Leave;
    }
    if (runJobShutdown_ || jp_->RunJobFinished()) {
        LOG_INFO(Log(), "C&C Agent exiting mainloop (runjob test finished)");
        return Step::Leave;
    }
    // 3. communications test
    if (commTest_) {
        if (Since(commTestStart_) > commTestTimeout_) {
            LOG_ERROR(Log(), "Comm test timed out");
            commTestResult_ = false;
            return Step::Leave;
        }
        if (Since(commTestLastPing_) > t_.commTestResend) {
            commTestLastPing_ = Clock::now();
            LOG_DEBUG(Log(), "Comm test trying connect/ping server (cookie {})", commTestCookie_);
            SendPing(commTestCookie_);
        }
    }
    // 4. job processes, and records waiting for the server
    jp_->CheckJobs(*table_);
    if (outbox_) {
        outbox_->Pump();
        // An ended sender's records go on between ticks while the server takes them.
        try {
            if (outbox_->OrphansWaiting()) outbox_->DeliverOrphans();
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Exception delivering outbox records\n{}", ErrorTrace(e));
        }
    }
    // A run job that has left the table (ended, or never started) is over,
    // whether or not it reported completion.
    if (runJobMerged_ && table_->Size() == 0) runJobShutdown_ = true;

    // 5. wait for input: server messages, and job progress or a job's end,
    // so that a job is reported as soon as it ends, not a tick later.
    bool ready = false;
    std::vector<zmq::pollitem_t> items;
    if (sock_) items.push_back({sock_->handle(), 0, ZMQ_POLLIN, 0});
    // Not in run-job mode: that run ends at the job's final progress, and the
    // job's last output (written after it) comes within this wait.
    // ZeroMQ polls only sockets on Windows: there, job output is read at the tick.
#if !defined(_WIN32)
    if (!runJob_)
        for (int fd : jp_->WakeFds(*table_)) items.push_back({nullptr, fd, ZMQ_POLLIN, 0});
#endif
    if (!items.empty()) {
        try {
            zmq::poll(items.data(), items.size(), t_.tick);
            ready = sock_ && (items[0].revents & ZMQ_POLLIN) != 0;
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) {
                LOG_DEBUG(Log(), "zmq EINTR, ignoring");
                return Step::Continue;
            }
            if (sock_) {
                LogCommsError(e, "polling server");
                CloseSockets();
            } else {
                LOG_ERROR(Log(), "Waiting on the job processes failed: {}", e.what());
                std::this_thread::sleep_for(t_.tick);
            }
        }
    } else {
        std::this_thread::sleep_for(t_.tick);
    }
    // 6, 7. one server message
    if (ready && sock_) {
        std::optional<std::vector<Frame>> msg;
        try {
            msg = TryRecvMultipart(*sock_);
        } catch (const std::exception& e) {
            LogCommsError(e, "receiving from");
            CloseSockets();
        }
        if (msg && HandleServerMessage(*msg) == Step::Leave) return Step::Leave;
    }
    // 8. run job
    if (table_->RunJobPending() && Since(lastSchedTick_) > t_.runJobMergeDelay) {
        runJobMerged_ = true;
        table_->MergeTestRunJob();
    }
    // 9.
    ScheduleWork();
    return Step::Continue;
}

CNCAgent::Step CNCAgent::HandleServerMessage(const std::vector<Frame>& frames) {
    TVX_FN();
    try {
        ServerMsg m = ParseServerMsg(frames);
        switch (m.type) {
            case ServerMsgType::Ping:
                LOG_DEBUG(Log(), "Got PING, PONGing...");
                Send(MakePongMsg(agentID_, m.arg));
                break;
            case ServerMsgType::Pong:
                lastPong_ = Clock::now();
                if (commTest_ && m.arg == commTestCookie_) {
                    LOG_INFO(Log(), "Comm test success!");
                    commTest_ = false;
                    commTestResult_ = true;
                    return Step::Leave;
                }
                break;
            case ServerMsgType::ReqAgentInfo:
                SendAgentInfo();
                break;
            case ServerMsgType::YourJobs:
                if (!runJob_ && !degraded_.empty()) {
                    TellDegraded(m.jobs);
                } else if (!runJob_) {
                    table_->MergeJobs(m.jobs);
                    // A job admitted inside its window starts now, not at the next tick.
                    table_->SchedCheck();
                    DoFakeHibernateTest();
                }
                break;
            case ServerMsgType::AbortJob:
                table_->AbortJob(m.arg);
                break;
            case ServerMsgType::Other:
                break;
        }
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "Exception processing Message from server {}\n{}",
                  Utf8Prefix(FramesRepr(frames), 90), ErrorTrace(e));
    }
    return Step::Continue;
}

void CNCAgent::OpenJobStore() {
    try {
        store_.Open(writeAgentDir_, agentID_);
        table_->LoadJidStates();
    } catch (const std::exception& e) {
        // Without its store the agent could run a finished job again: it
        // takes none until the store can be had.
        LOG_ERROR(Log(), "Problem with agent.db! {}\n{}", ErrorMessageText(e), ErrorTrace(e));
        degraded_ = "the job-state store cannot be used: " + ErrorMessageText(e);
    }
}

void CNCAgent::CheckDegraded() {
    if (degraded_.empty()) return;
    const auto space = platform::SpaceAt(writeAgentDir_);
    const bool room = space && space->filesLeft && space->availBytes >= kDegradedRoomBytes;
    if (!room) return;
    degraded_.clear();
    if (!store_.IsOpen()) OpenJobStore();
    if (!degraded_.empty()) return;
    LOG_INFO(Log(), "The data folder has room and the job-state store is open: taking jobs again");
    degradedTold_.clear();
    SendAgentInfo();
    if (sock_) Send(MakeWhatJobsMsg(agentID_));
}

void CNCAgent::TellDegraded(const json& jobs) {
    if (!jobs.is_object()) return;
    for (const auto& [jid, rec] : jobs.items()) {
        if (!degradedTold_.insert(jid).second) continue;
        LOG_WARNING(Log(), "Job {} is not taken: {}", jid, degraded_);
        jp_->SendJobMessage(jid, json{{"mkey", "agent_degraded"},
                                      {"txt", "The agent cannot take jobs: " + degraded_},
                                      {"lvl", msglvl::ERR}});
    }
}

void CNCAgent::ScheduleWork() {
    if (Since(lastSchedTick_) <= schedTick_) return;
    lastSchedTick_ = Clock::now();
    CheckDegraded();
    try {
        tempmgr_->Tick();
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "Exception doing tempmgr schedule task\n{}", ErrorTrace(e));
    }
    try {
        table_->SchedCheck();
    } catch (const std::exception& e) {
        LOG_ERROR(Log(), "Exception doing schedule activities\n{}", ErrorTrace(e));
    }
    if (outbox_) {
        try {
            outbox_->DeliverOrphans();
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Exception delivering outbox records\n{}", ErrorTrace(e));
        }
    }
    if (Since(lastPing_) > t_.pingInterval) {
        if (sock_) SendPing(MakeCookie());
        lastPing_ = Clock::now();
    }
    // A fresh draw at every tick spreads reconnects of many agents apart.
    double limit = t_.pongUnit * (t_.pongBase + SecureRandomUnit());
    double quiet = Since(lastPong_);
    if (quiet > limit) {
        LOG_DEBUG(Log(), "No PONG from server for {:.1f}s (limit {:.1f}s), reopening the channel",
                  quiet, limit);
        lastPong_ = Clock::now();
        ReopenSockets();
        SleepSeconds(0.1);
        if (sock_) SendPing(MakeCookie());
        lastPing_ = Clock::now();
        SendAgentInfo();
        if (sock_) Send(MakeWhatJobsMsg(agentID_));
    }
    if (Since(lastMinuteTick_) > t_.minuteTick) {
        lastMinuteTick_ = Clock::now();
        try {
            MinuteHook();
        } catch (const std::exception& e) {
            LOG_ERROR(Log(), "Exception doing minute tasks\n{}", ErrorTrace(e));
        }
    }
}

void CNCAgent::MinuteHook() {}

void CNCAgent::Shutdown() {
    TVX_FN();
    LOG_INFO(Log(), "Shutting down...");
    // Jobs that ended since the last iteration are reported as they ended.
    jp_->CheckJobs(*table_);
    // Comes after CheckJobs, so a job that has already finished is not handled as one cut short by
    // the shutdown.
    jp_->ShutdownJobs(*table_);
    if (outbox_) {
        // What the server cannot take now stays in the outbox for the next start.
        outbox_->DeliverOrphans();
        // The outbox is closed while the socket is still open, so it can use the flush time to
        // send what is waiting.
        outbox_->Close(t_.shutdownFlush);
        // What the outbox handed over last gets a moment on the wire.
        CloseSockets(1.0);
    }
    LOG_INFO(Log(), "...shutdown complete");
    // The result stays unset outside a communications test, and also when a stop request ends the
    // test before it passed or timed out; nothing is printed then.
    if (commTestResult_)
        std::cout << "\nComm test: " << (*commTestResult_ ? "Success!" : "Failed") << "\n"
                  << std::flush;
}

}  // namespace tvx
