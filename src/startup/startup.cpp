#include "startup/startup.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <streambuf>

#include "base/text.h"
#include "cnc/curve.h"
#include "config/errors.h"
#include "config/foldersconfigs.h"
#include "config/plat.h"
#include "config/spinlog.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/safefs.h"
#include "platform/service.h"
#include "platform/syslog.h"
#include "sqlscan/connectorregistry.h"
#include "startup/agentservice.h"
#include "startup/buildinfo.h"

namespace tvx::startup {
namespace {

// Compared with lower-cased arguments, so each entry must be lower case; the misspelt "foregruond"
// is accepted as typed.
const char* const kForegroundWords[] = {"run",      "foreground", "foregruond", "commtest",
                                        "capjob",   "runjob",     "dbdiscover", "dbconnect",
                                        "dbtables", "dbscan",     "dbcounts"};

const char* const kServiceUsage =
    "    \n"
    "Service Commands\n"
    "================\n"
    "    install      - Add service to windows service control manager \n"
    "    update       - Updates settings in service control manager\n"
    "    \n"
    "    Install/Update Options\n"
    "    ----------------------\n"
    "        --username domain\\username\n"
    "        --password password\n"
    "        --startup [manual|auto|disabled] (default: manual)\n"
    "        --interactive (allow the service to interact with the desktop)\n"
    "    \n"
    "    remove       - Delete service from windows SCM    \n"
    "    start        - Starts installed service\n"
    "    stop         - Stops installed service";

const char* const kRunUsage =
    "\n"
    "Run Commands\n"
    "============\n"
    "    foreground   - Start in foreground mode (ctrl-c to shutdown) \n"
    "    run          - Start in foreground mode (same as 'foreground')";

std::string g_usage;
std::string g_printLogFolder;
bool g_serviceMode = false;

const platform::ServiceIdentity kService{"TarvexAgent", "Tarvex Agent", "Tarvex Scan Agent"};
// How long start and stop wait for the service to get there.
constexpr int kServiceWaitMs = 30000;

// The running agent, reachable from the signal handler while SvcDoRun runs.
TarvexAgentService* volatile g_runningAgent = nullptr;
// A service stop that came while the agent object was still being built.
volatile sig_atomic_t g_stopEarly = 0;

void OnStopRequest() {
    if (auto* a = g_runningAgent)
        a->SvcStop();
    else
        g_stopEarly = 1;
}

// What a console-less service prints goes to its print sink, a line at a time.
class SinkBuf : public std::streambuf {
public:
    explicit SinkBuf(std::string name) : sink_(std::move(name)) {}

protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        line_ += static_cast<char>(c);
        if (c == '\n') sync();
        return c;
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
        line_.append(p, static_cast<size_t>(n));
        if (line_.find('\n') != std::string::npos) sync();
        return n;
    }
    int sync() override {
        if (!line_.empty()) sink_.write(line_);
        line_.clear();
        return 0;
    }

private:
    SinkStdout sink_;
    std::string line_;
};

void KeepServiceOutput() {
    static SinkBuf out("TarvexAgentService"), err("TarvexAgentService");
    if (platform::StdStreamMissing(1)) std::cout.rdbuf(&out);
    if (platform::StdStreamMissing(2)) {
        std::cerr.rdbuf(&err);
        std::clog.rdbuf(&err);
    }
}

void WarnIfInstallFromWeirdDrive(const Argv& argv) {
    if (!plat::WINDOWS) return;
    bool install = false;
    for (size_t i = 1; i < argv.size(); ++i) install = install || Lower(argv[i]) == "install";
    if (!install) return;
    const std::string type = platform::DriveTypeName(plat::appDir());
    if (type.empty() || type == "DRIVE_FIXED") return;
    std::cout << "\nWarning!  " << plat::appDir().substr(0, 2) << " is of type " << type << ".\n"
              << "          Starting the service may fail if it is installed from this type of drive.\n"
              << "          Try to install from the local hard drive if possible.\n\n"
              << std::flush;
}

// The options of install and update; false (with the reason printed) on a
// bad one.
bool ReadServiceOptions(const Argv& argv, platform::ServiceSettings& s) {
    for (size_t i = 2; i < argv.size(); ++i) {
        const std::string opt = Lower(argv[i]);
        if (opt == "--interactive") {
            s.interactive = true;
            continue;
        }
        if (opt != "--username" && opt != "--password" && opt != "--startup") {
            std::cout << "Unknown option " << argv[i] << std::endl;
            return false;
        }
        if (i + 1 >= argv.size()) {
            std::cout << "Option " << argv[i] << " needs a value" << std::endl;
            return false;
        }
        const std::string& v = argv[++i];
        if (opt == "--username") s.user = v;
        if (opt == "--password") s.password = v;
        if (opt == "--startup") {
            s.startup = Lower(v);
            if (s.startup != "manual" && s.startup != "auto" && s.startup != "disabled") {
                std::cout << "--startup takes manual, auto or disabled, not " << v << std::endl;
                return false;
            }
        }
    }
    return true;
}

int Report(unsigned long rc, const std::string& done, const std::string& failed) {
    if (rc == platform::kServiceOk)
        std::cout << done << std::endl;
    else
        std::cout << "Error " << failed << ": " << platform::ServiceErrorText(rc) << " (" << rc << ")"
                  << std::endl;
    return static_cast<int>(rc);
}

// The service command line: install, update, remove, start, stop.
int HandleServiceCommandLine(const Argv& argv) {
    const std::string cmd = Lower(argv[1]);
    const bool configures = cmd == "install" || cmd == "update";
    if (!configures && cmd != "remove" && cmd != "start" && cmd != "stop") {
        PrintUsage(argv);
        return 1;
    }
    platform::ServiceSettings s;
    s.startup.clear();
    if (configures && !ReadServiceOptions(argv, s)) {
        PrintUsage(argv);
        return 1;
    }
    // The service manager starts this very program, with no arguments.
    s.command = "\"" + platform::PathUtf8(platform::ExecutablePath()) + "\"";
    const std::string& name = kService.name;
    if (cmd == "install") {
        std::cout << "Installing service " << name << std::endl;
        return Report(platform::InstallService(kService, s), "Service installed", "installing service");
    }
    if (cmd == "update") {
        std::cout << "Changing service configuration" << std::endl;
        return Report(platform::UpdateService(kService, s), "Service updated", "updating service");
    }
    if (cmd == "remove") {
        std::cout << "Removing service " << name << std::endl;
        return Report(platform::RemoveService(name), "Service removed", "removing service");
    }
    if (cmd == "start") {
        std::cout << "Starting service " << name << std::endl;
        return Report(platform::StartInstalledService(name, kServiceWaitMs), "Service started", "starting service");
    }
    std::cout << "Stopping service " << name << std::endl;
    return Report(platform::StopInstalledService(name, kServiceWaitMs), "Service stopped", "stopping service");
}

// The service's body: the same agent as a foreground run.
void RunService(const Argv& argv) {
    std::unique_ptr<TarvexAgentService> agent;
    try {
        agent = std::make_unique<TarvexAgentService>(argv);
    } catch (const std::exception& e) {
        LogErrorMsg(ErrorDetail(e, "starting agent"));
        return;
    }
    g_runningAgent = agent.get();
    if (g_stopEarly) agent->SvcStop();
    agent->SvcDoRun();
    g_runningAgent = nullptr;
}

}  // namespace

