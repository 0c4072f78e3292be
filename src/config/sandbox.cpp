#include "config/sandbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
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
#include "platform/error.h"
#include "platform/files.h"
#include "platform/fileread.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/sandbox.h"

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
    const std::string why = platform::UntrustedProgramReason(helper);
    if (why == "missing")
        throw ConverterError(fmt::format("document converter {} is missing", helper.string()));
    if (!why.empty())
        throw ConverterError(fmt::format("document converter {} is {}", helper.string(), why));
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
    h_ = platform::OpenForRead(path);
    if (!h_) Sys(("opening " + path).c_str());
    const auto st = platform::StatusOf(h_.get());
    if (!st || st->kind != platform::FileKind::Regular) {
        h_.reset();
        throw TvxError(path + " is not a regular file");
    }
}

std::string ExitReason(const platform::ExitStatus& st, const Limits& limits) {
    if (!st.signalled) {
        if (st.value == kExitNoMemory)
            return fmt::format("converter exceeded its memory limit of {} MiB",
                               limits.memoryBytes >> 20);
        return fmt::format("converter ended with exit code {}", st.value);
    }
    if (st.CpuLimit())
        return fmt::format("converter exceeded its CPU time limit of {} s", limits.cpuSeconds);
    if (st.BadSystemCall())
        return fmt::format("converter killed by signal {} (forbidden system call)", st.value);
    return fmt::format("converter killed by signal {}", st.value);
}

std::string ExitReason(int status, const Limits& limits) {
    if (WIFEXITED(status)) return ExitReason(platform::ExitStatus{false, WEXITSTATUS(status)}, limits);
    if (WIFSIGNALED(status)) return ExitReason(platform::ExitStatus{true, WTERMSIG(status)}, limits);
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
std::vector<std::pair<std::string, std::optional<std::string>>> HelperEnv(const Limits& limits) {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // A fresh child touches every page it allocates for the first time: in
    // huge pages where the system has them, a large workbook's cells cost a
    // few hundred page faults instead of tens of thousands.
    if (!std::getenv("GLIBC_TUNABLES")) env.emplace_back("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1");
    if (plat::SANITIZER_BUILD) {
        const char* old = std::getenv("ASAN_OPTIONS");
        env.emplace_back(
            "ASAN_OPTIONS",
            fmt::format("{}{}max_allocation_size_mb={}:"
                        "allocator_may_return_null=1:detect_leaks=0:handle_segv=0:"
                        "handle_abort=0:handle_sigbus=0",
                        old ? old : "", old && *old ? ":" : "", limits.memoryBytes >> 20));
    } else {
        env.emplace_back("ASAN_OPTIONS", std::nullopt);
    }
    return env;
}

// Starts `argv` with `in` and `out` as its standard input and output (-1:
// the null device), standard error on the null device, and `fd3` as its
// handle 3 when given; nothing else reaches it.
platform::Process StartHelper(std::vector<std::string> argv, const Limits& limits, int in, int out, int fd3,
                  bool dieWithParent) {
    platform::SpawnOptions so;
    so.exe = argv[0];
    so.argv = std::move(argv);
    so.in = in >= 0 ? platform::Stdio::Given : platform::Stdio::Null;
    so.inHandle = in;
    so.out = out >= 0 ? platform::Stdio::Given : platform::Stdio::Null;
    so.outHandle = out;
    so.err = platform::Stdio::Null;
    if (fd3 >= 0) so.pass = {fd3};
    so.env = HelperEnv(limits);
    so.dieWithParent = dieWithParent;
    return platform::Spawn(so);
}

// A connected pair of packet sockets, as descriptors the caller closes.
void PacketPair(int ends[2]) {
    try {
        auto pair = platform::MakePacketPair();
        ends[0] = pair.first.release();
        ends[1] = pair.second.release();
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "socket for the converter server");
    }
}

// Sends `data` and the descriptors on a packet socket; false when the peer is gone.
bool SendPacket(int sock, std::string_view data, const std::vector<int>& fds) {
    try {
        return platform::SendWithHandles(sock, data, fds);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "sending to the converter server");
    }
}

