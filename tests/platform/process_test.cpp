// Spawn, the child's handles and its end, on every system: the child is the
// test helper program's small tool mode (tvxtestchild --tool).
#include "platform/process.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/env.h"
#include "platform/host.h"
#include "platform/ipc.h"
#include "platform/jobobject.h"

namespace tvx::platform {
namespace {

// Everything the child wrote to its output pipe.
std::string ReadAll(Process& p) {
    std::string out;
    char buf[4096];
    size_t n = 0;
    while (ReadFromPipe(p.Out().get(), buf, sizeof buf, n) && n > 0) out.append(buf, n);
    return out;
}

// Reads the output up to and with the next newline.
std::string ReadLine(Process& p) {
    std::string line;
    char c = 0;
    size_t n = 0;
    while (ReadFromPipe(p.Out().get(), &c, 1, n) && n == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

SpawnOptions Tool(std::vector<std::string> steps) {
    SpawnOptions so;
    so.exe = TVX_TEST_CHILD_EXE;
    so.argv = {"tvxtestchild", "--tool"};
    so.argv.insert(so.argv.end(), steps.begin(), steps.end());
    so.out = Stdio::Pipe;
    return so;
}

TEST(PlatformSpawn, StandardErrorGoesWhereTheCallerAsks) {
    struct Case {
        Stdio err;
        std::string seen;
    };
    for (const Case& c : {Case{Stdio::Null, "out\n"}, Case{Stdio::ToOutput, "out\nerr\n"}}) {
        SpawnOptions so = Tool({"out", "out", "err", "err"});
        so.err = c.err;
        Process p = Spawn(so);
        EXPECT_EQ(ReadAll(p), c.seen);
        EXPECT_TRUE(p.Wait().Success());
    }
}

TEST(PlatformSpawn, ExitCodesAndKillsAreTold) {
    Process exits = Spawn(Tool({"exit", "3"}));
    EXPECT_EQ(exits.Wait().Code(), 3);
    Process killed = Spawn(Tool({"sleep", "30000"}));
    ASSERT_TRUE(killed.Running());
    killed.Kill();
    const ExitStatus st = killed.Wait();
    EXPECT_FALSE(st.Success());
    EXPECT_EQ(st.Code(), KilledCode());
    EXPECT_FALSE(st.Crashed());
}

TEST(PlatformSpawn, AProgramThatCannotRunIsAnErrorOfTheSpawn) {
    SpawnOptions so;
    so.exe = std::string(TVX_BIN_DIR) + "/no-such-tool.exe";
    so.argv = {"tool"};
    try {
        Spawn(so);
        FAIL() << "no error for a missing program";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT) << e.what();
    }
}

TEST(PlatformSpawn, OnlyHandedOverHandlesReachTheChild) {
    // Handles that a careless open leaves inheritable, and one handed over.
    // The handed-over pipe first: on POSIX it takes the lowest numbers, so a
    // leaked one never shares the number the child finds the given one at.
    PipePair given = MakePipe(), leaked = MakePipe();
    SetInherited(leaked.read.get(), true);
    SetInherited(leaked.write.get(), true);
    for (auto h : {leaked.read.get(), leaked.write.get()})
        ASSERT_NE(HandleText(h), HandleText(PassedHandle(0, given.read.get())));
    SpawnOptions so = Tool({"open", HandleText(leaked.read.get()), HandleText(leaked.write.get()),
                            HandleText(PassedHandle(0, given.read.get())), "--"});
    so.pass = {given.read.get()};
    Process p = Spawn(so);
    EXPECT_EQ(ReadAll(p), HandleText(PassedHandle(0, given.read.get())) + "\n");
    EXPECT_TRUE(p.Wait().Success());
}

TEST(PlatformSpawn, EnvironmentChangesApplyToTheChildOnly) {
    ASSERT_TRUE(SetEnv("TVX_SPAWN_B", "here"));
    SpawnOptions so = Tool({"env", "TVX_SPAWN_A", "env", "TVX_SPAWN_B", "env", "TVX_SPAWN_C"});
    so.env = {{"TVX_SPAWN_A", "1"}, {"TVX_SPAWN_B", std::nullopt}};
    ASSERT_TRUE(SetEnv("TVX_SPAWN_C", "kept"));
    Process p = Spawn(so);
    EXPECT_EQ(ReadAll(p), "1\nunset\nkept\n");
    EXPECT_FALSE(GetEnv("TVX_SPAWN_A"));
    EXPECT_EQ(GetEnv("TVX_SPAWN_B"), "here");
}

TEST(PlatformSpawn, InputPipeFeedsTheChildAndItsEndEndsIt) {
    SpawnOptions so = Tool({"cat"});
    so.in = Stdio::Pipe;
    Process p = Spawn(so);
    ASSERT_TRUE(WriteToPipe(p.In().get(), "line\n", 5, "more", 4));
    p.In().reset();
    EXPECT_EQ(ReadAll(p), "line\nmore");
    EXPECT_TRUE(p.Wait().Success());
}

TEST(PlatformSpawn, TerminateEndsAChildWithTheDefaultsEvenWhenHeldBackHere) {
#if !defined(_WIN32)
    // The parent's own block of the request is not the child's.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
#endif
    Process p = Spawn(Tool({"defaults", "out", "ready", "sleep", "30000"}));
#if !defined(_WIN32)
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
    ASSERT_EQ(ReadLine(p), "ready\n");
    p.Terminate();
    ASSERT_TRUE(p.WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(p.Status()->Code(), TerminatedCode());
}

TEST(PlatformSpawn, TerminationRequestIsTakenByTheChildsOwnWait) {
    // Asked: the child's wait sees the request and the child ends in order.
    Process asked = Spawn(Tool({"stopwait", "20000"}));
    ASSERT_EQ(ReadLine(asked), "waiting\n");
    asked.Terminate();
    EXPECT_EQ(ReadLine(asked), "stop\n");
    EXPECT_TRUE(asked.Wait().Success());
    // Not asked: the wait ends by its bound.
    Process left = Spawn(Tool({"stopwait", "200"}));
    EXPECT_EQ(ReadAll(left), "waiting\nnone\n");
    EXPECT_TRUE(left.Wait().Success());
}

TEST(PlatformSpawn, DestroyingTheProcessEndsAndCollectsTheChild) {
    long pid = 0;
    {
        Process p = Spawn(Tool({"sleep", "30000"}));
        pid = p.Pid();
        ASSERT_TRUE(p.Running());
        EXPECT_FALSE(Collected(pid));
    }
    // Ended and collected (not a zombie).
    EXPECT_TRUE(Collected(pid));
}

TEST(PlatformSpawn, WritingToAChildThatHasGoneFailsWithoutEndingThisProcess) {
    SpawnOptions so = Tool({"exit", "0"});
    so.in = Stdio::Pipe;
    Process p = Spawn(so);
    p.Wait();
    const std::string block(1 << 16, 'x');
    EXPECT_FALSE(WriteToPipe(p.In().get(), block.data(), block.size()));
    EXPECT_EQ(errno, EPIPE);
}

TEST(PlatformSpawn, AChildThatEndsWithItsParentIsInAJobOfItsOwnOnWindows) {
    if (!JobObjectsSupported()) GTEST_SKIP() << "no job objects on this system";
    Process bound = Spawn(Tool({"sleep", "30000"}));
    EXPECT_TRUE(InAnyJob(bound.Pid()));
    SpawnOptions free = Tool({"sleep", "30000"});
    free.dieWithParent = false;
    Process unbound = Spawn(free);
    EXPECT_EQ(InAnyJob(unbound.Pid()), InAnyJob(ProcessId()));
}

// The byte streams between processes never wait: a full stream says so, and
// the wait for room or input has its bound.
TEST(PlatformStream, SendsAndReceivesWithoutWaitingAndTellsThePeersEnd) {
    StreamPair p = MakeStreamPair();
    char buf[65536];
    size_t n = 1;
    EXPECT_EQ(ReceiveSome(p.second.get(), buf, sizeof buf, n), Transfer::WouldBlock);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(WaitReadable({p.second.get()}, 50), 0);

    // Filled until the stream takes no more (bounded: 256 MiB).
    const std::string chunk(65536, 'c');
    size_t sent = 0;
    Transfer t = Transfer::Done;
    for (int i = 0; i < 4096 && t == Transfer::Done; ++i) {
        t = SendSome(p.first.get(), chunk.data(), chunk.size(), n);
        sent += n;
    }
    ASSERT_EQ(t, Transfer::WouldBlock) << "a stream that never fills";
    EXPECT_EQ(WaitWritable(p.first.get(), 50), 0);
    std::vector<bool> ready;
    ASSERT_EQ(WaitReadable({InvalidNative(), p.second.get()}, 1000, ready), 1);
    EXPECT_EQ(ready, (std::vector<bool>{false, true}));

    // Drained, every byte arrives and there is room again.
    size_t got = 0;
    while (got < sent) {
        const Transfer r = ReceiveSome(p.second.get(), buf, sizeof buf, n);
        if (r == Transfer::WouldBlock) {
            ASSERT_GE(WaitReadable({p.second.get()}, 5000), 1) << got << " of " << sent;
            continue;
        }
        ASSERT_EQ(r, Transfer::Done);
        got += n;
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(WaitWritable(p.first.get(), 5000), 1);

    // Both ways, and the end of one side is the other's PeerGone.
    ASSERT_EQ(SendSome(p.second.get(), "back", 4, n), Transfer::Done);
    ASSERT_EQ(WaitReadable({p.first.get()}, 5000), 1);
    ASSERT_EQ(ReceiveSome(p.first.get(), buf, sizeof buf, n), Transfer::Done);
    EXPECT_EQ(std::string(buf, n), "back");
    p.second.reset();
    EXPECT_EQ(WaitReadable({p.first.get()}, 5000), 1);
    EXPECT_EQ(ReceiveSome(p.first.get(), buf, sizeof buf, n), Transfer::PeerGone);
    EXPECT_EQ(SendSome(p.first.get(), "x", 1, n), Transfer::PeerGone);
}

TEST(PlatformStream, AChildsEndWakesTheWaitForIt) {
    Process p = Spawn(Tool({"sleep", "200"}));
    if (p.EndHandle() == InvalidNative()) GTEST_SKIP() << "no end handle on this system";
    std::vector<bool> ready;
    EXPECT_EQ(WaitReadable({p.EndHandle()}, 20, ready), 0);
    ASSERT_EQ(WaitReadable({p.EndHandle()}, 10000, ready), 1);
    EXPECT_TRUE(p.WaitFor(std::chrono::seconds(1)));
}

}  // namespace
}  // namespace tvx::platform
