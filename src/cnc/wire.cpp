#include "cnc/wire.h"

#include <zmq_addon.hpp>

#include <chrono>
#include <fmt/format.h>

#include "config/prefreader.h"
#include "config/logging.h"

namespace tvx {

namespace {

// Ends in a throw, so code after a call can rely on the frame count. The dump is cut to 200 bytes
// to keep a large message from flooding the error text.
[[noreturn]] void BadFrames(std::string_view type, size_t want, const std::vector<Frame>& frames) {
    throw WireError(fmt::format("{} message needs {} frames, got {}: {}", type, want,
                                frames.size(), FramesRepr(frames).substr(0, 200)));
}

// The index is tested before the frame is read, so parsers can ask for a frame without counting
// first. The returned reference points into the caller's vector and is valid only while that
// vector is left unchanged.
const std::string& TextFrame(const std::vector<Frame>& frames, size_t i, std::string_view what) {
    if (i >= frames.size())
        throw WireError(fmt::format("message has no {} (frame {}): {}", what, i,
                                    FramesRepr(frames).substr(0, 200)));
    if (!frames[i].text)
        throw WireError(fmt::format("{} (frame {}) is not UTF-8 text: {}", what, i,
                                    FramesRepr(frames).substr(0, 200)));
    return frames[i].data;
}

void ReprText(std::string& out, std::string_view s, bool bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (bytes) out += 'b';
    out += '\'';
    // Reading as unsigned char keeps bytes from 0x80 up positive; as negative values they would
    // pass the c < 0x20 test and index kHex below zero.
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Bytes from 0x80 up are escaped only in raw frames; in text frames they belong to
                // multi-byte UTF-8 characters and are copied through. For 0x1f the two halves
                // index kHex at 1 and 15, giving \x1f.
                if (c < 0x20 || c == 0x7f || (bytes && c >= 0x80)) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '\'';
}

}  // namespace

// ---- Ports -------------------------------------------------------------------

int CmdPort(const CfgTree& cfg) { return static_cast<int>(prefs::Int(cfg, "agent", "cmd_port")); }
int HitPort(const CfgTree& cfg) { return static_cast<int>(prefs::Int(cfg, "agent", "hit_port")); }

std::string TcpEndpoint(const std::string& host, int port) {
    return fmt::format("tcp://{}:{}", host, port);
}

// ---- Framing -------------------------------------------------------------------

Frame decode_if_possible(std::string bytes) {
    // Validity is worked out before the string is moved into the frame, as its contents cannot be
    // relied on afterwards.
    bool ok = IsValidUtf8(bytes);
    return Frame{std::move(bytes), ok};
}

void encode_and_send_multipart(zmq::socket_t& sock, const Frames& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        // The sndmore flag on all but the last frame joins them into one message. With three
        // frames, indexes 0 and 1 carry it and index 2 ends the message; an empty list sends
        // nothing.
        auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        sock.send(zmq::buffer(frames[i]), flags);
    }
}

std::vector<Frame> recv_multipart_and_decode(zmq::socket_t& sock) {
    std::vector<zmq::message_t> parts;
    // This receive blocks unless the socket has a receive timeout. An empty result stands for
    // EAGAIN, while other socket errors surface as zmq::error_t.
    if (!zmq::recv_multipart(sock, std::back_inserter(parts)))
        throw WireError("receive was interrupted before a message arrived (EAGAIN)");
    std::vector<Frame> out;
    out.reserve(parts.size());
    for (auto& p : parts) out.push_back(decode_if_possible(p.to_string()));
    return out;
}

std::optional<std::vector<Frame>> TryRecvMultipart(zmq::socket_t& sock) {
    std::vector<zmq::message_t> parts;
    // With dontwait an idle socket gives nullopt at once, so a caller can drain the queue by
    // repeating the call until then. ZeroMQ delivers multipart messages whole, so a half-arrived
    // one is not seen here.
    auto got = zmq::recv_multipart(sock, std::back_inserter(parts), zmq::recv_flags::dontwait);
    if (!got) return std::nullopt;
    std::vector<Frame> out;
    out.reserve(parts.size());
    for (auto& p : parts) out.push_back(decode_if_possible(p.to_string()));
    return out;
}

