// The inter-process channel, child processes of the real agent executable (and
// of tvxtestchild, for the test-only entries) and the start handshake.
#include "cnc/ipc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cnc/childproc.h"
#include "config/errors.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "support/procs.h"
#include "support/tempdir.h"

using namespace tvx;
using json = nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

ChildStartOptions AgentExe() {
    ChildStartOptions o;
    o.exe = TVX_AGENT_EXE;
    return o;
}

// The agent's child entries plus the test-only ones.
ChildStartOptions TestChildExe() {
    ChildStartOptions o;
    o.exe = TVX_TEST_CHILD_EXE;
    return o;
}

using tvxtest::ProcessGone;

// Raw bytes into one end of a stream pair (the channel's other end).
void WriteRaw(platform::NativeHandle h, const std::string& bytes) {
    size_t off = 0, n = 0;
    while (off < bytes.size()) {
        const auto t = platform::SendSome(h, bytes.data() + off, bytes.size() - off, n);
        ASSERT_NE(t, platform::Transfer::Failed);
        ASSERT_NE(t, platform::Transfer::PeerGone);
        if (t == platform::Transfer::WouldBlock) platform::WaitWritable(h, 100);
        off += n;
    }
}

}  // namespace

TEST(IpcChannel, EventsAndQueuesTravelInOrderAndEndOfPeerReadsAsStop) {
    auto [a, b] = IpcChannel::Pair();
    b->SetOnClose("stop");
    EXPECT_FALSE(b->IsSet("initDone"));
    a->SetEvent("initDone");
    for (int i = 0; i < 3; ++i) a->Put("progress", json::array({"progress", {{"n", i}}}));
    a->Put("other", "x");
    EXPECT_TRUE(b->WaitEvent("initDone", 1.0));
    EXPECT_FALSE(b->IsSet("waitRun"));
    for (int i = 0; i < 3; ++i) {
        auto m = b->TryGet("progress");
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)[1]["n"], i);
    }
    EXPECT_FALSE(b->TryGet("progress"));
    EXPECT_EQ(b->TryGet("other"), json("x"));

    // A wait that nothing answers returns after its time.
    auto t0 = Clock::now();
    EXPECT_FALSE(b->WaitEvent("waitRun", 0.2));
    EXPECT_GE(Since(t0), 0.19);

    EXPECT_FALSE(b->IsSet("stop"));
    a.reset();
    EXPECT_TRUE(b->WaitEvent("stop", 1.0));
    EXPECT_TRUE(b->Closed());
    EXPECT_FALSE(b->IsSet("waitRun"));  // only the marked event
    b->Put("progress", 1);              // dropped, no SIGPIPE
}

TEST(IpcChannel, LargeMessageAndNonAsciiTextArriveWhole) {
    auto [a, b] = IpcChannel::Pair();
    std::string big(3 * 1024 * 1024, 'x');
    big += "\xc3\xa9";  // é
    std::thread reader([&, bp = b.get()] {
        auto m = bp->Get("q", 10.0);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->get<std::string>(), big);
    });
    a->Put("q", big);
    reader.join();
}

TEST(IpcChannel, BrokenFrameIsAnError) {
    platform::StreamPair p = platform::MakeStreamPair();
    IpcChannel b{std::move(p.second)};
    WriteRaw(p.first.get(), std::string("\0\0\0\x05{abc}", 9));
    EXPECT_THROW(b.PumpWait(5.0), IpcError);
}

TEST(IpcChannel, RejectedFrameIsDroppedAndLaterFramesStillArrive) {
    platform::StreamPair p = platform::MakeStreamPair();
    const platform::NativeHandle raw = p.first.get();
    IpcChannel b{std::move(p.second)};
    IpcChannel a{std::move(p.first)};
    WriteRaw(raw, std::string("\0\0\0\x05{abc}", 9));
    a.Put("progress", json{"progress", 1});
    EXPECT_THROW(b.PumpWait(5.0), IpcError);
    // The rejected frame is gone; the next one is read normally.
    auto got = b.TryGet("progress");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (json{"progress", 1}));
    a.Put("progress", json{"progress", 2});
    EXPECT_EQ(b.Get("progress", 2.0), (json{"progress", 2}));
}

TEST(IpcChannel, CompactMessagesCarryBytesAndAsciiText) {
    auto [a, b] = IpcChannel::Pair();
    const std::string odd("\xff\n\0z", 4);
    a->PutBytes("toagent", {odd, "", std::string(70000, 'y')});
    a->PutText("reply", "ok");
    a->Put("reply", "after");  // JSON and compact frames keep one order
    auto m = b->Get("toagent", 2.0);
    ASSERT_TRUE(m && m->is_array() && m->size() == 3);
    const auto& p0 = (*m)[0].get_binary();
    EXPECT_EQ(std::string(p0.begin(), p0.end()), odd);
    EXPECT_TRUE((*m)[1].get_binary().empty());
    EXPECT_EQ((*m)[2].get_binary().size(), 70000u);
    EXPECT_EQ(b->TryGet("reply"), json("ok"));
    EXPECT_EQ(b->TryGet("reply"), json("after"));
    EXPECT_THROW(a->PutText("reply", "\xc3\xa9"), IpcError);
    EXPECT_THROW(a->PutText("", "ok"), IpcError);
}

