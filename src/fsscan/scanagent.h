// The scan agent process: the child of a file-system job's walker supervisor
// that scans one file at a time and answers each on the reply queue.
//
// Queue protocol (both queues live on the channel to the supervisor):
//   "toagent": [true path, display path, ...] for one or more files as bytes
//              (PutPathPairs), or the shutdown token;
//   "reply":   "ok" per file, or once and last the message text of an error
//              that asked for a shutdown.
// The process ends on the shutdown token, on a shutdown request, or after
// `idleTimeout` seconds without an item (exit code kAgentIdleExit, so the
// supervisor can tell an idle end from a crash). Its address space is capped
// at `agent_memory_limit_mb` of section "fs_scanner" (2048; 0: no cap): an
// allocation past it fails, the object being scanned is "Partial" with the
// reason, and the process ends after answering that file (kAgentRecycleExit).
// Every orderly end closes the text scanner and the path reporter with their
// linger time, so that queued hit and path records are not lost.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cnc/ipc.h"
#include "config/cfgtree.h"
#include "fsscan/scanengine.h"

namespace tvx {

class TextScanner;

/// Name of the child entry that runs ScanAgentMain.
inline constexpr const char* kScanAgentEntry = "scanagent";
inline constexpr const char* kShutdownToken = "_-_-_SHUTDOWN_-_-_";
inline constexpr const char* kToAgentQueue = "toagent";
inline constexpr const char* kReplyQueue = "reply";
/// Seconds the process waits for an item before it ends by itself
/// (`agent_idle_timeout` of section "fs_scanner" overrides it).
inline constexpr double kAgentIdleTimeout = 3.0;
/// Exit code of a scan agent process that ended because no work came.
inline constexpr int kAgentIdleExit = 75;

/// Exit code of a scan agent process that was told to stop (SIGTERM) and
/// closed its senders first.
inline constexpr int kAgentStoppedExit = 76;

/// Exit code of a scan agent process that ran out of memory on a file it
/// then answered: it ends so that the next file gets a fresh process.
inline constexpr int kAgentRecycleExit = 77;

/// Sends path pairs on the to-agent queue in one message, as bytes (a
/// compact frame, no JSON text): names that are not UTF-8 arrive exactly as
/// they were walked.
void PutPathPairs(const IpcQueue& queue, const std::vector<PathPair>& pairs);
inline void PutPathPair(const IpcQueue& queue, const PathPair& pp) { PutPathPairs(queue, {pp}); }
/// The pairs back from a queue item, in order; empty when the item is not
/// one or more path pairs.
std::vector<PathPair> PathPairsFromQueue(const nlohmann::json& item);

/// Text bridge sink of the scan agent process: 1 MiB blocks to the text
/// scanner with ctx, job and TL; raises PartialScanError("Hits > hit limit
/// for file") once one object's hits exceed `hitLimit` (0: no limit) unless
/// the engine's limits are off for the object.
class HitLimitTextSink : public TextSink {
public:
    HitLimitTextSink(TextScanner& ts, std::string jobName, int64_t hitLimit)
        : ts_(ts), job_(std::move(jobName)), hitLimit_(hitLimit) {}
    void ScanText(ScanEngine& engine, ScanContext& ctx, IOWrapper& wrapper) override;

private:
    TextScanner& ts_;
    std::string job_;
    int64_t hitLimit_;
    TextBlockReader::Buffer buffer_;
};

/// The database file bridges of a scan agent process ("ZScanAccessFileBridge",
/// "ZScanSqliteFileBridge"), made by the database scanner when the program has
/// one (it registers a factory at start-up).
class DatabaseBridges {
public:
    virtual ~DatabaseBridges() = default;
    /// Bridge name -> plugin, for AddAgentRegistrations.
    virtual std::map<std::string, PluginPtr> Bridges() = 0;
    /// Closes the database scanner's own senders with the linger time.
    virtual void CloseSenders(double lingerTime) = 0;
};
/// Makes the bridges from the job configuration, which it may complete (the
/// database statuses join an allowed-status list).
using DatabaseBridgesFactory = std::function<std::unique_ptr<DatabaseBridges>(CfgTree& cfg)>;
void SetDatabaseBridgesFactory(DatabaseBridgesFactory factory);

/// Scans one file; a file that cannot be opened or read is "FileError", one
/// whose scan ran out of memory outside any object "Partial", any other
/// failure leaving the engine "TLError". Errors carrying requestShutdown are
/// passed on.
/// `first` runs inside the same handling, before the scan (a test hook).
void AgentScanFile(ScanEngine& engine, PathReporter& pathRep, const PathPair& pathPair,
                   const std::function<void()>& first = {});

/// The process's work; returns its exit code (kAgentIdleExit after an idle end).
int ScanAgentMain(const CfgTree& inCfg, const IpcQueue& inQ, const IpcQueue& repQ,
                  double idleTimeout = kAgentIdleTimeout);

/// Registers the child entry "scanagent" (start message: {"cfg": job tree}).
void RegisterScanAgentEntry();

}  // namespace tvx