std::string FramesRepr(const std::vector<Frame>& frames) {
    std::string out = "[";
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i) out += ", ";
        ReprText(out, frames[i].data, !frames[i].text);
    }
    out += ']';
    return out;
}

std::string MakeCookie() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The fraction is padded to six digits so that it reads as a decimal: 1700000000000042
    // microseconds become "1700000000.000042", where an unpadded 42 would read as 0.42 s.
    return fmt::format("{}.{:06d}", us / 1000000, us % 1000000);
}

// ---- Job progress and messages ---------------------------------------------------

nlohmann::ordered_json JobProgressBody(const std::string& jid, const nlohmann::json& record) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    if (record.is_object()) {
        // Walking the fixed field list, not the record, sets the output order and drops keys
        // outside the list. A record that is not an object yields an empty field set under the
        // jid.
        for (const char* f : kProgressFields) {
            auto it = record.find(f);
            if (it == record.end()) continue;
            // This field travels as text: an object such as {"tb": "x"} is serialised into a
            // string, while a value that is already text is passed on as it is and so is not
            // encoded twice.
            if (std::string_view(f) == "ext" && !it->is_string())
                fields[f] = json_dumps(*it);
            else
                fields[f] = *it;
        }
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body[jid] = std::move(fields);
    return body;
}

std::string_view MsgLevelName(int lvl) {
    static constexpr std::string_view kNames[] = {"EMERG", "ALERT", "CRIT", "ERROR",
                                                  "WARN",  "NOTE",  "INFO", "DEBUG"};
    return lvl >= 0 && lvl <= 7 ? kNames[lvl] : "?";
}

nlohmann::json EncodeMessageExt(const nlohmann::json& ext) {
    // Only non-text values that JsonTruthy accepts become JSON text. Text and the values it
    // rejects keep their own JSON type, so a reader of the message has to handle both.
    if (!ext.is_string() && JsonTruthy(ext)) return json_dumps(ext);
    return ext;
}

nlohmann::ordered_json JobMessageToJson(const JobMessage& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["jid"] = m.jid;
    j["txt"] = m.txt;
    j["lvl"] = m.lvl;
    j["mkey"] = m.mkey;
    j["ext"] = EncodeMessageExt(m.ext);
    return j;
}

JobMessage JobMessageFromJson(const nlohmann::json& j) {
    if (!j.is_object()) throw WireError("job message record is not a JSON object: " + json_dumps(j));
    // Required and optional keys differ only when the key is absent, where an optional one gives
    // empty text. A key present with another type, null included, throws in both cases.
    auto text = [&](const char* k, bool required) -> std::string {
        auto it = j.find(k);
        if (it == j.end()) {
            if (required) throw WireError(fmt::format("job message record has no \"{}\"", k));
            return "";
        }
        if (!it->is_string())
            throw WireError(fmt::format("job message field \"{}\" is not text: {}", k, it->dump()));
        return it->get<std::string>();
    };
    JobMessage m;
    m.jid = text("jid", true);
    m.txt = text("txt", true);
    m.mkey = text("mkey", false);
    if (auto it = j.find("lvl"); it != j.end()) {
        // The range is tested on the 64-bit value before narrowing to int, so 4294967299 is
        // refused instead of being cut down to 3. Without the key, lvl keeps the default of
        // JobMessage.
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 7)
            throw WireError("job message field \"lvl\" is not a level from 0 to 7: " + it->dump());
        m.lvl = it->get<int>();
    }
    if (auto it = j.find("ext"); it != j.end()) m.ext = *it;
    return m;
}

// ---- Agent to server ---------------------------------------------------------------

Frames MakeAgentInfoMsg(const std::string& aid, const nlohmann::json& info) {
    return {aid, std::string(msgtype::AGENT_INFO), json_dumps(info)};
}
Frames MakeWhatJobsMsg(const std::string& aid) { return {aid, std::string(msgtype::WHAT_JOBS)}; }
Frames MakePingMsg(const std::string& aid, const std::string& cookie) {
    return {aid, std::string(msgtype::PING), cookie};
}
Frames MakePongMsg(const std::string& aid, const std::string& cookie) {
    return {aid, std::string(msgtype::PONG), cookie};
}
Frames MakeJobProgressMsg(const std::string& aid, const std::string& jid,
                          const nlohmann::json& record) {
    return {aid, std::string(msgtype::JOB_PROGRESS), json_dumps(JobProgressBody(jid, record))};
}
Frames MakeJobMessageMsg(const std::string& aid, const JobMessage& m) {
    return {aid, std::string(msgtype::JOB_MESSAGE), json_dumps(JobMessageToJson(m))};
}

