#include "cnc/ipc.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/ipc.h"

namespace tvx {

using json = nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

double Remaining(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// A negative time counts as zero, so the waiting calls still make one attempt before they give up.
Clock::time_point DeadlineIn(double sec) {
    if (sec < 0) sec = 0;
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sec));
}

// Rounds up, because a short remainder cut to 0 would make the wait loops spin: 0.0004 s gives
// 1.399 and so 1 ms, while 0.25 s stays 250. The cap keeps the cast within int.
int PollMs(double sec) {
    if (sec <= 0) return 0;
    double ms = sec * 1000.0 + 0.999;
    return ms > 1e9 ? 1000000000 : static_cast<int>(ms);
}

std::string ErrnoText(const char* what) {
    return std::string(what) + ": " + platform::ErrorText(errno);
}

}  // namespace

IpcChannel::IpcChannel(platform::Handle end) : end_(std::move(end)) {}

IpcChannel::~IpcChannel() { Close(); }

std::pair<std::unique_ptr<IpcChannel>, std::unique_ptr<IpcChannel>> IpcChannel::Pair() {
    platform::StreamPair p;
    try {
        p = platform::MakeStreamPair();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        throw IpcError(ErrnoText("Cannot create the channel to a child process (socketpair)") +
                       "; check the process's open file limit");
    }
    return {std::make_unique<IpcChannel>(std::move(p.first)),
            std::make_unique<IpcChannel>(std::move(p.second))};
}

void IpcChannel::Close() {
    end_.reset();
    closed_ = true;
}

void IpcChannel::SendFrame(const json& msg) {
    if (closed_) return;
    // Non-ASCII is escaped so the text is plain bytes whatever the payload.
    std::string frame(4, '\0');
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // handler would throw.
    frame += msg.dump(-1, ' ', true, json::error_handler_t::replace);
    SendPrefixed(frame);
}

namespace {

// Writes the high byte first: 300 becomes 00 00 01 2C. Bits above the low 32 are dropped, so
// callers check large sizes beforehand.
void AppendU32(std::string& out, size_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xff));
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

// The caller must have checked that four bytes exist at `pos`. Reading through unsigned char keeps
// bytes from 0x80 up from being sign-extended.
uint32_t ReadU32(std::string_view s, size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + pos);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Starts with four placeholder bytes that SendPrefixed fills in later. For kind 'b' and queue
// "reply" the rest is 00, 'b', 05, "reply"; the one-byte length is why a name ends at 255 bytes.
// `extra` merely sizes the reservation.
std::string CompactHead(char kind, const std::string& queue, size_t extra) {
    if (queue.empty() || queue.size() > 255)
        throw IpcError("Inter-process queue name must be 1-255 bytes: '" + queue + "'");
    std::string frame(4, '\0');
    frame.reserve(4 + 3 + queue.size() + extra);
    frame.push_back('\0');
    frame.push_back(kind);
    frame.push_back(static_cast<char>(queue.size()));
    frame += queue;
    return frame;
}

