#include "cnc/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "cnc/messagesender.h"
#include "support/wire_peer.h"

using nlohmann::json;
using namespace tvx;

namespace {

// Stands in for a trip over a socket: each string is decoded as on receipt, so frames that are not
// UTF-8 come out marked as bytes.
std::vector<Frame> AsReceived(const Frames& f) {
    std::vector<Frame> out;
    for (const auto& s : f) out.push_back(decode_if_possible(s));
    return out;
}

}  // namespace

TEST(WireFraming, NonUtf8FramesStayBytes) {
    zmq::context_t ctx;
    zmq::socket_t a(ctx, zmq::socket_type::pair), b(ctx, zmq::socket_type::pair);
    a.set(zmq::sockopt::linger, 0);
    b.set(zmq::sockopt::linger, 0);
    a.bind("inproc://framing");
    b.connect("inproc://framing");
    // The length is given because the data holds a zero byte, at which the constructor would
    // otherwise stop.
    const std::string bin("\xff\x00\xfe", 3);
    encode_and_send_multipart(a, {"PING", "caf\xC3\xA9", bin, ""});
    auto got = recv_multipart_and_decode(b);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0].text);
    EXPECT_TRUE(got[0].Is("PING"));
    EXPECT_TRUE(got[1].text);
    EXPECT_EQ(got[1].data, "caf\xC3\xA9");
    EXPECT_FALSE(got[2].text);
    EXPECT_EQ(got[2].data, bin);
    EXPECT_TRUE(got[3].text);
    // Text frames are shown in plain quotes and byte frames as b'...' with hex escapes, so a log
    // tells the two apart.
    EXPECT_EQ(FramesRepr(got), "['PING', 'caf\xC3\xA9', b'\\xff\\x00\\xfe', '']");
    // Returns empty at once when no message waits, where a blocking receive would hang here.
    EXPECT_FALSE(TryRecvMultipart(b).has_value());

    // A bytes frame never matches a message type, even with the same bytes.
    Frame bytesPing{"PING", false};
    EXPECT_FALSE(bytesPing.Is("PING"));
    // Since the type frame is bytes, the message counts as an unknown type and raises no error.
    EXPECT_EQ(ParseServerMsg({bytesPing, Frame{"1.0", true}}).type, ServerMsgType::Other);
}

TEST(WireMessages, AgentToServerFrames) {
    const std::string aid(32, 'a');
    struct Case {
        Frames frames;
        std::string type;
        size_t count;
    };
    JobMessage m{"J1", "hello", msglvl::WARN, "rperr", ""};
    // The count covers all frames, the agent id and the type included, so WHAT_JOBS with no body
    // has 2.
    const Case cases[] = {
        {MakeAgentInfoMsg(aid, json{{"agent", {{"aID", aid}}}}), "AGENT_INFO", 3},
        {MakeWhatJobsMsg(aid), "WHAT_JOBS", 2},
        {MakePingMsg(aid, "1700000000.5"), "PING", 3},
        {MakePongMsg(aid, "1700000000.5"), "PONG", 3},
        {MakeJobProgressMsg(aid, "J1", json{{"pstate", "RUNNING"}}), "JOB_PROGRESS", 3},
        {MakeJobMessageMsg(aid, m), "JOB_MESSAGE", 3},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.frames.size(), c.count) << c.type;
        EXPECT_EQ(c.frames[0], aid);
        EXPECT_EQ(c.frames[1], c.type);
        auto parsed = ParseAgentMsg(AsReceived(c.frames));
        EXPECT_EQ(parsed.aid, aid);
        EXPECT_EQ(parsed.type, c.type);
    }
    auto ping = ParseAgentMsg(AsReceived(MakePingMsg(aid, "1700000000.5")));
    EXPECT_EQ(ping.cookie, "1700000000.5");
    auto info = ParseAgentMsg(AsReceived(cases[0].frames));
    EXPECT_EQ(info.body["agent"]["aID"], aid);
}