const char* const kAppUsage =
    "\n"
    "SQL DB Commands\n"
    "===============    \n"
    "    dbtypes              - list available db types (connectors)\n"
    "    dbdiscover [write]   - run autodiscover (optionally update auto cfg)\n"
    "    dbconnect  [<name>]  - connectivity test only\n"
    "    dbtables   [<name>]  - dump tables and table policy\n"
    "    dbscan     [<name>]  - simulate a scan, dumping to console\n"
    "    dbcounts   [<name>]  - dump fast row counts for tables\n"
    "    \n"
    "    Note: <name> corresponds to a [db.name] entry in tarvexagent.cfg\n"
    "\n"
    "Agent Commands\n"
    "==============\n"
    "    spinlog       - Print contents of trace spinlog\n"
    "    capjob        - (use with 'run') capture job from server to a file (don't run it) then "
    "quit\n"
    "    runjob <file> - (use with 'run') run captured job from file (for testing) \n"
    "    commtest      - Test connectivity to configured Tarvex server\n"
    "    commtest 10   - Specify commtest timeout 10 seconds (default is 20 sec)\n"
    "    curvekey      - Print the agent's CURVE public key (made at first use) for the server\n"
    "    fda           - (MacOS-only) Check for Full Disk Access permission";

// Only Windows has a service manager; a foreground word runs in the console.
bool InServiceMode() { return g_serviceMode; }

