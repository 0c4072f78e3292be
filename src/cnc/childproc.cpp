#include "cnc/childproc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "cnc/outbox.h"
#include "config/errors.h"
#include "config/logging.h"
#include "config/plat.h"
#include "platform/host.h"
#include "platform/ipc.h"

namespace tvx {

using json = nlohmann::json;

namespace {

const logging::Logger& Log() { return logging::GetLogger("processes"); }

std::map<std::string, ChildEntry>& Entries() {
    static std::map<std::string, ChildEntry> m;
    return m;
}

std::mutex& EntriesMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// ---- ChildProcess ---------------------------------------------------------------

ChildProcess::ChildProcess(platform::Process proc, std::unique_ptr<IpcChannel> channel)
    : proc_(std::move(proc)), channel_(std::move(channel)) {}

ChildProcess::~ChildProcess() {
    if (IsAlive()) {
        // SIGKILL cannot be caught or ignored, which is why a wait without a timeout can follow.
        Kill();
        Reap(true);
    }
}

OutboxLoss ChildProcess::TakeOutboxLoss() {
    OutboxLoss total;
    while (auto m = channel_->TryGet(kOutboxLossQueue)) {
        if (!m->is_object()) continue;
        total.lost += m->value("lost", int64_t{0});
        total.pending += m->value("pending", int64_t{0});
    }
    return total;
}

void ChildProcess::PassOnOutboxLoss() {
    // A child process (a job process) passes what its own children lost up
    // to its parent; the agent reads it per job instead.
    if (!OutboxLossForwarded()) return;
    try {
        const OutboxLoss loss = TakeOutboxLoss();
        if (loss.lost > 0 || loss.pending > 0) NoteOutboxLoss(loss);
    } catch (const std::exception&) {
        // A broken channel tells nothing more.
    }
}

void ChildProcess::Reap(bool block) {
    if (exitCode_ || ended_) return;
    if (block)
        proc_.Wait();
    else if (proc_.Running())
        return;
    // Collected elsewhere (or SIGCHLD ignored): it has ended all the same.
    if (proc_.Status()) exitCode_ = proc_.Status()->Code();
    ended_ = true;
    PassOnOutboxLoss();
}

bool ChildProcess::IsAlive() {
    Reap(false);
    return !ended_;
}

void ChildProcess::Terminate() {
    if (IsAlive()) proc_.Terminate();
}

void ChildProcess::Kill() {
    if (IsAlive()) proc_.Kill();
}

bool ChildProcess::Join(double timeoutSec) {
    const auto ms = std::chrono::milliseconds(
        static_cast<long long>((timeoutSec < 0 ? 0 : timeoutSec) * 1000.0 + 0.5));
    proc_.WaitFor(ms);
    return !IsAlive();
}

// ---- Parent side ------------------------------------------------------------------

std::unique_ptr<ChildProcess> StartChild(const std::string& entry, const json& args,
                                         const ChildStartOptions& opts) {
    TVX_FN();
    auto [mine, theirs] = IpcChannel::Pair();
    // The child gets its end as its first handed-over handle.
    const platform::NativeHandle childEnd = platform::PassedHandle(0, theirs->Native());
    platform::SpawnOptions so;
    so.exe = opts.exe.string();
    so.argv = {opts.exe.empty() ? std::string("tarvexagent") : opts.exe.string(), kChildFlag,
               entry, platform::HandleText(childEnd), std::to_string(platform::ProcessId())};
    so.pass = {theirs->Native()};
    platform::Process started;
    try {
        started = platform::Spawn(so);
    } catch (const std::system_error& e) {
        throw TvxError(std::string("Start process error: cannot start a child process (") +
                       e.what() + "); check the process limits of the agent's user");
    }
    theirs.reset();  // the child holds its end now
    const long pid = started.Pid();
    auto proc = std::make_unique<ChildProcess>(std::move(started), std::move(mine));
    LOG_DEBUG(Log(), "Started child process {} ({})", pid, entry);
    proc->Channel().Put("start", args);
    return proc;
}

WaitRunStart StartWaitRunProcess(const std::string& entry, const json& args, double timeoutSec,
                                 const ChildStartOptions& opts) {
    TVX_FN();
    std::error_code ec;
    const std::filesystem::path app = opts.appDir.empty() ? plat::GetAppDir() : opts.appDir;
    if (!std::filesystem::is_directory(app, ec))
        throw TvxError("Start process error: app folder missing (did the user uninstall it?)");
    auto proc = StartChild(entry, args, opts);
    if (!proc->Channel().WaitEvent("initDone", timeoutSec)) {
        // Killed and reaped here rather than left to end on its own, so that no
        // stray process or zombie is left behind.
        proc->Kill();
        // If one second is not enough, the destructor of proc waits for the end without a limit.
        proc->Join(1.0);
        throw TvxError("Start process error: timeout waiting for process to start");
    }
    // Made before proc is moved from, which leaves it null. The event points at the channel, whose
    // address does not change with the move, so it can be used as long as the returned proc lives.
    IpcEvent waitRun{&proc->Channel(), "waitRun"};
    return {std::move(proc), waitRun};
}

void SignalWaitRun(const IpcEvent& waitRun) { waitRun.Set(); }

// ---- Child side ---------------------------------------------------------------------

void RegisterChildEntry(const std::string& name, ChildEntry entry) {
    std::lock_guard<std::mutex> lk(EntriesMutex());
    // A later registration under the same name replaces the earlier one.
    Entries()[name] = std::move(entry);
}

std::optional<int> RunChildIfChild(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], kChildFlag) != 0) return std::nullopt;
    if (argc < 5) {
        std::cerr << "tarvexagent child: incomplete child command line; child processes are "
                     "started by the agent only\n";
        return 2;
    }
    const std::string entryName = argv[2];
    const platform::NativeHandle end = platform::HandleFromText(argv[3]);
    if (end == platform::InvalidNative()) {
        std::cerr << "tarvexagent child: bad channel argument '" << argv[3] << "'\n";
        return 2;
    }
    char* rest = nullptr;
    const long ppid = std::strtol(argv[4], &rest, 10);
    if (*rest != '\0') {
        std::cerr << "tarvexagent child: bad parent argument '" << argv[4] << "'\n";
        return 2;
    }
    if (!platform::StayWithParent(ppid)) return 3;  // parent already gone
    // Its own children get the channel only when it passes it on.
    platform::SetInherited(end, false);
    IpcChannel ch{platform::Handle(end)};

    RegisterCncChildEntries();
    ChildEntry entry;
    {
        std::lock_guard<std::mutex> lk(EntriesMutex());
        auto it = Entries().find(entryName);
        if (it != Entries().end()) entry = it->second;
    }
    if (!entry) {
        std::cerr << "tarvexagent child: unknown child entry '" << entryName
                  << "'; the agent and this executable differ in version\n";
        return 2;
    }
    // Records a sender of this process could not keep are told to the
    // parent at once, so that the job's end can say so.
    SetOutboxLossForwarder([&ch](const OutboxLoss& loss) {
        ch.Put(kOutboxLossQueue, nlohmann::json{{"lost", loss.lost}, {"pending", loss.pending}});
    });
    struct Unset {
        ~Unset() { SetOutboxLossForwarder(nullptr); }
    } unset;
    try {
        auto args = ch.Get("start", 30.0);
        if (!args) return 4;  // the parent never sent the start message
        ChildContext ctx{entryName, std::move(*args), ch, IpcEvent{&ch, "initDone"},
                         IpcEvent{&ch, "waitRun"}};
        return entry(ctx);
    } catch (const std::exception& e) {
        std::cerr << "tarvexagent child '" << entryName << "' failed: " << ErrorText(e) << "\n";
        return 1;
    }
}

}  // namespace tvx