TEST(WireMessages, MalformedAgentMessagesFail) {
    auto f = [](Frames fr) { return AsReceived(fr); };
    // Each known type needs its exact number of frames: here one too many, then a PING without its
    // cookie, then no type at all.
    EXPECT_THROW(ParseAgentMsg(f({"a", "WHAT_JOBS", "extra"})), WireError);
    EXPECT_THROW(ParseAgentMsg(f({"a", "PING"})), WireError);
    EXPECT_THROW(ParseAgentMsg(f({"a"})), WireError);
    // The agent id has to be text; a byte that is not valid UTF-8 leaves the frame as bytes.
    EXPECT_THROW(ParseAgentMsg(f({"\xff", "PING", "1"})), WireError);
    // Text that is not JSON raises JsonError, while valid JSON of the wrong shape or with a level
    // out of range raises WireError. A caller that wants to survive bad input has to expect both.
    EXPECT_THROW(ParseAgentMsg(f({"a", "JOB_PROGRESS", "{bad"})), JsonError);
    EXPECT_THROW(ParseAgentMsg(f({"a", "JOB_PROGRESS", "[1]"})), WireError);
    EXPECT_THROW(ParseAgentMsg(f({"a", "JOB_MESSAGE", R"({"jid": "J", "txt": "t", "lvl": 9})"})),
                 WireError);
    // Unknown types pass through for the caller to log.
    EXPECT_EQ(ParseAgentMsg(f({"a", "SOMETHING", "x", "y"})).type, "SOMETHING");
}

TEST(WireMessages, JobProgressBody) {
    json record = {{"pstate", "RUNNING"},
                   {"oprog", 50.5},
                   {"ext", JsonObjectFromMap(std::map<int, std::string>{{1, "x"}})},
                   {"proc", 1234},
                   {"tmod", "chd_fs"}};
    // Only the progress fields go out: proc and tmod are left behind. The mapping in ext is sent
    // as JSON text inside a string, and its integer key 1 becomes "1".
    EXPECT_EQ(json_dumps(JobProgressBody("J1", record)),
              R"({"J1": {"pstate": "RUNNING", "oprog": 50.5, "ext": "{\"1\": \"x\"}"}})");
    EXPECT_EQ(json_dumps(JobProgressBody("J2", json{{"pstate", "DONE"}, {"ext", "already text"}})),
              R"({"J2": {"pstate": "DONE", "ext": "already text"}})");
    // A number ext is sent as text too.
    EXPECT_EQ(JobProgressBody("J3", json{{"ext", 7}})["J3"]["ext"], "7");
}

TEST(WireMessages, JobMessageRecord) {
    JobMessage m{"J1", "t\xC3\xA9xt", msglvl::ERR, "run_exception", json{{"b", 1}}};
    EXPECT_EQ(json_dumps(JobMessageToJson(m)),
              R"({"jid": "J1", "txt": "t\u00e9xt", "lvl": 3, "mkey": "run_exception", "ext": "{\"b\": 1}"})");
    // Only non-empty values are encoded: an empty mapping stays a mapping.
    m.ext = json::object();
    EXPECT_EQ(JobMessageToJson(m)["ext"], json::object());
    m.ext = "";
    EXPECT_EQ(JobMessageToJson(m)["ext"], "");

    // The text comes back from its escaped form as the same UTF-8 bytes that went in.
    auto back = JobMessageFromJson(json_loads(json_dumps(JobMessageToJson(m))));
    EXPECT_EQ(back.jid, "J1");
    EXPECT_EQ(back.txt, "t\xC3\xA9xt");
    EXPECT_EQ(back.lvl, 3);
    EXPECT_EQ(back.mkey, "run_exception");
    // A record without a level gets 6, the level MessageSender also uses by default.
    EXPECT_EQ(JobMessageFromJson(json{{"jid", "J"}, {"txt", "x"}}).lvl, 6);
    EXPECT_THROW(JobMessageFromJson(json{{"txt", "x"}}), WireError);
    EXPECT_THROW(JobMessageFromJson(json{{"jid", 5}, {"txt", "x"}}), WireError);

    EXPECT_EQ(MsgLevelName(msglvl::EMER), "EMERG");
    EXPECT_EQ(MsgLevelName(msglvl::WARNING), "WARN");
    EXPECT_EQ(MsgLevelName(msglvl::DEBUG), "DEBUG");
    // The names end at level 7, and a number beyond them gives "?" and no error.
    EXPECT_EQ(MsgLevelName(8), "?");
}

