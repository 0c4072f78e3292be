// PSTScan against a scripted stand-in for pstdump: blocks and answers,
// restarts after a dead tool, the restart limit, bad first lines, the dump
// folder layout and message names, and the tool always reaped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "mailtest.h"
#include "plugins/mail/pstscan.h"
#include "support/pstframes_sh.h"

namespace {

using namespace mailtest;

struct StandIn {
    int total = 1200;
    std::string header = "PSTDUMP_v6";
    std::string count = "line 'reading store'; line \"Overall Count: $total\"; line DONE";
    int crashFreshAt = -1;     // a run from the start dies after this many items
    bool crashAlways = false;  // every run dies after its first item
    int restartAt = -1;        // a run from the start ends here with "<item> restart"
    // Shell run for item $i before it is sent: it may change the item's
    // $meta, $body, $rtf (empty: not sent) or set an attachment $aname/$adata.
    std::string extra;
};

// Writes the stand-in; every call is logged to `log` with its arguments. It
// speaks the tool's framed protocol: lines, and each item's files, meta.txt
// last.
fs::path WriteStandIn(const fs::path& dir, const StandIn& s, const fs::path& log) {
    std::string sh = "#!/bin/sh\n";
    sh += "LOG='" + log.string() + "'\ntotal=" + std::to_string(s.total) + "\n";
    sh += "echo \"$*\" >> \"$LOG\"\n";
    // clang-format off
    sh += tvxtest::kPstFramesSh;
    sh += R"SH(senditem() {
  if [ -n "$body" ]; then sendfile "$1/body.txt" "$body"; fi
  if [ -n "$rtf" ]; then sendfile "$1/body.rtf" "$rtf"; fi
  if [ -n "$aname" ]; then sendfile "$1/attach/$aname" "$adata"; fi
  if [ -n "$meta" ]; then sendfile "$1/meta.txt" "$meta"; fi
}
)SH";
    sh += "if [ \"$1\" = count ]; then " + s.count + "; exit 0; fi\n";
    sh += R"SH(resume=0
while [ $# -gt 0 ]; do
  case "$1" in -r) resume="$2"; shift 2;; -i) shift 2;; *) shift;; esac
done
)SH";
    sh += "line '" + s.header + "'\nline '1.0-standin'\n";
    sh += "crash_fresh=" + std::to_string(s.crashFreshAt) +
          "\ncrash_always=" + (s.crashAlways ? "1" : "0") +
          "\nrestart_at=" + std::to_string(s.restartAt) + "\n";
    sh += R"SH(i=$resume; n=0
while [ $i -lt $total ]; do
  meta="folder: Inbox
sender: s$i@example.com
sent_to: r@example.com
sent_date: 2024-01-01
subject: m$i
"
  body="hello $i
"
  rtf=""; aname=""; adata=""
)SH";
    sh += s.extra + "\n";
    sh += R"SH(  senditem "item$i"
  line "dumped $i"
  i=$((i+1)); n=$((n+1))
  if [ $crash_fresh -ge 0 ] && [ $resume -eq 0 ] && [ $i -eq $crash_fresh ]; then kill -9 $$; fi
  if [ $crash_always -eq 1 ]; then kill -SEGV $$; fi
  if [ $resume -eq 0 ] && [ $i -eq $restart_at ]; then line "$i restart"; exit 0; fi
  if [ $n -eq 500 ] && [ $i -lt $total ]; then
    line "$i continue?"
    ans=$(dd bs=8 count=1 2>/dev/null | tail -c 3)
    if [ "$ans" != "$(printf 'y\r')" ]; then echo "bad answer [$ans]" >> "$LOG"; exit 3; fi
    n=0
  fi
done
line DONE
)SH";
    // clang-format on
    fs::path p = dir / "pstdump-standin";
    fstest::WriteFile(p, sh);
    ::chmod(p.c_str(), 0700);
    return p;
}

