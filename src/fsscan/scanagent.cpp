#include "fsscan/scanagent.h"

#include <csignal>
#include <system_error>

#include "cnc/childproc.h"
#include "cnc/messagesender.h"
#include "cnc/proccontrol.h"
#include "cnc/wire.h"
#include "config/errors.h"
#include "config/logging.h"
#include "fsscan/pathreporter.h"
#include "fsscan/plugins.h"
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

void Message(MessageSender& ms, bool testing, const std::string& text, int level = msglvl::INFO,
             const std::string& key = "", const json& ext = "") {
    if (!testing) LOG_INFO(Log(), "[Message {}] {}", key, text);
    ms.SendMessage(text, level, key, ext);
}

}  // namespace

void HitLimitTextSink::ScanText(ScanEngine& engine, ScanContext& ctx, IOWrapper& wrapper) {
    TVX_FN();
    int64_t hits = 0;
    const json fields = {{"ctx", ctx.path}, {"job", job_}, {"TL", ctx.TLjson()}};
    TextBlockReader reader(wrapper);
    for (std::string block; reader.Next(block);) {
        hits += ts_.Scan(block, fields);
        if (hitLimit_ > 0 && hits > hitLimit_ && !engine.LimitsAreDisabled(ctx)) {
            LOG_WARNING(Log(), "Hits > max for {} , bailing", ctx.path);
            throw PartialScanError("Hits > hit limit for file");
        }
    }
}

void AgentScanFile(ScanEngine& engine, PathReporter& pathRep, const PathPair& pathPair) {
    TVX_FN();
    try {
        engine.scan_file(pathPair);
    } catch (const std::system_error& e) {
        pathRep.Emit(pathPair.displayPath, "FileError", ErrorText(e));
    } catch (const TvxError& e) {
        if (e.requestShutdown) throw;
        pathRep.Emit(pathPair.displayPath, "TLError", ErrorText(e), nullptr, ErrorTrace(e));
        LOG_ERROR(Log(), "scan_file exception for {}\n{}", pathPair.displayPath, ErrorTrace(e));
    } catch (const std::exception& e) {
        pathRep.Emit(pathPair.displayPath, "TLError", ErrorText(e), nullptr, ErrorTrace(e));
        LOG_ERROR(Log(), "scan_file exception for {}\n{}", pathPair.displayPath, ErrorTrace(e));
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
    st.testing = CfgGet<bool>(inCfg, "job", "testing", false);
    st.hitLimit = static_cast<int64_t>(CfgNumber(inCfg, "fs_scanner", "max_hits_per_file", 0));
    st.lingerTime = CfgNumber(inCfg, "agent", "done_flush_wait", kDefaultDoneFlushWait);

    PerProcessCpuControlCfg(inCfg);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_DFL);

    st.jobName = CfgGet<std::string>(inCfg, "job", "job_name", "NOT_SET");
    logging::InitLogger(&inCfg, "fs_scanner.log");
    LOG_DEBUG(Log(), "Scan agent starting for job {}", st.jobName);

    // The database scanner first: it may add its statuses to the allowed list.
    std::unique_ptr<DatabaseBridges> dbBridges;
    if (DbBridgesFactory()) dbBridges = DbBridgesFactory()(inCfg);
    TextScanner ts(inCfg);
    PathReporter pathRep(inCfg);
    MessageSender ms(inCfg);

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
        if (!item->is_array() || item->size() < 2 || !(*item)[0].is_string() ||
            !(*item)[1].is_string()) {
            LOG_ERROR(Log(), "Scan agent: ignoring a to-agent item that is not a path pair: {}",
                      item->dump());
            repQ.Put("ok");
            continue;
        }
        PathPair pp{(*item)[0].get<std::string>(), (*item)[1].get<std::string>()};
        try {
            AgentScanFile(engine, pathRep, pp);
        } catch (const TvxError& e) {
            LOG_WARNING(Log(), "Shut down requested internally, shutting down");
            repQ.Put(ErrorMessageText(e));
            break;
        }
        repQ.Put("ok");
    }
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
                CfgNumber(cfg, "fs_scanner", "agent_idle_timeout", kAgentIdleTimeout));
        } catch (const std::exception& e) {
            // A failed set-up: the supervisor finds the process gone.
            LOG_ERROR(Log(), "Scan agent set-up FAILED\n{}", ErrorTrace(e));
            return 1;
        }
    });
}

}  // namespace tvx
