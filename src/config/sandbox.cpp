#include "config/sandbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "config/plat.h"
#include "config/prefreader.h"

namespace tvx::sandbox {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Sys(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The helper runs only from the trusted application folder: a regular file
// that no one but root or this process's owner may change.
fs::path TrustedHelper(fs::path helper) {
    if (helper.empty()) helper = plat::GetAppDir() / kHelperName;
    struct stat st {};
    if (::stat(helper.c_str(), &st) != 0)
        throw ConverterError(fmt::format("document converter {} is missing", helper.string()));
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
        (st.st_uid != 0 && st.st_uid != ::geteuid()))
        throw ConverterError(fmt::format(
            "document converter {} is not a trusted file (owner or rights)", helper.string()));
    return helper;
}

}  // namespace

Limits LimitsFrom(const CfgTree& cfg) {
    Limits l;
    if (prefs::Has(cfg, "fs_scanner", "converter_memory_mb"))
        l.memoryBytes = static_cast<uint64_t>(prefs::Int(cfg, "fs_scanner", "converter_memory_mb"))
                        << 20;
    if (prefs::Has(cfg, "fs_scanner", "converter_cpu_seconds"))
        l.cpuSeconds =
            static_cast<uint64_t>(prefs::Int(cfg, "fs_scanner", "converter_cpu_seconds"));
    return l;
}

UniqueInput::UniqueInput(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) Sys(("opening " + path).c_str());
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        reset();
        throw TvxError(path + " is not a regular file");
    }
}

void UniqueInput::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string ExitReason(int status, const Limits& limits) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == kExitNoMemory)
            return fmt::format("converter exceeded its memory limit of {} MiB",
                               limits.memoryBytes >> 20);
        return fmt::format("converter ended with exit code {}", WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGXCPU)
            return fmt::format("converter exceeded its CPU time limit of {} s", limits.cpuSeconds);
        if (sig == SIGSYS)
            return fmt::format("converter killed by signal {} (forbidden system call)", sig);
        return fmt::format("converter killed by signal {}", sig);
    }
    return "converter ended in an unknown way";
}

namespace {

constexpr char kReqRun = 'R', kReqRetire = 'Q', kReqKill = 'K';
constexpr char kReplyStatus = 'S', kReplyFailed = 'F';
constexpr unsigned char kHasRequests = 1, kHasInput = 2;
constexpr int kMaxRequestFds = 4;

// The environment of a helper. Under a sanitizer the address space cannot be
// limited: its allocator fails single allocations past the limit (and a
// watcher, see Contain, the total); crashes are left to the system so that
// they read as signals.
std::vector<std::string> HelperEnv(const Limits& limits) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    // A fresh child touches every page it allocates for the first time: in
    // huge pages where the system has them, a large workbook's cells cost a
    // few hundred page faults instead of tens of thousands.
    if (!std::getenv("GLIBC_TUNABLES")) env.push_back("GLIBC_TUNABLES=glibc.malloc.hugetlb=1");
    if (plat::SANITIZER_BUILD) {
        const char* old = std::getenv("ASAN_OPTIONS");
        env.push_back(
            fmt::format("ASAN_OPTIONS={}{}max_allocation_size_mb={}:"
                        "allocator_may_return_null=1:detect_leaks=0:handle_segv=0:"
                        "handle_abort=0:handle_sigbus=0",
                        old ? old : "", old && *old ? ":" : "", limits.memoryBytes >> 20));
    }
    return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Forks and execs `argv` with `fds[i]` as descriptor i (-1: /dev/null) and
// nothing else open. Only async-signal-safe calls run in the child.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env,
            std::vector<int> fds, bool dieWithParent) {
    std::vector<char*> cargv = CStrings(argv), cenv = CStrings(env);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int& fd : fds)
        if (fd < 0) fd = devnull;
    // Every source above the targets first, so that placing one never
    // overwrites another that is still to be placed.
    const int base = static_cast<int>(fds.size()) + 8;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (dieWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) _exit(127);
        }
        for (size_t i = 0; i < fds.size(); ++i)
            if ((fds[i] = ::fcntl(fds[i], F_DUPFD, base + static_cast<int>(i))) < 0) _exit(127);
        for (size_t i = 0; i < fds.size(); ++i)
            if (::dup2(fds[i], static_cast<int>(i)) < 0) _exit(127);
        ::syscall(SYS_close_range, static_cast<unsigned>(fds.size()), ~0U, 0);
        ::execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    const int err = errno;
    if (devnull >= 0) ::close(devnull);
    errno = err;
    return pid;
}