bool IsAscii(std::string_view t) {
    for (char c : t)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

void IpcChannel::PutBytes(const std::string& queue, std::span<const std::string_view> parts) {
    if (closed_) return;
    size_t extra = 4;
    for (auto p : parts) extra += 4 + p.size();
    std::string frame = CompactHead('b', queue, extra);
    AppendU32(frame, parts.size());
    for (auto p : parts) {
        if (p.size() > kIpcMaxFrame) throw IpcError("Inter-process message too large");
        AppendU32(frame, p.size());
        frame.append(p.data(), p.size());
    }
    SendPrefixed(frame);
}

void IpcChannel::PutText(const std::string& queue, std::string_view text) {
    // Tested before closed_, so unsuitable text throws even when the peer has gone. The reader
    // would reject such a frame as a broken channel.
    if (!IsAscii(text)) throw IpcError("Compact inter-process text must be ASCII");
    if (closed_) return;
    std::string frame = CompactHead('t', queue, text.size());
    frame.append(text.data(), text.size());
    SendPrefixed(frame);
}

void IpcChannel::SendPrefixed(std::string& frame) {
    if (closed_) return;
    const size_t len = frame.size() - 4;
    if (len > kIpcMaxFrame)
        throw IpcError("Inter-process message too large (" + std::to_string(len) + " bytes)");
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((len >> (8 * (3 - i))) & 0xff);
    size_t off = 0;
    while (off < frame.size()) {
        size_t w = 0;
        switch (platform::SendSome(end_.get(), frame.data() + off, frame.size() - off, w)) {
            case platform::Transfer::Done:
                off += w;
                break;
            case platform::Transfer::WouldBlock:
                platform::WaitWritable(end_.get(), 100);
                // Keep our own input moving so two writers cannot block each other.
                ReadAvailable();
                if (closed_) return;
                break;
            case platform::Transfer::PeerGone:
                // What the peer sent before it went (a scan agent's last
                // answers) is still waiting: file it before closing.
                ReadAvailable();
                closed_ = true;
                return;
            case platform::Transfer::Failed:
                throw IpcError(ErrnoText("Cannot write to the inter-process channel"));
        }
    }
}

bool IpcChannel::ReadAvailable() {
    if (!end_ || closed_) return false;
    bool got = false;
    char buf[65536];
    for (bool more = true; more;) {
        size_t r = 0;
        switch (platform::ReceiveSome(end_.get(), buf, sizeof buf, r)) {
            case platform::Transfer::Done:
                inbuf_.append(buf, r);
                got = true;
                // Less than asked: nothing more was waiting (the next look finds what comes later).
                if (r < sizeof buf) more = false;
                break;
            case platform::Transfer::PeerGone:
                closed_ = true;
                got = true;
                more = false;
                break;
            case platform::Transfer::WouldBlock:
                more = false;
                break;
            case platform::Transfer::Failed:
                throw IpcError(ErrnoText("Cannot read from the inter-process channel"));
        }
    }
    size_t pos = 0;
    while (inbuf_.size() - pos >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(inbuf_.data() + pos);
        size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
        if (n > kIpcMaxFrame) {
            inbuf_.clear();
            throw IpcError("Broken inter-process channel: frame length " + std::to_string(n));
        }
        if (inbuf_.size() - pos - 4 < n) break;
        const std::string_view body(inbuf_.data() + pos + 4, n);
        pos += 4 + n;
        // Consumed before it is read: a rejected frame must not come back on the next read.
        try {
            Dispatch(body);
        } catch (...) {
            inbuf_.erase(0, pos);
            throw;
        }
    }
    inbuf_.erase(0, pos);
    return got;
}

void IpcChannel::DispatchCompact(std::string_view body) {
    auto bad = [](const char* what) {
        return IpcError(std::string("Broken inter-process channel: compact message ") + what);
    };
    if (body.size() < 3) throw bad("too short");
    const char kind = body[1];
    const size_t nameLen = static_cast<unsigned char>(body[2]);
    if (nameLen == 0 || body.size() < 3 + nameLen) throw bad("with a bad queue name");
    const std::string name(body.substr(3, nameLen));
    std::string_view rest = body.substr(3 + nameLen);
    if (kind == 't') {
        if (!IsAscii(rest)) throw bad("text is not ASCII");
        queues_[name].emplace_back(std::string(rest));
        return;
    }
    if (kind != 'b') throw bad("of unknown kind");
    if (rest.size() < 4) throw bad("without a count");
    // Eight bytes after the count can hold at most two parts. Checking this before the reserve
    // keeps a damaged count from requesting a huge allocation.
    const uint32_t count = ReadU32(rest, 0);
    size_t pos = 4;
    // Every part takes at least its length: a count past that is a lie.
    if (count > (rest.size() - pos) / 4) throw bad("count larger than the frame");
    json parts = json::array();
    parts.get_ref<json::array_t&>().reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (rest.size() - pos < 4) throw bad("part length past the frame");
        const uint32_t len = ReadU32(rest, pos);
        pos += 4;
        if (len > rest.size() - pos) throw bad("part past the frame");
        const auto* b = reinterpret_cast<const uint8_t*>(rest.data() + pos);
        parts.push_back(json::binary(std::vector<uint8_t>(b, b + len)));
        pos += len;
    }
    if (pos != rest.size()) throw bad("with bytes after its parts");
    // Filed after the last check, so a rejected frame leaves no partial message in the queue.
    queues_[name].push_back(std::move(parts));
}

