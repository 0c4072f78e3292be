#include "cnc/proccontrol.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include "config/errors.h"
#include "platform/host.h"
#include "platform/jobobject.h"
#include "platform/process.h"
#include "support/wine.h"

using namespace tvx;
using json = nlohmann::json;

namespace {

// A child that sleeps (or keeps a core busy) for `ms`.
platform::Process Sleeper(int ms = 30000, const char* step = "sleep") {
    platform::SpawnOptions so;
    so.exe = TVX_TEST_CHILD_EXE;
    so.argv = {"tvxtestchild", "--tool", step, std::to_string(ms)};
    so.out = platform::Stdio::Null;
    return platform::Spawn(so);
}

#if !defined(_WIN32)
int CurrentNice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, 0);
}

// Runs `body` in a forked child and returns the child's nice value after it,
// or -100 when the child failed.
int NiceInChild(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            _exit(200);
        }
        int n = CurrentNice();
        _exit(n < 0 ? 201 : n);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) >= 200) return -100;
    return WEXITSTATUS(st);
}
#endif

}  // namespace

TEST(GetPids, ContainsOwnAndChildPidsOnly) {
    platform::Process child = Sleeper();
    auto pids = GetPids();
    EXPECT_NE(std::find(pids.begin(), pids.end(), platform::ProcessId()), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), child.Pid()), pids.end());
    // "self", "net" and the like are not ids.
    EXPECT_TRUE(std::all_of(pids.begin(), pids.end(), [](long p) { return p > 0; }));
}

#if !defined(_WIN32)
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
#else
TEST(PerProcessCpuControl, LevelsAreThePriorityClassesOfTheProcessItself) {
    PerProcessCpuControl(CPU_LOW);
    EXPECT_EQ(::GetPriorityClass(::GetCurrentProcess()), static_cast<DWORD>(IDLE_PRIORITY_CLASS));
    PerProcessCpuControlCfg(json{{"performance", {{"cpu_cap", 50}}}});  // no priority: unchanged
    EXPECT_EQ(::GetPriorityClass(::GetCurrentProcess()), static_cast<DWORD>(IDLE_PRIORITY_CLASS));
    EXPECT_THROW(PerProcessCpuControlCfg(json{{"performance", {{"cpu_priority", "HIGH"}}}}),
                 ConfigError);
    PerProcessCpuControlCfg(json{{"performance", {{"cpu_priority", "NORMAL"}}}});
    EXPECT_EQ(::GetPriorityClass(::GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}
#endif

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
    if (platform::JobObjectsSupported()) GTEST_SKIP() << "this system has job objects";
    EXPECT_EQ(JobObjectCpuControl(platform::ProcessId(), CPU_LOW, 50u), nullptr);
    EXPECT_NO_THROW(TerminateJobObject(nullptr));
}

// The job object of a job process holds it, ends it when the agent's handle
// closes, and ends every process of it with 999 on TerminateJobObject.
TEST(JobObject, ChildGoesInAndEndsWhenTheHandleCloses) {
    if (!platform::JobObjectsSupported()) GTEST_SKIP() << "no job objects on this system";
    platform::Process child = Sleeper();
    platform::JobObject job = platform::JobFromPointer(JobObjectCpuControl(child.Pid(), CPU_LOW));
    ASSERT_TRUE(job);
    EXPECT_TRUE(job.Contains(child.Pid()));
    ASSERT_TRUE(child.Running());
    job = platform::JobObject();
    EXPECT_TRUE(child.WaitFor(std::chrono::seconds(5))) << "the child outlived its job's handle";

    child = Sleeper();
    TerminateJobObject(JobObjectCpuControl(child.Pid(), CPU_LOW, 0u));
    EXPECT_EQ(child.Wait().Code(), 999);
}

TEST(JobObject, LimitsReadBackAsWritten) {
    if (!platform::JobObjectsSupported()) GTEST_SKIP() << "no job objects on this system";
    if (tvxtest::UnderWine())
        GTEST_SKIP() << "Wine reports no job limits back: needs a Windows host";
    for (CpuLevel level : {CPU_LOW, CPU_NORMAL}) {
        SCOPED_TRACE(level);
        platform::Process child = Sleeper();
        platform::JobObject job = platform::JobFromPointer(JobObjectCpuControl(child.Pid(), level));
        const auto basic = job.Query(BASIC_LIMIT_CLASS, kBasicLimitSize);
        EXPECT_EQ(basic[16] & kLimitPriorityClassFlag, kLimitPriorityClassFlag);
        EXPECT_EQ(basic[56], PRIO_BUF_BYTES[level][0]);
        // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE (0x2000) beside the priority class.
        EXPECT_EQ(basic[17] & 0x20, 0x20);
    }
}

// The cap is asked for with the 8-byte record; a system that refuses it
// (Wine has no CPU rate control) fails the set-up with its reason, and the
// process does not stay behind in a job without its cap.
TEST(JobObject, CpuCapIsAskedForAndARefusalFailsTheSetUp) {
    if (!platform::JobObjectsSupported()) GTEST_SKIP() << "no job objects on this system";
    platform::Process child = Sleeper();
    JobObjectHandle h = nullptr;
    try {
        h = JobObjectCpuControl(child.Pid(), CPU_LOW, 25u);
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("class 15"), std::string::npos) << e.what();
        EXPECT_TRUE(child.WaitFor(std::chrono::seconds(5)));
        return;
    }
    EXPECT_FALSE(tvxtest::UnderWine()) << "Wine took a CPU rate cap";
    platform::JobObject job = platform::JobFromPointer(h);
    const auto rate = job.Query(CPU_RATE_CLASS, 8);
    const auto want = CpuRateRecord(25);
    EXPECT_TRUE(std::equal(rate.begin(), rate.end(), want.begin()));
    EXPECT_THROW(JobObjectCpuControl(Sleeper().Pid(), CPU_LOW, 101u), std::system_error);
}

TEST(JobObject, CpuCapHoldsABusyProcessBelowItsRate) {
    if (!platform::JobObjectsSupported()) GTEST_SKIP() << "no job objects on this system";
    if (tvxtest::UnderWine())
        GTEST_SKIP() << "Wine does not enforce CPU rate caps: needs a Windows host";
    // A cap of the whole machine that leaves well under a third of one core.
    const unsigned cores = std::max(1u, platform::UsableCores());
    const unsigned cap = std::max(1u, 30u / cores);
    platform::Process child = Sleeper(3000, "spin");
    platform::JobObject job =
        platform::JobFromPointer(JobObjectCpuControl(child.Pid(), CPU_NORMAL, cap));
    ASSERT_TRUE(child.WaitFor(std::chrono::seconds(20)));
    // JobObjectBasicAccountingInformation: total user, then kernel time, in 100 ns.
    const auto acct = job.Query(1, 48);
    auto ticks = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | acct[at + i];
        return v;
    };
    const double cpu = static_cast<double>(ticks(0) + ticks(8)) / 1e7;
    // Uncapped, three seconds of spinning take three seconds of one core.
    EXPECT_LT(cpu, 1.5) << cpu << " s of CPU under a cap of " << cap << " % of " << cores
                        << " cores";
}
