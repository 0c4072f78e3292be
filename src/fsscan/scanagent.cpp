#include "fsscan/scanagent.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "cnc/childproc.h"
#include "cnc/messagesender.h"
#include "cnc/proccontrol.h"
#include "cnc/wire.h"
#include "config/errors.h"
#include "config/logging.h"
#include "config/plat.h"
#include "config/prefreader.h"
#include "config/safetext.h"
#include "fsscan/pathreporter.h"
#include "fsscan/plugins.h"
#include "platform/process.h"
#include "platform/stopevent.h"
#include "textscan/textscanner.h"

namespace tvx {

using json = nlohmann::json;

namespace {

const logging::Logger& Log() { return logging::GetLogger("fsscanner"); }

// The "hits found" message may not wait long for an unreachable server.
constexpr double kHitsMessageLinger = 5.0;

DatabaseBridgesFactory& DbBridgesFactory() {
    static DatabaseBridgesFactory f;
    return f;
}

struct AgentState {
    bool testing = false;
    int64_t hitLimit = 0;
    double lingerTime = kDefaultDoneFlushWait;
    std::string jobName = "NOT_SET";
};

// Held around every send of the process, so that a stop can close the
// senders between two sends (the scanning thread may be stuck anywhere else).
std::timed_mutex g_sendLock;
// Test hook: a stalled file also makes the stop request go unanswered, as in
// an uninterruptible read.
std::atomic<bool> g_ignoreStop{false};

// The process's own path reporter: every record is sent under the send lock.
class LockedPathReporter : public PathReporter {
public:
    using PathReporter::PathReporter;
    void Emit(const std::string& path, const std::string& status, const std::string& reason,
              const json& magic, const json& ext, const json& fields) override {
        std::lock_guard<std::timed_mutex> lock(g_sendLock);
        PathReporter::Emit(path, status, reason, magic, ext, fields);
    }
};

// Answers SIGTERM (a time-out or the end of the job): takes the send lock,
// closes the hit and path senders with their linger time so that records of
// files already done still leave, and ends the process. The supervisor kills
// the process only when this takes longer than its grace.
class Stopper {
public:
    Stopper(TextScanner& ts, PathReporter& pr, double linger) : ts_(ts), pr_(pr), linger_(linger) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Stopper() {
        done_ = true;
        request_.Wake();
        thread_.join();
    }

private:
    void Run() {
        while (!done_) {
            if (!request_.Wait(100)) continue;
            if (g_ignoreStop) continue;
            LOG_WARNING(Log(), "Scan agent told to stop: closing its senders");
            // A scanning thread stuck inside a send keeps the lock: end anyway.
            bool locked = g_sendLock.try_lock_for(std::chrono::seconds(2));
            if (locked) {
                try {
                    ts_.Close(linger_);
                    pr_.Close(linger_);
                } catch (const std::exception& e) {
                    LOG_ERROR(Log(), "closing the senders failed: {}", e.what());
                }
            }
            LOG_WARNING(Log(), "Scan agent stopped{}", locked ? "" : " (senders busy, not closed)");
            std::_Exit(kAgentStoppedExit);
        }
    }

