// One job process end to end, as the end-to-end suites run it: JobTree lays
// out the job's folders (log, tmp, certs with the hit key, and data, which
// only the suites that need it name) and its configuration, starts the real
// job process of the agent executable, and plays the server on both channels
// on loopback; JobResults is what arrived, hits opened by the collector's
// own envelope code.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "base/text.h"
#include "cnc/childproc.h"
#include "cnc/jobprocess.h"
#include "cnc/wire.h"
#include "envelope.h"
#include "support/wire_peer.h"

namespace tvxtest {

/// One path record as it arrived.
struct PathRecord {
    std::string path, status, reason;
    nlohmann::json tl;  // the record's "TL", null when it has none
};

/// Everything a job sent, in the order it arrived.
struct JobResults {
    std::vector<nlohmann::json> progress;  // "progress" items of the job's channel
    std::vector<std::string> exitFlags;    // "exit_flag" items
    std::vector<nlohmann::json> messages;  // JOB_MESSAGE bodies of the command channel
    std::vector<nlohmann::json> hits;      // opened hit records
    std::vector<PathRecord> paths;
    bool ended = false;
    double seconds = 0;  // from the start to the job process's end

    /// Every record of `path`.
    std::vector<PathRecord> For(const std::string& path) const {
        std::vector<PathRecord> out;
        for (const auto& p : paths)
            if (p.path == path) out.push_back(p);
        return out;
    }
    /// The first record of `path` whose status is `status` (any case), or null.
    const PathRecord* Find(const std::string& path, const std::string& status) const {
        for (const auto& p : paths)
            if (p.path == path && tvx::Lower(p.status) == tvx::Lower(status)) return &p;
        return nullptr;
    }
    /// Status and reason of the last record of each path.
    std::map<std::string, std::string> LastStatus() const {
        std::map<std::string, std::string> out;
        for (const auto& p : paths) out[p.path] = p.status;
        return out;
    }
    std::map<std::string, std::string> LastReason() const {
        std::map<std::string, std::string> out;
        for (const auto& p : paths) out[p.path] = p.reason;
        return out;
    }
    /// (number, context path) of every PAN hit.
    std::set<std::pair<std::string, std::string>> PanHits() const {
        std::set<std::pair<std::string, std::string>> out;
        for (const auto& h : hits)
            if (h.value("typ", "") == "PAN") out.insert({h.value("val", ""), h.value("ctx", "")});
        return out;
    }
    /// The first hit whose context path is `ctx`, or null.
    const nlohmann::json* HitIn(const std::string& ctx) const {
        for (const auto& h : hits)
            if (h.value("ctx", "") == ctx) return &h;
        return nullptr;
    }
    /// The last "ostat" of the progress.
    std::string LastOstat() const {
        for (auto it = progress.rbegin(); it != progress.rend(); ++it)
            if (it->contains("ostat")) return (*it)["ostat"];
        return "";
    }
    bool HasMessageKey(const std::string& key) const {
        for (const auto& m : messages)
            if (m.value("mkey", "") == key) return true;
        return false;
    }
    bool HasMessage(const std::string& key, const std::string& txt) const {
        for (const auto& m : messages)
            if (m.value("mkey", "") == key && m.value("txt", "") == txt) return true;
        return false;
    }
};

/// A job's folders, its configuration and the server side of its channels.
class JobTree {
public:
    using Clock = std::chrono::steady_clock;

    /// `dir`: an existing folder of the test; the job's folders go inside it.
    /// The hit key in certs/ holds `passphrase`.
    JobTree(std::filesystem::path dir, std::string passphrase)
        : dir_(std::move(dir)), pass_(std::move(passphrase)) {
        cmd_.set(zmq::sockopt::linger, 0);
        hit_.set(zmq::sockopt::linger, 0);
        const int cmdPort = BindEphemeral(cmd_), hitPort = BindEphemeral(hit_);
        for (auto d : {"log", "tmp", "certs", "data"})
            std::filesystem::create_directories(dir_ / d);
        const auto key = dir_ / "certs" / "hitkey";
        std::ofstream(key) << pass_ << "\n";
        ::chmod(key.c_str(), 0600);  // the agent refuses a key others can read
        cfg = nlohmann::json{{"agent",
                              {{"server", "127.0.0.1"},
                               {"cmd_port", cmdPort},
                               {"hit_port", hitPort},
                               {"agent_id", "0123456789abcdef0123456789abcdef"},
                               {"done_flush_wait", 2.0}}},
                             {"dirs",
                              {{"log", Folder("log")},
                               {"tmp", Folder("tmp")},
                               {"certs", Folder("certs")},
                               {"app", TVX_BIN_DIR}}},
                             {"logging", {{"console_level", "CRITICAL"}, {"file_level", "DEBUG"}}},
                             {"job", {{"job_name", "J1"}, {"testing", false}}}};
    }