// One packet and the descriptors that came with it (closed by the caller);
// false at the end of the stream.
bool RecvPacket(int sock, std::string& data, std::vector<int>& fds) {
    try {
        return platform::ReceiveWithHandles(sock, kMaxFramePayload, data, fds);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "reading from the converter server");
    }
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
        PacketPair(req);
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
            if (platform::Collected(pid_)) {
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
        PacketPair(ctl);
        // Not tied to the starting thread: the server ends when this
        // process's end of its socket closes, whichever thread started it.
        pid_t pid = -1;
        try {
            // Its end is collected as a retired server's (ReapRetired).
            pid = static_cast<pid_t>(
                StartHelper({exe_.string(), "serve"}, limits_, -1, -1, ctl[1], false).Detach());
        } catch (...) {
            ::close(ctl[0]);
            ::close(ctl[1]);
            throw;
        }
        ::close(ctl[1]);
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
        std::erase_if(retired_, [](pid_t p) { return platform::Collected(p); });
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
                     ConvertFn inProcess, bool ownProcess)
    : limits_(limits), mode_(mode) {
    const Containment how = ownProcess ? Containment::kExec : GetContainment();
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
    {
        // Room for several frames: fewer switches between the two processes.
        platform::PipePair o = platform::MakePipe(1 << 18);
        platform::PipePair i;
        if (requests) i = platform::MakePipe();
        out[0] = o.read.release();
        out[1] = o.write.release();
        in[0] = i.read.release();
        in[1] = i.write.release();
    }
    out_ = out[0];
    in_ = in[1];
    try {
        if (how == Containment::kServer) {
            ctl_ = ServerFor(exe_, limits).Request(argv, out[1], in[0], inputFd);
        } else {
            argv.insert(argv.begin(), exe_.string());
            proc_ = StartHelper(argv, limits, in[0], out[1], inputFd, true);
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
    {
        platform::PipePair o = platform::MakePipe();
        out[0] = o.read.release();
        out[1] = o.write.release();
    }
    const int input = inputFd >= 0 ? ::fcntl(inputFd, F_DUPFD_CLOEXEC, 0) : -1;
    out_ = out[0];
    thread_ = std::make_unique<Thread>();
    Thread* th = thread_.get();
    const int outW = out[1];
    th->t = std::thread([th, fn, input, outW] {
        // A reader that stops reading ends the conversion with EPIPE, not
        // this process with SIGPIPE.
        platform::HoldBackBrokenPipeInThisThread();
        const std::string name = input >= 0 ? platform::NameOfHandle(input) : "";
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
    proc_.KillAndWait();
    if (thread_ && thread_->t.joinable()) thread_->t.join();
}

void Converter::Kill() {
    proc_.Kill();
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
        const int pr = platform::WaitReadable({ctl_}, 10000);
        std::string reply;
        std::vector<int> fds;
        const bool got = pr > 0 && RecvPacket(ctl_, reply, fds);
        CloseAll(fds);
        ::close(ctl_);
        ctl_ = -1;
        if (got && reply.size() == 2 + sizeof(int) && reply[0] == kReplyStatus) {
            platform::ExitStatus status;
            status.signalled = reply[1] != 0;
            std::memcpy(&status.value, reply.data() + 2, sizeof status.value);
            // Its siblings share its layout: a server whose child crashed
            // serves no more documents.
            if (status.Crashed()) ServerFor(exe_, limits_).Retire();
            return status.Success() ? std::string() : ExitReason(status, limits_);
        }
        if (got && !reply.empty() && reply[0] == kReplyFailed)
            return "converter server could not start a converter: " + reply.substr(1);
        ServerFor(exe_, limits_).Retire();
        return pr == 0 ? "converter server sent no status for too long"
                       : "converter server ended before the converter";
    }
    if (!proc_.Started() || proc_.Status() || proc_.EndedUnseen())
        return "converter already ended";
    // The stream has ended: the helper is exiting. Wait a bounded while.
    if (proc_.WaitFor(std::chrono::seconds(5))) {
        if (!proc_.Status()) return "converter already ended";
        return proc_.Status()->Success() ? std::string() : ExitReason(*proc_.Status(), limits_);
    }
    proc_.KillAndWait();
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
        const int pr = platform::WaitReadable({out_}, waitMs);
        if (pr == 0) Fail("converter sent nothing for too long");
        // Read ahead: whole frames in one call where the pipe holds them.
        buf_.resize(kMaxFramePayload + 5);
        bufPos_ = 0;
        size_t r = 0;
        if (!platform::ReadFromPipe(out_, buf_.data(), buf_.size(), r)) {
            buf_.clear();
            Sys("reading the converter output");
        }
        buf_.resize(r);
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
    // A helper that has died must not take this process with it.
    bool ok = true;
    {
        platform::BrokenPipeHeld held;
        try {
            WriteFrame(in_, type, data);
        } catch (const std::system_error&) {
            ok = false;
        }
    }
    if (!ok) Fail("converter stopped reading requests");
}

// ---- Helper side ------------------------------------------------------------------

int RunFramed(std::string_view who, const std::function<int()>& body) {
    int rc;
    try {
        rc = body();
    } catch (const std::bad_alloc&) {
        rc = kExitNoMemory;
    } catch (const std::exception& e) {
        try {
            WriteFrame(1, kFrameError, std::string(who) + ": " + e.what());
        } catch (...) {
        }
        rc = 1;
    }
    if (rc == 0) {
        try {
            WriteFrame(1, kFrameFinished, {});
        } catch (...) {
        }
    }
    return rc;
}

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

void DropPrivileges() {
    platform::DropPrivileges();
    platform::ForbidNewPrivileges();
}

void Contain(const Limits& limits) {
    // Sanitizer builds cannot cap the address space; a watcher thread ends the
    // process when its resident memory passes the limit instead.
    if (plat::SANITIZER_BUILD) platform::WatchResidentMemory(limits.memoryBytes, kExitNoMemory);
    DropPrivileges();
    platform::CapResources(plat::SANITIZER_BUILD ? 0 : limits.memoryBytes, limits.cpuSeconds);
}

namespace {

struct ServedChild {
    platform::Process proc;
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
    platform::Process proc;
    int sock = -1;
};

int SpareMain(int sock, int (*run)(const std::vector<std::string>& args)) {
    std::string data;
    std::vector<int> fds;
    int req, out, in, input;
    if (!RecvPacket(sock, data, fds) || data.size() < 2 || data[0] != kReqRun ||
        !RequestFds(static_cast<unsigned char>(data[1]), fds, req, out, in, input))
        return 0;
    platform::KeepOnlyHandles({in, out, -1, input});
    return run(RequestArgs(data));
}

Spare ForkSpare(int (*run)(const std::vector<std::string>& args)) {
    int sp[2];
    try {
        PacketPair(sp);
    } catch (const std::exception&) {
        return {};
    }
    Spare s;
    try {
        // Nothing of the server's (its socket, the other children's) stays.
        s.proc = platform::SpawnCopy({-1, -1, -1, sp[1]}, [run] { return SpareMain(3, run); });
    } catch (const std::exception&) {
    }
    ::close(sp[1]);
    if (!s.proc.Started() || s.proc.EndHandle() == platform::InvalidNative()) {
        ::close(sp[0]);
        return {};  // a started child is ended and collected with `s`
    }
    s.sock = sp[0];
    return s;
}

void EndSpare(Spare& s) {
    if (!s.proc.Started()) return;
    ::close(s.sock);
    s = Spare();  // ends and collects the child
}

}  // namespace

int Serve(int ctlFd, int (*run)(const std::vector<std::string>& args)) {
    std::vector<ServedChild> kids;
    Spare spare = ForkSpare(run);
    bool taking = true;
    std::string data;
    std::vector<int> fds;
    std::vector<bool> ready;
    for (;;) {
        if (!taking) EndSpare(spare);
        if (!taking && kids.empty()) return 0;
        std::vector<platform::NativeHandle> waits;
        waits.push_back(taking ? ctlFd : -1);
        waits.push_back(spare.proc.EndHandle());
        for (const auto& k : kids) {
            waits.push_back(k.proc.EndHandle());
            waits.push_back(k.req);
        }
        if (platform::WaitReadable(waits, -1, ready) < 0) Sys("converter server poll");
        if (ready[1]) EndSpare(spare);  // died waiting: another is made below
        for (size_t i = 0; i < kids.size(); ++i) {
            ServedChild& k = kids[i];
            if (ready[2 + 2 * i + 1] && k.req >= 0) {
                // A kill request, or the scanning process has let go: either
                // way the child's work is no longer wanted.
                char c;
                size_t n = 0;
                if (platform::ReceiveSome(k.req, &c, 1, n) != platform::Transfer::Done) {
                    ::close(k.req);
                    k.req = -1;
                }
                k.proc.Kill();
            }
            // Asked even when its end handle did not wake this round: the kill
            // above may have collected its end already.
            if (!k.proc.Running()) {
                if (k.req >= 0) {
                    const platform::ExitStatus st = k.proc.Status().value_or(platform::ExitStatus{});
                    std::string reply(1, st.signalled ? 1 : 0);
                    reply.append(reinterpret_cast<const char*>(&st.value), sizeof st.value);
                    SendStatus(k.req, kReplyStatus, reply);
                    ::close(k.req);
                    k.req = -1;
                }
                k.proc = platform::Process();
            }
        }
        std::erase_if(kids, [](const ServedChild& k) { return !k.proc.Started(); });
        if (!taking || !ready[0]) {
            if (taking && !spare.proc.Started()) spare = ForkSpare(run);
            continue;
        }

        if (!RecvPacket(ctlFd, data, fds)) {
            // The scanning process has gone: so does what it asked for.
            for (auto& k : kids) k.proc.Kill();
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
            if (!spare.proc.Started()) spare = ForkSpare(run);
            if (!spare.proc.Started()) break;
            try {
                handed = SendPacket(spare.sock, data, fds);
            } catch (const std::exception&) {
            }
            if (!handed) EndSpare(spare);
        }
        const int err = errno;
        CloseAll({out, in, input});
        if (!handed) {
            SendStatus(req, kReplyFailed, platform::ErrorText(err));
            ::close(req);
            continue;
        }
        ::close(spare.sock);
        kids.push_back({std::move(spare.proc), req});
        spare = ForkSpare(run);
    }
}

void InstallFilter() { platform::InstallSystemCallFilter(plat::SANITIZER_BUILD); }

}  // namespace tvx::sandbox
