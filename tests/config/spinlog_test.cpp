#include "config/spinlog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "config/errors.h"
#include "config/plat.h"

namespace tvx {
namespace {

// A ring in ordinary memory: the layout without the shared block.
struct Ring {
    std::vector<uint8_t> buf = std::vector<uint8_t>(kSpinBufSize, 0);
    Ring() { spinring::Init(buf.data()); }
    uint8_t* data() { return buf.data(); }
};

TEST(SpinRing, NewRingIsEmptyAndPrintsOnlyTheCount) {
    Ring r;
    EXPECT_TRUE(spinring::IsEmpty(r.data()));
    EXPECT_TRUE(spinring::Read(r.data()).empty());
    EXPECT_EQ(SpinTextLines(spinring::Read(r.data())), std::vector<std::string>{"0 messages recorded"});
    // Set up once: opening it again changes nothing.
    spinring::Append(r.data(), "one", 1.0);
    spinring::Init(r.data());
    EXPECT_EQ(spinring::Read(r.data()).size(), 1u);
    EXPECT_FALSE(spinring::IsEmpty(r.data()));
}

TEST(SpinRing, HeaderIsBigEndianAndRecordsArePacked) {
    Ring r;
    const uint8_t empty[] = {0, 0, 0, 1, 0, 0, 0, 16, 0, 0x10, 0, 0, 0, 0x10, 0, 0};
    EXPECT_EQ(std::memcmp(r.data(), empty, 16), 0);
    spinring::Append(r.data(), "abc", 2.5);
    // Length 13 big-endian, the native double, the text; write position 29.
    EXPECT_EQ(r.buf[16], 0);
    EXPECT_EQ(r.buf[17], 13);
    double t = 0;
    std::memcpy(&t, r.data() + 18, 8);
    EXPECT_EQ(t, 2.5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data() + 26), 3), "abc");
    EXPECT_EQ(r.buf[7], 29);
}

TEST(SpinRing, UnknownOrMissingLayoutFails) {
    std::vector<uint8_t> buf(kSpinBufSize, 0);
    EXPECT_THROW(
        {
            try {
                spinring::Read(buf.data());
            } catch (const TvxError& e) {
                EXPECT_STREQ(e.what(), "spinlog buffer is not set up");
                throw;
            }
        },
        TvxError);
    buf[3] = 2;
    for (auto call : {+[](uint8_t* b) { spinring::Init(b); }, +[](uint8_t* b) { spinring::Read(b); }}) {
        try {
            call(buf.data());
            ADD_FAILURE() << "a version 2 ring was taken";
        } catch (const TvxError& e) {
            EXPECT_STREQ(e.what(), "spinlog buffer layout version is not 1");
        }
    }
}

TEST(SpinRing, WrapsManyTimesKeepingTheNewestInOrder) {
    Ring r;
    // About 1000 bytes a record: the ring turns over about six times.
    const int n = 6000;
    for (int i = 0; i < n; ++i)
        spinring::Append(r.data(), std::to_string(i) + ":" + std::string(990 + i % 17, 'x'), i);
    const auto recs = spinring::Read(r.data());
    ASSERT_GT(recs.size(), 900u);
    ASSERT_LT(recs.size(), 1100u);
    // The newest record is last, no record is partial, and none is missing
    // between the oldest kept and the newest.
    for (size_t k = 0; k < recs.size(); ++k) {
        const int i = n - static_cast<int>(recs.size()) + static_cast<int>(k);
        EXPECT_EQ(recs[k].time, i);
        EXPECT_EQ(recs[k].text, std::to_string(i) + ":" + std::string(990 + i % 17, 'x'));
    }
}

TEST(SpinRing, LongTextKeepsItsFirstWholeCharacters) {
    Ring r;
    spinring::Append(r.data(), std::string(70000, 'a'), 1);
    // 65519 ASCII bytes then a two-byte character across the limit: cut before it.
    spinring::Append(r.data(), std::string(65519, 'b') + "\xc3\xa9" + "tail", 2);
    const auto recs = spinring::Read(r.data());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, std::string(65520, 'a'));
    EXPECT_EQ(recs[1].text, std::string(65519, 'b'));
}

TEST(SpinRing, DamagedLengthsEndTheReadAndTheWriterStartsOver) {
    Ring r;
    spinring::Append(r.data(), "first", 1);
    spinring::Append(r.data(), "second", 2);
    // A zero length where the second record starts: the read stops there.
    r.buf[16 + 15] = 0;
    r.buf[16 + 16] = 0;
    const auto recs = spinring::Read(r.data());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "first");
    // A write position outside the ring: the next record starts a new ring.
    r.buf[4] = 0x7f;
    spinring::Append(r.data(), "fresh", 3);
    const auto after = spinring::Read(r.data());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].text, "fresh");
}

TEST(SpinRing, LinesShowTimeFractionAndOffset) {
    const double t0 = 1700000000.25;
    const auto lines = SpinTextLines({{t0, "start"}, {t0 + 1.5, "later"}});
    ASSERT_EQ(lines.size(), 3u);
    const std::regex form(R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} \.\d{3} +\d+\.\d{3}    .*$)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
    EXPECT_EQ(lines[0].substr(24), " .250    0.000    start");
    EXPECT_EQ(lines[1].substr(24), " .750    1.500    later");
    EXPECT_EQ(lines[2], "2 messages recorded");
}

TEST(SpinLog, NoopHasOnlyItsLine) {
    NoopSpinLog n("agent");
    n.log("ignored");
    EXPECT_EQ(n.yield_text_log(), std::vector<std::string>{"No-op trace logger has no messages"});
    const auto recs = n.yield_log();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].time, 0.0);
}

TEST(SpinLog, SharedRingOnlyOnWindows) {
    if (!plat::WINDOWS) {
        try {
            SpinLog s("agent");
            ADD_FAILURE() << "a ring opened outside Windows";
        } catch (const NotImplementedError& e) {
            EXPECT_STREQ(e.what(), "spinlog is currently windows-only");
        }
        return;
    }
    // Two handles on one named ring see each other's records.
    const std::string name = "tvxtest-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
    SpinLog a(name);
    EXPECT_TRUE(a.is_empty());
    SpinLog b(name);
    a.log("from a");
    b.log("from b");
    const auto recs = b.yield_log();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "from a");
    EXPECT_EQ(recs[1].text, "from b");
    EXPECT_GE(recs[1].time, recs[0].time);
    a.close();
    EXPECT_THROW(a.log("closed"), TvxError);
}

}  // namespace
}  // namespace tvx
