// Pieces the database scan benchmarks share beside hitsink.h: Luhn-valid test
// card numbers and the configuration of an in-process "chd_sql" job.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "cnc/ipc.h"
#include "hitsink.h"
#include "support/luhn.h"

namespace sqlbench {

using tvxbench::ThreadCpu;

// Luhn-valid 16-digit Visa test-range number from a row number.
inline std::string Card(long n) {
    return tvxtest::WithLuhnDigit("4000" + std::to_string(100000000000L + n).substr(0, 11));
}

// The configuration of a "dbscan" job over the entries `db`, its records going
// to `sink`, the hit passphrase in `dir`/certs, the outbox under `dir`/low.
inline nlohmann::json JobConfig(tvxbench::HitSink& sink, const std::filesystem::path& dir,
                                const nlohmann::json& db,
                                const nlohmann::json& sqlScanner = nlohmann::json::object()) {
    return {{"agent",
             {{"server", "127.0.0.1"},
              {"cmd_port", sink.CmdPort()},
              {"hit_port", sink.HitPort()},
              {"agent_id", "0123456789abcdef0123456789abcdef"},
              {"done_flush_wait", 10.0}}},
            {"dirs",
             {{"app", TVX_BIN_DIR},
              {"certs", (dir / "certs").string()},
              {"log", dir.string()},
              {"lowdata", (dir / "low").string()}}},
            {"logging", {{"file_enable", false}, {"master_level", "CRITICAL"}}},
            {"job", {{"job_name", "bench"}, {"testing", false}}},
            {"PARMS", {{"cmdline", "dbscan"}}},
            {"sql_scanner", sqlScanner},
            {"path_reporter", {{"allowed_statuses", {"scanned", "tableok"}}}},
            {"db", db}};
}

// Wall seconds of a shell command (a database's own client reading the table,
// its output to /dev/null), or a negative number when it failed.
inline double TimeCommand(const std::string& cmd) {
    const auto w0 = std::chrono::steady_clock::now();
    const int rc = std::system((cmd + " > /dev/null").c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    return rc == 0 ? s : -1;
}

// The job's stop event as a job process has it: a named event on a real
// inter-process channel, so each check costs what it costs in a job.
struct StopEvent {
    std::pair<std::unique_ptr<tvx::IpcChannel>, std::unique_ptr<tvx::IpcChannel>> ends =
        tvx::IpcChannel::Pair();
    std::function<bool()> Fn() const {
        tvx::IpcEvent ev(ends.second.get(), "stopEvent");
        return [ev] { return ev.IsSet(); };
    }
};

}  // namespace sqlbench