// Compares whole arguments at any position, so "commtest 10" counts through its first word, while
// "running" does not match "run".
bool ForegroundArgv(const Argv& argv) {
    for (const auto& a : argv) {
        std::string l = Lower(a);
        for (const char* w : kForegroundWords)
            if (l == w) return true;
    }
    return false;
}

std::optional<int> AgentCommands(const Argv& argv) {
    if (argv.size() < 2) return std::nullopt;
    std::string cmd = Lower(argv[1]);
    if (cmd == "dbtypes" || cmd == "dbmodules") {
        std::cout << sqlscan::ModuleRegistry::Get().ListingText() << std::flush;
        return 0;
    }
    if (cmd == "curvekey") {
        // The key the server's list of allowed agents needs; the pair stays in certs.
        try {
            CfgTree cfg = CfgTree::object();
            std::vector<std::string> log;
            LoadConfigFile(cfg, kConfigFileName, log);
            InitDirs("Agent", cfg, log);
            auto pair = AgentCurvePair(CfgGet<std::string>(cfg, "dirs", "certs", ""), true);
            std::cout << pair.publicKey << std::endl;
            return 0;
        } catch (const std::exception& e) {
            std::cerr << ErrorDetail(e, "curvekey") << std::endl;
            return 1;
        }
    }
    if (cmd == "spinlog" || cmd == "tracelog") {
        try {
            SpinLog ring("agent");
            for (const auto& line : ring.yield_text_log()) std::cout << line << "\n";
            std::cout << std::flush;
            return 0;
        } catch (const std::exception& e) {
            std::cerr << ErrorDetail(e, "spinlog") << std::endl;
            return 1;
        }
    }
    if (plat::MAC && (cmd == "fda" || cmd == "checkfda")) {
        if (CheckMacFullDiskAccess()) {
            std::cout << "MacOS full disk access appears to be ok" << std::endl;
            return 0;
        }
        std::cout << "Warning: MacOS full disk access seems to be Denied. Please request the user "
                     "enable it."
                  << std::endl;
        return 1;
    }
    return std::nullopt;
}

void PrintUsage(const Argv& argv) {
    std::string prog = argv.empty() ? "tarvexagent" : argv[0];
    std::string svcWord = InServiceMode() ? "[service options]" : "";
    std::cout << "\n" << buildinfo::VBANNER << "\n\nUsage: " << prog << " " << svcWord << " command\n";
    if (InServiceMode()) std::cout << kServiceUsage << "\n";
    if (!g_usage.empty()) std::cout << g_usage << "\n";
    std::cout << kRunUsage << "\n" << std::flush;
}

void LogErrorMsg(const std::string& text) {
    if (InServiceMode() && platform::WriteEventLog(kService.name, platform::EventKind::Error, text)) return;
    std::cout << "[ERROR]   " << text << std::endl;
}

void LogInfoMsg(const std::string& text) {
    if (InServiceMode() && platform::WriteEventLog(kService.name, platform::EventKind::Information, text)) return;
    std::cout << text << std::endl;
}

