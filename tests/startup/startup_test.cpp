#include "startup/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/errors.h"
#include "sqlscan/connectorregistry.h"
#include "startup/buildinfo.h"
#include "startup/instancelock.h"
#include "support/proc.h"

namespace fs = std::filesystem;
using namespace tvx;
using tvxtest::RunProcess;

namespace {

// A scratch folder with a configuration that keeps every folder inside it.
struct AgentDir {
    fs::path dir;
    explicit AgentDir(const std::string& name) {
        dir = fs::temp_directory_path() / ("tvx-startup-" + name + "-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~AgentDir() { fs::remove_all(dir); }
    std::string WriteCfg(const std::string& text) {
        fs::path p = dir / "tarvexagent.cfg";
        std::ofstream(p) << text;
        return p.string();
    }
    std::string DirsSection() const {
        return "[dirs]\nroot = \"" + (dir / "var").string() + "\"\ntemp = \"" +
               (dir / "temp").string() + "\"\n";
    }
    tvxtest::ProcResult Run(std::vector<std::string> args, const std::string& cfg) {
        args.insert(args.begin(), TVX_AGENT_EXE);
        // The output is compared from its first byte: keep libmongoc's counters
        // out of /dev/shm, where a stale file of a killed process with the same
        // pid makes it warn on stderr.
        return RunProcess(args, {{"TARVEX_AGENT_CFG", cfg}, {"MONGOC_DISABLE_SHM", "1"}}, 60);
    }
};

std::string UsageText() {
    return "\n" + buildinfo::VBANNER + "\n\nUsage: " + TVX_AGENT_EXE + "  command\n" +
           startup::kAppUsage +
           "\n\nRun Commands\n============\n"
           "    foreground   - Start in foreground mode (ctrl-c to shutdown) \n"
           "    run          - Start in foreground mode (same as 'foreground')\n";
}

}  // namespace

TEST(Startup, UsageWithoutArgumentsAndForNonCommands) {
    AgentDir d("usage");
    std::string cfg = d.WriteCfg(d.DirsSection());
    // "install" is no foreground word outside Windows; "fda" is macOS-only.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"install"}, {"fda"}}) {
        auto r = d.Run(args, cfg);
        EXPECT_EQ(r.rc, 0);
        // The banner's commit line depends on when each binary was linked.
        auto skipBanner = [](const std::string& s) { return s.substr(s.find("\n\nUsage: ")); };
        EXPECT_EQ(r.out.rfind("\nTarvex Agent " + buildinfo::VRELEASE + "\n", 0), 0u)
            << r.out.substr(0, 300);
        EXPECT_EQ(skipBanner(r.out), skipBanner(UsageText())) << (args.empty() ? "" : args[0]);
    }
}

TEST(Startup, TraceRingIsWindowsOnly) {
    AgentDir d("spinlog");
    std::string cfg = d.WriteCfg(d.DirsSection());
    for (const char* word : {"spinlog", "TRACELOG"}) {
        auto r = d.Run({word}, cfg);
        EXPECT_EQ(r.rc, 1) << word;
        EXPECT_NE(r.out.find("spinlog is currently windows-only"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("messages recorded"), std::string::npos) << r.out;
    }
}

TEST(Startup, ForegroundWordsIgnoreCaseAndPosition) {
    for (const char* w : {"run", "RUN", "Foreground", "foregruond", "COMMTEST", "capjob"})
        EXPECT_TRUE(startup::ForegroundArgv({"prog", "x", w})) << w;
    EXPECT_TRUE(startup::ForegroundArgv({"/opt/run"}) == false);
    EXPECT_TRUE(startup::ForegroundArgv({"run"}));  // the program path counts too
    EXPECT_FALSE(startup::ForegroundArgv({"prog", "install", "dbtypes"}));
}

TEST(Startup, DbtypesListsRegistryOnlyAsFirstArgument) {
    AgentDir d("dbtypes");
    std::string cfg = d.WriteCfg(d.DirsSection());
    auto r = d.Run({"DBTYPES", "run"}, cfg);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("Available database types:\n", 0), 0u) << r.out;
    // SQL Server is reached through the FreeTDS ODBC driver off Windows.
    EXPECT_NE(r.out.find("\nsqlserver   : Ok\n"), std::string::npos) << r.out;
    // Access files are read through the mdbtools ODBC driver off Windows.
    EXPECT_NE(r.out.find("\naccess      : Ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nsqlite      : Ok\n"), std::string::npos) << r.out;
    // "run dbtypes" is a run: dbtypes only counts as the first argument.
    auto run = d.Run({"run", "dbtypes"}, cfg);
    EXPECT_EQ(run.out.find("Available database types:"), std::string::npos);
    EXPECT_NE(run.out.find("Folder paths:"), std::string::npos) << run.out;
}

TEST(Startup, MissingServerIsReportedThroughErrorReport) {
    AgentDir d("noserver");
    auto r = d.Run({"RUN"}, d.WriteCfg(d.DirsSection()));
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("During: agent start/run"), std::string::npos) << r.out;
    // Console order: the error line is the last line of the report.
    EXPECT_NE(r.out.find("ConfigError:  Please specify 'server' setting in [agent] section of "
                         "tarvexagent.cfg\n"),
              std::string::npos)
        << r.out;
}

