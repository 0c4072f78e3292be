// The outbox's transport: its sockets, their monitors and what went lately.
#include "cnc/outboxtransport.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "config/errors.h"
#include "platform/host.h"

namespace tvx {

namespace {

// Hit-channel records kept for sending again after a lost connection.
constexpr int64_t kResendMaxBytes = 16 * 1024 * 1024;
// Rows read from a file per query while sending from it.
constexpr size_t kFileBatch = 256;
// Records the hit channel's socket holds before it refuses more. The
// library's default (1,000) is a few milliseconds of card-dense hits: its I/O
// thread then idles between two pumps. A socket-full of records of under
// 1.6 KiB (a sealed hit is about 1 KiB) stays within what is kept for
// sending again.
constexpr int kHitSendHwm = 10000;

std::atomic<int> gMonitorSeq{0};

}  // namespace

void OutboxTransport::Open(OutChannel ch, zmq::context_t& ctx, SocketRole role,
                           const CurveKeys* curve, const std::string& endpoint) {
    auto& c = chan(ch);
    c.own = std::make_unique<zmq::socket_t>(OpenDealerUnconnected(ctx, role, curve));
    c.sock = c.own.get();
    if (ch == OutChannel::Hit) c.own->set(zmq::sockopt::sndhwm, kHitSendHwm);
    Monitor(c, ctx);
    c.sock->connect(endpoint);
}

void OutboxTransport::Monitor(Chan& c, zmq::context_t& ctx) {
    // Connection state comes from the socket's monitor: records are handed
    // to the socket only while the server is connected.
    std::string addr =
        fmt::format("inproc://tvx-outbox-{}-{}", platform::ProcessId(), gMonitorSeq++);
    if (zmq_socket_monitor(c.sock->handle(), addr.c_str(),
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
        throw TvxError(std::string("outbox: cannot monitor the socket: ") +
                       zmq_strerror(zmq_errno()));
    c.mon = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::pair);
    c.mon->set(zmq::sockopt::linger, 0);
    c.mon->connect(addr);
    c.up = false;
}

void OutboxTransport::Unmonitor(Chan& c) {
    if (c.sock) zmq_socket_monitor(c.sock->handle(), nullptr, 0);
    if (c.mon) c.mon->close();
    c.mon.reset();
    c.up = false;
}

bool OutboxTransport::Attach(OutChannel ch, zmq::context_t* ctx, zmq::socket_t* sock) {
    auto& c = chan(ch);
    const bool replaced = c.sock != nullptr;
    if (replaced) Unmonitor(c);
    c.own.reset();
    c.sock = sock;
    if (sock && ctx) Monitor(c, *ctx);
    return replaced;
}

namespace {

// The agent's stop signal lands in whatever call its thread is in: an
// interrupted call is "nothing now", and the caller looks again.
bool Interrupted(const zmq::error_t& e) { return e.num() == EINTR; }

std::optional<size_t> RecvNow(zmq::socket_t& s, zmq::message_t& m) {
    try {
        return s.recv(m, zmq::recv_flags::dontwait);
    } catch (const zmq::error_t& e) {
        if (!Interrupted(e)) throw;
        return std::nullopt;
    }
}

// The rest of a message whose first part is taken is there already; an
// interrupted call is only tried again.
template <typename F>
auto Retried(F f) {
    for (;;) try {
            return f();
        } catch (const zmq::error_t& e) {
            if (!Interrupted(e)) throw;
        }
}

}  // namespace

void OutboxTransport::Poll() {
    for (auto& c : chans_) {
        if (!c.mon) continue;
        for (;;) {
            zmq::message_t ev;
            if (!RecvNow(*c.mon, ev)) break;
            uint16_t id = 0;
            if (ev.size() >= 2) std::memcpy(&id, ev.data(), 2);
            while (c.mon->get(zmq::sockopt::rcvmore)) {
                zmq::message_t rest;
                if (!Retried([&] { return c.mon->recv(rest, zmq::recv_flags::dontwait); })) break;
            }
            if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                if (!c.up) c.upSinceUs = WallUs();
                c.up = true;
            }
            if (id == ZMQ_EVENT_DISCONNECTED) {
                c.up = false;
                if (onLost_) onLost_(static_cast<OutChannel>(&c - chans_.data()));
            }
        }
    }
}

std::deque<SentRecord> OutboxTransport::TakeRecent(OutChannel ch, Clock::time_point since) {
    auto& c = chan(ch);
    std::deque<SentRecord> out;
    for (auto& s : c.recent)
        if (s.at >= since) out.push_back(std::move(s));
    c.recent.clear();
    c.recentBytes = 0;
    return out;
}

bool OutboxTransport::WaitWritable(OutChannel ch, Clock::time_point until) {
    auto& c = chan(ch);
    if (!c.sock) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    zmq::pollitem_t item{c.sock->handle(), 0, ZMQ_POLLOUT, 0};
    // Short slices: a connection that goes meanwhile is seen by the monitor.
    try {
        zmq::poll(&item, 1, std::min(left, std::chrono::milliseconds(10)));
    } catch (const zmq::error_t& e) {
        if (!Interrupted(e)) throw;
    }
    Poll();
    return c.up && Clock::now() < until;
}

bool OutboxTransport::TrySend(OutChannel ch, Frames& frames, bool mayStore) {
    auto& c = chan(ch);
    if (!c.sock || !c.up || frames.empty()) return false;
    // Once the first part is taken the library takes the rest of the message.
    auto first = frames.size() > 1 ? zmq::send_flags::sndmore : zmq::send_flags::none;
    std::optional<size_t> sent;
    try {
        sent = c.sock->send(zmq::buffer(frames[0]), first | zmq::send_flags::dontwait);
    } catch (const zmq::error_t& e) {
        if (!Interrupted(e)) throw;
    }
    if (!sent) return false;  // still the caller's
    for (size_t i = 1; i < frames.size(); ++i)
        Retried([&] {
            return c.sock->send(zmq::buffer(frames[i]), i + 1 < frames.size()
                                                            ? zmq::send_flags::sndmore
                                                            : zmq::send_flags::none);
        });
    const auto now = Clock::now();
    c.recentBytes += FramesBytes(frames);
    c.recent.push_back(SentRecord{std::move(frames), now, mayStore});
    while (!c.recent.empty() &&
           (c.recentBytes > kResendMaxBytes || c.recent.front().at < now - kResendWindow)) {
        c.recentBytes -= FramesBytes(c.recent.front().frames);
        c.recent.pop_front();
    }
    return true;
}

void OutboxTransport::SendFromFile(OutboxFile& f, Clock::time_point until) {
    for (OutChannel ch : {OutChannel::Cmd, OutChannel::Hit}) {
        if (!HasSocket(ch)) continue;
        while (f.Count(ch) > 0 && Up(ch)) {
            auto rows = f.Oldest(ch, kFileBatch);
            if (rows.empty()) break;
            bool stalled = false;
            int64_t lastSent = 0, n = 0, bytes = 0;  // ids may be negative (re-sent records)
            for (auto& r : rows) {
                const int64_t size = FramesBytes(r.frames);
                if (!TrySend(ch, r.frames)) {
                    stalled = true;
                    break;
                }
                lastSent = r.id;
                ++n;
                bytes += size;
            }
            if (n > 0) f.RemoveUpTo(ch, lastSent, n, bytes);
            // A full socket empties in milliseconds while the server reads:
            // within the budget, wait for room rather than for the next call.
            if (stalled && !WaitWritable(ch, until)) break;
        }
    }
}

void OutboxTransport::Close(double lingerSec) {
    for (auto& c : chans_) {
        const bool up = c.up;
        Unmonitor(c);
        if (c.own) {
            c.own->set(zmq::sockopt::linger, LingerMs(std::max(lingerSec, up ? 0.5 : 0.0)));
            c.own->close();
        }
        c.sock = nullptr;
    }
}

}  // namespace tvx