AgentMsg ParseAgentMsg(const std::vector<Frame>& frames) {
    AgentMsg m;
    m.aid = TextFrame(frames, 0, "agent identifier");
    m.type = TextFrame(frames, 1, "message type");
    const auto& t = m.type;
    // A type that matches none of these branches is returned with aid and type filled in and no
    // frame-count check, which leaves the decision to the caller.
    if (t == msgtype::WHAT_JOBS) {
        if (frames.size() != 2) BadFrames(t, 2, frames);
    } else if (t == msgtype::PING || t == msgtype::PONG) {
        if (frames.size() != 3) BadFrames(t, 3, frames);
        m.cookie = TextFrame(frames, 2, "cookie");
    } else if (t == msgtype::AGENT_INFO || t == msgtype::JOB_PROGRESS ||
               t == msgtype::JOB_MESSAGE) {
        if (frames.size() != 3) BadFrames(t, 3, frames);
        m.body = json_loads(TextFrame(frames, 2, "JSON body"));
        if (!m.body.is_object())
            throw WireError(fmt::format("{} body is not a JSON object", t));
        // Called for its exceptions alone: the parsed record is dropped and the caller gets the
        // JSON in body.
        if (t == msgtype::JOB_MESSAGE) JobMessageFromJson(m.body);  // checks the record
    }
    return m;
}

// ---- Server to agent -----------------------------------------------------------------

Frames MakeServerPingMsg(const std::string& cookie) { return {std::string(msgtype::PING), cookie}; }
Frames MakeServerPongMsg(const std::string& cookie) { return {std::string(msgtype::PONG), cookie}; }
Frames MakeReqAgentInfoMsg() { return {std::string(msgtype::REQ_AGENT_INFO)}; }
Frames MakeYourJobsMsg(const nlohmann::json& jobs) {
    return {std::string(msgtype::YOUR_JOBS), json_dumps(jobs)};
}
Frames MakeAbortJobMsg(const std::string& jid) { return {std::string(msgtype::ABORT_JOB), jid}; }

ServerMsg ParseServerMsg(const std::vector<Frame>& frames) {
    ServerMsg m;
    // An empty message or a first frame that is not text gives a default-constructed ServerMsg
    // instead of an exception, and so does a type not listed below. Unlike ParseAgentMsg, this
    // parser does not compare the frame count, so frames beyond those it reads are ignored.
    if (frames.empty() || !frames[0].text) return m;
    const auto& t = frames[0].data;
    if (t == msgtype::PING || t == msgtype::PONG) {
        m.type = t == msgtype::PING ? ServerMsgType::Ping : ServerMsgType::Pong;
        m.arg = TextFrame(frames, 1, "cookie");
    } else if (t == msgtype::REQ_AGENT_INFO) {
        m.type = ServerMsgType::ReqAgentInfo;
    } else if (t == msgtype::YOUR_JOBS) {
        m.type = ServerMsgType::YourJobs;
        m.jobs = json_loads(TextFrame(frames, 1, "job list"));
        if (!m.jobs.is_object())
            throw WireError("YOUR_JOBS body is not a mapping of job identifier to job record");
    } else if (t == msgtype::ABORT_JOB) {
        m.type = ServerMsgType::AbortJob;
        m.arg = TextFrame(frames, 1, "job identifier");
    }
    return m;
}

// ---- Hit channel -----------------------------------------------------------------------

Frames MakeSealedHitMsg(std::string envelope) {
    return {std::string(msgtype::HIT_C_V307), std::move(envelope)};
}
Frames MakePathRecordMsg(const nlohmann::json& record) {
    return {std::string(msgtype::FILE_V307), json_dumps(record)};
}
Frames MakePlainHitMsg(const nlohmann::json& record) {
    return {std::string(msgtype::HIT_V307), json_dumps(record)};
}