TEST(Startup, TomlErrorReportsConfigLoadThenProblemLine) {
    AgentDir d("badtoml");
    auto r = d.Run({"run"}, d.WriteCfg("[agent\nserver = 1\n"));
    EXPECT_EQ(r.rc, 0);
    auto report = r.out.find("[ERROR]   Log:\nINFO - Config file ");
    auto during = r.out.find("During: config load");
    auto problem = r.out.find("[ERROR]   TarvexAgent: Problem with config file or service startup");
    ASSERT_NE(report, std::string::npos) << r.out;
    ASSERT_NE(during, std::string::npos);
    ASSERT_NE(problem, std::string::npos);
    EXPECT_LT(report, during);
    EXPECT_LT(during, problem);
}

TEST(Startup, FolderSetupFailures) {
    AgentDir d("folders");
    struct Case {
        std::string cfg;
        std::vector<std::string> args;
        std::string expect;
    } cases[] = {
        // runtest with one colon only
        {d.DirsSection(), {"run", "runtest:abc"}, "runtest:<agent id>:<hibernation seconds>"},
        // a temporary folder that would empty the whole file system
        {"[dirs]\nroot = \"" + (d.dir / "var").string() + "\"\ntemp = \"/\"\n", {"run"}, "/"},
    };
    const auto rootPerms = fs::status("/").permissions();
    for (const auto& c : cases) {
        auto r = d.Run(c.args, d.WriteCfg(c.cfg));
        EXPECT_EQ(r.rc, 0);
        EXPECT_NE(r.out.find("During: folder setup"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("TarvexAgent: Problem with config file or service startup"),
                  std::string::npos);
    }
    EXPECT_TRUE(fs::exists("/etc/passwd"));  // nothing was emptied
    EXPECT_EQ(fs::status("/").permissions(), rootPerms);  // nor opened to everyone
}

TEST(Startup, TempFolderIsEmptiedAtStart) {
    AgentDir d("cleantemp");
    fs::create_directories(d.dir / "temp" / "sub" / "deeper");
    std::ofstream(d.dir / "temp" / "file.txt") << "x";
    std::ofstream(d.dir / "temp" / "sub" / "deeper" / "f") << "y";
    // A link inside goes as a link; what it points at stays.
    fs::create_directories(d.dir / "outside");
    std::ofstream(d.dir / "outside" / "keep") << "z";
    fs::create_directory_symlink(d.dir / "outside", d.dir / "temp" / "dirlink");
    fs::create_symlink(d.dir / "outside" / "keep", d.dir / "temp" / "filelink");
    auto r = d.Run({"run"}, d.WriteCfg(d.DirsSection()));
    EXPECT_TRUE(fs::is_empty(d.dir / "temp")) << r.out;
    EXPECT_TRUE(fs::exists(d.dir / "outside" / "keep"));
}

TEST(Startup, SecondAgentOnTheSameDataFolderIsRefused) {
    AgentDir d("lock");
    std::string cfg = d.WriteCfg(d.DirsSection());
    fs::create_directories(d.dir / "var" / "data");
    fs::create_directories(d.dir / "temp");
    std::ofstream(d.dir / "temp" / "in-use") << "x";
    {
        // The running agent, as far as the lock goes.
        startup::InstanceLock first(d.dir / "var" / "data");
        EXPECT_THROW(startup::InstanceLock again(d.dir / "var" / "data"),
                     startup::AgentRunningError);
        auto r = d.Run({"run"}, cfg);
        EXPECT_EQ(r.rc, startup::kExitAlreadyRunning) << r.out;
        EXPECT_NE(r.out.find("Another Tarvex agent (process " + std::to_string(getpid()) +
                             ") is already running with the data folder " +
                             (d.dir / "var" / "data").string()),
                  std::string::npos)
            << r.out;
        // Its temporary folder is left alone.
        EXPECT_TRUE(fs::exists(d.dir / "temp" / "in-use"));
        // Commands that start no agent need no lock.
        EXPECT_EQ(d.Run({"dbtypes"}, cfg).rc, 0);
    }
    // Once the first one is gone the next one starts (and fails later for
    // want of a server), emptying the temporary folder.
    auto r = d.Run({"run"}, cfg);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out.find("already running"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(d.dir / "temp" / "in-use"));
    std::ifstream pid(d.dir / "var" / "data" / startup::kPidFileName);
    long written = 0;
    pid >> written;
    EXPECT_GT(written, 0);
    EXPECT_NE(written, static_cast<long>(getpid()));
}

TEST(ErrorDetail, ConsoleOrderPutsErrorLineLast) {
    std::vector<std::string> lines{"INFO - one", "ERR  - two"};
    ConfigError e("bad value");
    std::string console = startup::ErrorDetail(e, "config load", &lines, false);
    std::string service = startup::ErrorDetail(e, "config load", &lines, true);
    EXPECT_EQ(console, "Log:\nINFO - one\nERR  - two\n\n" + buildinfo::VLINE +
                           "\n\nDuring: config load\n\nConfigError:  bad value");
    EXPECT_EQ(service, "ConfigError:  bad value\n\nDuring: config load\n\n" + buildinfo::VLINE +
                           "\n\nConfigError: bad value\n\nLog:\nINFO - one\nERR  - two");
    std::invalid_argument generic("nope");
    EXPECT_EQ(startup::ErrorDetail(generic, "", nullptr, false), buildinfo::VLINE + "\n\nError:  nope");
}

TEST(BuildInfo, FieldForms) {
    EXPECT_EQ(buildinfo::VDESC, buildinfo::VRELEASE);
    EXPECT_EQ(buildinfo::VBUILDTIME.size(), 12u);
    EXPECT_EQ(buildinfo::VGIT.size(), 40u);
    std::string title = "Tarvex Agent " + buildinfo::VRELEASE;
    EXPECT_EQ(buildinfo::VLINE.rfind(title + "   (", 0), 0u);
    auto nl = buildinfo::VBANNER.find('\n');
    EXPECT_EQ(buildinfo::VBANNER.substr(0, nl), title);
    EXPECT_EQ(buildinfo::VBANNER.substr(nl + 1, title.size()), std::string(title.size(), '='));
}

TEST(ConnectorRegistry, NamesAliasesAndStatuses) {
    const auto& reg = sqlscan::ModuleRegistry::Get();
    struct {
        const char* in;
        const char* out;
    } names[] = {{"MSSQL", "sqlserver"}, {"mssql", "sqlserver"}, {"SqlServer", "sqlserver"},
                 {"PG", "postgresql"},   {"MariaDB", "mysql"},   {"InnoDB", "mysql"},
                 {"Oracle", "oracle"},   {"sqlite3", "sqlite"},  {"mongodb", "mongo"},
                 {"msaccess", "access"}};
    for (auto n : names) EXPECT_EQ(reg.CheckModName(n.in), n.out) << n.in;
    try {
        reg.CheckModName("DB2");
        FAIL() << "db2 resolved";
    } catch (const TvxError& e) {
        EXPECT_STREQ(e.what(), "Database type/connector 'db2' not found");
    }
    // Loaded connectors are listed before unavailable ones.
    sqlscan::ModuleRegistry mixed(
        {{"winonly", []() -> sqlscan::ConnectorFactory { throw TvxError("Windows only"); }},
         {"ok", [] {
              return sqlscan::ConnectorFactory([](const sqlscan::Facilities&, sqlscan::Instance) {
                  return std::unique_ptr<sqlscan::Connector>();
              });
          }}});
    EXPECT_EQ(mixed.ListingText(),
              "Available database types:\nok          : Ok\nwinonly     : N/A: (Windows only)\n");
    // A long load failure keeps only its last 1024 characters.
    std::string longMsg(1500, 'a');
    longMsg += "END";
    sqlscan::ModuleRegistry custom({{"x", [&]() -> sqlscan::ConnectorFactory {
                                         throw TvxError(longMsg);
                                     }}});
    const auto& st = custom.Entries().at(0).status;
    EXPECT_EQ(st.size(), std::string("N/A: ()").size() + 1024);
    EXPECT_EQ(st.substr(st.size() - 4), "END)");
}
