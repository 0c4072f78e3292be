#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/ipc.h"

namespace tvx::platform {
namespace {

// Everything the child wrote to its output pipe, then its exit status.
std::string ReadAll(Process& p) {
    std::string out;
    char buf[4096];
    size_t n = 0;
    while (ReadFromPipe(p.Out().get(), buf, sizeof buf, n) && n > 0) out.append(buf, n);
    return out;
}

SpawnOptions Shell(const std::string& script) {
    SpawnOptions so;
    so.exe = "/bin/sh";
    so.argv = {"sh", "-c", script};
    so.out = Stdio::Pipe;
    return so;
}

TEST(PlatformSpawn, StandardErrorGoesWhereTheCallerAsks) {
    struct Case {
        Stdio err;
        std::string seen;
    };
    for (const Case& c : {Case{Stdio::Null, "out\n"}, Case{Stdio::ToOutput, "out\nerr\n"}}) {
        SpawnOptions so = Shell("echo out; echo err >&2");
        so.err = c.err;
        Process p = Spawn(so);
        EXPECT_EQ(ReadAll(p), c.seen);
        EXPECT_TRUE(p.Wait().Success());
    }
}

TEST(PlatformSpawn, ExitCodesAndSignalsAreTold) {
    Process exits = Spawn(Shell("exit 3"));
    EXPECT_EQ(exits.Wait().Code(), 3);
    Process killed = Spawn(Shell("kill -KILL $$"));
    const ExitStatus st = killed.Wait();
    EXPECT_TRUE(st.signalled);
    EXPECT_EQ(st.Code(), -SIGKILL);
}

TEST(PlatformSpawn, AProgramThatCannotRunIsAnErrorOfTheSpawn) {
    SpawnOptions so;
    so.exe = "/nonexistent/tool";
    so.argv = {"tool"};
    try {
        Spawn(so);
        FAIL() << "no error for a missing program";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST(PlatformSpawn, OnlyHandedOverHandlesReachTheChild) {
    // A descriptor that a careless open leaves inheritable, and one handed over.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    const int given = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(given, 0);
    SpawnOptions so = Shell("for f in 3 4 5 6 7 8 9 10 11 12; do [ -e /proc/self/fd/$f ] && echo $f; done; true");
    so.pass = {given};
    Process p = Spawn(so);
    EXPECT_EQ(ReadAll(p), std::to_string(PassedHandle(0, given)) + "\n");
    p.Wait();
    ::close(leaked);
    ::close(given);
}

TEST(PlatformSpawn, EnvironmentChangesApplyToTheChildOnly) {
    SpawnOptions so = Shell("echo \"${TVX_SPAWN_A-unset}:${HOME-unset}\"");
    so.env = {{"TVX_SPAWN_A", "1"}, {"HOME", std::nullopt}};
    Process p = Spawn(so);
    EXPECT_EQ(ReadAll(p), "1:unset\n");
    EXPECT_EQ(::getenv("TVX_SPAWN_A"), nullptr);
}

TEST(PlatformSpawn, InputPipeFeedsTheChildAndItsEndEndsIt) {
    SpawnOptions so = Shell("cat");
    so.in = Stdio::Pipe;
    Process p = Spawn(so);
    ASSERT_TRUE(WriteToPipe(p.In().get(), "line\n", 5));
    p.In().reset();
    EXPECT_EQ(ReadAll(p), "line\n");
    EXPECT_TRUE(p.Wait().Success());
}

TEST(PlatformSpawn, SignalsHeldBackHereAreNotHeldBackInTheChild) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    Process p = Spawn(Shell("exec sleep 30"));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    p.Terminate();
    ASSERT_TRUE(p.WaitFor(std::chrono::seconds(10)));
    EXPECT_EQ(p.Status()->Code(), -SIGTERM);
}

TEST(PlatformSpawn, DestroyingTheProcessEndsAndCollectsTheChild) {
    long pid = 0;
    {
        Process p = Spawn(Shell("exec sleep 30"));
        pid = p.Pid();
        ASSERT_TRUE(p.Running());
    }
    // Collected, not a zombie: the id is gone.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(PlatformSpawn, WritingToAChildThatHasGoneFailsWithoutEndingThisProcess) {
    SpawnOptions so = Shell("exit 0");
    so.in = Stdio::Pipe;
    Process p = Spawn(so);
    p.Wait();
    const std::string block(1 << 16, 'x');
    EXPECT_FALSE(WriteToPipe(p.In().get(), block.data(), block.size()));
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace tvx::platform
