#include "jobsfile.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/errors.h"
#include "config/jsonconv.h"

namespace tvx::collector {

namespace {

// "now", "now+N", "now-N" (seconds, may be fractional) -> DTFMT1 object.
void ResolveRelativeTime(nlohmann::json& v, const std::string& where,
                         std::chrono::system_clock::time_point now) {
    if (!v.is_string()) return;
    const auto& s = v.get_ref<const std::string&>();
    if (s.rfind("now", 0) != 0) return;
    double offset = 0;
    if (s.size() > 3) {
        if (s[3] != '+' && s[3] != '-')
            throw TvxError(fmt::format(
                "{}: '{}' is not a time: use now, now+SECONDS or now-SECONDS", where, s));
        size_t used = 0;
        try {
            offset = std::stod(s.substr(4), &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != s.size() - 4)
            throw TvxError(fmt::format(
                "{}: '{}' is not a time: use now, now+SECONDS or now-SECONDS", where, s));
        if (s[3] == '-') offset = -offset;
    }
    auto tp = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::duration<double>(offset));
    v = DateTimeToJson(DateTime::FromTimePoint(tp));
}

}  // namespace

nlohmann::json ParseJobs(std::string_view text, const std::string& origin,
                         std::chrono::system_clock::time_point now) {
    nlohmann::json in;
    try {
        in = json_loads(text);
    } catch (const TvxError& e) {
        throw TvxError(fmt::format("jobs file {}: {}", origin, e.what()));
    }
    nlohmann::json jobs = nlohmann::json::object();
    if (in.is_object()) {
        jobs = in;
    } else if (in.is_array()) {
        for (size_t i = 0; i < in.size(); ++i) {
            const auto& rec = in[i];
            if (!rec.is_object() || !rec.contains("jid") || !rec["jid"].is_string())
                throw TvxError(fmt::format(
                    "jobs file {}: entry {} of the list is not a job record with a text \"jid\"",
                    origin, i));
            jobs[rec["jid"].get<std::string>()] = rec;
        }
    } else {
        throw TvxError(fmt::format(
            "jobs file {}: expected a mapping of job identifier to job record, or a list of job "
            "records",
            origin));
    }
    for (auto& [jid, rec] : jobs.items()) {
        if (!rec.is_object()) continue;  // sent as is: the agent must cope with it
        for (const char* k : {"start", "end"})
            if (rec.contains(k))
                ResolveRelativeTime(
                    rec[k], fmt::format("jobs file {}, job {}, \"{}\"", origin, jid, k), now);
    }
    return jobs;
}

nlohmann::json LoadJobsFile(const std::filesystem::path& path,
                            std::chrono::system_clock::time_point now) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw TvxError(
            fmt::format("cannot open jobs file {}: {}; give an existing JSON file with "
                        "--jobs",
                        path.string(), std::strerror(errno)));
    std::stringstream ss;
    ss << f.rdbuf();
    return ParseJobs(ss.str(), path.string(), now);
}

}  // namespace tvx::collector