bool CrashSignal(int status) {
    if (!WIFSIGNALED(status)) return false;
    switch (WTERMSIG(status)) {
        case SIGSEGV: case SIGBUS: case SIGILL: case SIGABRT: case SIGFPE: case SIGSYS:
        case SIGTRAP:
            return true;
        default:
            return false;
    }
}

// Sends `data` and the descriptors on a packet socket; false when the peer is gone.
bool SendPacket(int sock, std::string_view data, const std::vector<int>& fds) {
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxRequestFds)] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        if (::sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return false;
        Sys("sending to the converter server");
    }
}

// One packet and the descriptors that came with it (closed by the caller);
// false at the end of the stream.
bool RecvPacket(int sock, std::string& data, std::vector<int>& fds) {
    data.resize(kMaxFramePayload);
    fds.clear();
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxRequestFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == ECONNRESET) n = 0;
    if (n < 0) Sys("reading from the converter server");
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            const size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const size_t at = fds.size();
            fds.resize(at + k);
            std::memcpy(fds.data() + at, CMSG_DATA(c), k * sizeof(int));
        }
    data.resize(static_cast<size_t>(n));
    return n > 0;
}

void CloseAll(const std::vector<int>& fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// The scanning process's side of one converter server.
class ServerClient {
public:
    ServerClient(fs::path exe, const Limits& limits) : exe_(std::move(exe)), limits_(limits) {}

    // Hands the server one document; returns the request's socket, on which
    // the child's end status arrives.
    int Request(const std::vector<std::string>& argv, int outW, int inR, int input) {
        int req[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, req) != 0)
            Sys("socket for the converter server");
        std::string msg(1, kReqRun);
        msg += static_cast<char>((inR >= 0 ? kHasRequests : 0) | (input >= 0 ? kHasInput : 0));
        for (const auto& a : argv) msg.append(a).push_back('\0');
        std::vector<int> fds = {req[1], outW};
        if (inR >= 0) fds.push_back(inR);
        if (input >= 0) fds.push_back(input);
        std::lock_guard<std::mutex> lock(mu_);
        ReapRetired();
        // A server that has died may leave its socket open a moment longer
        // (in a child it was forking): a request sent there would be lost.
        if (ctl_ >= 0 && owner_ == ::getpid()) {
            const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                ::close(ctl_);
                ctl_ = -1;
                pid_ = -1;
            }
        }
        bool sent = false;
        for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
            try {
                if (ctl_ < 0 || owner_ != ::getpid()) StartLocked();
                sent = SendPacket(ctl_, msg, fds);
            } catch (...) {
                ::close(req[0]);
                ::close(req[1]);
                throw;
            }
            if (!sent) RetireLocked();  // it has gone: a new one next time round
        }
        ::close(req[1]);
        if (!sent) {
            ::close(req[0]);
            throw ConverterError("the converter server does not take requests");
        }
        return req[0];
    }

    // The server takes no more requests and ends once its children have.
    void Retire() {
        std::lock_guard<std::mutex> lock(mu_);
        RetireLocked();
    }

private:
    void StartLocked() {
        int ctl[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ctl) != 0)
            Sys("socket for the converter server");
        // Not tied to the starting thread: the server ends when this
        // process's end of its socket closes, whichever thread started it.
        const pid_t pid = Spawn({exe_.string(), "serve"}, HelperEnv(limits_),
                                {-1, -1, -1, ctl[1]}, false);
        const int err = errno;
        ::close(ctl[1]);
        if (pid < 0) {
            ::close(ctl[0]);
            errno = err;
            Sys("starting the converter server");
        }
        pid_ = pid;
        ctl_ = ctl[0];
        owner_ = ::getpid();
    }
    void RetireLocked() {
        if (ctl_ >= 0) {
            if (owner_ == ::getpid()) SendPacket(ctl_, std::string(1, kReqRetire), {});
            ::close(ctl_);
        }
        if (pid_ > 0 && owner_ == ::getpid()) retired_.push_back(pid_);
        ctl_ = -1;
        pid_ = -1;
    }
    void ReapRetired() {
        std::erase_if(retired_, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; });
    }

    fs::path exe_;
    Limits limits_;
    std::mutex mu_;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
    int ctl_ = -1;
    std::vector<pid_t> retired_;
};