std::string ErrorDetail(const std::exception& failure, const std::string& task,
                        const std::vector<std::string>* log_lines, std::optional<bool> error_first) {
    // Without an explicit choice the order follows the mode: outside service mode the error comes
    // last, where a console user sees it without scrolling back.
    bool errFirst = error_first.value_or(InServiceMode());
    // Blocks are gathered with the error first and reversed at the end if needed. With a task and
    // no log, the console order becomes trace, build line, "During: ", error.
    std::vector<std::string> blocks;
    blocks.push_back(ErrorKind(failure) + ":  " + failure.what());
    if (!task.empty()) blocks.push_back("During: " + task);
    blocks.push_back(buildinfo::VLINE);
    std::string trace = Trim(ErrorTrace(failure));
    if (!errFirst) {
        // The trace's last line repeats the error line, which comes last here.
        auto nl = trace.rfind('\n');
        // A trace of one line holds nothing but the repeated error, so it becomes empty and its
        // block is dropped.
        trace = nl == std::string::npos ? "" : Trim(trace.substr(0, nl));
    }
    if (!trace.empty()) blocks.push_back(trace);
    // A null pointer leaves the log block out, but an empty list still adds the "Log:" heading.
    if (log_lines) {
        std::string log = "Log:\n";
        for (size_t i = 0; i < log_lines->size(); ++i) log += (i ? "\n" : "") + (*log_lines)[i];
        blocks.push_back(log);
    }
    if (!errFirst) std::reverse(blocks.begin(), blocks.end());
    std::string out;
    // The separator goes before each block except the first, so the report has no blank lines at
    // either end.
    for (size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
    return out;
}

std::string FolderPathsMessage(const std::vector<std::string>& lines) {
    std::string out = "\nFolder paths:\n";
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out + "\n";
}

void SetPrintLogFolder(const std::string& folder) { g_printLogFolder = folder; }

void SinkStdout::write(const std::string& data) {
    if (g_printLogFolder.empty()) return;
    std::string file = name_;
    // Dots become underscores, so the name "a.b" writes to print_a_b.log.
    std::replace(file.begin(), file.end(), '.', '_');
    try {
        // The file is opened again for each write, in append mode, so earlier output stays and a
        // changed folder takes effect with the next call.
        auto fd =
            safefs::OpenWrite(std::filesystem::path(g_printLogFolder) / ("print_" + file + ".log"),
                              safefs::kGroupFile, safefs::WriteMode::Append);
        safefs::WriteAll(fd.get(), data);
    } catch (const std::exception&) {
        // What a service prints is kept when it can be; never written through a link.
    }
}

// Probes access by trying to list folders: one existing Documents or Desktop that cannot be opened
// gives false. Homes without these folders do not count against the result.
bool CheckMacFullDiskAccess() {
    if (!plat::MAC) return false;
    namespace fs = std::filesystem;
    std::error_code ec;
    // The error_code overload reports a refused listing through ec instead of throwing.
    fs::directory_iterator users("/Users", ec);
    if (ec) return false;
    for (const auto& home : users) {
        if (!home.is_directory(ec)) continue;
        for (const char* sub : {"Documents", "Desktop"}) {
            fs::path p = home.path() / sub;
            if (!fs::exists(p, ec)) continue;
            // Opening the iterator is the whole test; its entries are not read.
            fs::directory_iterator it(p, ec);
            if (ec) return false;
        }
    }
    return true;
}

int Startup(const Argv& argv, const AppCommandsFn& appCommands, const std::string& usage) {
    g_usage = usage;
    g_serviceMode = plat::WINDOWS && !ForegroundArgv(argv);
    if (argv.size() > 1 && appCommands) {
        if (auto rc = appCommands(argv)) return *rc;
    }
    if (ForegroundArgv(argv)) {
        std::unique_ptr<TarvexAgentService> agent;
        try {
            agent = std::make_unique<TarvexAgentService>(argv);
        } catch (const std::exception& e) {
            std::cout << ErrorDetail(e, "starting agent") << std::endl;
            return 1;
        }
        g_runningAgent = agent.get();
        platform::InstallStopHandler(OnStopRequest);
        int rc = agent->exitCode();
        try {
            agent->SvcDoRun();
        } catch (const std::exception& e) {
            std::cout << ErrorDetail(e, "running agent") << std::endl;
            rc = 1;
        }
        // A later stop request does nothing once the agent is gone.
        g_runningAgent = nullptr;
        agent.reset();
        return rc;
    }
    if (!InServiceMode()) {
        PrintUsage(argv);
        return 0;
    }
    KeepServiceOutput();
    if (argv.size() > 1) {
        WarnIfInstallFromWeirdDrive(argv);
        const int rc = HandleServiceCommandLine(argv);
        if (rc == static_cast<int>(platform::kServiceAccessDenied))
            std::cout << "Sorry, Administrator-level access is needed for the selected operation."
                      << std::endl;
        return rc;
    }
    const unsigned long rc = platform::RunAsService(kService.name, [&] { RunService(argv); },
                                                    OnStopRequest);
    if (rc == platform::kServiceNotHosted) {
        PrintUsage(argv);
        return 0;
    }
    if (rc != platform::kServiceOk)
        std::cout << "The service could not start: " << platform::ServiceErrorText(rc) << " (" << rc
                  << ")" << std::endl;
    return static_cast<int>(rc);
}

}  // namespace tvx::startup
