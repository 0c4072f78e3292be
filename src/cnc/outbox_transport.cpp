// The outbox's transport: its sockets, their monitors and what went lately.
#include "cnc/outbox.h"


#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "platform/host.h"
#include "config/errors.h"
#include "config/logging.h"

namespace tvx {

namespace {

const logging::Logger& Log() { return OutboxLog(); }

using Clock = std::chrono::steady_clock;

// Hit-channel records kept for sending again after a lost connection.
constexpr int64_t kResendMaxBytes = 16 * 1024 * 1024;

std::atomic<int> gMonitorSeq{0};

}  // namespace

void Outbox::Monitor(Chan& c, zmq::context_t& ctx) {
    // Connection state comes from the socket's monitor: records are handed
    // to the socket only while the server is connected.
    std::string addr = fmt::format("inproc://tvx-outbox-{}-{}", platform::ProcessId(), gMonitorSeq++);
    if (zmq_socket_monitor(c.sock->handle(), addr.c_str(),
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
        throw TvxError(std::string("outbox: cannot monitor the socket: ") +
                       zmq_strerror(zmq_errno()));
    c.mon = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::pair);
    c.mon->set(zmq::sockopt::linger, 0);
    c.mon->connect(addr);
    c.up = false;
}

void Outbox::Unmonitor(Chan& c) {
    if (c.sock) zmq_socket_monitor(c.sock->handle(), nullptr, 0);
    if (c.mon) c.mon->close();
    c.mon.reset();
    c.up = false;
}

void Outbox::AttachSocket(OutChannel ch, zmq::context_t* ctx, zmq::socket_t* sock) {
    std::lock_guard<std::mutex> lk(mu_);
    auto& c = chans_[Idx(ch)];
    if (c.sock) {
        Unmonitor(c);
        // The old socket is closed by its owner: what it may still hold goes again.
        RequeueRecent(ch);
    }
    c.own.reset();
    c.sock = sock;
    if (sock && ctx) Monitor(c, *ctx);
    RefreshHandOffLocked();
}

void Outbox::PollMonitors() {
    for (auto& c : chans_) {
        if (!c.mon) continue;
        for (;;) {
            zmq::message_t ev;
            if (!c.mon->recv(ev, zmq::recv_flags::dontwait)) break;
            uint16_t id = 0;
            if (ev.size() >= 2) std::memcpy(&id, ev.data(), 2);
            while (c.mon->get(zmq::sockopt::rcvmore)) {
                zmq::message_t rest;
                if (!c.mon->recv(rest, zmq::recv_flags::dontwait)) break;
            }
            if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                if (!c.up) c.upSinceUs = WallUs();
                c.up = true;
            }
            if (id == ZMQ_EVENT_DISCONNECTED) {
                c.up = false;
                const auto ch = static_cast<OutChannel>(&c - chans_.data());
                const size_t again = RequeueRecent(ch);
                LOG_INFO(Log(),
                         "Outbox {}: the server's {} connection is gone; {} records sent in the "
                         "last {} s go again",
                         opts_.tag, ch == OutChannel::Hit ? "hit channel" : "command channel",
                         again,
                         std::chrono::duration_cast<std::chrono::seconds>(kResendWindow).count());
            }
        }
    }
}

size_t Outbox::RequeueRecent(OutChannel ch) {
    auto& c = chans_[Idx(ch)];
    // What went lately may still have been in flight: again, first.
    const auto cut = Clock::now() - kResendWindow;
    std::vector<Sent> again;
    bool storable = true;
    for (auto& s : c.recent) {
        if (s.at < cut) continue;
        storable = storable && s.mayStore;
        again.push_back(std::move(s));
    }
    c.recent.clear();
    c.recentBytes = 0;
    if (again.empty()) return 0;
    // On disk they outlive this process; records that must not be stored,
    // or a file that cannot be had, keep them in memory.
    if (storable && c.resend.empty() && !opts_.folder.empty()) {
        if (HaveFileLocked()) {
            std::vector<Frames> records;
            records.reserve(again.size());
            for (auto& s : again) records.push_back(std::move(s.frames));
            try {
                file_->Prepend(ch, records);
                return records.size();
            } catch (const std::exception& e) {
                FileWriteFailedLocked(e);
                for (size_t i = 0; i < again.size(); ++i) again[i].frames = std::move(records[i]);
            }
        }
    }
    for (auto it = again.rbegin(); it != again.rend(); ++it) c.resend.push_front(std::move(*it));
    return again.size();
}

bool Outbox::WaitWritable(OutChannel ch, Clock::time_point until) {
    auto& c = chans_[Idx(ch)];
    if (!c.sock) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    zmq::pollitem_t item{c.sock->handle(), 0, ZMQ_POLLOUT, 0};
    // Short slices: a connection that goes meanwhile is seen by the monitor.
    zmq::poll(&item, 1, std::min(left, std::chrono::milliseconds(10)));
    PollMonitors();
    return c.up && Clock::now() < until;
}

bool Outbox::TrySend(OutChannel ch, Frames& frames, bool mayStore) {
    auto& c = chans_[Idx(ch)];
    if (!c.sock || !c.up || frames.empty()) return false;
    // Once the first part is taken the library takes the rest of the message.
    auto first = frames.size() > 1 ? zmq::send_flags::sndmore : zmq::send_flags::none;
    if (!c.sock->send(zmq::buffer(frames[0]), first | zmq::send_flags::dontwait)) return false;
    for (size_t i = 1; i < frames.size(); ++i)
        c.sock->send(zmq::buffer(frames[i]),
                     i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    const auto now = Clock::now();
    c.recentBytes += FramesBytes(frames);
    c.recent.push_back(Sent{std::move(frames), now, mayStore});
    while (!c.recent.empty() &&
           (c.recentBytes > kResendMaxBytes || c.recent.front().at < now - kResendWindow)) {
        c.recentBytes -= FramesBytes(c.recent.front().frames);
        c.recent.pop_front();
    }
    return true;
}

}  // namespace tvx
