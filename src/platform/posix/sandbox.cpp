#include "platform/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace tvx::platform {

namespace {

[[noreturn]] void Sys(const char* what) { ThrowError(errno, what); }

}  // namespace

std::string UntrustedProgramReason(const std::filesystem::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return "missing";
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
        (st.st_uid != 0 && st.st_uid != ::geteuid()))
        return "not a trusted file (owner or rights)";
    return {};
}

void DropPrivileges() {
    if (::geteuid() != 0) return;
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

void ForbidNewPrivileges() {
#ifdef __linux__
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Sys("no_new_privs");
#else
    ThrowError(ENOSYS, "no_new_privs");
#endif
}

void CapResources(uint64_t addressSpaceBytes, uint64_t cpuSeconds) {
    // Soft and hard limits alike, so that the reader cannot raise them again;
    // never above a hard limit the process already had.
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
    if (addressSpaceBytes)
        cap(RLIMIT_AS, addressSpaceBytes, addressSpaceBytes, "address space limit");
    // SIGXCPU at the soft limit, SIGKILL one second later.
    cap(RLIMIT_CPU, cpuSeconds, cpuSeconds + 1, "CPU time limit");
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);  // no file of any size is written
    ::setrlimit(RLIMIT_CORE, &none);
}

void WatchResidentMemory(uint64_t limit, int exitCode) {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) Sys("memory watch");
    std::thread([fd, limit, exitCode] {
        const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        char buf[128];
        for (;;) {
            ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
            if (n > 0) {
                buf[n] = '\0';
                unsigned long size = 0, rss = 0;
                if (std::sscanf(buf, "%lu %lu", &size, &rss) == 2 && rss * page > limit)
                    _exit(exitCode);
            }
            ::usleep(20000);
        }
    }).detach();
}

#if defined(__linux__)

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no system-call filter for this architecture"
#endif

}  // namespace

void InstallSystemCallFilter(bool sanitizerRuntime) {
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
    if (sanitizerRuntime)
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

#else

void InstallSystemCallFilter(bool) { ThrowError(ENOSYS, "system-call filter"); }

#endif

}  // namespace tvx::platform
