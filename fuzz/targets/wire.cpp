// The server wire frames, read as the agent and as the server read them.
// Input: frames apart by "\n--\n" (messages apart by "\n==\n"). Checked: a
// frame is text exactly when it is valid UTF-8; a message that parses is
// built again by its builder and parses to the same message; parsers fail
// only with WireError or JsonError.
#include <cstdint>
#include <string>
#include <vector>

#include "cnc/wire.h"
#include "config/jsonconv.h"
#include "fuzzcommon.h"

namespace {

using tvx::Frame;
using tvx::Frames;

std::vector<Frame> Decode(const Frames& frames) {
    std::vector<Frame> out;
    for (const auto& f : frames) out.push_back(tvx::decode_if_possible(f));
    return out;
}

bool Utf8(const std::string& s) {
    try {
        (void)nlohmann::json(s).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

template <class Fn>
void Tolerant(Fn fn) {
    try {
        fn();
    } catch (const tvx::WireError&) {
    } catch (const tvx::JsonError&) {
    }
}

void ServerSide(const std::vector<Frame>& frames) {
    Tolerant([&] {
        const tvx::ServerMsg m = tvx::ParseServerMsg(frames);
        Frames again;
        switch (m.type) {
            case tvx::ServerMsgType::Ping: again = tvx::MakeServerPingMsg(m.arg); break;
            case tvx::ServerMsgType::Pong: again = tvx::MakeServerPongMsg(m.arg); break;
            case tvx::ServerMsgType::ReqAgentInfo: again = tvx::MakeReqAgentInfoMsg(); break;
            case tvx::ServerMsgType::YourJobs: again = tvx::MakeYourJobsMsg(m.jobs); break;
            case tvx::ServerMsgType::AbortJob: again = tvx::MakeAbortJobMsg(m.arg); break;
            case tvx::ServerMsgType::Other: return;
        }
        const tvx::ServerMsg n = tvx::ParseServerMsg(Decode(again));
        fuzz::Check(n.type == m.type && n.arg == m.arg && n.jobs == m.jobs,
                    "server message differs after building it again");
    });
}

void AgentSide(const std::vector<Frame>& frames) {
    Tolerant([&] {
        const tvx::AgentMsg m = tvx::ParseAgentMsg(frames);
        namespace t = tvx::msgtype;
        if (m.type == t::JOB_MESSAGE && m.body.is_object()) {
            const tvx::JobMessage jm = tvx::JobMessageFromJson(m.body);
            const tvx::AgentMsg n = tvx::ParseAgentMsg(Decode(tvx::MakeJobMessageMsg(m.aid, jm)));
            const tvx::JobMessage jn = tvx::JobMessageFromJson(n.body);
            fuzz::Check(jn.jid == jm.jid && jn.txt == jm.txt && jn.lvl == jm.lvl &&
                            jn.mkey == jm.mkey && n.aid == m.aid,
                        "job message differs after building it again");
        } else if (m.type == t::PING || m.type == t::PONG) {
            const Frames again = m.type == t::PING ? tvx::MakePingMsg(m.aid, m.cookie)
                                                   : tvx::MakePongMsg(m.aid, m.cookie);
            const tvx::AgentMsg n = tvx::ParseAgentMsg(Decode(again));
            fuzz::Check(n.aid == m.aid && n.cookie == m.cookie, "ping differs after building it");
        }
    });
}

void HitSide(const std::vector<Frame>& frames) {
    Tolerant([&] {
        const tvx::HitChannelMsg m = tvx::ParseHitChannelMsg(frames);
        fuzz::Check(frames.size() == 2 && m.type == frames[0].data &&
                        m.body.data == frames[1].data,
                    "hit-channel message is not its two frames");
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const Frames& msg : fuzz::Messages(data, size)) {
        const std::vector<Frame> frames = Decode(msg);
        for (size_t i = 0; i < msg.size(); ++i)
            fuzz::Check(frames[i].data == msg[i] && frames[i].text == Utf8(msg[i]),
                        "frame text flag is not its UTF-8 validity");
        (void)tvx::FramesRepr(frames);
        ServerSide(frames);
        AgentSide(frames);
        HitSide(frames);
    }
    return 0;
}
