#include "startup/startup.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "base/text.h"
#include "cnc/curve.h"
#include "config/errors.h"
#include "config/foldersconfigs.h"
#include "config/plat.h"
#include "platform/console.h"
#include "platform/safefs.h"
#include "sqlscan/connectorregistry.h"
#include "startup/agentservice.h"
#include "startup/buildinfo.h"

namespace tvx::startup {
namespace {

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

// The running agent, reachable from the signal handler while SvcDoRun runs.
TarvexAgentService* volatile g_runningAgent = nullptr;

void OnStopRequest() {
    if (auto* a = g_runningAgent) a->SvcStop();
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

bool InServiceMode() { return false; }  // no service manager outside Windows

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
        // The trace ring lives in named shared memory that only Windows builds keep.
        std::cerr << ErrorDetail(NotImplementedError("spinlog is currently windows-only"),
                                 "spinlog")
                  << std::endl;
        return 1;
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

void LogErrorMsg(const std::string& text) { std::cout << "[ERROR]   " << text << std::endl; }

void LogInfoMsg(const std::string& text) { std::cout << text << std::endl; }

std::string ErrorDetail(const std::exception& failure, const std::string& task,
                        const std::vector<std::string>* log_lines, std::optional<bool> error_first) {
    bool errFirst = error_first.value_or(InServiceMode());
    std::vector<std::string> blocks;
    blocks.push_back(ErrorKind(failure) + ":  " + failure.what());
    if (!task.empty()) blocks.push_back("During: " + task);
    blocks.push_back(buildinfo::VLINE);
    std::string trace = Trim(ErrorTrace(failure));
    if (!errFirst) {
        // The trace's last line repeats the error line, which comes last here.
        auto nl = trace.rfind('\n');
        trace = nl == std::string::npos ? "" : Trim(trace.substr(0, nl));
    }
    if (!trace.empty()) blocks.push_back(trace);
    if (log_lines) {
        std::string log = "Log:\n";
        for (size_t i = 0; i < log_lines->size(); ++i) log += (i ? "\n" : "") + (*log_lines)[i];
        blocks.push_back(log);
    }
    if (!errFirst) std::reverse(blocks.begin(), blocks.end());
    std::string out;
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
    std::replace(file.begin(), file.end(), '.', '_');
    try {
        auto fd =
            safefs::OpenWrite(std::filesystem::path(g_printLogFolder) / ("print_" + file + ".log"),
                              safefs::kGroupFile, safefs::WriteMode::Append);
        safefs::WriteAll(fd.get(), data);
    } catch (const std::exception&) {
        // What a service prints is kept when it can be; never written through a link.
    }
}

bool CheckMacFullDiskAccess() {
    if (!plat::MAC) return false;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator users("/Users", ec);
    if (ec) return false;
    for (const auto& home : users) {
        if (!home.is_directory(ec)) continue;
        for (const char* sub : {"Documents", "Desktop"}) {
            fs::path p = home.path() / sub;
            if (!fs::exists(p, ec)) continue;
            fs::directory_iterator it(p, ec);
            if (ec) return false;
        }
    }
    return true;
}

int Startup(const Argv& argv, const AppCommandsFn& appCommands, const std::string& usage) {
    g_usage = usage;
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
    PrintUsage(argv);
    return 0;
}

}  // namespace tvx::startup
