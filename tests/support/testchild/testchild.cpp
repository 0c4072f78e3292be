// tvxtestchild: the agent's child entries plus the task modules and entries
// that only the job-process tests start. It is built with the tests and never
// installed, so the agent executable carries none of them.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "cnc/childproc.h"
#include "cnc/jobprocess.h"
#include "cnc/outbox.h"
#include "cnc/taskmodule.h"
#include "cnc/wire.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/stopevent.h"

namespace tvx {
namespace {

using json = nlohmann::json;

// Modules that start at once, under the name "testmod" in the log.
class TestModule : public TaskModule {
protected:
    bool Start(TaskArgs&) override { return true; }
    std::string RunName() const override { return "testmod"; }
    std::string LoggerName() const override { return "testmod"; }
};

// Reports RUNNING, then ignores its stop event for up to 20 s.
class StopDeafModule : public TestModule {
public:
    std::string FriendlyInfo() const override { return "Stop-deaf test module"; }
    void Run(TaskArgs& a) override {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            a.stopEvent.IsSet();  // read, and ignored
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

// Reports RUNNING, an update without progress fields, a message of an unknown
// kind, then a failure the way task modules do: a "run_exception" job message
// and an exit flag.
class ExitFlagModule : public TestModule {
public:
    std::string FriendlyInfo() const override { return "Exit-flag test module"; }
    void Run(TaskArgs& a) override {
        PutProgress(a.upQ, json{{"foo", "bar"}});
        a.upQ.Put(json::array({"no_such_kind", 1}));
        a.upQ.Put("not a pair");
        PutMessage(a.upQ, json{{"txt", "test task failed"},
                               {"lvl", 3},
                               {"mkey", "run_exception"},
                               {"ext", "trace text"}});
        PutExitFlag(a.upQ, "test task failed");
    }
};

// Reports RUNNING, then ends at once with exit status 3 and no final progress.
class ExitStatusModule : public TestModule {
public:
    std::string FriendlyInfo() const override { return "Exit-status test module"; }
    void Run(TaskArgs&) override { std::_Exit(3); }
};

// Never sets initDone (the start handshake's time-out); ends when its
// parent goes or after 10 s.
int RunTestNoInit(ChildContext& ctx) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ctx.parent.Closed() && std::chrono::steady_clock::now() < end) ctx.parent.PumpWait(0.1);
    return 0;
}

// An intermediate process: starts the job of args["job"] as its own child
// (child entry args["entry"], "job" by default), lets it run, reports the
// job's pid on queue "pid" and waits until its own parent goes (or 30 s).
int RunTestJobStarter(ChildContext& ctx) {
    auto started =
        StartWaitRunProcess(ctx.args.value("entry", kJobChildEntry), ctx.args["job"], 5.0);
    SignalWaitRun(started.waitRun);
    ctx.parent.Put("pid", started.proc->Pid());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ctx.parent.Closed() && std::chrono::steady_clock::now() < end) {
        ctx.parent.PumpWait(0.1);
        started.proc->Channel().Pump();
    }
    return 0;
}

// A sender whose server is away: queues args["count"] hit records, says
// "ready" once its pumping thread has had time to commit them to disk, then
// waits to be killed (or for its parent to go, or 30 s).
int RunTestOutboxSender(ChildContext& ctx) {
    OutboxOptions o;
    o.folder = ctx.args.value("dir", "");
    o.hitEndpoint = TcpEndpoint("127.0.0.1", ctx.args.value("port", 0));
    o.tag = "t";
    o.settle = std::chrono::milliseconds(0);
    Outbox box(o);
    for (int i = 0; i < ctx.args.value("count", 0); ++i)
        box.Send(OutChannel::Hit, {"file_v307", "{\"monocount\": " + std::to_string(i) + "}"});
    std::this_thread::sleep_for(Outbox::kPumpEvery * 6);
    ctx.parent.Put("ready", true);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ctx.parent.Closed() && std::chrono::steady_clock::now() < end) ctx.parent.PumpWait(0.1);
    return 0;
}