// Each malformed compact frame is refused on its own; the next frame arrives.
TEST(IpcChannel, MalformedCompactFramesAreRefused) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "\0"s,                        // too short
        "\0b\0"s,                     // empty queue name
        "\0b\x05q"s,                  // name past the frame
        "\0x\x01q"s,                  // unknown kind
        "\0b\x01q"s,                  // no count
        "\0b\x01q\xff\xff\xff\xff"s,  // count past the frame
        "\0b\x01q\0\0\0\x01\0\0\0\x09"
        "ab"s,  // part past the frame
        "\0b\x01q\0\0\0\x01\0\0\0\x01"
        "ab"s,                // bytes after the parts
        "\0t\x01q\xc3\xa9"s,  // text not ASCII
    };
    for (const auto& body : cases) {
        SCOPED_TRACE(::testing::PrintToString(body));
        platform::StreamPair p = platform::MakeStreamPair();
        const platform::NativeHandle raw = p.first.get();
        IpcChannel a{std::move(p.first)};
        IpcChannel b{std::move(p.second)};
        std::string frame(4, '\0');
        frame[3] = static_cast<char>(body.size());
        frame += body;
        WriteRaw(raw, frame);
        a.PutBytes("q", {"fine"});
        EXPECT_THROW(b.PumpWait(5.0), IpcError);
        auto got = b.Get("q", 2.0);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), 1u);
    }
}

TEST(ChildProcess, StartHandshakeTimesOutWithItsMessageAndLeavesNoChild) {
    auto t0 = Clock::now();
    try {
        StartWaitRunProcess("test-noinit", json::object(), 0.3, TestChildExe());
        FAIL() << "no time-out";
    } catch (const TvxError& e) {
        EXPECT_STREQ(e.what(), "Start process error: timeout waiting for process to start");
    }
    EXPECT_LT(Since(t0), 3.0);
}

TEST(ChildProcess, MissingAppFolderFailsTheStart) {
    tvxtest::TempDir dir{"jobproc"};
    ChildStartOptions o = AgentExe();
    o.appDir = dir.path() / "uninstalled";
    try {
        StartWaitRunProcess("job", json::object(), 1.0, o);
        FAIL() << "started";
    } catch (const TvxError& e) {
        EXPECT_STREQ(e.what(),
                     "Start process error: app folder missing (did the user uninstall it?)");
    }
}

TEST(ChildProcess, ChildWithoutWaitRunEndsByItselfWithoutWorking) {
    // A dummy job whose waitRun never comes: its 0.3 s rule ends it.
    json args{{"jid", "j"}, {"tmod", "dummy"}, {"cfg", json::object()}, {"waitRunTimeout", 0.3}};
    auto t0 = Clock::now();
    auto s = StartWaitRunProcess("job", args, 5.0, AgentExe());
    EXPECT_TRUE(s.proc->IsAlive());
    ASSERT_TRUE(s.proc->Join(5.0));
    EXPECT_LT(Since(t0), 4.0);
    EXPECT_EQ(s.proc->ExitCode(), 0);
    EXPECT_FALSE(s.proc->Channel().TryGet("progress"));  // no RUNNING, no STARTFAIL
}

TEST(ChildProcess, HandleKillsAndReapsARunningChild) {
    long pid = 0;
    {
        auto p = StartChild("test-noinit", json::object(), TestChildExe());
        pid = p->Pid();
        EXPECT_TRUE(p->IsAlive());
        p->Kill();
        ASSERT_TRUE(p->Join(2.0));
        EXPECT_EQ(p->ExitCode(), platform::KilledCode());
        EXPECT_FALSE(p->IsAlive());
    }
    {
        auto p = StartChild("test-noinit", json::object(), TestChildExe());
        pid = p->Pid();
    }                               // dropped while running
    EXPECT_TRUE(ProcessGone(pid));  // neither running nor a zombie
}

TEST(ChildProcess, ChildEndsWhenItsParentIsKilled) {
    // An intermediate process starts a job that would run for 20 s and
    // ignores its stop event, and is then killed.
    json job{{"jid", "orphan"},
             {"tmod", "test_stopdeaf"},
             {"cfg", json::object()},
             {"waitRunTimeout", 5.0}};
    auto starter =
        StartChild("test-jobstarter", json{{"job", job}}, TestChildExe());
    auto pid = starter->Channel().Get("pid", 10.0);
    ASSERT_TRUE(pid) << "the intermediate process did not start its job";
    long jobPid = pid->get<long>();
    EXPECT_FALSE(ProcessGone(jobPid));
    starter->Kill();
    ASSERT_TRUE(starter->Join(2.0));
    auto t0 = Clock::now();
    while (!ProcessGone(jobPid) && Since(t0) < 3.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ProcessGone(jobPid)) << "job process " << jobPid << " outlived its parent";
}

TEST(ChildProcess, NonChildCommandLineIsLeftToTheNormalStart) {
    const char* argv1[] = {"tarvexagent", "run", nullptr};
    EXPECT_FALSE(RunChildIfChild(2, const_cast<char**>(argv1)));
    const char* argv2[] = {"tarvexagent", nullptr};
    EXPECT_FALSE(RunChildIfChild(1, const_cast<char**>(argv2)));
    // A cut-off child command line is refused, not run as an agent.
    const char* argv3[] = {"tarvexagent", "--tvx-child", "job", nullptr};
    EXPECT_EQ(RunChildIfChild(3, const_cast<char**>(argv3)), 2);
}