    /// The job configuration; a test adds its sections before Start.
    nlohmann::json cfg;
    JobResults results;

    std::string Folder(const char* name) const { return (dir_ / name).string(); }

    /// A "chd_fs" job over `dirs`, sending the path statuses `allowed`.
    void ScanDirs(const std::vector<std::string>& dirs, const nlohmann::json& allowed,
                  const nlohmann::json& fsScanner = nlohmann::json::object()) {
        cfg["PARMS"] = {{"cmdline", "scandirs"}, {"dirs", dirs}};
        cfg["fs_scanner"] = fsScanner;
        AllowStatuses(allowed);
    }
    void AllowStatuses(const nlohmann::json& allowed) {
        cfg["path_reporter"] = {{"allowed_statuses", allowed}};
    }

    /// Starts the job process of task module `tmod` and lets it run.
    void Start(const std::string& tmod = "chd_fs") {
        tvx::ChildStartOptions o;
        o.exe = TVX_AGENT_EXE;
        t0_ = Clock::now();
        auto started = tvx::StartWaitRunProcess(
            tvx::kJobChildEntry, nlohmann::json{{"jid", "J1"}, {"tmod", tmod}, {"cfg", cfg}}, 10.0,
            o);
        job_ = std::move(started.proc);
        tvx::SignalWaitRun(started.waitRun);
    }

    /// Collects what arrives for up to `sec`, or until `until` holds.
    void Pump(double sec, const std::function<bool()>& until = {}) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(sec);
        zmq::pollitem_t items[] = {{cmd_.handle(), 0, ZMQ_POLLIN, 0},
                                   {hit_.handle(), 0, ZMQ_POLLIN, 0}};
        while (Clock::now() < deadline) {
            zmq::poll(items, 2, std::chrono::milliseconds(20));
            while (auto f = tvx::TryRecvMultipart(cmd_)) {
                auto m = tvx::ParseAgentMsg({f->begin() + 1, f->end()});
                if (m.type == "JOB_MESSAGE") results.messages.push_back(m.body);
            }
            while (auto f = tvx::TryRecvMultipart(hit_)) {
                auto m = tvx::ParseHitChannelMsg({f->begin() + 1, f->end()});
                const std::string body(m.body.data.begin(), m.body.data.end());
                if (m.type == "hit_C_v307") {
                    results.hits.push_back(
                        nlohmann::json::parse(tvx::collector::OpenHitEnvelope(pass_, body)));
                } else if (m.type == "file_v307") {
                    const auto r = nlohmann::json::parse(body);
                    results.paths.push_back({r.value("path", ""), r.value("status", ""),
                                             r.value("reason", ""),
                                             r.value("TL", nlohmann::json())});
                }
            }
            if (job_) {
                while (auto q = job_->Channel().TryGet("progress")) {
                    if ((*q)[0] == "progress") results.progress.push_back((*q)[1]);
                    if ((*q)[0] == "exit_flag") results.exitFlags.push_back((*q)[1]);
                }
                if (!results.ended && !job_->IsAlive()) {
                    results.ended = true;
                    results.seconds = std::chrono::duration<double>(Clock::now() - t0_).count();
                }
            }
            if (until && until()) return;
        }
    }

    /// Starts the job and collects until it has ended, then half a second
    /// more for what its senders still deliver. Check results.ended.
    void RunToEnd(const std::string& tmod = "chd_fs", double sec = 60) {
        Start(tmod);
        Pump(sec, [&] { return results.ended; });
        Pump(0.5);
    }

    tvx::ChildProcess* Job() { return job_.get(); }

private:
    std::filesystem::path dir_;
    std::string pass_;
    zmq::context_t zctx_{1};
    zmq::socket_t cmd_{zctx_, zmq::socket_type::router};
    zmq::socket_t hit_{zctx_, zmq::socket_type::router};
    std::unique_ptr<tvx::ChildProcess> job_;
    Clock::time_point t0_{};
};

}  // namespace tvxtest
