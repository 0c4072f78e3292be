#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/error.h"
#include "platform/host.h"

extern char** environ;

namespace tvx::platform {

namespace {

[[noreturn]] void Fail(const std::string& what) { ThrowError(errno, what); }

// A pipe whose ends no other program inherits.
void CloexecPipe(int fds[2]) {
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
#else
    if (::pipe(fds) != 0) Fail("pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
}

// Every descriptor from `first` on is closed (only async-signal-safe calls).
void CloseFrom(int first) {
#if defined(SYS_close_range)
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
}

std::vector<std::string> ChildEnvironment(const SpawnOptions& opts) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : opts.env)
            if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                entry[name.size()] == '=')
                replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : opts.env)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// After fork, before exec: only async-signal-safe calls. `moves` pairs a
// descriptor with the number the child wants it at; `errFd` reports a
// failure (errno) to the parent.
[[noreturn]] void RunChild(const char* path, char* const* argv, char* const* envp,
                           const std::vector<std::pair<int, int>>& moves, int errFd,
                           pid_t parent, bool dieWithParent) {
    auto fail = [&errFd] {
        const int e = errno;
        (void)!::write(errFd, &e, sizeof e);
        ::_exit(127);
    };
    if (dieWithParent) {
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // The parent may have died before the death signal was armed.
        if (::getppid() != parent) ::_exit(126);
    }
    // Each descriptor is first lifted above every wanted number, so that no
    // move overwrites a descriptor another move (or the report) still needs.
    int top = std::max(2, errFd);
    for (const auto& m : moves) top = std::max({top, m.first, m.second});
    const int keepErr = ::fcntl(errFd, F_DUPFD_CLOEXEC, top + 1);
    if (keepErr < 0) fail();
    errFd = keepErr;
    int lifted[64];
    const size_t n = std::min<size_t>(moves.size(), 64);
    for (size_t i = 0; i < n; ++i) {
        lifted[i] = ::fcntl(moves[i].first, F_DUPFD_CLOEXEC, top + 1);
        if (lifted[i] < 0) fail();
    }
    for (size_t i = 0; i < n; ++i)
        if (::dup2(lifted[i], moves[i].second) < 0) fail();
    // Nothing of the parent's but what was handed over reaches the child.
    int maxWanted = 2;
    for (size_t i = 0; i < n; ++i) maxWanted = std::max(maxWanted, moves[i].second);
    for (int fd = 3; fd <= maxWanted; ++fd) {
        bool wanted = false;
        for (size_t i = 0; i < n; ++i) wanted = wanted || moves[i].second == fd;
        if (!wanted) ::close(fd);
    }
    for (int fd = maxWanted + 1; fd < keepErr; ++fd) ::close(fd);
    CloseFrom(keepErr + 1);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGXCPU}) ::sigaction(sig, &dfl, nullptr);
    ::execve(path, argv, envp);
    fail();
    ::_exit(127);
}

}  // namespace

bool ExitStatus::CpuLimit() const { return signalled && value == SIGXCPU; }
bool ExitStatus::BadSystemCall() const { return signalled && value == SIGSYS; }
bool ExitStatus::Crashed() const {
    if (!signalled) return false;
    switch (value) {
        case SIGSEGV: case SIGBUS: case SIGILL: case SIGABRT: case SIGFPE: case SIGSYS:
        case SIGTRAP:
            return true;
        default:
            return false;
    }
}

Process::~Process() { KillAndWait(); }

bool Process::Collect(bool block) {
    if (pid_ <= 0 || status_ || unseen_) return true;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, block ? 0 : WNOHANG);
        if (r == static_cast<pid_t>(pid_)) {
            if (WIFSIGNALED(st))
                status_ = ExitStatus{true, WTERMSIG(st)};
            else
                status_ = ExitStatus{false, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
            end_.reset();
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        // ECHILD: collected elsewhere (or SIGCHLD ignored); it has ended all the same.
        unseen_ = true;
        end_.reset();
        return true;
    }
}

bool Process::Running() { return !Collect(false); }