std::vector<std::string> Lines(const fs::path& p) {
    std::vector<std::string> out;
    std::string text = fstest::ReadFile(p), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

bool NoChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class PstStandIn : public ::testing::Test {
protected:
    void Run(const StandIn& s) {
        log = me.env.dir.path() / "calls.log";
        tvx::pst::SetToolPathForTests(WriteStandIn(me.env.dir.path(), s, log));
        me.Build();
        store = me.env.File("mail.pst", "not read by the agent itself");
        me.ScanFile(store);
    }
    void TearDown() override { tvx::pst::SetToolPathForTests({}); }
    std::string Name(int i, const std::string& subject = "") {
        return store.string() + "/Inbox | s" + std::to_string(i) +
               "@example.com | r@example.com | 2024-01-01 | " +
               (subject.empty() ? "m" + std::to_string(i) : subject);
    }
    int Count(const std::string& suffix) {
        int n = 0;
        for (const auto& r : me.rep.recs)
            if (r.path.size() >= suffix.size() &&
                r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
                ++n;
        return n;
    }

    MailEngine me;
    fs::path log, store;
};

TEST_F(PstStandIn, ThreeBlocksTwoAnswersEveryItemScannedAndCleaned) {
    StandIn s;
    s.extra = R"(  if [ $i -eq 7 ]; then body="card )" + kVisa + R"("; fi
  if [ $i -eq 742 ]; then aname=receipt.txt; adata="mc )" +
              kMc + R"("; fi
  if [ $i -eq 1100 ]; then body="$body amex )" +
              kAmex + R"("; fi)";
    Run(s);
    EXPECT_EQ(me.Status(store.string()), "Scanned");
    EXPECT_EQ(Count("/.txt"), 1200);
    EXPECT_EQ(me.sink->hits[Name(7) + "/.txt"], 1);
    EXPECT_EQ(me.sink->hits[Name(742) + "/receipt.txt"], 1);
    EXPECT_EQ(me.sink->hits[Name(1100) + "/.txt"], 1);
    auto calls = Lines(log);
    ASSERT_EQ(calls.size(), 2u) << calls.back();  // the count, one dump: no restart
    // The store goes over as a descriptor, never by name; the limits first.
    EXPECT_EQ(calls[0], "count 536870912 60");
    EXPECT_EQ(calls[1], "dump 536870912 60 -i 500 -h -a -7");
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(PstStandIn, DeathMidBlockRestartsAtTheNextBlock) {
    StandIn s;
    s.total = 800;
    s.crashFreshAt = 300;
    s.extra = R"(  if [ $i -eq 100 ]; then body=")" + kVisa + R"("; fi
  if [ $i -eq 650 ]; then body=")" +
              kMc + R"("; fi)";
    Run(s);
    EXPECT_EQ(me.Status(store.string()), "Scanned");
    auto calls = Lines(log);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_NE(calls[2].find(" -r 500"), std::string::npos) << calls[2];
    // Items 0-299 were left by the dead tool and are scanned with the next
    // block; 300-499 were never dumped.
    EXPECT_EQ(Count("/.txt"), 300 + 300);
    EXPECT_EQ(me.sink->hits[Name(100) + "/.txt"], 1);
    EXPECT_EQ(me.sink->hits[Name(650) + "/.txt"], 1);
    EXPECT_TRUE(NoChildLeft());
}

// A run that has used half its CPU time ends at a block's end and asks for
// a fresh one there: nothing is skipped and no failure is counted.
TEST_F(PstStandIn, ARunEndingForAFreshOneLosesNoItem) {
    StandIn s;
    s.total = 700;
    s.restartAt = 200;
    Run(s);
    EXPECT_EQ(me.Status(store.string()), "Scanned");
    EXPECT_EQ(Count("/.txt"), 700);
    auto calls = Lines(log);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], "dump 536870912 60 -i 500 -h -a -7 -r 200");
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(PstStandIn, ToolDyingInEveryBlockGivesUpAfterFourRestarts) {
    StandIn s;
    s.total = 100000;
    s.crashAlways = true;
    Run(s);
    auto rec = me.rep.For(store.string());
    EXPECT_EQ(rec.status, "PluginError");
    EXPECT_NE(rec.reason.find("pstdump failed (4 retries)"), std::string::npos) << rec.reason;
    // The last run's end is the reason's tail.
    EXPECT_NE(rec.reason.find("killed by signal 11"), std::string::npos) << rec.reason;
    auto calls = Lines(log);
    ASSERT_EQ(calls.size(), 6u);  // count, first dump, four restarts
    EXPECT_NE(calls[5].find(" -r 2000"), std::string::npos) << calls[5];
    // What the dead runs left in the folder is still scanned before giving up.
    EXPECT_EQ(Count("/.txt"), 5);  // one item from each of the five runs
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(PstStandIn, BadFirstLines) {
    struct Case {
        std::string header, want;
    } cases[] = {
        {"PSTDUMP_v5", "pstdump protocol version mismatch. is [PSTDUMP_v5], we want [PSTDUMP_v6]"},
        {"Could not get root record", "pstdump \"Could not get root record\" error"},
    };
    for (const auto& c : cases) {
        MailEngine fresh;
        StandIn s;
        s.header = c.header;
        fs::path lg = fresh.env.dir.path() / "calls.log";
        tvx::pst::SetToolPathForTests(WriteStandIn(fresh.env.dir.path(), s, lg));
        fresh.Build();
        auto p = fresh.env.File("x.pst", "x");
        fresh.ScanFile(p);
        auto rec = fresh.rep.For(p.string());
        EXPECT_EQ(rec.status, "PluginError") << c.header;
        EXPECT_NE(rec.reason.find(c.want), std::string::npos) << rec.reason;
        EXPECT_TRUE(NoChildLeft());
    }
}

TEST_F(PstStandIn, FolderLayoutAndMessageNames) {
    StandIn s;
    s.total = 4;
    s.count = "line 'no count here'";  // the count tool ends without a count: 0
    s.extra =
        R"(  if [ $i -eq 1 ]; then meta="folder: Inbox
sender: s1@example.com
sent_to: r@example.com
sent_date: 2024-01-01"; fi
  if [ $i -eq 2 ]; then meta=""; body=")" +
        kVisa + R"("; fi
  if [ $i -eq 3 ]; then meta="$meta
no colon here"; fi
  if [ $i -eq 0 ]; then aname=a.txt; adata=x; fi
  if [ $i -eq 0 ]; then rtf=$(cat "$LOG.good.rtf"); fi
  if [ $i -eq 3 ]; then rtf=$(cat "$LOG.bad.rtf"); fi)";
    // RTF bodies: one with a number split by an escaped byte and a font table
    // holding digits, one the converter refuses.
    fstest::WriteFile(me.env.dir.path() / "calls.log.good.rtf",
                      "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial 5555555555554444;}}card "
                      "41111111\\'31\\'31111111\\par}");
    fstest::WriteFile(me.env.dir.path() / "calls.log.bad.rtf", "{\\rtf1 \\u abc}");
    Run(s);
    EXPECT_EQ(me.sink->hits[Name(0) + "/.rtf"], 1);  // the font table's digits are dropped
    EXPECT_EQ(me.Status(store.string() + "/[[item3]]/.rtf"), "PluginError");
    EXPECT_EQ(me.Status(store.string()), "Scanned");
    EXPECT_EQ(me.Status(Name(1, "UNKNOWN") + "/.txt"), "Scanned");
    EXPECT_EQ(me.Status(store.string() + "/[[item3]]/.txt"), "Scanned");
    EXPECT_EQ(me.Status(Name(0) + "/a.txt"), "Scanned");
    EXPECT_EQ(Count("/.txt"), 3);  // item 2 has no meta.txt
    EXPECT_EQ(me.HitsUnder(store.string() + "/"), 1);
}

