#include "config/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#if !defined(_WIN32)
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "config/errors.h"
#include "platform/host.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
namespace lg = tvx::logging;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tvx::CfgTree;

namespace {

// Tests call this while the logger still has the file open, so a record must have reached the file
// by the time its log call returns. A file that can't be opened gives an empty vector, not an
// error, which is why callers check the size before indexing.
std::vector<std::string> ReadLines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = std::make_unique<tvxtest::TempDir>("tvxlog");
        dir = tmp->path();
        lg::ForceConsoleForTests(false);
        lg::SetConsoleSinkForTests([this](const std::string& s) { console += s; });
    }
    void TearDown() override {
        lg::InitLogger();  // closes the files of the test
        lg::SetConsoleSinkForTests({});
        lg::SetClockForTests({});
        lg::ForceConsoleForTests(std::nullopt);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    CfgTree Cfg(CfgTree logging = CfgTree::object()) {
        CfgTree cfg = {{"dirs", {{"log", dir.string()}}}};
        if (!logging.empty()) cfg["logging"] = logging;
        return cfg;
    }
    std::vector<std::string> ConsoleLines() const {
        std::vector<std::string> out;
        std::istringstream in(console);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::unique_ptr<tvxtest::TempDir> tmp;
    fs::path dir;
    std::string console;
};

const lg::Logger& L() { return lg::GetLogger("cfgtest"); }

// Builds a time point from local calendar fields, so the expected text is the same in whatever
// time zone the test runs. Years count from 1900 and months from 0 in std::tm, and tm_isdst = -1
// lets mktime work out daylight saving. mktime has whole-second resolution, so the milliseconds
// are added afterwards.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s,
                                                int ms) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST_F(LogFixture, LineFormatToTheCharacter) {
    lg::SetClockForTests([] { return LocalTime(2026, 3, 4, 5, 6, 7, 89); });
    CfgTree cfg = Cfg({{"file_level", "DEBUG"}});
    lg::InitLogger(&cfg, "fmt.log");
    const int line = __LINE__ + 1;
    LOG_INFO(L(), "hello {} {}", "world", 42);
    lg::GetLogger("x").Log(lg::TRACE, {"a/b/m.cpp", 1, "f"}, "t", "below DEBUG");
    lg::GetLogger("x").Log(
        lg::CRITICAL,
        {"/src/averyveryverylongmodule_name.cpp", 12345, "AFunctionNameLongerThanEighteen"}, "t",
        "long names are written whole");

    auto lines = ReadLines(dir / "fmt.log");
    ASSERT_EQ(lines.size(), 2u);
    const std::string pid = fmt::format("{:>6}", tvx::platform::ProcessId());
    // time, pid(6), module(18) ":" line(4), function(18) "()", level(8), " - ", message
    EXPECT_EQ(lines[0], "2026-03-04 05:06:07,089 " + pid + " " + "      logging_test" + ":" +
                            fmt::format("{:<4}", line) + " " + "          TestBody()" + " " +
                            "    INFO" + " - hello world 42");
    EXPECT_EQ(lines[1], "2026-03-04 05:06:07,089 " + pid +
                            " averyveryverylongmodule_name:12345 "
                            "AFunctionNameLongerThanEighteen() CRITICAL - long names are written "
                            "whole");
    // The same shape from the real clock.
    lg::SetClockForTests({});
    LOG_ERROR(L(), "real clock");
    lines = ReadLines(dir / "fmt.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(
        lines[2],
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} [ \d]{5}\d {7}logging_test:\d{3})"
                   R"( {12}TestBody\(\)    ERROR - real clock)")))
        << lines[2];
}

