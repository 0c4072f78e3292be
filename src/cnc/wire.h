// The server wire protocol: ports, multipart framing, the command-channel
// message catalogue in both directions, the job progress body, the job
// message record, the hit-channel frame layout and the DEALER socket options.
//
// Builders return the frames to send (std::vector<std::string>); parsers take
// received frames (text where valid UTF-8, else bytes) and fail with WireError
// (or JsonError for a bad JSON body) when a message is malformed.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "base/limits.h"
#include "cnc/curve.h"
#include "config/cfgtree.h"
#include "config/errors.h"
#include "config/jsonconv.h"

namespace tvx {

/// A message that does not have the frames its type needs.
class WireError : public TvxError {
public:
    explicit WireError(const std::string& message) : TvxError("WireError", message, false) {}
};

// ---- Ports and endpoints -------------------------------------------------

inline constexpr int kDefaultCmdPort = 55555;
inline constexpr int kDefaultHitPort = 55559;

/// Command-channel port: `cmd_port` of section "agent", 55555 when absent.
/// Throws ConfigError for a value that is not a port number.
int CmdPort(const CfgTree& cfg);
/// Hit-channel port: `hit_port` of section "agent", 55559 when absent.
int HitPort(const CfgTree& cfg);

/// "tcp://" + host + ":" + port.
std::string TcpEndpoint(const std::string& host, int port);

// ---- Framing -------------------------------------------------------------

/// One received frame: its bytes, and whether they are valid UTF-8 text.
struct Frame {
    std::string data;
    bool text = true;

