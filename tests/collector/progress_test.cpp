// The collector's live job lines, plain and on a terminal.
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

using nlohmann::json;
using tvx::collector::ProgressView;
using namespace std::chrono_literals;

namespace {

// Captures what a view writes.
struct Capture {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    ~Capture() {
        std::fclose(f);
        std::free(buf);
    }
    size_t taken = 0;
    // What was written since the last call.
    std::string Take() {
        std::fflush(f);
        std::string s(buf + taken, len - taken);
        taken = len;
        return s;
    }
};

size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(Progress, PlainLinesOnStateChangesAndAtMostOncePerSecond) {
    Capture out;
    ProgressView v(out.f, false);
    auto t0 = ProgressView::Clock::now();
    v.OnProgress("J1", json{{"pstate", "STARTING"}, {"ostat", "Starting"}}, t0);
    v.OnProgress("J1", json{{"pstate", "RUNNING"}, {"ostat", "Scanning"}, {"oprog", 12.5}},
                 t0 + 100ms);
    for (int i = 0; i < 50; ++i) v.OnPath("J1", "Scanned", t0 + 200ms);  // within the second: held
    v.OnPath("J1", "folder", t0 + 300ms);
    v.OnHit("J1", t0 + 400ms);
    std::string s = out.Take();
    EXPECT_EQ(Count(s, "progress J1"), 2u) << s;
    EXPECT_NE(s.find("STARTING      -  files 0  hits 0  Starting"), std::string::npos) << s;
    EXPECT_NE(s.find(" 12.5%"), std::string::npos) << s;

    v.OnPath("J1", "Scanned", t0 + 1500ms);  // a second later: written
    s = out.Take();
    EXPECT_EQ(Count(s, "progress J1"), 1u) << s;
    EXPECT_NE(s.find("0:01  RUNNING    12.5%  files 51  hits 1  Scanning"), std::string::npos) << s;

    // The final state at once; the elapsed time stops there.
    v.OnProgress("J1", json{{"pstate", "DONE"}, {"oprog", 100}, {"ostat", "Complete"}}, t0 + 65s);
    EXPECT_EQ(v.Line("J1", t0 + 3600s),
              "J1     1:05  DONE      100.0%  files 51  hits 1  Complete");
    // A late hit is written by Finish.
    v.OnHit("J1", t0 + 65100ms);
    v.Finish(t0 + 70s);
    s = out.Take();
    EXPECT_NE(s.find("hits 2  Complete"), std::string::npos) << s;
}

TEST(Progress, TablesRowsCountingAndMasking) {
    Capture out;
    ProgressView v(out.f, false);
    auto t0 = ProgressView::Clock::now();
    v.OnProgress("S",
                 json{{"pstate", "RUNNING"},
                      {"oprog", -1},
                      {"ext", R"({"rows": 1200})"},
                      {"ostat", "bad value 4111111111111111"}},
                 t0);
    v.OnPath("S", "connected", t0);
    v.OnPath("S", "tableok", t0);
    v.OnPath("S", "tableskip", t0);
    v.OnPath("S", "colok", t0);
    EXPECT_EQ(
        v.Line("S", t0 + 3725s),
        "S  1:02:05  RUNNING       -  tables 2  rows 1200  hits 0  bad value 411111******1111");
    EXPECT_EQ(out.Take().find("4111111111111111"), std::string::npos);
}

TEST(Progress, TerminalRedrawsOneLinePerJobInPlace) {
    Capture out;
    ProgressView v(out.f, true, 60);
    auto t0 = ProgressView::Clock::now();
    v.OnProgress(
        "A", json{{"pstate", "RUNNING"}, {"ostat", "a rather long status text that will not fit"}},
        t0);
    v.OnProgress("B", json{{"pstate", "STARTING"}}, t0 + 300ms);
    std::string s = out.Take();
    // First draw: one line; the next draw goes up one line and writes both.
    EXPECT_EQ(s.rfind("\r\x1b[2KA ", 0), 0u) << s;
    EXPECT_NE(s.find("\n\x1b[1A\r\x1b[2KA "), std::string::npos) << s;
    EXPECT_EQ(Count(s, "\r\x1b[2KB "), 1u) << s;
    for (size_t p = 0, e; (e = s.find('\n', p)) != std::string::npos; p = e + 1) {
        auto line = s.substr(s.rfind("\x1b[2K", e) + 4, e - s.rfind("\x1b[2K", e) - 4);
        EXPECT_LT(line.size(), 60u) << line;
    }
    // Redraws are throttled; a log line takes the block away and puts it back.
    v.Tick(t0 + 350ms);
    EXPECT_EQ(out.Take(), "");
    v.Suspend();
    EXPECT_EQ(out.Take(), "\x1b[2A\r\x1b[J");
    v.OnHit("A", t0 + 400ms);  // suspended: nothing drawn
    EXPECT_EQ(out.Take(), "");
    v.Resume(t0 + 410ms);
    s = out.Take();
    EXPECT_EQ(Count(s, "\r\x1b[2K"), 2u) << s;
    EXPECT_NE(s.find("hits 1"), std::string::npos) << s;
}