TEST_F(LogFixture, DefaultThresholdsConsoleDebugFileWarning) {
    lg::ForceConsoleForTests(true);
    CfgTree cfg = Cfg();
    lg::InitLogger(&cfg, "agent.log");
    LOG_TRACE(L(), "t");
    LOG_DEBUG(L(), "d");
    LOG_INFO(L(), "i");
    LOG_WARNING(L(), "w");
    LOG_CRITICAL(L(), "c");
    // Keeps only the text after the last " - ", so the messages compared this way must not contain
    // that sequence themselves.
    auto msgs = [](const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.substr(l.rfind(" - ") + 3));
        return out;
    };
    EXPECT_THAT(msgs(ConsoleLines()), ElementsAre("d", "i", "w", "c"));
    for (const auto& l : ConsoleLines()) EXPECT_EQ(l.substr(0, 2), "  ") << l;
    EXPECT_THAT(msgs(ReadLines(dir / "agent.log")), ElementsAre("w", "c"));
    EXPECT_EQ(ReadLines(dir / "agent.log").front().substr(0, 2), "20");  // no console indent
}

// A record has to pass both the master level and the file level, so the stricter one decides:
// master "info" with file "trace" still drops "d", and master "WARN" with file "DEBUG" leaves only
// "w" and "e". Level names are matched without regard to case.
TEST_F(LogFixture, ConfiguredThresholdsAndLevelNames) {
    struct Case {
        CfgTree logging;
        std::vector<std::string> file;
    };
    const Case cases[] = {
        {{{"master_level", "info"}, {"file_level", "trace"}}, {"i", "w", "e"}},
        {{{"master_level", "Trace"}, {"file_level", "debug"}}, {"d", "i", "w", "e"}},
        {{{"master_level", "WARN"}, {"file_level", "DEBUG"}}, {"w", "e"}},
        {{{"file_level", "fatal"}}, {}},
        {{{"file_level", "error"}}, {"e"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logging.dump());
        CfgTree cfg = Cfg(c.logging);
        // A separate file for each case, t0.log to t4.log, keeps the lines of one case out of the
        // next one's result.
        std::string name = "t" + std::to_string(n++) + ".log";
        lg::InitLogger(&cfg, name);
        LOG_TRACE(L(), "t");
        LOG_DEBUG(L(), "d");
        LOG_INFO(L(), "i");
        LOG_WARNING(L(), "w");
        LOG_ERROR(L(), "e");
        std::vector<std::string> got;
        for (const auto& l : ReadLines(dir / name)) got.push_back(l.substr(l.rfind(" - ") + 3));
        EXPECT_EQ(got, c.file);
    }
    EXPECT_EQ(lg::LevelFromName("Warn"), lg::WARNING);
    EXPECT_EQ(lg::LevelFromName("FATAL"), lg::CRITICAL);
    EXPECT_EQ(lg::LevelFromName("verbose"), std::nullopt);
}

TEST_F(LogFixture, BadSettingsFailAndKeepThePreviousOutputs) {
    CfgTree good = Cfg();
    lg::InitLogger(&good, "keep.log");
    const CfgTree bad[] = {
        {{"master_level", "LOUD"}},
        {{"file_level", 30}},
        {{"file_enable", "yes"}},
#if !defined(_WIN32)  // the system log settings count on Linux and macOS only
        {{"syslog_enable", true}, {"syslog_facility", "local9"}},
        {{"syslog_enable", true}, {"syslog_severity", "urgent"}},
#endif
    };
    for (const auto& b : bad) {
        CfgTree cfg = Cfg(b);
        EXPECT_THROW(lg::InitLogger(&cfg, "other.log"), tvx::ConfigError) << b.dump();
    }
    CfgTree cfg = Cfg({{"master_level", "LOUD"}});
    try {
        lg::InitLogger(&cfg, "other.log");
    } catch (const tvx::ConfigError& e) {
        EXPECT_THAT(e.what(), HasSubstr("master_level = \"LOUD\""));
    }
    LOG_ERROR(L(), "still here");
    EXPECT_EQ(ReadLines(dir / "keep.log").size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "other.log"));
}