TEST(WireMessages, ServerToAgent) {
    auto ping = ParseServerMsg(AsReceived(MakeServerPingMsg("123.25")));
    EXPECT_EQ(ping.type, ServerMsgType::Ping);
    EXPECT_EQ(ping.arg, "123.25");
    EXPECT_EQ(ParseServerMsg(AsReceived(MakeServerPongMsg("9.5"))).type, ServerMsgType::Pong);
    EXPECT_EQ(ParseServerMsg(AsReceived(MakeReqAgentInfoMsg())).type, ServerMsgType::ReqAgentInfo);
    auto abort = ParseServerMsg(AsReceived(MakeAbortJobMsg("J7")));
    EXPECT_EQ(abort.type, ServerMsgType::AbortJob);
    EXPECT_EQ(abort.arg, "J7");

    json jobs = {{"J1",
                  {{"jid", "J1"},
                   {"tmod", "dummy"},
                   {"start", DateTime{2024, 7, 25, 23, 43, 0}},
                   {"end", DateTime{2024, 7, 26, 0, 0, 0}},
                   {"prefs", json::object()}}}};
    auto yj = ParseServerMsg(AsReceived(MakeYourJobsMsg(jobs)));
    EXPECT_EQ(yj.type, ServerMsgType::YourJobs);
    // The dates must come back as DateTime values and not as plain strings.
    EXPECT_EQ(yj.jobs["J1"]["start"].get<DateTime>(), (DateTime{2024, 7, 25, 23, 43, 0}));

    // An unknown type and even an empty message are reported as Other, so a newer server does not
    // break the agent.
    EXPECT_EQ(ParseServerMsg(AsReceived({"HELLO", "x"})).type, ServerMsgType::Other);
    EXPECT_EQ(ParseServerMsg({}).type, ServerMsgType::Other);
    // Once the type is known, its argument is required; only unknown types are let through.
    EXPECT_THROW(ParseServerMsg(AsReceived({"PING"})), WireError);
    EXPECT_THROW(ParseServerMsg(AsReceived({"ABORT_JOB"})), WireError);
    EXPECT_THROW(ParseServerMsg(AsReceived({"YOUR_JOBS", "not json"})), JsonError);
    EXPECT_THROW(ParseServerMsg(AsReceived({"YOUR_JOBS", "[1, 2]"})), WireError);
    // The value is tagged as a date but has no time part, so it fails while the JSON is being read
    // and raises JsonError, not WireError.
    EXPECT_THROW(ParseServerMsg(AsReceived(
                     {"YOUR_JOBS", R"({"J1": {"start": {"__$cls__": "DTFMT1", "val": "2024/07/25"}}})"})),
                 JsonError);
}

