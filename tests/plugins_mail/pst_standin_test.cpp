// PSTScan against a scripted stand-in for pstdump: blocks and answers,
// restarts after a dead tool, the restart limit, bad first lines, the dump
// folder layout and message names, and the tool always reaped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "mailtest.h"
#include "plugins/mail/pstscan.h"

namespace {

using namespace mailtest;

struct StandIn {
    int total = 1200;
    std::string header = "PSTDUMP_v6";
    std::string count = "echo 'reading store'; echo \"Overall Count: $total\"; echo DONE";
    int crashFreshAt = -1;     // a run from the start dies after this many items
    bool crashAlways = false;  // every run dies after its first item
    // Shell run for item $i in folder $d after meta.txt and body.txt are written.
    std::string extra;
};

// Writes the stand-in; every call is logged to `log` with its arguments.
fs::path WriteStandIn(const fs::path& dir, const StandIn& s, const fs::path& log) {
    std::string sh = "#!/bin/sh\n";
    sh += "LOG='" + log.string() + "'\ntotal=" + std::to_string(s.total) + "\n";
    sh += "echo \"$*\" >> \"$LOG\"\n";
    sh += "if [ \"$1\" = \"-c\" ]; then " + s.count + "; exit 0; fi\n";
    sh += R"SH(out=""; resume=0
while [ $# -gt 1 ]; do
  case "$1" in -p) out="$2"; shift 2;; -r) resume="$2"; shift 2;; -i) shift 2;; *) shift;; esac
done
)SH";
    sh += "echo '" + s.header + "'\necho '1.0-standin'\n";
    sh += "crash_fresh=" + std::to_string(s.crashFreshAt) +
          "\ncrash_always=" + (s.crashAlways ? "1" : "0") + "\n";
    // clang-format off
    sh += R"SH(i=$resume; n=0
while [ $i -lt $total ]; do
  if [ $n -eq 0 ] && [ $i -ne $resume ] && [ -n "$(ls -A "$out")" ]; then
    echo "block at $i: dump folder not empty" >> "$LOG"
  fi
  d="$out/item$i"; mkdir "$d"
  printf 'folder: Inbox\nsender: s%d@example.com\nsent_to: r@example.com\nsent_date: 2024-01-01\nsubject: m%d\n' $i $i > "$d/meta.txt"
  echo "hello $i" > "$d/body.txt"
)SH";
    sh += s.extra + "\n";
    sh += R"SH(  echo "dumped $i"
  i=$((i+1)); n=$((n+1))
  if [ $crash_fresh -ge 0 ] && [ $resume -eq 0 ] && [ $i -eq $crash_fresh ]; then kill -9 $$; fi
  if [ $crash_always -eq 1 ]; then kill -9 $$; fi
  if [ $n -eq 500 ] && [ $i -lt $total ]; then
    echo "$i continue?"
    read -r ans
    if [ "$ans" != "$(printf 'y\r')" ]; then echo "bad answer [$ans]" >> "$LOG"; exit 3; fi
    n=0
  fi
done
echo DONE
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
    s.extra = R"(  if [ $i -eq 7 ]; then echo "card )" + kVisa + R"(" > "$d/body.txt"; fi
  if [ $i -eq 742 ]; then mkdir "$d/attach"; echo "mc )" +
              kMc + R"(" > "$d/attach/receipt.txt"; fi
  if [ $i -eq 1100 ]; then echo "amex )" +
              kAmex + R"(" >> "$d/body.txt"; fi)";
    Run(s);
    EXPECT_EQ(me.Status(store.string()), "Scanned");
    EXPECT_EQ(Count("/.txt"), 1200);
    EXPECT_EQ(me.sink->hits[Name(7) + "/.txt"], 1);
    EXPECT_EQ(me.sink->hits[Name(742) + "/receipt.txt"], 1);
    EXPECT_EQ(me.sink->hits[Name(1100) + "/.txt"], 1);
    auto calls = Lines(log);
    ASSERT_EQ(calls.size(), 2u) << calls.back();  // the count, one dump: no restart
    EXPECT_EQ(calls[0], "-c " + store.string());
    EXPECT_EQ(calls[1].substr(0, 8), "-i 500 -");
    EXPECT_NE(calls[1].find(" -h -a -7 " + store.string()), std::string::npos);
    EXPECT_EQ(calls[1].find("-r"), std::string::npos);
    // Each block was scanned and removed before the tool wrote the next one
    // (the stand-in logs a block that starts in a folder not emptied).
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(PstStandIn, DeathMidBlockRestartsAtTheNextBlock) {
    StandIn s;
    s.total = 800;
    s.crashFreshAt = 300;
    s.extra = R"(  if [ $i -eq 100 ]; then echo ")" + kVisa + R"(" > "$d/body.txt"; fi
  if [ $i -eq 650 ]; then echo ")" +
              kMc + R"(" > "$d/body.txt"; fi)";
    Run(s);
    EXPECT_EQ(me.Status(store.string()), "Scanned");
    auto calls = Lines(log);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_NE(calls[2].find(" -r 500 "), std::string::npos) << calls[2];
    // Items 0-299 were left by the dead tool and are scanned with the next
    // block; 300-499 were never dumped.
    EXPECT_EQ(Count("/.txt"), 300 + 300);
    EXPECT_EQ(me.sink->hits[Name(100) + "/.txt"], 1);
    EXPECT_EQ(me.sink->hits[Name(650) + "/.txt"], 1);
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
    auto calls = Lines(log);
    ASSERT_EQ(calls.size(), 6u);  // count, first dump, four restarts
    EXPECT_NE(calls[5].find(" -r 2000 "), std::string::npos) << calls[5];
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
    s.count = "echo 'no count here'";  // the count tool ends without a count: 0
    s.extra =
        R"(  if [ $i -eq 1 ]; then grep -v subject "$d/meta.txt" > "$d/m"; mv "$d/m" "$d/meta.txt"; fi
  if [ $i -eq 2 ]; then rm "$d/meta.txt"; echo ")" +
        kVisa + R"(" > "$d/body.txt"; fi
  if [ $i -eq 3 ]; then echo "no colon here" >> "$d/meta.txt"; fi
  if [ $i -eq 0 ]; then mkdir "$d/attach"; echo "x" > "$d/attach/a.txt"; ln -s /etc/passwd "$d/attach/link"; fi
  if [ $i -eq 0 ]; then cp "$LOG.good.rtf" "$d/body.rtf"; fi
  if [ $i -eq 3 ]; then cp "$LOG.bad.rtf" "$d/body.rtf"; fi)";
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
    EXPECT_EQ(Count("/link"), 0);  // links in the dump are not followed
    EXPECT_EQ(Count("/.txt"), 3);  // item 2 has no meta.txt
    EXPECT_EQ(me.HitsUnder(store.string() + "/"), 1);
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
