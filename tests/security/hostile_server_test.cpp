// A hostile server stand-in: oversized command frames and a flood on the hit
// channel, which the agent never reads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "cnc/jobtable.h"
#include "cnc/wire.h"
#include "config/jsonconv.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "support/wire_peer.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Children of `pid` (from /proc/<pid>/task/*/children).
std::vector<long> ChildrenOf(long pid) {
    std::vector<long> out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "children");
        for (long c; in >> c;) out.push_back(c);
    }
    return out;
}

// Peak resident memory of a process in KiB (VmHWM), 0 when it is gone.
long PeakRssKb(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

struct Router {
    zmq::socket_t sock;
    int port;
    explicit Router(zmq::context_t& ctx) : sock(ctx, zmq::socket_type::router) {
        sock.set(zmq::sockopt::linger, 0);
        port = tvxtest::BindEphemeral(sock);
    }
};

void SendTo(zmq::socket_t& s, const std::string& route, const tvx::Frames& frames) {
    s.send(zmq::buffer(route), zmq::send_flags::sndmore);
    for (size_t i = 0; i < frames.size(); ++i)
        s.send(zmq::buffer(frames[i]),
               i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

json DummyJob(const std::string& jid, double jobtime, const std::string& padding = "") {
    auto now = std::chrono::system_clock::now();
    json rec = {{"jid", jid},
                {"tmod", "dummy"},
                {"start", tvx::JobDateTimeJson(now - std::chrono::minutes(1))},
                {"end", tvx::JobDateTimeJson(now + std::chrono::hours(1))},
                {"prefs", json::object()},
                {"parms", {{"jobtime", jobtime}}}};
    if (!padding.empty()) rec["pad"] = padding;
    return json{{jid, rec}};
}

}  // namespace

TEST(HostileServer, OversizedCommandIsDroppedAndAHitFloodKeepsTheJobProcessSmall) {
    tvxtest::TempDir dir("tvx_hostile");
    zmq::context_t ctx;
    Router cmd(ctx), hit(ctx);
    const fs::path cfg = dir.path() / "agent.cfg";
    std::ofstream(cfg) << "[agent]\nserver = \"127.0.0.1\"\ncmd_port = " << cmd.port
                       << "\nhit_port = " << hit.port
                       << "\ntest_pong_timeout = 3\ndone_flush_wait = 2\n[dirs]\nroot = \""
                       << (dir.path() / "root").string() << "\"\ntemp = \""
                       << (dir.path() / "temp").string() << "\"\n";
    tvxtest::BackgroundProcess agent({TVX_AGENT_EXE, "run"}, {{"TARVEX_AGENT_CFG", cfg.string()}},
                                     (dir.path() / "agent.out").string());

    // 1 MiB of the same bytes, sent without a copy each time.
    static const std::string kMiB(1 << 20, 'F');
    bool oversizedSent = false, jobSent = false, done = false;
    std::string endState, exitedReason;
    std::string seenHuge;
    std::set<std::string> hitPeers;
    long jobPid = 0, peakKb = 0;
    int64_t floodBytes = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done && Clock::now() < deadline) {
        if (auto m = tvxtest::RecvWithin(cmd.sock, 20); m && m->size() >= 3) {
            const std::string route = (*m)[0].data, type = (*m)[2].data;
            if (type == "WHAT_JOBS" && !oversizedSent) {
                // A job list past the agent's 32 MiB limit: the library ends
                // the connection before any of it is read, and the agent's
                // PONG watch opens a new one.
                SendTo(cmd.sock, route,
                       tvx::MakeYourJobsMsg(DummyJob("huge", 1, std::string(40 << 20, 'x'))));
                oversizedSent = true;
            } else if (type == "WHAT_JOBS" && !jobSent) {
                SendTo(cmd.sock, route, tvx::MakeYourJobsMsg(DummyJob("flood", 6)));
                jobSent = true;
            } else if (type == "PING" && jobSent) {
                SendTo(cmd.sock, route, tvx::MakeServerPongMsg((*m)[3].data));
            } else if (type == "JOB_PROGRESS" && m->size() >= 4) {
                json body = json::parse((*m)[3].data);
                if (body.contains("huge")) seenHuge = body.dump();
                // The flood may cost the dummy's memory-only test hits: then
                // the job ends EXITED saying so, which is as true an end.
                const std::string st =
                    body.contains("flood") ? body["flood"].value("pstate", "") : "";
                if (st == "DONE" || st == "EXITED") {
                    endState = st;
                    done = true;
                }
            } else if (type == "JOB_MESSAGE" && m->size() >= 4) {
                json body = json::parse((*m)[3].data);
                if (body.value("jid", "") == "flood" && body.value("mkey", "") == "exited_reason")
                    exitedReason = body.value("txt", "");
            }
        }
        // Every hit-channel connection gets its fill, again after it reconnects.
        while (auto m = tvx::TryRecvMultipart(hit.sock)) hitPeers.insert((*m)[0].data);
        for (const auto& route : hitPeers)
            for (int i = 0; i < 64; ++i) {
                hit.sock.send(zmq::buffer(route), zmq::send_flags::sndmore);
                zmq::message_t big(const_cast<char*>(kMiB.data()), kMiB.size(), nullptr, nullptr);
                if (hit.sock.send(big, zmq::send_flags::dontwait)) floodBytes += kMiB.size();
            }
        if (!jobPid)
            for (long c : ChildrenOf(agent.Pid())) jobPid = c;
        if (jobPid) peakKb = std::max(peakKb, PeakRssKb(jobPid));
    }
    ::testing::Test::RecordProperty("job_process_peak_rss_kib", std::to_string(peakKb));
    EXPECT_TRUE(done) << agent.Output();
    if (endState == "EXITED") {
        // Read the message that came with the end.
        for (auto until = Clock::now() + std::chrono::seconds(3);
             exitedReason.empty() && Clock::now() < until;)
            if (auto m = tvxtest::RecvWithin(cmd.sock, 50);
                m && m->size() >= 4 && (*m)[2].data == "JOB_MESSAGE") {
                json body = json::parse((*m)[3].data);
                if (body.value("mkey", "") == "exited_reason") exitedReason = body.value("txt", "");
            }
        EXPECT_NE(exitedReason.find("records lost"), std::string::npos) << exitedReason;
    }
    EXPECT_TRUE(seenHuge.empty()) << "the oversized job list was read: " << seenHuge.substr(0, 200);
    EXPECT_FALSE(hitPeers.empty());
    EXPECT_GT(jobPid, 0);
    EXPECT_GT(floodBytes, int64_t{1} << 30) << "less than 1 GiB was offered to the job process";
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 256 * 1024) << "job process peak resident memory " << peakKb << " KiB";
    agent.Signal(SIGTERM);
    EXPECT_TRUE(agent.Wait(20).has_value());
}
