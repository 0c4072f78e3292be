// The outbox's transport: one socket per channel (its own or the caller's),
// the socket's monitor that says whether the server is connected, and the
// records that went lately, which may still have been in flight when a
// connection went. It queues nothing: a record it cannot write now is the
// caller's to keep. Not thread-safe; its owner serialises the calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <zmq.hpp>

#include "cnc/outboxfile.h"
#include "cnc/wire.h"

namespace tvx {

/// Records sent this long before a lost connection are sent again.
inline constexpr std::chrono::milliseconds kResendWindow{5000};

/// A record written to a socket, with when it went.
struct SentRecord {
    Frames frames;
    std::chrono::steady_clock::time_point at;
    bool mayStore;
};

class OutboxTransport {
public:
    using Clock = std::chrono::steady_clock;
    /// Called (from Poll) when a channel's connection is gone.
    using LostFn = std::function<void(OutChannel)>;

    explicit OutboxTransport(LostFn onLost) : onLost_(std::move(onLost)) {}
    OutboxTransport(const OutboxTransport&) = delete;
    OutboxTransport& operator=(const OutboxTransport&) = delete;

    /// Opens a socket of its own for `ch` in `ctx` and connects it.
    void Open(OutChannel ch, zmq::context_t& ctx, SocketRole role, const CurveKeys* curve,
              const std::string& endpoint);
    /// Uses `sock` (of `ctx`, owned by the caller) for `ch`; null detaches.
    /// True when a socket was in use before (what went lately may be unread).
    bool Attach(OutChannel ch, zmq::context_t* ctx, zmq::socket_t* sock);
    /// Reads the monitors' events; a lost connection calls the LostFn.
    void Poll();

    bool HasSocket(OutChannel ch) const { return chan(ch).sock != nullptr; }
    bool Up(OutChannel ch) const { return chan(ch).up; }
    /// When the connection came up (system clock, microseconds).
    int64_t UpSinceUs(OutChannel ch) const { return chan(ch).upSinceUs; }

    /// Writes a record to a connected socket without waiting; on success the
    /// record moves to what went lately (`frames` is left empty).
    bool TrySend(OutChannel ch, Frames& frames, bool mayStore = true);
    /// Waits, at most until `until`, for the channel's socket to take a
    /// record; false when it did not (or the time is past).
    bool WaitWritable(OutChannel ch, Clock::time_point until);
    /// Sends a file's rows while the sockets take them, waiting for room
    /// until `until` (none: no wait); what went is removed from the file.
    void SendFromFile(OutboxFile& f, Clock::time_point until = {});

    /// What went lately (oldest first), within the resend window.
    const std::deque<SentRecord>& Recent(OutChannel ch) const { return chan(ch).recent; }
    /// Takes what went at or after `since`, oldest first, and forgets the rest.
    std::deque<SentRecord> TakeRecent(OutChannel ch, Clock::time_point since);

    /// Closes the sockets of its own, giving them `lingerSec` (at least half
    /// a second for a connected one) for what they hold; detaches the rest.
    void Close(double lingerSec);

private:
    struct Chan {
        // On the hit channel the server keeps one record per
        // uscookie/monocount (exactly once); command channel records carry
        // no identifier, so a few may arrive twice (at least once).
        std::deque<SentRecord> recent;
        int64_t recentBytes = 0;
        std::unique_ptr<zmq::socket_t> own;
        zmq::socket_t* sock = nullptr;  // own, or the caller's
        std::unique_ptr<zmq::socket_t> mon;
        bool up = false;
        int64_t upSinceUs = 0;
    };
    Chan& chan(OutChannel ch) { return chans_[static_cast<int>(ch)]; }
    const Chan& chan(OutChannel ch) const { return chans_[static_cast<int>(ch)]; }
    void Monitor(Chan& c, zmq::context_t& ctx);
    void Unmonitor(Chan& c);

    LostFn onLost_;
    std::array<Chan, 2> chans_;
};

}  // namespace tvx
