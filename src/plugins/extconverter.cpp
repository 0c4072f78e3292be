#include "plugins/extconverter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "config/errors.h"
#include "fsscan/scanengine.h"

namespace tvx {

namespace {

// The tool's standard output; closing it reaps the tool, killing it when it
// does not end by itself shortly after its output was closed.
class ToolOutput : public FileObject {
public:
    ToolOutput(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
    ~ToolOutput() override { close(); }
    size_t readinto(char* buf, size_t n) override {
        if (fd_ < 0) throw TvxError("read from a closed tool output");
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            if (r >= 0) {
                pos_ += static_cast<uint64_t>(r);
                return static_cast<size_t>(r);
            }
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "reading tool output");
        }
    }
    void seek(uint64_t) override { throw NotImplementedError("a tool's output cannot seek"); }
    uint64_t tell() override { return pos_; }
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (pid_ <= 0) return;
        // A tool whose output is closed gets SIGPIPE on its next write; give it
        // a moment to end, then kill it. Every wait here is bounded.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    int fd_;
    pid_t pid_;
    uint64_t pos_ = 0;
};

// Starts the tool; returns the read end of its standard output.
std::unique_ptr<FileObject> StartTool(const std::string& exe,
                                      const std::vector<std::string>& argv) {
    TVX_FN();
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe for " + argv[0]);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw std::system_error(e, std::generic_category(), "pipe for " + argv[0]);
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        throw std::system_error(e, std::generic_category(), "starting " + argv[0]);
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 ||
            ::dup2(devnull, 2) < 0) {
            int e = errno;
            (void)!::write(err[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execv(exe.c_str(), cargv.data());
        int e = errno;
        (void)!::write(err[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    int childErr = 0;
    ssize_t r;
    while ((r = ::read(err[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    ::close(err[0]);
    if (r > 0) {
        ::close(out[0]);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw TvxError(fmt::format("cannot start {}: {}", exe, std::strerror(childErr)));
    }
    return std::make_unique<ToolOutput>(out[0], pid);
}

}  // namespace

std::optional<std::string> FindOnPath(const std::string& tool) {
    const char* path = ::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = path;
    while (true) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // Only absolute folders: "" or "." would run a tool from whatever
        // folder the process happens to be in.
        if (!dir.empty() && dir.front() == '/') {
            std::string full = dir + "/" + tool;
            struct stat st;
            if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(full.c_str(), X_OK) == 0)
                return full;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

PluginFn MakeExternalConverter(std::string marker, std::vector<std::string> tools,
                               std::vector<std::string> args) {
    return [marker, tools, args](ScanEngine& engine, ScanContext& ctx, IOWrapper& w) {
        TVX_FN();
        ScanContext child = ctx.extend(marker);
        std::optional<std::string> exe;
        std::string tool;
        for (const auto& t : tools)
            if ((exe = FindOnPath(t))) {
                tool = t;
                break;
            }
        if (!exe)
            throw NotImplementedError("ext cmd for [" + marker + "] only available on windows");
        auto name = w.fp().name();
        if (!name) throw TvxError(tool + " needs a named file, the stream has no name");
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(*name);
        engine.scan(child, std::make_unique<IOWrapperStream>(StartTool(*exe, argv)));
    };
}

}  // namespace tvx