TEST_F(LogFixture, FileDisabledCreatesNoFileAndUnopenableFileFails) {
    CfgTree cfg = Cfg({{"file_enable", false}});
    lg::InitLogger(&cfg, "none.log");
    LOG_CRITICAL(L(), "nowhere");
    EXPECT_FALSE(fs::exists(dir / "none.log"));
    EXPECT_FALSE(lg::HasOutput(lg::Output::File));

    // Two kinds of failure are kept apart: a log directory that doesn't exist is a system_error
    // from opening the file, while a configuration without a directory entry is a ConfigError.
    CfgTree missing = {{"dirs", {{"log", (dir / "no/such/folder").string()}}}};
    EXPECT_THROW(lg::InitLogger(&missing, "x.log"), std::system_error);
    CfgTree noDirs = CfgTree::object();
    EXPECT_THROW(lg::InitLogger(&noDirs, "x.log"), tvx::ConfigError);
}

TEST_F(LogFixture, SecondInitSwitchesFiles) {
    CfgTree cfg = Cfg();
    lg::InitLogger(&cfg, "first.log");
    LOG_ERROR(L(), "one");
    lg::InitLogger(&cfg, "second.log");
    LOG_ERROR(L(), "two");
    auto first = ReadLines(dir / "first.log"), second = ReadLines(dir / "second.log");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_THAT(first[0], ::testing::EndsWith(" - one"));
    EXPECT_THAT(second[0], ::testing::EndsWith(" - two"));
}

// The name has 22 characters, over the limit of 18, and the log macro records the enclosing
// function, so renaming this function changes what the shortening test expects.
void ThisFunctionNameIsLong(const std::string& m) { LOG_ERROR(L(), "{}", m); }

// Names over 18 characters are cut to 15 plus three dots. A module keeps its end and a function
// its beginning: the 20 letters a to t become "..." and f to t, the 19 letters a to s become a to
// o and "...". Exactly 18 characters and the empty string pass unchanged. Apply returns true each
// time, since this filter edits records and doesn't drop them.
TEST(TruncFilter, ShortensLongNamesOnly) {
    struct Case {
        std::string module, func, wantModule, wantFunc;
    } const cases[] = {
        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrs", "...fghijklmnopqrst", "abcdefghijklmno..."},
        {"abcdefghijklmnopqr", "abcdefghijklmnopqr", "abcdefghijklmnopqr", "abcdefghijklmnopqr"},
        {"", "f", "", "f"},
    };
    lg::TruncFilter tf;
    for (const auto& c : cases) {
        lg::Record r;
        r.module = c.module;
        r.func = c.func;
        EXPECT_TRUE(tf.Apply(r));
        EXPECT_EQ(r.module, c.wantModule);
        EXPECT_EQ(r.func, c.wantFunc);
        EXPECT_LE(r.module.size(), 18u);
    }
}

// Shortening changes the record itself, and the file writes that same record, so with a console
// active the file shows the cut names too. Without a console they stay whole, as the line format
// test expects.
TEST_F(LogFixture, ConsoleShorteningReachesTheFileToo) {
    lg::ForceConsoleForTests(true);
    CfgTree cfg = Cfg();
    lg::InitLogger(&cfg, "short.log");
    ThisFunctionNameIsLong("m");
    lg::GetLogger("x").Log(lg::ERROR, {"src/a_module_name_of_20c.cpp", 7, "g"}, "t", "n");
    auto file = ReadLines(dir / "short.log");
    ASSERT_EQ(file.size(), 2u);
    EXPECT_THAT(file[0], HasSubstr(" ThisFunctionNam...() "));
    EXPECT_THAT(file[1], HasSubstr(" ...ule_name_of_20c:7    "));
    auto con = ConsoleLines();
    ASSERT_EQ(con.size(), 2u);
    // Apart from the two-space console indent, both outputs must carry identical text.
    EXPECT_EQ(con[0].substr(2), file[0]);
}

