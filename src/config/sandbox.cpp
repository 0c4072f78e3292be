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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

Converter::Converter(const std::string& mode, int inputFd, const Limits& limits,
                     const std::vector<std::string>& args, bool requests, fs::path helper)
    : limits_(limits), mode_(mode) {
    const fs::path exe = TrustedHelper(std::move(helper));
    std::vector<std::string> argv = {exe.string(), mode, std::to_string(limits.memoryBytes),
                                     std::to_string(limits.cpuSeconds)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // Under a sanitizer the address space cannot be limited: its allocator
    // fails single allocations past the limit (and a watcher, see Contain,
    // the total); crashes are left to the system so that they read as signals.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    if (plat::SANITIZER_BUILD) {
        const char* old = std::getenv("ASAN_OPTIONS");
        env.push_back(
            fmt::format("ASAN_OPTIONS={}{}max_allocation_size_mb={}:"
                        "allocator_may_return_null=1:detect_leaks=0:handle_segv=0:"
                        "handle_abort=0:handle_sigbus=0",
                        old ? old : "", old && *old ? ":" : "", limits.memoryBytes >> 20));
    }
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) Sys("pipe for the converter");
    if (requests && ::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        Sys("pipe for the converter");
    }
    // Room for several frames: fewer switches between the two processes.
    ::fcntl(out[0], F_SETPIPE_SZ, 1 << 18);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) _exit(127);
        // dup2 onto itself keeps close-on-exec: clear it then.
        auto place = [](int from, int to) {
            if (from == to)
                ::fcntl(to, F_SETFD, 0);
            else
                ::dup2(from, to);
        };
        place(requests ? in[0] : devnull, 0);
        place(out[1], 1);
        place(devnull, 2);
        if (inputFd >= 0) place(inputFd, kInputFd);
        ::syscall(SYS_close_range, inputFd >= 0 ? kInputFd + 1 : kInputFd, ~0U, 0);
        ::execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    const int err = errno;
    ::close(out[1]);
    if (requests) ::close(in[0]);
    if (devnull >= 0) ::close(devnull);
    if (pid < 0) {
        ::close(out[0]);
        if (requests) ::close(in[1]);
        errno = err;
        Sys("starting the converter");
    }
    pid_ = pid;
    out_ = out[0];
    in_ = requests ? in[1] : -1;
}

Converter::~Converter() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string Converter::EndReason() {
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
    if (pid_ > 0) ::kill(pid_, SIGKILL);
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

void Contain(const Limits& limits) {
    if (plat::SANITIZER_BUILD) WatchResidentMemory(limits.memoryBytes);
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
                    long{SYS_access}}) {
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
