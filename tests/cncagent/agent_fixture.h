// Runs the real agent executable against a scripted ROUTER peer or the
// development collector, with a configuration of its own in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "cnc/cncagent.h"
#include "cnc/wire.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "support/wire_peer.h"

namespace tvxtest {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string, not an error, so callers can
// poll for a file that another process has yet to write.
inline std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline size_t CountOf(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa". An empty needle would match at each position.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

/// MD5 of the host name computed here with OpenSSL directly.
inline std::string ExpectedAgentId() {
    std::string host = tvx::GetComputerHostName();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // MD5 yields 16 bytes, so `len` becomes 16 and the result has 32 characters.
    EVP_Digest(host.data(), host.size(), md, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High nibble first, in lower case: the byte 0xa7 becomes "a7". The tests compare this
        // text directly with the id frame the agent sends and use it in the name of its job
        // database.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

/// A temporary agent installation: configuration file, root and temp folders.
class AgentEnv {
public:
    /// `cmdPort` 0: a port of its own where nobody listens. `agentExtra`:
    /// extra TOML lines for section [agent].
    AgentEnv(int cmdPort, const std::string& agentExtra = "",
             const std::string& server = "127.0.0.1")
        : dir_("tvx_cncagent") {
        std::ofstream cfg(CfgPath());
        cfg << "[agent]\n"
            << "server = \"" << server << "\"\n"
            << "cmd_port = " << (cmdPort ? cmdPort : cmdPort_.port()) << "\n"
            << "hit_port = " << hitPort_.port() << "\n"
            << agentExtra << "\n"
            << "[dirs]\n"
            << "root = \"" << (dir_.path() / "root").string() << "\"\n"
            << "temp = \"" << (dir_.path() / "temp").string() << "\"\n"
            << "[logging]\n"
            << "file_level = \"DEBUG\"\n";
    }

    fs::path Dir() const { return dir_.path(); }
    fs::path CfgPath() const { return dir_.path() / "tarvexagent.cfg"; }
    fs::path LogFile() const { return dir_.path() / "root" / "logs" / "tarvexagent.log"; }
    // The agent's job database and captured job files are looked for here. A test that seeds the
    // database before the first start has to create the folder itself.
    fs::path LowData() const { return dir_.path() / "root" / "data" / "low"; }
    std::string Log() const { return ReadText(LogFile()); }

    // Starts the agent and returns at once; the environment variable points it at this
    // installation's configuration. Output goes to `outName` in the temporary folder, so declare
    // the AgentEnv before the returned handle and the process object is destroyed first.
    std::unique_ptr<BackgroundProcess> Start(const std::vector<std::string>& args,
                                             const std::string& outName = "agent.out") {
        std::vector<std::string> argv{TVX_AGENT_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<BackgroundProcess>(
            argv, std::map<std::string, std::string>{{"TARVEX_AGENT_CFG", CfgPath().string()}},
            (dir_.path() / outName).string());
    }

    /// Runs the agent to its end (killed after `timeoutSec`).
    ProcResult RunToEnd(const std::vector<std::string>& args, double timeoutSec = 60) {
        std::vector<std::string> argv{TVX_AGENT_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, {{"TARVEX_AGENT_CFG", CfgPath().string()}}, timeoutSec);
    }

    int HitPort() const { return hitPort_.port(); }

private:
    TempDir dir_;
    HeldPort cmdPort_, hitPort_;  // where the agent may connect while nobody listens
};

/// Takes and throws away whatever arrives on a hit port, so that the
/// records of a job's senders are delivered.
class HitSink {
public:
    explicit HitSink(int port) : sock_(ctx_, zmq::socket_type::router) {
        sock_.set(zmq::sockopt::linger, 0);
        sock_.bind("tcp://127.0.0.1:" + std::to_string(port));
        thread_ = std::thread([this] {
            while (!stop_) {
                zmq::pollitem_t item{sock_.handle(), 0, ZMQ_POLLIN, 0};
                zmq::poll(&item, 1, std::chrono::milliseconds(50));
                zmq::message_t m;
                while (sock_.recv(m, zmq::recv_flags::dontwait)) {
                }
            }
        });
    }
    ~HitSink() {
        stop_ = true;
        thread_.join();
    }

private:
    zmq::context_t ctx_;
    zmq::socket_t sock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/// One message from an agent as a ROUTER sees it.
struct Got {
    // ROUTER's own name for the connection, separate from the agent id in the first frame. It
    // changes when the agent opens a new socket, which is how the tests detect a reopened channel.
    std::string routingId;
    std::vector<tvx::Frame> frames;  ///< without the routing frame: aid, type, ...
    // Taken when the test reads the message, so it lags behind the arrival if the test was busy
    // elsewhere.
    std::chrono::steady_clock::time_point at;
    // Short messages give an empty string here instead of reading past the end. In {aid, "PONG",
    // cookie} the type is frame 1 and the argument frame 2.
    std::string Type() const { return frames.size() > 1 ? frames[1].data : ""; }
    std::string Arg() const { return frames.size() > 2 ? frames[2].data : ""; }
};

/// A scripted server: a ROUTER socket on an ephemeral loopback port.
class ScriptedServer {
public:
    ScriptedServer() : sock_(ctx_, zmq::socket_type::router) {
        // With no linger, closing the socket drops unsent messages; otherwise destroying the
        // context could block on an agent that has already gone.
        sock_.set(zmq::sockopt::linger, 0);
        port_ = BindEphemeral(sock_);
    }
    int Port() const { return port_; }

    std::optional<Got> Next(int timeoutMs) {
        auto m = RecvWithin(sock_, timeoutMs);
        if (!m || m->empty()) return std::nullopt;
        Got g;
        g.routingId = (*m)[0].data;
        g.frames.assign(m->begin() + 1, m->end());
        g.at = std::chrono::steady_clock::now();
        // Each message received redirects later sends, so after a reconnect SendRaw answers the
        // new connection as soon as one message from it was read.
        lastRoute_ = g.routingId;
        return g;
    }

    /// The next message of `type`, skipping others (kept in `skipped`).
    std::optional<Got> NextOfType(const std::string& type, int timeoutMs) {
        // One deadline covers the whole search: with 5000 ms, a skipped message read after 2000 ms
        // leaves about 3000 ms for the rest. Unrelated traffic therefore cannot prolong the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return std::nullopt;
            auto g = Next(static_cast<int>(left));
            if (!g) return std::nullopt;
            if (g->Type() == type) return g;
            skipped.push_back(*g);
        }
    }

    /// Sends raw frames to the agent last heard from.
    void SendRaw(const std::vector<std::string>& frames) {
        // The routing frame comes first and ROUTER strips it before delivery. It is sent with
        // `sndmore`, so `frames` must hold at least one entry to complete the message. Until
        // something has been received there is no route to send to.
        sock_.send(zmq::buffer(lastRoute_), zmq::send_flags::sndmore);
        for (size_t i = 0; i < frames.size(); ++i)
            sock_.send(zmq::buffer(frames[i]),
                       i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }

    std::vector<Got> skipped;

private:
    // Declared before the socket because members are destroyed in reverse order: the socket has to
    // close before its context terminates.
    zmq::context_t ctx_;
    zmq::socket_t sock_;
    int port_ = 0;
    std::string lastRoute_;
};

/// The development collector in the background, on free ports.
class CollectorProc {
public:
    explicit CollectorProc(const fs::path& dir, const std::vector<std::string>& extra = {}) {
        fs::path ready = dir / "collector.ready";
        std::vector<std::string> argv{std::string(TVX_BIN_DIR) + "/tarvex-collector",
                                      "--db",
                                      (dir / "results.db").string(),
                                      "--cmd-port",
                                      cmdHeld_.str(),
                                      "--hit-port",
                                      hitHeld_.str(),
                                      "--ready-file",
                                      ready.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<BackgroundProcess>(argv, std::map<std::string, std::string>{},
                                                    (dir / "collector.out").string());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = ReadText(ready);
            auto p = text.find("cmd_port=");
            if (p != std::string::npos && text.find("hit_port=") != std::string::npos &&
                text.back() == '\n') {
                cmdPort_ = std::stoi(text.substr(p + 9));
                return;
            }
            if (!proc_->Running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "collector did not get ready: " << proc_->Output();
    }
    ~CollectorProc() {
        proc_->Signal(SIGTERM);
        proc_->Wait(5);
    }
    int CmdPort() const { return cmdPort_; }
    std::string Output() const { return proc_->Output(); }

private:
    HeldPort cmdHeld_, hitHeld_;  // before proc_: kept until the collector is gone
    std::unique_ptr<BackgroundProcess> proc_;
    int cmdPort_ = 0;
};

}  // namespace tvxtest