void IpcChannel::Dispatch(std::string_view text) {
    if (!text.empty() && text[0] == '\0') return DispatchCompact(text);
    // With exceptions off, bad JSON yields a discarded value, which fails the object test below
    // and ends as an IpcError.
    json m = json::parse(text, nullptr, false);
    if (!m.is_object() || !m.contains("k") || !m.contains("n") || !m["n"].is_string())
        throw IpcError("Broken inter-process channel: bad message " +
                       std::string(text.substr(0, 80)));
    const std::string kind = m["k"].is_string() ? m["k"].get<std::string>() : "";
    const std::string name = m["n"].get<std::string>();
    if (kind == "ev")
        events_.insert(name);
    else if (kind == "q")
        queues_[name].push_back(m.contains("d") ? std::move(m["d"]) : json());
    else
        throw IpcError("Broken inter-process channel: message kind '" + kind + "'");
}

void IpcChannel::Pump() { ReadAvailable(); }

bool IpcChannel::PumpWait(double timeoutSec) {
    if (ReadAvailable()) return true;
    if (closed_ || !end_) return true;
    const int r = platform::WaitReadable({end_.get()}, PollMs(timeoutSec));
    if (r < 0) throw IpcError(ErrnoText("Cannot wait on the channel (poll)"));
    if (r > 0) return ReadAvailable() || closed_;
    return false;
}

void IpcChannel::SetEvent(const std::string& name) { SendFrame(json{{"k", "ev"}, {"n", name}}); }

bool IpcChannel::IsSet(const std::string& name) {
    ReadAvailable();
    return events_.count(name) > 0 || (closed_ && onClose_.count(name) > 0);
}

bool IpcChannel::WaitEvent(const std::string& name, double timeoutSec) {
    auto deadline = DeadlineIn(timeoutSec);
    for (;;) {
        // Comes before the closed_ test, so an event that arrived together with the end of stream
        // still counts.
        if (IsSet(name)) return true;
        if (closed_) return false;
        double left = Remaining(deadline);
        if (left <= 0) return false;
        PumpWait(left);
    }
}

void IpcChannel::Put(const std::string& queue, const json& payload) {
    SendFrame(json{{"k", "q"}, {"n", queue}, {"d", payload}});
}

std::optional<json> IpcChannel::TryGet(const std::string& queue) {
    auto it = queues_.find(queue);
    // What is already queued goes first without a read; the read happens
    // when the queue runs dry (a queue keeps its order either way).
    if (it == queues_.end() || it->second.empty()) {
        ReadAvailable();
        // Looked up again because the read may have created the queue.
        it = queues_.find(queue);
    }
    if (it == queues_.end() || it->second.empty()) return std::nullopt;
    json v = std::move(it->second.front());
    it->second.pop_front();
    return v;
}

std::optional<json> IpcChannel::Get(const std::string& queue, double timeoutSec) {
    auto deadline = DeadlineIn(timeoutSec);
    for (;;) {
        // Taking comes before the closed_ test, so messages left by a departed peer are still
        // delivered. Traffic for other names may wake the wait early; the loop then continues with
        // the time left.
        if (auto v = TryGet(queue)) return v;
        if (closed_) return std::nullopt;
        double left = Remaining(deadline);
        if (left <= 0) return std::nullopt;
        PumpWait(left);
    }
}

}  // namespace tvx