    /// True for a text frame equal to `t` (a bytes frame never matches).
    bool Is(std::string_view t) const { return text && data == t; }
};

/// Frames to send; text is already UTF-8, so every frame goes out unchanged.
using Frames = std::vector<std::string>;

/// A frame's bytes as text when they are valid UTF-8, else kept as bytes.
Frame decode_if_possible(std::string bytes);

/// Sends the frames as one multipart message (blocking, as the library queues).
void encode_and_send_multipart(zmq::socket_t& sock, const Frames& frames);

/// Receives one multipart message, waiting for it.
std::vector<Frame> recv_multipart_and_decode(zmq::socket_t& sock);

/// Receives one multipart message if one is waiting, else nothing.
std::optional<std::vector<Frame>> TryRecvMultipart(zmq::socket_t& sock);

/// Printed form of a frame list for logs: ['PING', b'\xff'] (bytes as b'..').
std::string FramesRepr(const std::vector<Frame>& frames);

/// A PING/PONG cookie: now in seconds since the epoch with a fractional part.
std::string MakeCookie();

// ---- Message types ---------------------------------------------------------

namespace msgtype {
inline constexpr std::string_view AGENT_INFO = "AGENT_INFO";
inline constexpr std::string_view WHAT_JOBS = "WHAT_JOBS";
inline constexpr std::string_view PING = "PING";
inline constexpr std::string_view PONG = "PONG";
inline constexpr std::string_view JOB_PROGRESS = "JOB_PROGRESS";
inline constexpr std::string_view JOB_MESSAGE = "JOB_MESSAGE";
inline constexpr std::string_view REQ_AGENT_INFO = "REQ_AGENT_INFO";
inline constexpr std::string_view YOUR_JOBS = "YOUR_JOBS";
inline constexpr std::string_view ABORT_JOB = "ABORT_JOB";
// hit channel
inline constexpr std::string_view HIT_C_V307 = "hit_C_v307";
inline constexpr std::string_view FILE_V307 = "file_v307";
inline constexpr std::string_view HIT_V307 = "hit_v307";
}  // namespace msgtype

// ---- Job progress and job messages ----------------------------------------

/// The six progress fields, in the order they are sent.
inline constexpr std::array<const char*, 6> kProgressFields = {"pstate", "ostat", "oprog",
                                                               "ustat",  "uprog", "ext"};

/// Body of JOB_PROGRESS: {jid: {field: value}} with those progress fields that
/// `record` holds; "ext" is sent as text (a non-text value as its JSON text).
nlohmann::ordered_json JobProgressBody(const std::string& jid, const nlohmann::json& record);

/// Job message levels (system-log severities).
namespace msglvl {
enum : int {
    EMER = 0,
    ALRT = 1,
    CRIT = 2,
    ERR = 3,
    ERROR = 3,
    WARN = 4,
    WARNING = 4,
    NOTE = 5,
    INF = 6,
    INFO = 6,
    DBG = 7,
    DEBUG = 7,
};
}  // namespace msglvl

/// Display name of a level ("EMERG" ... "DEBUG"); "?" outside 0..7.
std::string_view MsgLevelName(int lvl);

/// One job message record.
struct JobMessage {
    std::string jid;
    std::string txt;
    int lvl = msglvl::INFO;
    std::string mkey;
    nlohmann::json ext = "";  ///< text; a non-empty non-text value is sent as JSON text
};

/// `ext` as it goes into a record: text unchanged, a non-empty other value as
/// its JSON text, an empty other value ({} , [], 0, null) unchanged.
nlohmann::json EncodeMessageExt(const nlohmann::json& ext);

/// The record with fields jid, txt, lvl, mkey, ext in that order.
nlohmann::ordered_json JobMessageToJson(const JobMessage& m);
/// Reads a record; throws WireError for a missing or mistyped field.
JobMessage JobMessageFromJson(const nlohmann::json& j);

// ---- Command channel, agent to server -----------------------------------

Frames MakeAgentInfoMsg(const std::string& aid, const nlohmann::json& info);
Frames MakeWhatJobsMsg(const std::string& aid);
Frames MakePingMsg(const std::string& aid, const std::string& cookie);
Frames MakePongMsg(const std::string& aid, const std::string& cookie);
Frames MakeJobProgressMsg(const std::string& aid, const std::string& jid,
                          const nlohmann::json& record);
Frames MakeJobMessageMsg(const std::string& aid, const JobMessage& m);

/// A message from an agent (as the server reads it, routing frame removed).
struct AgentMsg {
    std::string aid;
    std::string type;     ///< the message type as sent
    std::string cookie;   ///< PING, PONG
    nlohmann::json body;  ///< AGENT_INFO, JOB_PROGRESS and JOB_MESSAGE: the decoded JSON
};

/// Reads an agent's command-channel message. Unknown types are returned with
/// their frames unchecked; known ones must have their exact frame count.
AgentMsg ParseAgentMsg(const std::vector<Frame>& frames);

// ---- Command channel, server to agent -----------------------------------

Frames MakeServerPingMsg(const std::string& cookie);
Frames MakeServerPongMsg(const std::string& cookie);
Frames MakeReqAgentInfoMsg();
/// `jobs`: mapping job identifier -> job record.
Frames MakeYourJobsMsg(const nlohmann::json& jobs);
Frames MakeAbortJobMsg(const std::string& jid);

enum class ServerMsgType { Ping, Pong, ReqAgentInfo, YourJobs, AbortJob, Other };

struct ServerMsg {
    ServerMsgType type = ServerMsgType::Other;
    std::string arg;      ///< PING/PONG cookie, ABORT_JOB job identifier
    nlohmann::json jobs;  ///< YOUR_JOBS: mapping job identifier -> job record
};

/// Reads a server message. A type that is not text or not known gives Other.
/// Throws WireError for a missing argument, JsonError for a bad YOUR_JOBS body.
ServerMsg ParseServerMsg(const std::vector<Frame>& frames);

// ---- Hit channel ----------------------------------------------------------

/// "hit_C_v307" + the sealed envelope of a hit record.
Frames MakeSealedHitMsg(std::string envelope);
/// "file_v307" + the JSON path record.
Frames MakePathRecordMsg(const nlohmann::json& record);
/// "hit_v307" + the JSON hit record, not sealed (test task only).
Frames MakePlainHitMsg(const nlohmann::json& record);

struct HitChannelMsg {
    std::string type;
    Frame body;
};

/// Reads a hit-channel message: exactly two frames, a text type and a body.
HitChannelMsg ParseHitChannelMsg(const std::vector<Frame>& frames);

// ---- Sockets ----------------------------------------------------------------

/// The DEALER sockets of the agent and their fixed options.
enum class SocketRole {
    AgentCommand,  ///< the agent loop's command channel
    JobMessages,   ///< MessageSender of a job process
    HitChannel,    ///< path reporter and text scanner
    TestTaskHits,  ///< the test task's hit socket
};

struct SocketOptions {
    int reconnectIvlMs;                    ///< ZMQ_RECONNECT_IVL
    std::optional<int> reconnectIvlMaxMs;  ///< ZMQ_RECONNECT_IVL_MAX when set
    std::optional<int> lingerAtOpenMs;     ///< ZMQ_LINGER at open; otherwise set at close
    int64_t maxMsgSize;                    ///< ZMQ_MAXMSGSIZE: larger input drops the peer
    std::optional<int> rcvHwm;             ///< ZMQ_RCVHWM when set
};

/// Reconnect interval of every channel: the library waits this long (plus a
/// random part up to as much again), doubling after each failure up to
/// kReconnectIvlMaxMs.
inline constexpr int kReconnectIvlMs = 500;
inline constexpr int kReconnectIvlMaxMs = 60000;

const SocketOptions& SocketOptionsFor(SocketRole role);

/// A DEALER socket in `ctx` with the options of `role`, connected to
/// `endpoint`. Reconnect intervals are read back; a mismatch is logged.
/// With `curve` the socket is a CURVE client pinned to the server's key.
zmq::socket_t OpenDealer(zmq::context_t& ctx, SocketRole role, const std::string& endpoint,
                         const CurveKeys* curve = nullptr);
/// The same socket with its options set, not yet connected.
zmq::socket_t OpenDealerUnconnected(zmq::context_t& ctx, SocketRole role,
                                    const CurveKeys* curve = nullptr);

/// Linger in whole milliseconds (truncated) for a time in seconds; never negative.
int LingerMs(double seconds);

/// Closes the socket and the context, letting queued messages drain for at
/// most `lingerSeconds`.
void CloseWithLinger(zmq::socket_t& sock, zmq::context_t& ctx, double lingerSeconds);

}  // namespace tvx
