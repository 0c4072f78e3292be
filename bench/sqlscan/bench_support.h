// Pieces the database scan benchmarks share: thread CPU time, Luhn-valid test
// card numbers, a local ZeroMQ server that takes the job's records, and the
// configuration of an in-process "chd_sql" job.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <zmq.hpp>

namespace sqlbench {

// CPU time of this thread: the machine is shared, wall time counts others' slices.
inline double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Luhn-valid 16-digit Visa test-range number from a row number.
inline std::string Card(long n) {
    std::string d = "4000" + std::to_string(100000000000L + n).substr(0, 11);
    int sum = 0;
    for (int i = static_cast<int>(d.size()) - 1, alt = 1; i >= 0; --i, alt ^= 1) {
        int v = d[i] - '0';
        if (alt) v = v * 2 > 9 ? v * 2 - 9 : v * 2;
        sum += v;
    }
    return d + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The server side of both channels: two ROUTER sockets drained by a thread.
class RecordSink {
public:
    RecordSink() {
        cmd_.bind("tcp://127.0.0.1:*");
        hit_.bind("tcp://127.0.0.1:*");
        drain_ = std::thread([this] {
            zmq::pollitem_t items[] = {{cmd_.handle(), 0, ZMQ_POLLIN, 0},
                                       {hit_.handle(), 0, ZMQ_POLLIN, 0}};
            while (!stop_) {
                zmq::poll(items, 2, std::chrono::milliseconds(50));
                zmq::message_t m;
                for (auto* s : {&cmd_, &hit_})
                    while (s->recv(m, zmq::recv_flags::dontwait)) ++frames_;
            }
        });
    }
    ~RecordSink() {
        stop_ = true;
        drain_.join();
    }
    int CmdPort() { return Port(cmd_); }
    int HitPort() { return Port(hit_); }
    long Frames() const { return frames_; }

private:
    static int Port(zmq::socket_t& s) {
        std::string ep = s.get(zmq::sockopt::last_endpoint);
        return std::stoi(ep.substr(ep.rfind(':') + 1));
    }
    zmq::context_t ctx_{1};
    zmq::socket_t cmd_{ctx_, zmq::socket_type::router}, hit_{ctx_, zmq::socket_type::router};
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0};
    std::thread drain_;
};

// The configuration of a "dbscan" job over the entries `db`, its records going
// to `sink`, the hit passphrase in `dir`/certs, the outbox under `dir`/low.
inline nlohmann::json JobConfig(RecordSink& sink, const std::filesystem::path& dir,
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

}  // namespace sqlbench