std::atomic<Containment> g_containment{Containment::kServer};

// One server per helper; in sanitizer builds also per memory limit, which
// the server's sanitizer options fix when it starts.
ServerClient& ServerFor(const fs::path& exe, const Limits& limits) {
    static std::mutex mu;
    static auto* servers = new std::map<std::pair<std::string, uint64_t>,
                                        std::unique_ptr<ServerClient>>;  // never destroyed
    std::lock_guard<std::mutex> lock(mu);
    auto& s = (*servers)[{exe.string(), plat::SANITIZER_BUILD ? limits.memoryBytes : 0}];
    if (!s) s = std::make_unique<ServerClient>(exe, limits);
    return *s;
}

}  // namespace

void SetContainment(Containment c) { g_containment = c; }
Containment GetContainment() { return g_containment; }

struct Converter::Thread {
    std::thread t;
    int rc = 0;
};

Converter::Converter(const std::string& mode, int inputFd, const Limits& limits,
                     const std::vector<std::string>& args, bool requests, fs::path helper,
                     ConvertFn inProcess)
    : limits_(limits), mode_(mode) {
    const Containment how = GetContainment();
    if (how == Containment::kInProcess) {
        if (!inProcess || requests)
            throw ConverterError(mode + ": this converter runs only in its own process");
        StartInProcess(inProcess, inputFd);
        return;
    }
    exe_ = TrustedHelper(std::move(helper));
    std::vector<std::string> argv = {mode, std::to_string(limits.memoryBytes),
                                     std::to_string(limits.cpuSeconds)};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) Sys("pipe for the converter");
    if (requests && ::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        Sys("pipe for the converter");
    }
    // Room for several frames: fewer switches between the two processes.
    ::fcntl(out[0], F_SETPIPE_SZ, 1 << 18);
    out_ = out[0];
    in_ = in[1];
    try {
        if (how == Containment::kServer) {
            ctl_ = ServerFor(exe_, limits).Request(argv, out[1], in[0], inputFd);
        } else {
            argv.insert(argv.begin(), exe_.string());
            pid_ = Spawn(argv, HelperEnv(limits), {in[0], out[1], -1, inputFd}, true);
            if (pid_ < 0) Sys("starting the converter");
        }
    } catch (...) {
        ::close(out[1]);
        if (in[0] >= 0) ::close(in[0]);
        throw;
    }
    ::close(out[1]);
    if (in[0] >= 0) ::close(in[0]);
}

void Converter::StartInProcess(ConvertFn fn, int inputFd) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) Sys("pipe for the converter");
    const int input = inputFd >= 0 ? ::fcntl(inputFd, F_DUPFD_CLOEXEC, 0) : -1;
    out_ = out[0];
    thread_ = std::make_unique<Thread>();
    Thread* th = thread_.get();
    const int outW = out[1];
    th->t = std::thread([th, fn, input, outW] {
        // A reader that stops reading ends the conversion with EPIPE, not
        // this process with SIGPIPE.
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
        const std::string name = input >= 0 ? fmt::format("/proc/self/fd/{}", input) : "";
        try {
            th->rc = fn(name.c_str(), outW);
        } catch (const std::bad_alloc&) {
            th->rc = kExitNoMemory;
        } catch (const std::exception& e) {
            try {
                WriteFrame(outW, kFrameError, std::string("converter: ") + e.what());
            } catch (...) {
            }
            th->rc = 1;
        }
        ::close(outW);
        if (input >= 0) ::close(input);
    });
}

Converter::~Converter() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    // The server kills the child once this end of the request closes.
    if (ctl_ >= 0) ::close(ctl_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (thread_ && thread_->t.joinable()) thread_->t.join();
}

