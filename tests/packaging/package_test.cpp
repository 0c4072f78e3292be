// The Debian package, made from this build tree, extracted into a scratch root
// (never the real /): its contents, its unit, and the installed agent running
// a job against the development collector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "config/foldersconfigs.h"
#include "support/fsjob_run.h"
#include "support/proc.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using tvxtest::ProcResult;
using tvxtest::RunProcess;

namespace {

const std::string kCollector = std::string(TVX_BIN_DIR) + "/tarvex-collector";

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string Which(const std::string& prog) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / prog).c_str(), X_OK) == 0)
            return (fs::path(dir) / prog).string();
    return "";
}

// Runs `script` (sh, with $0 = the scratch root's opt folder and $1...) in a
// private mount namespace where that folder is mounted on /opt: the extracted
// package then sits at /opt/brinvale for the programs started there, and
// nothing outside this process tree sees it.
std::vector<std::string> InOptNamespace(const fs::path& scratchOpt, const std::string& script,
                                        const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{Which("unshare")};
    if (geteuid() != 0) argv.push_back("--map-root-user");
    for (const char* a : {"--mount", "--propagation", "private", "--", "/bin/sh", "-c"})
        argv.push_back(a);
    argv.push_back("mount --bind \"$0\" /opt && " + script);
    argv.push_back(scratchOpt.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool CanUseOptNamespace(const fs::path& scratchOpt) {
    if (Which("unshare").empty() || !fs::is_directory("/opt")) return false;
    auto r = RunProcess(InOptNamespace(scratchOpt, "test -x /opt/brinvale/tarvexagent"), {}, 20);
    return r.rc == 0;
}

}  // namespace

// Which data folder the agent picks by where it lies: the package relies on this.
TEST(Package, DataFolderFollowsTheInstallLocation) {
    EXPECT_EQ(tvx::DefaultRootFolder("/opt/brinvale"), fs::path("/opt/brinvale/var"));
    EXPECT_EQ(tvx::DefaultRootFolder("/srv/x/opt/brinvale"), fs::path("/srv/x/opt/brinvale/var"));
    EXPECT_EQ(tvx::DefaultRootFolder("/opt/brinvale-old"), fs::path("/opt/brinvale-old/var"));
}

TEST(Package, BuildsExtractsAndRunsAJob) {
    unsetenv("TARVEX_AGENT_CFG");  // the packaged agent finds its configuration itself
    tvxtest::TempDir tmp("tvx_package");
    const fs::path out = tmp.path() / "out", root = tmp.path() / "root";

    // 1. The package from this build tree's binaries.
    auto built =
        RunProcess({TVX_CPACK_EXE, "--config", TVX_CPACK_CONFIG, "-B", out.string()}, {}, 240);
    ASSERT_EQ(built.rc, 0) << built.out;
    std::string arch = Trim(RunProcess({"/usr/bin/dpkg", "--print-architecture"}).out);
    const fs::path deb =
        out / ("tarvex-agent_" + std::string(TVX_PROJECT_VERSION) + "_" + arch + ".deb");
    ASSERT_TRUE(fs::is_regular_file(deb)) << built.out;

    auto info = RunProcess({"/usr/bin/dpkg-deb", "-I", deb.string()});
    ASSERT_EQ(info.rc, 0) << info.out;
    EXPECT_NE(info.out.find("Package: tarvex-agent"), std::string::npos) << info.out;
    EXPECT_TRUE(std::regex_search(info.out, std::regex("Depends:.*libzmq5"))) << info.out;
    for (const char* script : {"postinst", "prerm", "postrm"})
        EXPECT_NE(info.out.find(script), std::string::npos) << info.out;
    auto list = RunProcess({"/usr/bin/dpkg-deb", "-c", deb.string()});
    ASSERT_EQ(list.rc, 0) << list.out;
    EXPECT_TRUE(std::regex_search(
        list.out, std::regex("-rwxr-xr-x root/root .* \\./opt/brinvale/tarvexagent\n")))
        << list.out;
    for (const char* f : {"./opt/brinvale/libcorva.so", "./opt/brinvale/tarvexagent.cfg.sample",
                          "./lib/systemd/system/tarvex-agent.service"})
        EXPECT_NE(list.out.find(f), std::string::npos) << f << "\n" << list.out;
    EXPECT_EQ(list.out.find("collector"), std::string::npos)
        << "the collector is a development tool";
    EXPECT_EQ(list.out.find("test_"), std::string::npos) << list.out;

    // 2. Extracted into a scratch root; the agent runs from there.
    auto x = RunProcess({"/usr/bin/dpkg", "-x", deb.string(), root.string()});
    ASSERT_EQ(x.rc, 0) << x.out;
    const fs::path app = root / "opt" / "brinvale";
    auto types = RunProcess({(app / "tarvexagent").string(), "dbtypes"}, {}, 30);
    EXPECT_EQ(types.rc, 0) << types.out;
    EXPECT_NE(types.out.find("Available database types:"), std::string::npos) << types.out;

    const bool ns = CanUseOptNamespace(root / "opt");
    const fs::path unit = root / "lib/systemd/system/tarvex-agent.service";

    // 3. The unit, where systemd-analyze is present.
    if (std::string sa = Which("systemd-analyze"); !sa.empty()) {
        ProcResult v;
        if (ns) {
            v = RunProcess(InOptNamespace(root / "opt", "exec \"$1\" verify --man=no \"$2\"",
                                          {sa, unit.string()}),
                           {}, 60);
        } else {
            // No namespace: the same unit with its program path moved to the scratch root.
            std::ifstream in(unit);
            std::stringstream text;
            text << in.rdbuf();
            fs::path copy = tmp.path() / "tarvex-agent.service";
            std::ofstream(copy) << std::regex_replace(text.str(),
                                                      std::regex("ExecStart=/opt/brinvale/"),
                                                      "ExecStart=" + app.string() + "/");
            v = RunProcess({sa, "verify", "--man=no", copy.string()}, {}, 60);
        }
        EXPECT_EQ(v.rc, 0) << v.out;
        EXPECT_EQ(v.out.find("tarvex-agent.service:"), std::string::npos) << v.out;
    } else {
        std::cout << "[ NOTE ] systemd-analyze not installed: unit not verified\n";
    }

    // 4. A job over the sample tree against the collector. With a mount
    // namespace the package lies at /opt/brinvale and the agent runs in its
    // packaged mode: configuration from /opt/brinvale/tarvexagent.cfg, data in
    // /opt/brinvale/var. Without one, the extracted tree runs in its
    // development layout (data beside the executable).
    tvxtest::FsJobRun run(tmp.path());
    ASSERT_TRUE(
        run.StartCollector(kCollector, "pkg_fs", fs::path(TVX_FIXTURES_DIR) / "sample-tree"))
        << run.CollectorOutput();
    const std::string cfg = run.AgentConfig("temp = \"" + (tmp.path() / "temp").string() + "\"");
    std::string dataRoot;
    if (ns) {
        std::ofstream(app / "tarvexagent.cfg") << cfg;
        ASSERT_TRUE(run.RunAgent(InOptNamespace(root / "opt", "exec /opt/brinvale/tarvexagent run"),
                                 {}, 120))
            << run.CollectorOutput() << run.AgentOutput();
        EXPECT_NE(run.AgentOutput().find("Config file /opt/brinvale/tarvexagent.cfg found"),
                  std::string::npos)
            << run.AgentOutput();
        dataRoot = "/opt/brinvale/var";
    } else {
        std::cout << "[ NOTE ] no mount namespace here: the extracted agent runs in its "
                     "development layout\n";
        std::ofstream(tmp.path() / "agent.cfg") << cfg;
        ASSERT_TRUE(run.RunAgent({(app / "tarvexagent").string(), "run"},
                                 {{"TARVEX_AGENT_CFG", (tmp.path() / "agent.cfg").string()}}, 120))
            << run.CollectorOutput() << run.AgentOutput();
        dataRoot = (app / "var").string();
    }
    EXPECT_NE(run.AgentOutput().find("root folder access OK      " + dataRoot + "\n"),
              std::string::npos)
        << run.AgentOutput();
    EXPECT_TRUE(fs::is_regular_file(app / "var" / "logs" / "tarvexagent.log"));

    auto report =
        RunProcess({kCollector, "report", "--db", run.Db().string(), "--format", "json"}, {}, 30);
    ASSERT_EQ(report.rc, 0) << report.out;
    std::istringstream lines(report.out);
    std::string line;
    int hits = 0;
    nlohmann::json summary;
    while (std::getline(lines, line)) {
        auto j = nlohmann::json::parse(line);
        if (j["record"] == "hit")
            ++hits;
        else
            summary = j;
    }
    EXPECT_EQ(hits, 4) << report.out;  // the sample tree's four published test numbers
    EXPECT_EQ(summary.value("state", ""), "DONE") << report.out;
}
