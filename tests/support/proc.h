// Runs a program for a test and collects its exit code and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tvxtest {

struct ProcResult {
    int rc = -1;         ///< exit code, or -signal
    std::string out;     ///< stdout and stderr interleaved
    bool timedOut = false;
};

/// In a forked child: output (stdout and stderr) to `outFd`, input from
/// /dev/null, extra environment, then exec; never returns.
[[noreturn]] inline void ExecInChild(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, int outFd,
                                     const std::string& cwd = "") {
    dup2(outFd, 1);
    dup2(outFd, 2);
    if (outFd > 2) close(outFd);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
}

/// Runs argv with extra environment variables, in `cwd` when given; kills it
/// after `timeoutSec`.
inline ProcResult RunProcess(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env = {},
                             double timeoutSec = 60, const std::string& cwd = "") {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ExecInChild(argv, env, fds[1], cwd);
    }
    close(fds[1]);
    ProcResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return r;
}

/// A program running in the background for a test, its standard output and
/// error going to a file. Killed (SIGKILL) and reaped when the object goes.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, std::string outFile)
        : outFile_(std::move(outFile)) {
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) _exit(127);
            ExecInChild(argv, env, fd);
        }
    }
    ~BackgroundProcess() {
        if (pid_ > 0 && !rc_) {
            kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t Pid() const { return pid_; }
    bool Started() const { return pid_ > 0; }
    void Signal(int sig) {
        if (pid_ > 0 && !rc_) kill(pid_, sig);
    }
    /// Still running (reaps it when it has ended).
    bool Running() { return !Wait(0).has_value(); }
    /// Waits up to `timeoutSec`; the exit code (or -signal), or nothing on time-out.
    std::optional<int> Wait(double timeoutSec) {
        if (rc_) return rc_;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSec);
        for (;;) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                rc_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                return rc_;
            }
            if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            usleep(20000);
        }
    }
    /// Everything the program has written so far.
    std::string Output() const {
        std::string out;
        int fd = open(outFile_.c_str(), O_RDONLY);
        if (fd < 0) return out;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }

private:
    pid_t pid_ = -1;
    std::string outFile_;
    std::optional<int> rc_;
};

}  // namespace tvxtest