// A tool is not trusted with names: a file outside its item folder, a
// second copy of a file or a stream cut inside a file ends that run like a
// crash (the rest of its block is skipped) and nothing is written outside
// the dump folder.
TEST_F(PstStandIn, MalformedDumpsEndTheRunAndWriteNothingOutside) {
    const struct {
        const char* what;
        std::string frames;  // sent by the tool for item 1 before the item
    } cases[] = {
        {"a name outside the item folders", "frame B 12; printf %s '../../escape'; frame E 0"},
        {"an absolute name", "frame B 15; printf %s '/tmp/escape.txt'; frame E 0"},
        {"a folder nested deeper", "frame B 21; printf %s 'item1/sub/dir/escape'; frame E 0"},
        {"a file sent twice", "sendfile item0/body.txt again"},
        {"data outside a file", "frame T 3; printf abc"},
        {"a stream cut inside a file", "frame B 14; printf %s 'item1/body.txt'; exit 0"},
    };
    for (const auto& c : cases) {
        MailEngine fresh;
        StandIn s;
        s.total = 3;
        s.extra = "  if [ $i -eq 1 ]; then " + c.frames + "; fi";
        fs::path lg = fresh.env.dir.path() / "calls.log";
        tvx::pst::SetToolPathForTests(WriteStandIn(fresh.env.dir.path(), s, lg));
        fresh.Build();
        auto p = fresh.env.File("m.pst", "x");
        fresh.ScanFile(p);
        auto rec = fresh.rep.For(p.string());
        EXPECT_EQ(rec.status, "Scanned") << c.what;
        // Item 0 came before the fault; the run restarted past the block.
        EXPECT_EQ(fresh.Status(p.string() + "/Inbox | s0@example.com | r@example.com | "
                                            "2024-01-01 | m0/.txt"),
                  "Scanned")
            << c.what;
        auto calls = Lines(lg);
        ASSERT_EQ(calls.size(), 3u) << c.what;
        EXPECT_NE(calls[2].find(" -r 500"), std::string::npos) << c.what;
        for (const auto& e : fs::recursive_directory_iterator(fresh.env.dir.path()))
            EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos)
                << c.what << ": " << e.path();
        EXPECT_FALSE(fs::exists("/tmp/escape.txt"));
        EXPECT_TRUE(NoChildLeft());
    }
}

TEST(PstScan, WithoutTheToolTheStoreIsNotImplemented) {
    MailEngine me;
    tvx::pst::SetToolPathForTests(me.env.dir.path() / "no-such-tool");
    me.Build();
    auto p = me.env.File("a.pst", "x");
    me.ScanFile(p);
    auto rec = me.rep.For(p.string());
    EXPECT_EQ(rec.status, "NotImplemented");
    EXPECT_NE(rec.reason.find("No current PST support on non-Windows hosts"), std::string::npos);
    tvx::pst::SetToolPathForTests({});
}

}  // namespace
