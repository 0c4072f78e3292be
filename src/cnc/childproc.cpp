#include "cnc/childproc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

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

int StatusToCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

std::filesystem::path SelfExe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return "/proc/self/exe";
    return p;
}

// After fork, before exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(const char* path, char* const* argv, int childFd, pid_t parent) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // The parent may have died before the death signal was armed.
    if (::getppid() != parent) ::_exit(126);
        // Nothing of the parent's but the channel reaches the child.
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
    ::fcntl(childFd, F_SETFD, 0);
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    ::execv(path, argv);
    ::_exit(127);
}

}  // namespace

// ---- ChildProcess ---------------------------------------------------------------

ChildProcess::ChildProcess(pid_t pid, std::unique_ptr<IpcChannel> channel)
    : pid_(pid), channel_(std::move(channel)) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    // Not yet reaped, so the pid is still this child's even if it has ended.
    // Without one (old kernel) the owner falls back to its own pace.
    endFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (endFd_ < 0) endFd_ = -1;
#endif
}

ChildProcess::~ChildProcess() {
    if (IsAlive()) {
        Kill();
        Reap(true);
    }
    if (endFd_ >= 0) ::close(endFd_);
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
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r == pid_) {
            exitCode_ = StatusToCode(status);
            ended_ = true;
            PassOnOutboxLoss();
            return;
        }
        if (r == 0) return;
        if (errno == EINTR) continue;
        // ECHILD: reaped elsewhere (or SIGCHLD ignored); it has ended all the same.
        ended_ = true;
        PassOnOutboxLoss();
        return;
    }
}

bool ChildProcess::IsAlive() {
    Reap(false);
    return !ended_;
}

void ChildProcess::Terminate() {
    if (IsAlive()) ::kill(pid_, SIGTERM);
}

void ChildProcess::Kill() {
    if (IsAlive()) ::kill(pid_, SIGKILL);
}

bool ChildProcess::Join(double timeoutSec) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeoutSec < 0 ? 0 : timeoutSec));
    for (;;) {
        if (!IsAlive()) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        // Woken by the end itself where there is an end descriptor; the short
        // sleep stays for systems without one, and should the descriptor
        // report an end that the reaping does not see yet.
        if (endFd_ >= 0) {
            pollfd p{endFd_, POLLIN, 0};
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000000))) == 0) continue;
        }
        if (IsAlive()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// ---- Parent side ------------------------------------------------------------------

std::unique_ptr<ChildProcess> StartChild(const std::string& entry, const json& args,
                                         const ChildStartOptions& opts) {
    TVX_FN();
    auto [mine, theirs] = IpcChannel::Pair();
    const std::string execPath = opts.exe.empty() ? "/proc/self/exe" : opts.exe.string();
    const std::string argv0 = opts.exe.empty() ? SelfExe().string() : opts.exe.string();
    const pid_t self = ::getpid();
    std::vector<std::string> words = {argv0, kChildFlag, entry, std::to_string(theirs->Fd()),
                                      std::to_string(self)};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0)
        throw TvxError(std::string("Start process error: cannot start a child process (fork: ") +
                       std::strerror(errno) + "); check the process limits of the agent's user");
    if (pid == 0) ExecChild(execPath.c_str(), argv.data(), theirs->Fd(), self);

    theirs.reset();  // the child holds its end now
    auto proc = std::make_unique<ChildProcess>(pid, std::move(mine));
    LOG_DEBUG(Log(), "Started child process {} ({})", static_cast<long>(pid), entry);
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
        proc->Join(1.0);
        throw TvxError("Start process error: timeout waiting for process to start");
    }
    IpcEvent waitRun{&proc->Channel(), "waitRun"};
    return {std::move(proc), waitRun};
}

void SignalWaitRun(const IpcEvent& waitRun) { waitRun.Set(); }

// ---- Child side ---------------------------------------------------------------------

void RegisterChildEntry(const std::string& name, ChildEntry entry) {
    std::lock_guard<std::mutex> lk(EntriesMutex());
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
    char* end = nullptr;
    long fd = std::strtol(argv[3], &end, 10);
    if (*end != '\0' || fd < 3) {
        std::cerr << "tarvexagent child: bad channel argument '" << argv[3] << "'\n";
        return 2;
    }
    long ppid = std::strtol(argv[4], &end, 10);
    if (*end != '\0') {
        std::cerr << "tarvexagent child: bad parent argument '" << argv[4] << "'\n";
        return 2;
    }
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (::getppid() != static_cast<pid_t>(ppid)) return 3;  // parent already gone
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    IpcChannel ch(static_cast<int>(fd));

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