    TextScanner& ts_;
    PathReporter& pr_;
    double linger_;
    platform::TerminationRequest request_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Test hook: stands for a scan that keeps asking for memory. Allocates in
// 32 MiB blocks (one page of each touched) up to 1 GiB past the cap, so
// that without a cap it ends instead of taking the host's memory.
void HogMemory(int64_t limitMb) {
    constexpr size_t kBlock = 32u << 20;
    const int64_t boundMb = std::max<int64_t>(limitMb, 0) + 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(static_cast<size_t>(boundMb) / (kBlock >> 20) + 1);
    for (int64_t mb = 0; mb < boundMb; mb += kBlock >> 20) {
        blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        *static_cast<volatile char*>(blocks.back().get()) = 1;
    }
}

void Message(MessageSender& ms, bool testing, const std::string& text, int level = msglvl::INFO,
             const std::string& key = "", const json& ext = "") {
    if (!testing) LOG_INFO(Log(), "[Message {}] {}", key, SafeText(text));
    ms.SendMessage(text, level, key, ext);
}

}  // namespace

void PutPathPairs(const IpcQueue& queue, const std::vector<PathPair>& pairs) {
    std::vector<std::string_view> parts;
    parts.reserve(2 * pairs.size());
    for (const auto& pp : pairs) {
        parts.push_back(pp.truePath);
        parts.push_back(pp.displayPath);
    }
    queue.PutBytes(parts);
}

std::vector<PathPair> PathPairsFromQueue(const json& item) {
    std::vector<PathPair> out;
    if (!item.is_array() || item.empty() || item.size() % 2 != 0) return out;
    for (const auto& part : item)
        if (!part.is_binary()) return out;
    out.reserve(item.size() / 2);
    for (size_t i = 0; i < item.size(); i += 2) {
        const auto& t = item[i].get_binary();
        const auto& d = item[i + 1].get_binary();
        out.push_back({std::string(t.begin(), t.end()), std::string(d.begin(), d.end())});
    }
    return out;
}

void HitLimitTextSink::ScanText(ScanEngine& engine, ScanContext& ctx, IOWrapper& wrapper) {
    TVX_FN();
    int64_t hits = 0;
    const json fields = TextScanFields(ctx, job_);
    TextBlockReader reader(wrapper, kTextBlock, &buffer_);
    for (std::string_view block; reader.Next(block);) {
        {
            std::lock_guard<std::timed_mutex> lock(g_sendLock);
            hits += ts_.Scan(block, fields);
        }
        if (hitLimit_ > 0 && hits > hitLimit_ && !engine.LimitsAreDisabled(ctx)) {
            LOG_WARNING(Log(), "Hits > max for {} , bailing", SafeText(ctx.path));
            throw PartialScanError("Hits > hit limit for file");
        }
    }
}

void AgentScanFile(ScanEngine& engine, PathReporter& pathRep, const PathPair& pathPair,
                   const std::function<void()>& first) {
    TVX_FN();
    try {
        if (first) first();
        engine.scan_file(pathPair);
    } catch (const std::system_error& e) {
        pathRep.Emit(pathPair.displayPath, "FileError", ErrorText(e));
    } catch (const std::bad_alloc&) {
        engine.note_memory_exhausted();
        pathRep.Emit(pathPair.displayPath, "Partial", engine.OutOfMemoryReason());
    } catch (const TvxError& e) {
        if (e.requestShutdown) throw;
        pathRep.Emit(pathPair.displayPath, "TLError", ErrorText(e), nullptr, ErrorTrace(e));
        LOG_ERROR(Log(), "scan_file exception for {}\n{}", SafeText(pathPair.displayPath),
                  ErrorTrace(e));
    } catch (const std::exception& e) {
        pathRep.Emit(pathPair.displayPath, "TLError", ErrorText(e), nullptr, ErrorTrace(e));
        LOG_ERROR(Log(), "scan_file exception for {}\n{}", SafeText(pathPair.displayPath),
                  ErrorTrace(e));
    }
}

void SetDatabaseBridgesFactory(DatabaseBridgesFactory factory) {
    DbBridgesFactory() = std::move(factory);
}

int ScanAgentMain(const CfgTree& jobCfg, const IpcQueue& inQ, const IpcQueue& repQ,
                  double idleTimeout) {
    TVX_FN();
    CfgTree inCfg = jobCfg;
    AgentState st;
    st.testing = prefs::Flag(inCfg, "job", "testing");
    st.hitLimit = prefs::Int(inCfg, "fs_scanner", "max_hits_per_file");
    st.lingerTime = prefs::Float(inCfg, "agent", "done_flush_wait", kDefaultDoneFlushWait);

    PerProcessCpuControlCfg(inCfg);
    const int64_t memLimitMb = prefs::Int(inCfg, "fs_scanner", "agent_memory_limit_mb");
    std::string memCapNote;
    if (memLimitMb > 0) memCapNote = plat::LimitAddressSpace(static_cast<uint64_t>(memLimitMb) << 20);
    platform::ChildSignalDefaults();
    // The termination request is taken by the stopper thread (below); held
    // back before any sender starts its threads, so they hold it back too.
    platform::TerminationRequest::HoldBack();
    const std::vector<std::string> stallNames = fsscan::ListSetting(inCfg, "test_stall_names");
    const bool stallIgnoresStop = prefs::Flag(inCfg, "fs_scanner", "test_stall_ignores_stop");
    const std::vector<std::string> hogNames = fsscan::ListSetting(inCfg, "test_hog_names");

    st.jobName = prefs::Text(inCfg, "job", "job_name", "NOT_SET");
    logging::InitLogger(&inCfg, "fs_scanner.log");
    LOG_DEBUG(Log(), "Scan agent starting for job {}", st.jobName);
    if (memLimitMb > 0 && !memCapNote.empty())
        LOG_WARNING(Log(), "Scan agent memory limit of {} MiB not set: {}", memLimitMb, memCapNote);

    // The database scanner first: it may add its statuses to the allowed list.
    std::unique_ptr<DatabaseBridges> dbBridges;
    if (DbBridgesFactory()) dbBridges = DbBridgesFactory()(inCfg);
    TextScanner ts(inCfg);
    LockedPathReporter pathRep(inCfg);
    MessageSender ms(inCfg);
    std::optional<Stopper> stopper;
    stopper.emplace(ts, pathRep, st.lingerTime);

    auto sink = std::make_shared<HitLimitTextSink>(ts, st.jobName, st.hitLimit);
    PluginPtr textBridge = MakeTextBridge(sink);
    BuiltinPluginSelector registry;
    std::map<std::string, PluginPtr> bridges = {{"ZScanTextScanBridge", textBridge}};
    if (dbBridges) bridges.merge(dbBridges->Bridges());
    AddAgentRegistrations(registry, bridges);
    ScanEngine engine(registry, inCfg, pathRep, textBridge);

    int rc = 0;
    for (;;) {
        auto item = inQ.Get(idleTimeout);
        if (!item) {
            LOG_WARNING(Log(), "Agent timeout waiting for walkervisor, shutting down agent.");
            rc = kAgentIdleExit;
            break;
        }
        if (item->is_string() && item->get<std::string>() == kShutdownToken) {
            repQ.Put("ok");
            if (dbBridges) dbBridges->CloseSenders(st.lingerTime);
            break;
        }
        const std::vector<PathPair> batch = PathPairsFromQueue(*item);
        if (batch.empty()) {
            LOG_ERROR(Log(), "Scan agent: ignoring a to-agent item that is not a path pair: {}",
                      item->dump(-1, ' ', true, json::error_handler_t::replace));
            repQ.PutText("ok");
            continue;
        }
        // Each file of a batch is answered on its own, right after its scan:
        // the supervisor's time limit and its count of what was done stay per file.
        bool end = false;
        for (const PathPair& pp : batch) {
            const std::string name = Lower(pp.truePath.substr(pp.truePath.find_last_of('/') + 1));
            if (!stallNames.empty()) {
                if (std::find(stallNames.begin(), stallNames.end(), name) != stallNames.end()) {
                    // Stands for a read that never returns (hung network file system).
                    g_ignoreStop = stallIgnoresStop;
                    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
                }
            }
            std::function<void()> hog;
            if (std::find(hogNames.begin(), hogNames.end(), name) != hogNames.end())
                hog = [memLimitMb] { HogMemory(memLimitMb); };
            try {
                AgentScanFile(engine, pathRep, pp, hog);
            } catch (const TvxError& e) {
                LOG_WARNING(Log(), "Shut down requested internally, shutting down");
                repQ.Put(ErrorMessageText(e));
                end = true;
                break;
            }
            repQ.PutText("ok");
            if (engine.memory_exhausted()) {
                LOG_WARNING(Log(), "Scan agent ran out of memory: ending so that a new one goes on");
                rc = kAgentRecycleExit;
                end = true;
                break;
            }
        }
        if (end) break;
    }
    stopper.reset();  // from here the orderly end below closes the senders
    // Every orderly end drains what the senders still hold.
    ts.Close(st.lingerTime);
    pathRep.Close(st.lingerTime);

    Message(ms, st.testing, WithThousands(ts.hit_cnt()) + " hits found", msglvl::WARNING,
            "count_hits_found");
    ms.Close(std::min(st.lingerTime, kHitsMessageLinger));
    LOG_DEBUG(Log(), "Scan agent ending");
    return rc;
}

void RegisterScanAgentEntry() {
    RegisterChildEntry(kScanAgentEntry, [](ChildContext& ctx) {
        IpcQueue inQ{&ctx.parent, kToAgentQueue};
        IpcQueue repQ{&ctx.parent, kReplyQueue};
        const CfgTree cfg = ctx.args.contains("cfg") ? ctx.args["cfg"] : json::object();
        try {
            return ScanAgentMain(
                cfg, inQ, repQ,
                prefs::Float(cfg, "fs_scanner", "agent_idle_timeout"));
        } catch (const std::exception& e) {
            // A failed set-up: the supervisor finds the process gone.
            LOG_ERROR(Log(), "Scan agent set-up FAILED\n{}", ErrorTrace(e));
            return 1;
        }
    });
}

}  // namespace tvx