// Records count as repeats when module, line and template agree; the formatted message plays no
// part, so "disk 0" and "disk 1" are the same. A suppressed record also restarts the ten-second
// window.
TEST(DuplicateFilter, RepeatsWithinTenSecondsAppearOnce) {
    double now = 1000.0;
    // The clock lambda refers to the local variable, so moving now forward moves the filter's time
    // without sleeping. The variable must outlive the filter's last use.
    lg::DuplicateFilter df([&] { return now; });
    auto rec = [](std::string msg, int line = 10) {
        lg::Record r;
        r.module = "mod";
        r.line = line;
        r.tmpl = "disk {} is full";
        r.message = std::move(msg);
        return r;
    };
    std::vector<std::string> passed;
    for (int i = 0; i < 5; ++i) {
        auto r = rec("disk " + std::to_string(i) + " is full");
        if (df.Apply(r)) passed.push_back(r.message);
        now += 1.0;
    }
    EXPECT_THAT(passed, ElementsAre("disk 0 is full"));
    // Another line is another message.
    auto other = rec("disk x is full", 11);
    EXPECT_TRUE(df.Apply(other));

    now = 1004.0 + 10.0;  // exactly 10 s after the fifth: still suppressed, and renews it
    auto r = rec("again");
    EXPECT_FALSE(df.Apply(r));
    now += 11.0;
    r = rec("disk 9 is full");
    ASSERT_TRUE(df.Apply(r));
    // The time is now 1025, 11 s after the last repeat at 1014. Five records were held back: disks
    // 1 to 4 and "again".
    EXPECT_EQ(r.message, "disk 9 is full     ** (5 dupes) **");
    // The count starts over.
    now += 11.0;
    r = rec("later");
    ASSERT_TRUE(df.Apply(r));
    // The suffix appears whenever a known key returns after its window, even if nothing was
    // suppressed in between.
    EXPECT_EQ(r.message, "later     ** (0 dupes) **");
}

TEST(DuplicateFilter, FiveInTenSecondsThenElevenLaterReportsFourDupes) {
    double now = 0;
    lg::DuplicateFilter df([&] { return now; });
    int shown = 0;
    std::string last;
    for (int i = 0; i < 5; ++i, now += 2.0) {
        lg::Record r;
        r.module = "m";
        r.line = 1;
        r.tmpl = r.message = "same";
        if (df.Apply(r)) ++shown;
    }
    EXPECT_EQ(shown, 1);
    // The records came at 0, 2, 4, 6 and 8, and the loop left now at 10. Adding 9 gives 19, which
    // is 11 s after the last one.
    now += 11.0 - 2.0;  // 11 s after the fifth
    lg::Record r;
    r.module = "m";
    r.line = 1;
    r.tmpl = r.message = "same";
    ASSERT_TRUE(df.Apply(r));
    EXPECT_EQ(r.message, "same     ** (4 dupes) **");
}

TEST(DuplicateFilter, KeysOnTheTemplateTailAndForgetsOldEntries) {
    double now = 0;
    lg::DuplicateFilter df([&] { return now; });
    auto apply = [&](std::string tmpl) {
        lg::Record r;
        r.module = "m";
        r.line = 1;
        r.tmpl = std::move(tmpl);
        r.message = "x";
        return df.Apply(r);
    };
    const std::string tail(32, 'z');
    EXPECT_TRUE(apply("A" + tail));
    EXPECT_FALSE(apply("B" + tail));  // differs only before the last 32 characters
    // The last 32 characters are now 31 times z and a C, so this is a second key.
    EXPECT_TRUE(apply(tail + "C"));
    EXPECT_EQ(df.TrackedCount(), 2u);
    now += 301.0;
    EXPECT_TRUE(apply("new"));  // clean-up runs first and drops both old entries
    EXPECT_EQ(df.TrackedCount(), 1u);
}