TEST(WireMessages, HitChannel) {
    // Zero bytes and 0xff make this a body that cannot pass as text, so it must arrive as bytes
    // with nothing cut off.
    std::string envelope("tc\0\0\xff\x10", 6);
    auto hit = ParseHitChannelMsg(AsReceived(MakeSealedHitMsg(envelope)));
    EXPECT_EQ(hit.type, "hit_C_v307");
    EXPECT_FALSE(hit.body.text);
    EXPECT_EQ(hit.body.data, envelope);

    auto path = MakePathRecordMsg(json{{"aid", "A"}, {"path", "/x"}, {"status", "Scanned"}});
    // Messages on this channel have just a type and a body; there is no agent id frame in front.
    ASSERT_EQ(path.size(), 2u);
    EXPECT_EQ(path[0], "file_v307");
    EXPECT_EQ(path[1], R"({"aid": "A", "path": "/x", "status": "Scanned"})");
    EXPECT_EQ(MakePlainHitMsg(json::object())[0], "hit_v307");
    EXPECT_THROW(ParseHitChannelMsg(AsReceived({"file_v307"})), WireError);
    EXPECT_THROW(ParseHitChannelMsg(AsReceived({"file_v307", "{}", "x"})), WireError);
}

TEST(WireMessages, CookieIsDecimalTimeWithFraction) {
    auto c = MakeCookie();
    auto dot = c.find('.');
    ASSERT_NE(dot, std::string::npos) << c;
    double v = std::stod(c);
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The cookie is the current time in seconds; the five seconds of slack allow for a slow
    // machine.
    EXPECT_NEAR(v, now, 5.0);
}

TEST(WireSockets, OptionsOfEachRoleReadBack) {
    struct Case {
        SocketRole role;
        int ivl;
        int ivlMax;
        int linger;
    };
    // Quick reconnects backing off to a minute; linger stays infinite (-1)
    // until close except on the agent's own channel.
    const Case cases[] = {
        {SocketRole::AgentCommand, 500, 60000, 0},
        {SocketRole::JobMessages, 500, 60000, -1},
        {SocketRole::HitChannel, 500, 60000, -1},
        {SocketRole::TestTaskHits, 500, 60000, -1},
    };
    zmq::context_t ctx;
    const tvxtest::HeldPort held;
    const int port = held.port();
    for (const auto& c : cases) {
        auto s = OpenDealer(ctx, c.role, TcpEndpoint("127.0.0.1", port));
        EXPECT_EQ(s.get(zmq::sockopt::type), ZMQ_DEALER);
        EXPECT_EQ(s.get(zmq::sockopt::reconnect_ivl), c.ivl);
        EXPECT_EQ(s.get(zmq::sockopt::reconnect_ivl_max), c.ivlMax);
        EXPECT_EQ(s.get(zmq::sockopt::linger), c.linger);
        EXPECT_EQ(s.get(zmq::sockopt::routing_id), "");  // no identity set
        // Only the agent's own channel reads what the server sends.
        const bool reads = c.role == SocketRole::AgentCommand;
        EXPECT_EQ(s.get(zmq::sockopt::maxmsgsize),
                  reads ? kMaxServerMsgBytes : kMaxSendOnlyInboundBytes);
        EXPECT_EQ(s.get(zmq::sockopt::rcvhwm), reads ? 1000 : 1);
        EXPECT_EQ(s.get(zmq::sockopt::mechanism), ZMQ_NULL);  // CURVE only when configured
        s.set(zmq::sockopt::linger, 0);
    }
    EXPECT_EQ(LingerMs(2.5), 2500);
    EXPECT_EQ(LingerMs(0.0019), 1);
    EXPECT_EQ(LingerMs(-1), 0);
}

TEST(WireSockets, PortSettings) {
    json cfg = {{"agent", {{"server", "x"}}}};
    EXPECT_EQ(CmdPort(cfg), 55555);
    EXPECT_EQ(HitPort(cfg), 55559);
    cfg["agent"]["cmd_port"] = 40001;
    cfg["agent"]["hit_port"] = 40002;
    EXPECT_EQ(CmdPort(cfg), 40001);
    EXPECT_EQ(HitPort(cfg), 40002);
    for (const json& bad : {json(0), json(70000), json("port"), json(1.5), json(1e300)}) {
        cfg["agent"]["cmd_port"] = bad;
        EXPECT_THROW(CmdPort(cfg), ConfigError) << bad.dump();
    }
    EXPECT_EQ(TcpEndpoint("srv", 1), "tcp://srv:1");
}