void Converter::Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (ctl_ >= 0) SendPacket(ctl_, std::string(1, kReqKill), {});
    if (thread_ && out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

std::string Converter::EndReason() {
    if (thread_) {
        if (!thread_->t.joinable()) return "converter already ended";
        thread_->t.join();
        const int rc = thread_->rc;
        return rc == 0 ? std::string() : ExitReason(rc << 8, limits_);
    }
    if (ctl_ >= 0) {
        // The child has closed its output: the server reports how it ended.
        pollfd pfd{ctl_, POLLIN, 0};
        int pr;
        while ((pr = ::poll(&pfd, 1, 10000)) < 0 && errno == EINTR) {
        }
        std::string reply;
        std::vector<int> fds;
        const bool got = pr > 0 && RecvPacket(ctl_, reply, fds);
        CloseAll(fds);
        ::close(ctl_);
        ctl_ = -1;
        if (got && reply.size() == 1 + sizeof(int) && reply[0] == kReplyStatus) {
            int status = 0;
            std::memcpy(&status, reply.data() + 1, sizeof status);
            // Its siblings share its layout: a server whose child crashed
            // serves no more documents.
            if (CrashSignal(status)) ServerFor(exe_, limits_).Retire();
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string()
                                                                 : ExitReason(status, limits_);
        }
        if (got && !reply.empty() && reply[0] == kReplyFailed)
            return "converter server could not start a converter: " + reply.substr(1);
        ServerFor(exe_, limits_).Retire();
        return pr == 0 ? "converter server sent no status for too long"
                       : "converter server ended before the converter";
    }
    if (pid_ <= 0) return "converter already ended";
    int status = 0;
    // The stream has ended: the helper is exiting. Wait a bounded while.
    for (int i = 0; i < 500; ++i) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string()
                                                                 : ExitReason(status, limits_);
        }
        if (r < 0 && errno != EINTR) break;
        ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return "converter did not end after closing its output";
}

void Converter::Fail(const std::string& why) {
    Kill();
    std::string end = EndReason();
    // A helper killed by a limit explains a cut stream better than the cut.
    throw ConverterError(fmt::format(
        "{}: {}", mode_,
        end.empty() || end.find("killed by signal 9") != std::string::npos ? why : end));
}

bool Converter::ReadFull(char* p, size_t n, bool eofOk) {
    size_t got = 0;
    // A helper that stops writing without ending is bounded by twice its CPU
    // time plus a grace: it cannot sleep for long under its filter.
    const int waitMs =
        static_cast<int>(std::min<uint64_t>(limits_.cpuSeconds * 2 + 30, 3600) * 1000);
    while (got < n) {
        if (bufPos_ < buf_.size()) {
            const size_t take = std::min(n - got, buf_.size() - bufPos_);
            std::memcpy(p + got, buf_.data() + bufPos_, take);
            bufPos_ += take;
            got += take;
            continue;
        }
        pollfd pfd{out_, POLLIN, 0};
        int pr = ::poll(&pfd, 1, waitMs);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) Fail("converter sent nothing for too long");
        // Read ahead: whole frames in one call where the pipe holds them.
        buf_.resize(kMaxFramePayload + 5);
        bufPos_ = 0;
        ssize_t r = ::read(out_, buf_.data(), buf_.size());
        if (r < 0) {
            buf_.clear();
            if (errno == EINTR) continue;
            Sys("reading the converter output");
        }
        buf_.resize(static_cast<size_t>(r));
        if (r == 0) {
            if (got == 0 && eofOk) return false;
            Fail("converter output cut inside a frame");
        }
    }
    return true;
}

bool Converter::Next(Frame& f) {
    if (out_ < 0) return false;
    unsigned char head[5];
    if (!ReadFull(reinterpret_cast<char*>(head), sizeof head, true)) {
        ::close(out_);
        out_ = -1;
        std::string end = EndReason();
        if (!end.empty()) throw ConverterError(fmt::format("{}: {}", mode_, end));
        return false;
    }
    const uint32_t len = head[1] | head[2] << 8 | head[3] << 16 | uint32_t{head[4]} << 24;
    if (len > kMaxFramePayload) Fail(fmt::format("converter frame of {} bytes", len));
    f.type = static_cast<char>(head[0]);
    f.data.resize(len);
    ReadFull(f.data.data(), len, false);
    if (f.type == kFrameFinished && ctl_ >= 0) {
        // The output is complete: the child's exit is the server's to reap,
        // off this document's path.
        ::close(out_);
        out_ = -1;
        ::close(ctl_);
        ctl_ = -1;
        return false;
    }
    if (f.type == kFrameFinished) return Next(f);
    return true;
}

void Converter::Send(char type, std::string_view data) {
    if (in_ < 0) throw ConverterError("converter takes no requests");
    // A helper that has died must not take this process with it: SIGPIPE is
    // held back during the write and a pending one is taken off again.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    bool ok = true;
    try {
        WriteFrame(in_, type, data);
    } catch (const std::system_error&) {
        ok = false;
        timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!ok) Fail("converter stopped reading requests");
}

// ---- Helper side ------------------------------------------------------------------