bool Process::WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (Collect(false)) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        // Woken by the end itself where there is an end handle; the short
        // sleep stays for systems without one.
        if (end_) {
            pollfd p{end_.get(), POLLIN, 0};
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000000))) == 0) continue;
        }
        if (!Collect(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

ExitStatus Process::Wait() {
    Collect(true);
    return status_.value_or(ExitStatus{});
}

void Process::Terminate() {
    if (Running()) ::kill(static_cast<pid_t>(pid_), SIGTERM);
}

void Process::Kill() {
    if (Running()) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

long Process::Detach() {
    end_.reset();
    return std::exchange(pid_, -1);
}

void Process::KillAndWait() {
    in_.reset();
    out_.reset();
    if (pid_ <= 0) return;
    Kill();
    Collect(true);
}

Process Spawn(const SpawnOptions& opts) {
    if (opts.argv.empty()) throw std::invalid_argument("Spawn: no command line");
    const std::string path = opts.exe.empty() ? "/proc/self/exe" : opts.exe;
    std::vector<std::string> words = opts.argv;
    if (opts.exe.empty()) {
        const std::string self = ExecutablePath().string();
        words[0] = self.empty() ? path : self;
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = ChildEnvironment(opts);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Everything the child needs is made before fork.
    Handle devnull;
    if (opts.in == Stdio::Null || opts.out == Stdio::Null || opts.err == Stdio::Null) {
        devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!devnull) Fail("opening /dev/null");
    }
    Handle inR, inW, outR, outW;
    int fds[2];
    if (opts.in == Stdio::Pipe) {
        CloexecPipe(fds);
        inR.reset(fds[0]);
        inW.reset(fds[1]);
    }
    if (opts.out == Stdio::Pipe) {
        CloexecPipe(fds);
        outR.reset(fds[0]);
        outW.reset(fds[1]);
#if defined(F_SETPIPE_SZ)
        if (opts.outPipeBytes) ::fcntl(outR.get(), F_SETPIPE_SZ, static_cast<int>(opts.outPipeBytes));
#endif
    }
    std::vector<std::pair<int, int>> moves;
    auto stdio = [&](Stdio s, Handle& pipeEnd, NativeHandle given, int target) {
        if (s == Stdio::Null) moves.emplace_back(devnull.get(), target);
        if (s == Stdio::Pipe) moves.emplace_back(pipeEnd.get(), target);
        if (s == Stdio::Given) moves.emplace_back(given, target);
    };
    stdio(opts.in, inR, opts.inHandle, 0);
    stdio(opts.out, outW, opts.outHandle, 1);
    if (opts.err == Stdio::ToOutput) {
        if (opts.out == Stdio::Inherit)
            moves.emplace_back(1, 2);
        else
            stdio(opts.out, outW, opts.outHandle, 2);
    } else {
        stdio(opts.err, outW, opts.outHandle, 2);
    }
    for (size_t i = 0; i < opts.pass.size(); ++i)
        moves.emplace_back(opts.pass[i], static_cast<int>(3 + i));
    if (moves.size() > 64) throw std::invalid_argument("Spawn: too many handles to pass");
    CloexecPipe(fds);
    Handle errR(fds[0]), errW(fds[1]);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) Fail("fork");
    if (pid == 0)
        RunChild(path.c_str(), argv.data(), envp.data(), moves, errW.get(), parent,
                 opts.dieWithParent);

    Process proc;
    proc.pid_ = pid;
    proc.in_ = std::move(inW);
    proc.out_ = std::move(outR);
    errW.reset();
    inR.reset();
    outW.reset();
    // The exec either succeeds (the report pipe closes empty) or sends its errno.
    int childErr = 0;
    ssize_t got;
    do got = ::read(errR.get(), &childErr, sizeof childErr);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof childErr)) {
        proc.KillAndWait();
        ThrowError(childErr, "starting " + path);
    }
#if defined(__linux__) && defined(SYS_pidfd_open)
    // Not yet collected, so the pid is still this child's even if it has ended.
    proc.end_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
    return proc;
}

void KeepOnlyHandles(const std::vector<NativeHandle>& stdio) {
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int n = static_cast<int>(std::min<size_t>(stdio.size(), 16));
    // Every source above the targets first, so that placing one never
    // overwrites another that is still to be placed.
    int moved[16];
    for (int j = 0; j < n; ++j)
        if ((moved[j] = ::fcntl(stdio[j] >= 0 ? stdio[j] : devnull, F_DUPFD, 16 + j)) < 0)
            ::_exit(127);
    for (int j = 0; j < n; ++j)
        if (::dup2(moved[j], j) < 0) ::_exit(127);
    CloseFrom(n);
}

Process SpawnCopy(const std::vector<NativeHandle>& stdio, const std::function<int()>& fn) {
    if (stdio.size() > 16) throw std::invalid_argument("SpawnCopy: too many handles");
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        if (::getppid() != parent) ::_exit(127);
        KeepOnlyHandles(stdio);
        ::_exit(fn());
    }
    Process proc;
    proc.pid_ = pid;
#if defined(__linux__) && defined(SYS_pidfd_open)
    proc.end_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
    return proc;
}

int KilledCode() { return -SIGKILL; }
int TerminatedCode() { return -SIGTERM; }

bool Collected(long pid) { return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) != 0; }

NativeHandle PassedHandle(size_t index, NativeHandle) { return static_cast<int>(3 + index); }

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool StayWithParent(long parent) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    return ::getppid() == static_cast<pid_t>(parent);
}

bool LimitOwnAddressSpace(uint64_t bytes) {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) != 0) return false;
    rlim_t want = static_cast<rlim_t>(bytes);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
    rl.rlim_cur = want;
    return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

std::vector<long> ListProcessIds() {
    std::vector<long> pids;
    DIR* d = ::opendir("/proc");
    if (!d) Fail("listing /proc");
    while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (!*name) continue;
        bool digits = true;
        for (const char* p = name; *p; ++p)
            if (*p < '0' || *p > '9') digits = false;
        if (digits) pids.push_back(std::strtol(name, nullptr, 10));
    }
    ::closedir(d);
    return pids;
}

int OwnNice() {
    // nice() returns the new value, which may legitimately be -1: errno tells.
    errno = 0;
    const int current = ::nice(0);
    if (current == -1 && errno != 0) Fail("reading the nice value");
    return current;
}

void AdjustOwnNice(int increment) {
    errno = 0;
    const int after = ::nice(increment);
    if (after == -1 && errno != 0) Fail("changing the nice value by " + std::to_string(increment));
}

void SetOwnPriorityClass(uint32_t) { ThrowError(ENOSYS, "priority classes are Windows'"); }

void ChildSignalDefaults() {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_DFL);
}

}  // namespace tvx::platform