HitChannelMsg ParseHitChannelMsg(const std::vector<Frame>& frames) {
    const auto& t = TextFrame(frames, 0, "record type");
    if (frames.size() != 2) BadFrames(t, 2, frames);
    // The payload keeps its text mark and is not required to be UTF-8, so raw bytes pass as well
    // as JSON text. The record type is not compared with the known ones either.
    return HitChannelMsg{t, frames[1]};
}

// ---- Sockets -------------------------------------------------------------------------------

const SocketOptions& SocketOptionsFor(SocketRole role) {
    // Every channel reconnects quickly with back-off (the library adds a
    // random part to each wait, which spreads many agents apart). The agent's
    // own channel drops its queue on close (its records go through an
    // outbox) and refuses oversized server messages. The other sockets only
    // send: what a server sends there is never read, so it may hold one small
    // message and no more (the library then stops reading the connection).
    static const SocketOptions kAgentCommand{kReconnectIvlMs, kReconnectIvlMaxMs, 0,
                                             kMaxServerMsgBytes, std::nullopt};
    static const SocketOptions kSendOnly{kReconnectIvlMs, kReconnectIvlMaxMs, std::nullopt,
                                         kMaxSendOnlyInboundBytes, 1};
    switch (role) {
        case SocketRole::AgentCommand: return kAgentCommand;
        case SocketRole::JobMessages:
        case SocketRole::HitChannel:
        case SocketRole::TestTaskHits: return kSendOnly;
    }
    return kSendOnly;
}

zmq::socket_t OpenDealerUnconnected(zmq::context_t& ctx, SocketRole role, const CurveKeys* curve) {
    const auto& opt = SocketOptionsFor(role);
    zmq::socket_t s(ctx, zmq::socket_type::dealer);
    if (opt.lingerAtOpenMs) s.set(zmq::sockopt::linger, *opt.lingerAtOpenMs);
    s.set(zmq::sockopt::maxmsgsize, opt.maxMsgSize);
    if (opt.rcvHwm) s.set(zmq::sockopt::rcvhwm, *opt.rcvHwm);
    if (curve) {
        s.set(zmq::sockopt::curve_serverkey, curve->serverPublic);
        s.set(zmq::sockopt::curve_publickey, curve->agent.publicKey);
        s.set(zmq::sockopt::curve_secretkey, curve->agent.secretKey);
    }
    s.set(zmq::sockopt::reconnect_ivl, opt.reconnectIvlMs);
    if (auto got = s.get(zmq::sockopt::reconnect_ivl); got != opt.reconnectIvlMs)
        LOG_ERROR(logging::GetLogger("cncagent"), "ZMQ reconnect interval not set (returned {})",
                  got);
    if (opt.reconnectIvlMaxMs) {
        s.set(zmq::sockopt::reconnect_ivl_max, *opt.reconnectIvlMaxMs);
        if (auto got = s.get(zmq::sockopt::reconnect_ivl_max); got != *opt.reconnectIvlMaxMs)
            LOG_ERROR(logging::GetLogger("cncagent"),
                      "ZMQ reconnect interval maximum not set (returned {})", got);
    }
    return s;
}

zmq::socket_t OpenDealer(zmq::context_t& ctx, SocketRole role, const std::string& endpoint,
                         const CurveKeys* curve) {
    zmq::socket_t s = OpenDealerUnconnected(ctx, role, curve);
    s.connect(endpoint);
    return s;
}

int LingerMs(double seconds) {
    // Written as a negated comparison so that NaN gives 0 too, along with zero and negative times.
    // The upper clamp below keeps the cast within int: 1.5 s gives 1500, while 3000000 s would be
    // 3000000000 ms and becomes 2147483647.
    if (!(seconds > 0)) return 0;
    double ms = seconds * 1000.0;
    if (ms > 2147483647.0) return 2147483647;
    return static_cast<int>(ms);
}

// Linger has to be set before the close, because it decides how long unsent messages are kept
// after it. Closing the context then blocks until they are sent or that time runs out, and also
// while another socket of the same context is open, so those must be closed first. The context is
// closed even when the socket handle is already empty.
void CloseWithLinger(zmq::socket_t& sock, zmq::context_t& ctx, double lingerSeconds) {
    if (sock) {
        sock.set(zmq::sockopt::linger, LingerMs(lingerSeconds));
        sock.close();
    }
    ctx.close();
}

}  // namespace tvx