void WriteFrame(int fd, char type, std::string_view data) {
    if (data.size() > kMaxFramePayload) throw std::length_error("frame payload too large");
    char head[5] = {type, static_cast<char>(data.size()), static_cast<char>(data.size() >> 8),
                    static_cast<char>(data.size() >> 16), static_cast<char>(data.size() >> 24)};
    // Header and payload in one write, so that the reader wakes once a frame.
    iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(data.data()), data.size()}};
    size_t left = sizeof head + data.size();
    while (left) {
        ssize_t w = ::writev(fd, iov, 2);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) Sys("writing a frame");
        left -= static_cast<size_t>(w);
        for (auto& v : iov) {
            const size_t used = std::min(v.iov_len, static_cast<size_t>(w));
            v.iov_base = static_cast<char*>(v.iov_base) + used;
            v.iov_len -= used;
            w -= static_cast<ssize_t>(used);
        }
    }
}

bool ReadFrame(int fd, Frame& f) {
    auto get = [fd](char* p, size_t n, bool eofOk) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(fd, p + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) Sys("reading a frame");
            if (r == 0) {
                if (got == 0 && eofOk) return false;
                throw std::runtime_error("stream cut inside a frame");
            }
            got += static_cast<size_t>(r);
        }
        return true;
    };
    unsigned char head[5];
    if (!get(reinterpret_cast<char*>(head), sizeof head, true)) return false;
    const uint32_t len = head[1] | head[2] << 8 | head[3] << 16 | uint32_t{head[4]} << 24;
    if (len > kMaxFramePayload) throw std::length_error("frame payload too large");
    f.type = static_cast<char>(head[0]);
    f.data.resize(len);
    get(f.data.data(), len, false);
    return true;
}

namespace {

// Sanitizer builds cannot cap the address space; a watcher thread ends the
// process when its resident memory passes the limit instead.
void WatchResidentMemory(uint64_t limit) {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) Sys("memory watch");
    std::thread([fd, limit] {
        const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        char buf[128];
        for (;;) {
            ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
            if (n > 0) {
                buf[n] = '\0';
                unsigned long size = 0, rss = 0;
                if (std::sscanf(buf, "%lu %lu", &size, &rss) == 2 && rss * page > limit)
                    _exit(kExitNoMemory);
            }
            ::usleep(20000);
        }
    }).detach();
}

}  // namespace

void DropPrivileges() {
    if (::geteuid() == 0) {
        uid_t uid = 65534;
        gid_t gid = 65534;
        if (const passwd* pw = ::getpwnam("nobody")) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
        if (::setgroups(0, nullptr) != 0) Sys("setgroups");
        if (::setresgid(gid, gid, gid) != 0) Sys("setgid");
        if (::setresuid(uid, uid, uid) != 0) Sys("setuid");
        if (::setuid(0) == 0) throw std::runtime_error("root could be regained");
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Sys("no_new_privs");
}

void Contain(const Limits& limits) {
    if (plat::SANITIZER_BUILD) WatchResidentMemory(limits.memoryBytes);
    DropPrivileges();
    // Soft and hard limits alike, so that the reader cannot raise them again;
    // never above a hard limit the scanning process already had.
    auto cap = [](int res, rlim_t soft, rlim_t hard, const char* what) {
        rlimit have{};
        if (::getrlimit(res, &have) != 0) Sys(what);
        if (have.rlim_max != RLIM_INFINITY) {
            soft = std::min(soft, have.rlim_max);
            hard = std::min(hard, have.rlim_max);
        }
        rlimit want{soft, hard};
        if (::setrlimit(res, &want) != 0) Sys(what);
    };
    if (!plat::SANITIZER_BUILD)
        cap(RLIMIT_AS, limits.memoryBytes, limits.memoryBytes, "address space limit");
    // SIGXCPU at the soft limit, SIGKILL one second later.
    cap(RLIMIT_CPU, limits.cpuSeconds, limits.cpuSeconds + 1, "CPU time limit");
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);  // no file of any size is written
    ::setrlimit(RLIMIT_CORE, &none);
}