namespace {

json SenderCfg(int port, bool testing) {
    return json{{"agent", {{"server", "127.0.0.1"}, {"agent_id", "aid0123"}, {"cmd_port", port}}},
                {"job", {{"job_name", "JOB42"}, {"testing", testing}}}};
}

}  // namespace

TEST(MessageSender, SendsJobMessageRecordsToTheCommandPort) {
    zmq::context_t ctx;
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    // The router is bound first so that the port the system picked can go into the sender's
    // configuration.
    int port = tvxtest::BindEphemeral(router);

    MessageSender s(SenderCfg(port, false));
    EXPECT_FALSE(s.testing());
    s.SendMessage("hello", msglvl::WARN, "rperr", json{{"k", 1}});
    s.SendMessage("second");
    auto got = tvxtest::RecvWithin(router, 5000);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 4u);  // routing id, aid, type, body
    EXPECT_EQ((*got)[1].data, "aid0123");
    EXPECT_EQ((*got)[2].data, "JOB_MESSAGE");
    EXPECT_EQ((*got)[3].data,
              R"({"jid": "JOB42", "txt": "hello", "lvl": 4, "mkey": "rperr", "ext": "{\"k\": 1}"})");
    auto second = tvxtest::RecvWithin(router, 5000);
    ASSERT_TRUE(second.has_value());
    // A call with text alone gives level 6 and an empty key and ext. Both fields are still sent,
    // as empty strings.
    EXPECT_EQ((*second)[3].data, R"({"jid": "JOB42", "txt": "second", "lvl": 6, "mkey": "", "ext": ""})");
    s.Close(1.0);
    s.Close(1.0);  // second close does nothing
    EXPECT_THROW(s.SendMessage("late"), TvxError);
}

TEST(MessageSender, CloseWaitsNoLongerThanItsLinger) {
    // Nobody listens: the message stays queued and Close gives up after the linger.
    const tvxtest::HeldPort held;
    MessageSender s(SenderCfg(held.port(), false));
    s.SendMessage("queued");
    auto t0 = std::chrono::steady_clock::now();
    s.Close(0.3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(MessageSender, TestingModePrintsInsteadOfSending) {
    std::ostringstream out;
    // In testing mode no connection is made, so the port number has no effect.
    auto cfg = SenderCfg(1, true);
    cfg["agent"].erase("server");  // no socket, so no server needed
    MessageSender s(cfg, &out);
    EXPECT_TRUE(s.testing());
    s.SendMessage("two lines", msglvl::INFO, "", "first\nsecond");
    s.SendMessage("no ext");
    s.SendMessage("mapping", msglvl::INFO, "", json{{"a", 1}});
    s.Close(5);
    // The ext text is printed line by line, and its length counts the line break: 5 + 1 + 6 = 12.
    // A mapping is turned into JSON text first, here 8 characters.
    EXPECT_EQ(out.str(),
              "[ Message      ]    two lines   (ext 12 chars)\n"
              "[ Message  EXT ]    first\n"
              "[ Message  EXT ]    second\n"
              "[ Message      ]    no ext\n"
              "[ Message      ]    mapping   (ext 8 chars)\n"
              "[ Message  EXT ]    {\"a\": 1}\n");
}

TEST(MessageSender, MissingServerFailsOutsideTesting) {
    // The testing key is absent, which counts as a normal run, so the server setting is required.
    json cfg = {{"agent", {{"agent_id", "x"}}}, {"job", {{"job_name", "J"}}}};
    try {
        MessageSender s(cfg);
        FAIL() << "constructed without a server";
    } catch (const ConfigError& e) {
        // The message has to name the missing setting, so that whoever edits the configuration can
        // find it.
        EXPECT_NE(std::string(e.what()).find("'server'"), std::string::npos);
    }
}
