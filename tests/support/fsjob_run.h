// One job end to end ("chd_fs" by default, any job through a jobs file): the
// development collector hands it out, an agent executable runs it, and the
// collector's results database holds what arrived. Used where a test needs a
// results database made by a real job.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.h"
#include "support/wire_peer.h"

namespace tvxtest {

class FsJobRun {
public:
    /// `dir`: an existing folder of the test; everything goes inside it.
    explicit FsJobRun(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::ofstream(dir_ / "hitpass.txt") << "fs job run passphrase\n";
        // The agent refuses a passphrase file that others can read.
        std::filesystem::permissions(dir_ / "hitpass.txt", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
    }

    std::filesystem::path Db() const { return dir_ / "results.db"; }
    int CmdPort() const { return cmdPort_; }
    int HitPort() const { return hitPort_; }
    std::string CollectorOutput() const { return collector_ ? collector_->Output() : ""; }
    std::string AgentOutput() const { return agent_ ? agent_->Output() : ""; }

    /// Starts the collector with one chd_fs job `jid` over `tree`; it exits
    /// once the job has ended. `collectorExe`: the collector to run.
    bool StartCollector(const std::string& collectorExe, const std::string& jid,
                        const std::filesystem::path& tree,
                        const std::vector<std::string>& extra = {}) {
        WriteJob(jid, "chd_fs",
                 {"scanned", "unknown", "blacklisted", "partial", "fileerror", "tlerror",
                  "pluginerror", "peekerror", "agenterror", "notimplemented", "folder",
                  "foldererror"},
                 {{"cmdline", "scandirs"}, {"fsaction", "fsscan"}, {"dirs", {tree.string()}}});
        return StartCollectorJobs(collectorExe, extra);
    }

    /// Writes the jobs file: one job `jid` of task module `tmod`, open now,
    /// sending the path statuses `allowed`, with the job parameters `parms`.
    void WriteJob(const std::string& jid, const std::string& tmod, const nlohmann::json& allowed,
                  const nlohmann::json& parms) const {
        nlohmann::json prefs = {{"path_reporter", {{"allowed_statuses", allowed}}}};
        if (auto n = ScanAgentsForTests()) prefs["fs_scanner"] = {{"scan_agents", *n}};
        std::ofstream(dir_ / "jobs.json")
            << nlohmann::json{{jid,
                               {{"jid", jid},
                                {"tmod", tmod},
                                {"start", "now-60"},
                                {"end", "now+3600"},
                                {"prefs", prefs},
                                {"parms", parms}}}}
                   .dump();
    }

    /// TVX_TEST_SCAN_AGENTS (a number or "auto"): the file jobs of the tests
    /// run with that many scan agents instead of the default one.
    static std::optional<nlohmann::json> ScanAgentsForTests() {
        const char* v = std::getenv("TVX_TEST_SCAN_AGENTS");
        if (!v || !*v) return std::nullopt;
        if (std::string(v) == "auto") return nlohmann::json("auto");
        return nlohmann::json(std::atoi(v));
    }

    /// Starts the collector with the jobs file text `jobsJson` (any job
    /// modules); it exits once every job has ended.
    bool StartCollectorWithJobs(const std::string& collectorExe, const std::string& jobsJson,
                                const std::vector<std::string>& extra = {}) {
        std::ofstream(dir_ / "jobs.json") << jobsJson;
        return StartCollectorJobs(collectorExe, extra);
    }

    /// Starts the collector over the jobs file written by WriteJob; it exits
    /// once the job has ended.
    bool StartCollectorJobs(const std::string& collectorExe,
                            const std::vector<std::string>& extra = {}) {
        auto ready = dir_ / "collector.ready";
        std::vector<std::string> argv{collectorExe,
                                      "--db",
                                      Db().string(),
                                      "--jobs",
                                      (dir_ / "jobs.json").string(),
                                      "--passphrase-file",
                                      (dir_ / "hitpass.txt").string(),
                                      "--cmd-port",
                                      cmdHeld_.str(),
                                      "--hit-port",
                                      hitHeld_.str(),
                                      "--ready-file",
                                      ready.string(),
                                      "--exit-when-jobs-done"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        collector_ = std::make_unique<BackgroundProcess>(argv, std::map<std::string, std::string>{},
                                                         (dir_ / "collector.out").string());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline && collector_->Running()) {
            std::ifstream f(ready);
            std::string line;
            while (std::getline(f, line)) {
                if (line.rfind("cmd_port=", 0) == 0) cmdPort_ = std::stoi(line.substr(9));
                if (line.rfind("hit_port=", 0) == 0) hitPort_ = std::stoi(line.substr(9));
            }
            if (cmdPort_ > 0 && hitPort_ > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    /// Configuration text pointing an agent at the collector; `dirs` lines
    /// (TOML, may be empty) go into section [dirs], `agent` lines into [agent].
    std::string AgentConfig(const std::string& dirs, const std::string& agent = "") const {
        std::ostringstream c;
        c << "[agent]\nserver = \"127.0.0.1\"\ncmd_port = " << cmdPort_
          << "\nhit_port = " << hitPort_ << "\ndone_flush_wait = 5\nhit_passphrase_file = \""
          << (dir_ / "hitpass.txt").string() << "\"\n"
          << agent << "\n[dirs]\n"
          << dirs << "\n[logging]\nfile_level = \"DEBUG\"\n";
        return c.str();
    }

    /// Runs the agent until the collector has seen the job end (then stops the
    /// agent with SIGTERM). True when the collector ended normally in time.
    bool RunAgent(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, double timeoutSec) {
        agent_ = std::make_unique<BackgroundProcess>(argv, env, (dir_ / "agent.out").string());
        auto rc = collector_->Wait(timeoutSec);
        agent_->Signal(SIGTERM);
        agent_->Wait(10);
        return rc && *rc == 0;
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<BackgroundProcess> collector_, agent_;
    // Kept while the agent may still try them after the collector is gone.
    HeldPort cmdHeld_, hitHeld_;
    int cmdPort_ = 0, hitPort_ = 0;
};

}  // namespace tvxtest