namespace {

struct ServedChild {
    pid_t pid;
    int pidfd;
    int req;  // -1 once the scanning process has let go of it
};

// The descriptors of a request: its socket, the output, then the request
// pipe and the input when the flags name them. False when they do not match.
bool RequestFds(unsigned char flags, std::vector<int>& fds, int& req, int& out, int& in,
                int& input) {
    const size_t want = 2 + ((flags & kHasRequests) ? 1 : 0) + ((flags & kHasInput) ? 1 : 0);
    if (fds.size() != want) return false;
    size_t at = 0;
    req = fds[at++];
    out = fds[at++];
    in = (flags & kHasRequests) ? fds[at++] : -1;
    input = (flags & kHasInput) ? fds[at++] : -1;
    return true;
}

void SendStatus(int req, char type, std::string_view data) {
    std::string msg(1, type);
    msg += data;
    try {
        SendPacket(req, msg, {});
    } catch (const std::exception&) {
        // The scanning process has gone: nobody waits for it.
    }
}

}  // namespace

namespace {

std::vector<std::string> RequestArgs(const std::string& data) {
    std::vector<std::string> args;
    for (size_t at = 2; at < data.size();) {
        size_t nul = data.find('\0', at);
        if (nul == std::string::npos) nul = data.size();
        args.emplace_back(data.substr(at, nul - at));
        at = nul + 1;
    }
    return args;
}

// A child forked ahead of its document, waiting on its socket for the
// request the server passes on: the fork is off the document's path.
struct Spare {
    pid_t pid = -1;
    int pidfd = -1;
    int sock = -1;
};

[[noreturn]] void SpareMain(int sock, int (*run)(const std::vector<std::string>& args)) {
    std::string data;
    std::vector<int> fds;
    int req, out, in, input;
    if (!RecvPacket(sock, data, fds) || data.size() < 2 || data[0] != kReqRun ||
        !RequestFds(static_cast<unsigned char>(data[1]), fds, req, out, in, input))
        _exit(0);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int place[] = {in >= 0 ? in : devnull, out, devnull, input >= 0 ? input : devnull};
    int moved[4];
    for (int j = 0; j < 4; ++j)
        if ((moved[j] = ::fcntl(place[j], F_DUPFD, 16 + j)) < 0) _exit(127);
    for (int j = 0; j < 4; ++j)
        if (::dup2(moved[j], j) < 0) _exit(127);
    ::syscall(SYS_close_range, 4U, ~0U, 0);
    _exit(run(RequestArgs(data)));
}

Spare ForkSpare(int (*run)(const std::vector<std::string>& args)) {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) return {};
    const pid_t self = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self) _exit(127);
        // Nothing of the server's (its socket, the other children's) stays.
        if (::dup2(sp[1], 3) < 0) _exit(127);
        ::syscall(SYS_close_range, 4U, ~0U, 0);
        SpareMain(3, run);
    }
    ::close(sp[1]);
    const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (pid < 0 || pidfd < 0) {
        ::close(sp[0]);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return {};
    }
    return {pid, pidfd, sp[0]};
}

void EndSpare(Spare& s) {
    if (s.pid <= 0) return;
    ::close(s.sock);
    ::syscall(SYS_pidfd_send_signal, s.pidfd, SIGKILL, nullptr, 0);
    ::waitpid(s.pid, nullptr, 0);
    ::close(s.pidfd);
    s = {};
}

}  // namespace

