/*
 * Checks how a process lists related pids, changes its own CPU priority and builds the byte
 * records for Windows job objects. Tests that change the priority do so in a forked child, which
 * passes its final nice value back as an exit code; the test process thus keeps its own priority
 * for the tests that follow. The job object tests compare plain byte buffers, so they run on any
 * platform.
 */
#include "cnc/proccontrol.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "config/errors.h"

using namespace tvx;
using json = nlohmann::json;

namespace {

int CurrentNice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, 0);
}

// Runs `body` in a forked child and returns the child's nice value after it,
// or -100 when the child failed.
int NiceInChild(const std::function<void()>& body) {
    // Without root a process cannot undo a raised nice value, so the change is made in a child
    // that is then thrown away.
    pid_t pid = fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            // _exit leaves without running the exit handlers and stream flushes inherited from the
            // test process.
            _exit(200);
        }
        int n = CurrentNice();
        // An exit code holds 0 to 255, so a negative nice value cannot be passed on. It becomes
        // 201, and the parent turns any code from 200 up into -100.
        _exit(n < 0 ? 201 : n);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) >= 200) return -100;
    return WEXITSTATUS(st);
}

}  // namespace

TEST(GetPids, ContainsOwnAndChildPidsOnly) {
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    auto pids = GetPids();
    // The child is killed and reaped before the checks, so a failed one leaves no process behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<long>(getpid())), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<long>(child)), pids.end());
    // "self", "net" and the like are not ids.
    EXPECT_TRUE(std::all_of(pids.begin(), pids.end(), [](long p) { return p > 0; }));
}

TEST(PerProcessCpuControl, ChildLowersItselfToNiceTen) {
    if (CurrentNice() > 10) GTEST_SKIP() << "test process already runs above nice 10";
    json cfg{{"performance", {{"cpu_priority", "LOW"}}}};
    EXPECT_EQ(NiceInChild([&] { PerProcessCpuControlCfg(cfg); }), 10);
    // Asked again at nice 10: an increment of 0, still 10.
    EXPECT_EQ(NiceInChild([&] {
                  PerProcessCpuControlCfg(cfg);
                  PerProcessCpuControlCfg(cfg);
              }),
              10);
}

TEST(PerProcessCpuControl, NormalReturnsToNiceZero) {
    if (geteuid() != 0) GTEST_SKIP() << "raising priority needs root";
    EXPECT_EQ(NiceInChild([] {
                  PerProcessCpuControl(CPU_LOW);
                  PerProcessCpuControl(CPU_NORMAL);
              }),
              0);
}

TEST(PerProcessCpuControl, AbsentSettingLeavesPriority) {
    int before = CurrentNice();
    // The value has to survive the trip through the exit code of NiceInChild, where 200 and above
    // mean failure.
    if (before < 0 || before >= 200) GTEST_SKIP() << "nice value not representable as exit code";
    for (const json& cfg : {json::object(), json{{"performance", json::object()}},
                            json{{"performance", {{"cpu_cap", 50}}}}})
        EXPECT_EQ(NiceInChild([&] { PerProcessCpuControlCfg(cfg); }), before) << cfg.dump();
}

TEST(PerProcessCpuControl, UnknownNameIsAConfigError) {
    int before = CurrentNice();
    for (const json& v : {json("HIGH"), json("low"), json(1)})
        EXPECT_THROW(PerProcessCpuControlCfg(json{{"performance", {{"cpu_priority", v}}}}),
                     ConfigError);
    EXPECT_EQ(CurrentNice(), before);
}

TEST(PerProcessCpuControl, NiceIncrementFromAnyValue) {
    struct Case {
        int current;
        CpuLevel level;
        int inc;
    };
    // The increment is the target minus the current value, with target 10 for low and 0 for
    // normal. From 19 to low that is 10 - 19 = -9.
    for (const Case& c : {Case{0, CPU_LOW, 10}, Case{10, CPU_LOW, 0}, Case{0, CPU_NORMAL, 0},
                          Case{10, CPU_NORMAL, -10}, Case{19, CPU_LOW, -9}})
        EXPECT_EQ(NiceIncrement(c.current, c.level), c.inc) << c.current << " " << c.level;
}

TEST(JobObject, BasicLimitBufferSetsPriorityClassOnly) {
    std::array<uint8_t, kBasicLimitSize> queried{};
    // The filler differs from the bytes expected to change: byte 57 starts as 157 and must become
    // 0, so a byte left alone cannot pass as one that was set.
    for (size_t i = 0; i < queried.size(); ++i) queried[i] = static_cast<uint8_t>(i + 100);
    for (CpuLevel level : {CPU_LOW, CPU_NORMAL}) {
        auto buf = BasicLimitBuffer(queried, level);
        for (size_t i = 0; i < buf.size(); ++i) {
            if (i == 16)
                EXPECT_EQ(buf[i], 0x20);
            else if (i == 56)
                EXPECT_EQ(buf[i], level == CPU_LOW ? 64 : 32);
            else if (i == 57)
                EXPECT_EQ(buf[i], 0);
            else
                EXPECT_EQ(buf[i], queried[i]) << "byte " << i;
        }
    }
}

TEST(JobObject, CpuRateRecordIsLittleEndianFlagsThenRate) {
    // The rate is in hundredths of a percent: 25 gives 2500, or 0x09c4, stored as c4 09. 100 gives
    // 10000, or 0x2710, stored as 10 27.
    EXPECT_EQ(CpuRateRecord(25), (std::array<uint8_t, 8>{5, 0, 0, 0, 0xc4, 0x09, 0, 0}));
    EXPECT_EQ(CpuRateRecord(100), (std::array<uint8_t, 8>{5, 0, 0, 0, 0x10, 0x27, 0, 0}));
}

TEST(JobObject, NoJobObjectsOffWindows) {
    EXPECT_EQ(JobObjectCpuControl(getpid(), CPU_LOW, 50u), nullptr);
    EXPECT_NO_THROW(TerminateJobObject(nullptr));
}