// Whether handle `text` (a number) is an open pipe in this process (the
// kind the tests hand over; a handle of another kind under the same number
// is the child's own).
bool PipeOpen(const std::string& text) {
    const platform::NativeHandle h = platform::HandleFromText(text);
    if (h == platform::InvalidNative()) return false;
#if defined(_WIN32)
    DWORD flags = 0;
    return ::GetHandleInformation(h, &flags) != 0 && ::GetFileType(h) == FILE_TYPE_PIPE;
#else
    struct stat st {};
    return ::fstat(h, &st) == 0 && S_ISFIFO(st.st_mode);
#endif
}

// The small program the spawn tests start on every system in place of a
// shell: each word is a step, done in order.
//   out TEXT / err TEXT   TEXT and a newline on standard output / error
//   cat                   standard input to standard output, to its end
//   env NAME              the variable's value, or "unset"
//   open H... --          those of the handle numbers that are open pipes here
//   sleep MS              waits
//   spin MS               keeps one core busy
//   defaults              ChildSignalDefaults (a stop request ends it)
//   stopwait MS           holds the request back and waits for it: "stop" or "none"
//   exit N                ends with status N
int RunTool(int argc, char** argv) {
#if defined(_WIN32)
    // Bytes as they are, with no CR added.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    ::_setmode(::_fileno(stdin), _O_BINARY);
#endif
    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (step == "out") {
            std::cout << next() << "\n" << std::flush;
        } else if (step == "err") {
            std::cerr << next() << "\n" << std::flush;
        } else if (step == "cat") {
            std::cout << std::cin.rdbuf() << std::flush;
        } else if (step == "env") {
            const char* v = std::getenv(next().c_str());
            std::cout << (v ? v : "unset") << "\n" << std::flush;
        } else if (step == "open") {
            std::string seen;
            while (i + 1 < argc && std::strcmp(argv[i + 1], "--") != 0) {
                const std::string h = next();
                if (PipeOpen(h)) seen += (seen.empty() ? "" : " ") + h;
            }
            ++i;
            std::cout << seen << "\n" << std::flush;
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(next())));
        } else if (step == "spin") {
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(next()));
            volatile unsigned long long n = 0;
            while (std::chrono::steady_clock::now() < end) n = n + 1;
        } else if (step == "defaults") {
            platform::ChildSignalDefaults();
        } else if (step == "stopwait") {
            platform::TerminationRequest::HoldBack();
            platform::TerminationRequest request;
            std::cout << "waiting\n" << std::flush;
            std::cout << (request.Wait(std::stoi(next())) ? "stop" : "none") << "\n" << std::flush;
        } else if (step == "exit") {
            std::exit(std::stoi(next()));
        } else {
            std::cerr << "tvxtestchild --tool: unknown step " << step << "\n";
            return 2;
        }
    }
    return 0;
}

}  // namespace
}  // namespace tvx

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--tool") == 0) return tvx::RunTool(argc, argv);
    // The agent's "job" entry finds these modules too in this executable.
    tvx::RegisterTaskModule("test_stopdeaf",
                            [] { return std::make_unique<tvx::StopDeafModule>(); });
    tvx::RegisterTaskModule("test_exitflag",
                            [] { return std::make_unique<tvx::ExitFlagModule>(); });
    tvx::RegisterTaskModule("test_exit3", [] { return std::make_unique<tvx::ExitStatusModule>(); });
    tvx::RegisterChildEntry("test-noinit", tvx::RunTestNoInit);
    tvx::RegisterChildEntry("test-jobstarter", tvx::RunTestJobStarter);
    tvx::RegisterChildEntry("test-outboxsender", tvx::RunTestOutboxSender);
    if (auto rc = tvx::RunChildIfChild(argc, argv)) return *rc;
    std::cerr << "tvxtestchild: runs child processes for the tests only\n";
    return 2;
}
