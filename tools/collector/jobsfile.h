// The collector's jobs file: the job list it hands out as YOUR_JOBS.
//
// Accepted forms (JSON text, date-times as DTFMT1 objects):
//   {"J1": {job record}, ...}    mapping job identifier -> job record, sent as is
//   [{"jid": "J1", ...}, ...]    list of job records, keyed by their "jid"
// For demos and tests, a record's "start" or "end" may also be the text "now",
// "now+SECONDS" or "now-SECONDS": it becomes the local date-time at loading.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace tvx::collector {

/// Reads and resolves a jobs file. Throws TvxError naming the file on failure.
nlohmann::json LoadJobsFile(
    const std::filesystem::path& path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// Same for jobs given as text (`origin` names the source in messages).
nlohmann::json ParseJobs(std::string_view text, const std::string& origin,
                         std::chrono::system_clock::time_point now);

}  // namespace tvx::collector
