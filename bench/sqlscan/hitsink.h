// The server side of the database benchmarks: two ZeroMQ ROUTER sockets (the
// command channel and the hit channel) on free ports of 127.0.0.1, drained by
// a thread until the object goes; and the CPU time of the calling thread.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <zmq.hpp>

namespace tvxbench {

// CPU time of this thread: the machine is shared, wall time counts others' slices.
inline double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class HitSink {
public:
    HitSink() {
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
    ~HitSink() { Stop(); }
    HitSink(const HitSink&) = delete;
    HitSink& operator=(const HitSink&) = delete;

    int CmdPort() const { return Port(cmd_); }
    int HitPort() const { return Port(hit_); }
    /// Stops draining; the frames received so far.
    long Stop() {
        stop_ = true;
        if (drain_.joinable()) drain_.join();
        return frames_;
    }

private:
    static int Port(const zmq::socket_t& s) {
        std::string ep = s.get(zmq::sockopt::last_endpoint);
        return std::stoi(ep.substr(ep.rfind(':') + 1));
    }

    zmq::context_t ctx_{1};
    zmq::socket_t cmd_{ctx_, zmq::socket_type::router}, hit_{ctx_, zmq::socket_type::router};
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0};
    std::thread drain_;
};

}  // namespace tvxbench
