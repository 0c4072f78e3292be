// Inter-process events and queues between a process and one child process.
//
// One channel is one end of a Unix stream socket pair; the child inherits the
// other end. Everything on it is a frame: a 4-byte big-endian length followed
// by the JSON text of one message:
//   {"k": "ev", "n": <event name>}                  an event is set
//   {"k": "q",  "n": <queue name>, "d": <payload>}  one queue message
// or, for the busy per-file queues, a compact queue message with no JSON text
// either way: a NUL byte (JSON text never starts with one), a kind byte, the
// queue name's length (1 byte, 1-255) and name, then
//   'b': a 4-byte big-endian count, then each part as a 4-byte big-endian
//        length and its bytes (any bytes); the frame must end there.
//        Delivered as a JSON array of binary values.
//   't': the rest of the frame is ASCII text, delivered as a JSON string.
// Events only go from clear to set. Both sides read the socket lazily: any
// wait, test or take on a channel first pulls in every frame that is waiting
// and files it by name. A channel whose peer has gone (end of stream, or a
// write that finds the peer closed) is "closed"; `IpcChannel::Closed()` then
// stays true, sends are dropped and waits return at once.
//
// Names used by this agent: events "initDone", "waitRun" (start handshake)
// and "stop" (job stop event); queues "progress" (job -> agent), "toagent"
// and "reply" (file-system scan supervisor <-> scan agent process).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/handle.h"

namespace tvx {

/// A failure of the channel itself (not a closed peer, which is a state).
class IpcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Largest accepted frame; a longer length prefix means a broken stream.
inline constexpr size_t kIpcMaxFrame = 256u * 1024u * 1024u;

class IpcChannel {
public:
    /// Takes ownership of one end of a stream pair (closed on destruction).
    explicit IpcChannel(platform::Handle end);
    ~IpcChannel();
    IpcChannel(const IpcChannel&) = delete;
    IpcChannel& operator=(const IpcChannel&) = delete;

    /// Creates a connected pair (close-on-exec on both ends).
    static std::pair<std::unique_ptr<IpcChannel>, std::unique_ptr<IpcChannel>> Pair();

    /// The stream end, for waits on several channels at once.
    platform::NativeHandle Native() const { return end_.get(); }

    void SetEvent(const std::string& name);
    bool IsSet(const std::string& name);
    /// Waits up to `timeoutSec` for the event; true when it is set.
    bool WaitEvent(const std::string& name, double timeoutSec);

    void Put(const std::string& queue, const nlohmann::json& payload);
    /// A queue message of byte strings (compact frame): the reader gets a JSON
    /// array of binary values holding exactly these bytes.
    void PutBytes(const std::string& queue, std::span<const std::string_view> parts);
    void PutBytes(const std::string& queue, std::initializer_list<std::string_view> parts) {
        PutBytes(queue, std::span<const std::string_view>(parts.begin(), parts.size()));
    }
    /// A queue message of one ASCII text (compact frame): the reader gets a
    /// JSON string. Throws IpcError for other text (use Put).
    void PutText(const std::string& queue, std::string_view text);
    /// The oldest message of the queue, without waiting.
    std::optional<nlohmann::json> TryGet(const std::string& queue);
    /// The oldest message, waiting up to `timeoutSec` for one.
    std::optional<nlohmann::json> Get(const std::string& queue, double timeoutSec);

    /// Reads every frame that is waiting now, without blocking.
    void Pump();
    /// Waits up to `timeoutSec` for input, then reads what is waiting.
    /// Returns true when something was read or the peer closed.
    bool PumpWait(double timeoutSec);

    /// The event reads as set once the peer has gone (a job's "stop").
    void SetOnClose(const std::string& name) { onClose_.insert(name); }

    /// The peer has gone.
    bool Closed() const { return closed_; }
    /// Closes this end now (the peer sees end of stream).
    void Close();

private:
    void SendFrame(const nlohmann::json& msg);
    /// Sends `frame`, whose first 4 bytes are set here to the length of the rest.
    void SendPrefixed(std::string& frame);
    bool ReadAvailable();  // true when something arrived
    void Dispatch(std::string_view text);
    void DispatchCompact(std::string_view body);

    platform::Handle end_;
    bool closed_ = false;
    std::string inbuf_;
    std::set<std::string> events_;
    std::set<std::string> onClose_;
    std::map<std::string, std::deque<nlohmann::json>> queues_;
};

/// A named event on a channel (the handle the task code holds).
class IpcEvent {
public:
    IpcEvent() = default;
    IpcEvent(IpcChannel* ch, std::string name) : ch_(ch), name_(std::move(name)) {}
    void Set() const { ch_->SetEvent(name_); }
    bool IsSet() const { return ch_->IsSet(name_); }
    bool Wait(double timeoutSec) const { return ch_->WaitEvent(name_, timeoutSec); }
    const std::string& Name() const { return name_; }
    IpcChannel* Channel() const { return ch_; }

private:
    IpcChannel* ch_ = nullptr;
    std::string name_;
};

/// A named queue on a channel.
class IpcQueue {
public:
    IpcQueue() = default;
    IpcQueue(IpcChannel* ch, std::string name) : ch_(ch), name_(std::move(name)) {}
    void Put(const nlohmann::json& payload) const { ch_->Put(name_, payload); }
    void PutBytes(std::initializer_list<std::string_view> parts) const {
        ch_->PutBytes(name_, parts);
    }
    void PutBytes(std::span<const std::string_view> parts) const { ch_->PutBytes(name_, parts); }
    void PutText(std::string_view text) const { ch_->PutText(name_, text); }
    std::optional<nlohmann::json> TryGet() const { return ch_->TryGet(name_); }
    std::optional<nlohmann::json> Get(double timeoutSec) const {
        return ch_->Get(name_, timeoutSec);
    }
    IpcChannel* Channel() const { return ch_; }

private:
    IpcChannel* ch_ = nullptr;
    std::string name_;
};

}  // namespace tvx