// Runs the filter inside the real logging path. The repeats stop at time 4 and the next record
// comes at 16, outside the window, so it appears with the 4 suppressed ones counted. After
// detaching, "retry 10" is written at the same simulated time, without suffix.
TEST_F(LogFixture, DuplicateFilterAttachedToTheFile) {
    double now = 0;
    auto df = std::make_shared<lg::DuplicateFilter>([&] { return now; });
    CfgTree cfg = Cfg();
    lg::InitLogger(&cfg, "dupes.log");
    EXPECT_FALSE(lg::AttachFilter(lg::Output::Console, df));  // no console in this process
    ASSERT_TRUE(lg::AttachFilter(lg::Output::File, df));
    // The line number is part of the filter's key, so all the calls have to go through this one
    // statement to count as repeats.
    auto retry = [](int i) { LOG_WARNING(L(), "retry {}", i); };  // one source line
    for (int i = 0; i < 5; ++i, now += 1.0) retry(i);
    now += 11.0;
    retry(9);
    lg::DetachFilter(lg::Output::File, df);
    retry(10);
    auto lines = ReadLines(dir / "dupes.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" - retry 0"));
    EXPECT_THAT(lines[1], ::testing::EndsWith(" - retry 9     ** (4 dupes) **"));
    EXPECT_THAT(lines[2], ::testing::EndsWith(" - retry 10"));
}

TEST_F(LogFixture, ConcurrentWritersProduceWholeLines) {
    CfgTree cfg = Cfg();
    lg::InitLogger(&cfg, "threads.log");
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 200; ++i) LOG_ERROR(L(), "thread {} line {} {}", t, i, "x");
        });
    for (auto& t : ts) t.join();
    auto lines = ReadLines(dir / "threads.log");
    ASSERT_EQ(lines.size(), 800u);
    std::regex shape(R"(.* ERROR - thread \d line \d+ x)");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

// ---- system log ---------------------------------------------------------------

#if !defined(_WIN32)  // POSIX sockets as the log daemon
std::string Receive(int fd) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The facility is accepted with a LOG_ prefix and in mixed case. Severity "err" is the threshold,
// so the warning is not sent and the first datagram read must already be the ERROR.
TEST_F(LogFixture, SyslogToALocalDatagramSocket) {
    const fs::path sock = dir / "log.sock";
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa was zeroed and at most size - 1 bytes are copied, so the path stays terminated; a longer
    // one would be cut and no longer match syslog_addr.
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    CfgTree cfg = Cfg({{"syslog_enable", true},
                       {"syslog_addr", sock.string()},
                       {"syslog_facility", "LOG_local3"},
                       {"syslog_severity", "err"}});
    lg::InitLogger(&cfg);
    LOG_WARNING(L(), "not grave enough");
    LOG_ERROR(L(), "to syslog {}", 1);
    LOG_CRITICAL(L(), "critical");
    // local3 = 19: <19*8+3> for ERROR, <19*8+2> for CRITICAL.
    std::string got = Receive(fd);
    EXPECT_TRUE(std::regex_match(
        got, std::regex(R"(<155>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} +\d+ +logging_test:\d+ +)"
                        R"( +TestBody\(\)    ERROR - to syslog 1)")))
        << got;
    EXPECT_THAT(Receive(fd), ::testing::StartsWith("<154>"));
    EXPECT_EQ(Receive(fd), "");
    close(fd);

    // Closing the descriptor leaves the socket's path in the file system, so it is removed
    // separately before the next InitLogger has to fail.
    fs::remove(sock);
    EXPECT_THROW(lg::InitLogger(&cfg), std::system_error);  // nobody listens any more
}

TEST_F(LogFixture, SyslogOverUdpWithDefaultFacilityAndSeverity) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

    CfgTree cfg = Cfg({{"syslog_enable", true},
                       {"syslog_addr", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))}});
    lg::InitLogger(&cfg);
    LOG_INFO(L(), "below the default WARN");
    LOG_WARNING(L(), "udp");
    std::string got;
    for (int i = 0; i < 50 && got.empty(); ++i) {
        got = Receive(fd);
        if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_THAT(got, ::testing::StartsWith("<28>"));  // daemon (3) * 8 + warning (4)
    EXPECT_THAT(got, ::testing::EndsWith(" WARNING - udp"));
    EXPECT_EQ(Receive(fd), "");
    close(fd);
}

#endif

}  // namespace