int Serve(int ctlFd, int (*run)(const std::vector<std::string>& args)) {
    std::vector<ServedChild> kids;
    Spare spare = ForkSpare(run);
    bool taking = true;
    std::string data;
    std::vector<int> fds;
    for (;;) {
        if (!taking) EndSpare(spare);
        if (!taking && kids.empty()) return 0;
        std::vector<pollfd> pfds;
        pfds.push_back({taking ? ctlFd : -1, POLLIN, 0});
        pfds.push_back({spare.pidfd, POLLIN, 0});
        for (const auto& k : kids) {
            pfds.push_back({k.pidfd, POLLIN, 0});
            pfds.push_back({k.req, POLLIN, 0});
        }
        if (::poll(pfds.data(), pfds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            Sys("converter server poll");
        }
        if (pfds[1].revents) EndSpare(spare);  // died waiting: another is made below
        for (size_t i = 0; i < kids.size(); ++i) {
            ServedChild& k = kids[i];
            if (pfds[2 + 2 * i + 1].revents && k.req >= 0) {
                // A kill request, or the scanning process has let go: either
                // way the child's work is no longer wanted.
                char c;
                if (::recv(k.req, &c, 1, MSG_DONTWAIT) <= 0) {
                    ::close(k.req);
                    k.req = -1;
                }
                ::syscall(SYS_pidfd_send_signal, k.pidfd, SIGKILL, nullptr, 0);
            }
            if (pfds[2 + 2 * i].revents) {
                int status = 0;
                if (::waitpid(k.pid, &status, WNOHANG) == k.pid) {
                    if (k.req >= 0) {
                        SendStatus(k.req, kReplyStatus,
                                   std::string_view(reinterpret_cast<char*>(&status), sizeof status));
                        ::close(k.req);
                    }
                    ::close(k.pidfd);
                    k.pid = -1;
                }
            }
        }
        std::erase_if(kids, [](const ServedChild& k) { return k.pid < 0; });
        if (!taking || !pfds[0].revents) {
            if (taking && spare.pid <= 0) spare = ForkSpare(run);
            continue;
        }

        if (!RecvPacket(ctlFd, data, fds)) {
            // The scanning process has gone: so does what it asked for.
            for (const auto& k : kids) ::syscall(SYS_pidfd_send_signal, k.pidfd, SIGKILL, nullptr, 0);
            taking = false;
            continue;
        }
        if (data.size() == 1 && data[0] == kReqRetire) {
            CloseAll(fds);
            taking = false;
            continue;
        }
        int req, out, in, input;
        if (data.size() < 2 || data[0] != kReqRun ||
            !RequestFds(static_cast<unsigned char>(data[1]), fds, req, out, in, input)) {
            CloseAll(fds);
            continue;
        }
        // The waiting child takes the document; a new one is forked for the next.
        bool handed = false;
        for (int attempt = 0; attempt < 2 && !handed; ++attempt) {
            if (spare.pid <= 0) spare = ForkSpare(run);
            if (spare.pid <= 0) break;
            try {
                handed = SendPacket(spare.sock, data, fds);
            } catch (const std::exception&) {
            }
            if (!handed) EndSpare(spare);
        }
        const int err = errno;
        CloseAll({out, in, input});
        if (!handed) {
            SendStatus(req, kReplyFailed, std::strerror(err));
            ::close(req);
            continue;
        }
        ::close(spare.sock);
        kids.push_back({spare.pid, spare.pidfd, req});
        spare = ForkSpare(run);
    }
}

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no system-call filter for this architecture"
#endif

}  // namespace

void InstallFilter() {
    const long allowed[] = {
        SYS_read,         SYS_write,          SYS_readv,         SYS_writev,    SYS_pread64,
        SYS_lseek,        SYS_close,          SYS_fstat,         SYS_mmap,      SYS_munmap,
        SYS_mremap,       SYS_mprotect,       SYS_brk,           SYS_madvise,   SYS_futex,
        SYS_rt_sigreturn, SYS_rt_sigprocmask, SYS_sigaltstack,   SYS_exit,      SYS_exit_group,
        SYS_getpid,       SYS_gettid,         SYS_clock_gettime, SYS_getrandom, SYS_fcntl,
        SYS_sched_yield,  SYS_poll,
        // The C library's sort asks how much memory the machine has.
        SYS_sysinfo,
#ifdef SYS_newfstatat
        SYS_newfstatat,
#endif
#ifdef SYS_ppoll
        SYS_ppoll,
#endif
    };
    std::vector<sock_filter> prog;
    auto stmt = [&](uint16_t code, uint32_t k) { prog.push_back(BPF_STMT(code, k)); };
    auto jump = [&](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
        prog.push_back(BPF_JUMP(code, k, jt, jf));
    };
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    for (long nr : allowed) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
    // The sanitizer runtime tests whether memory is readable through a pipe
    // of its own (sanitizer builds only).
    if (plat::SANITIZER_BUILD)
        for (long nr : {long{SYS_pipe2}, long{SYS_clock_nanosleep}, long{SYS_nanosleep}}) {
            jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
            stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        }
    // A reader that looks for a file of its own (a character set table, a
    // configuration) is told no instead of being killed.
    for (long nr : {long{SYS_openat},
#ifdef SYS_open
                    long{SYS_open},
#endif
#ifdef SYS_stat
                    long{SYS_stat},
#endif
#ifdef SYS_readlink
                    long{SYS_readlink},
#endif
                    long{SYS_readlinkat}, long{SYS_access}}) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES);
    }
    // Signals only to itself (abort).
    jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_tgkill, 0, 3);
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(::getpid()), 0, 1);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);

    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) Sys("system-call filter");
}

}  // namespace tvx::sandbox
