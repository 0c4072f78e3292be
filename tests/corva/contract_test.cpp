// libcorva's call contract: settings, result buffer and status rules, errors,
// strings.
#include <gtest/gtest.h>

#include <cstring>

#include "corva/corva_fixture.h"

using namespace corvatest;

namespace {

// Settings belong to the loaded library, which outlives the fixture object, so the defaults are
// restored both before and after each test.
class CorvaContract : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, where calls would go through null
        // pointers.
        ASSERT_TRUE(lib.ok());
        lib.Defaults();
    }
    void TearDown() override { lib.Defaults(); }
    Corva lib;
};

TEST_F(CorvaContract, VersionAndExports) {
    EXPECT_NE(lib.Version().find("libcorva"), std::string::npos);
    lib.CFree(nullptr);  // freeing nothing is harmless
}

TEST_F(CorvaContract, BinListsGiveSubtypesOrDropHits) {
    // Made with valid check digits, so what decides a hit below is the prefix and the lists.
    const std::string visa = MakePan("411111", 16), mc = MakePan("510510", 16);
    const std::string own = MakePan("7777", 16);  // no issuer: only as a listed BIN
    const std::string text = visa + " " + mc + " " + own;
    struct Case {
        const char *custom, *prop, *ignore;
        // 0 is a plain card, 1 a proprietary BIN, 2 a custom BIN. The order is that of the text,
        // so {0, 0, 2} means the third number was reported as custom.
        std::vector<int> subtypes;  // of the hits in order; -1 marks none expected
        const char* why;
    };
    // The longest matching prefix decides. With custom "4" and ignored "411111", the first number
    // matches both; six digits beat one, so it is dropped and the second number alone gives {0}.
    const Case cases[] = {
        {"", "", "", {0, 0}, "defaults: the unknown prefix is no card"},
        {"411111", "", "", {2, 0}, "custom BIN"},
        {"", "5105", "", {0, 1}, "proprietary-card BIN"},
        {"", "", "4", {0}, "ignored BIN"},
        {"7777", "", "", {0, 0, 2}, "custom BIN outside every issuer range"},
        {"", "7777", "", {0, 0, 1}, "proprietary BIN outside every issuer range"},
        {"4", "", "411111", {0}, "the longer ignored prefix wins"},
        {"411111", "", "4", {2, 0}, "the longer custom prefix wins"},
        {"4111", "", "4111", {0}, "a tie: ignored wins"},
        {"410000-419999", "", "", {2, 0}, "a range"},
        {"  411111,\t510510 ", "", "", {2, 2}, "blanks, commas and tabs separate items"},
        {"", "", visa.c_str(), {0}, "a whole card number as the ignored item"},
    };
    for (const Case& c : cases) {
        // The expected values hold only if each call replaces the lists of the one before.
        EXPECT_EQ(lib.Settings(c.custom, c.prop, c.ignore), 0) << c.why;
        std::vector<int> got;
        for (const Hit& h : lib.Hits(text)) got.push_back(h.subtype);
        EXPECT_EQ(got, c.subtypes) << c.why;
    }
}

TEST_F(CorvaContract, NullListsAreEmpty) {
    EXPECT_EQ(lib.Settings(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(lib.Hits(MakePan("4", 16)).size(), 1u);
}

TEST_F(CorvaContract, MalformedBinItemsAreSkippedAndNamedByPositionOnly) {
    const std::string secret = "4111111111111111x";
    // Four bad items: "12a4" in the custom list, then a number ending in x, the range 5-49 and a
    // 22-digit number in the ignored list.
    EXPECT_EQ(lib.Settings("411111 12a4", "", (secret + " 5-49 9999999999999999999999").c_str()),
              4);
    const std::string why = lib.LastError();
    EXPECT_NE(why.find("item 2 of the custom BIN list"), std::string::npos) << why;
    EXPECT_NE(why.find("item 1 of the ignored BIN list"), std::string::npos) << why;
    // A list item may be a whole card number, so the reason gives only its position.
    EXPECT_EQ(why.find("4111111111111111"), std::string::npos) << "never echo an item";
    // the good item still counts
    const auto hits = lib.Hits(MakePan("411111", 16));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subtype, 2);
}

TEST_F(CorvaContract, Overscan) {
    // Both pass the Luhn check and fail otherwise: one has no issuer, the other has 15 digits
    // behind a 4.
    const std::string noIssuer = MakePan("7", 16), wrongLength = MakePan("4", 15);
    const std::string text = "a " + noIssuer + " b " + wrongLength + " c " + BreakLuhn(noIssuer);
    EXPECT_TRUE(lib.Hits(text).empty());
    lib.Settings("", "", "", 1, 0);
    const auto hits = lib.Hits(text);
    ASSERT_EQ(hits.size(), 2u) << "Luhn-valid numbers no issuer claims; never Luhn failures";
    EXPECT_EQ(hits[0].subtype, 0);
    // "a " and " b " take 5 characters, so the second number starts at 5 + 16 = 21.
    EXPECT_EQ(hits[1].start, 5u + noIssuer.size());
}

TEST_F(CorvaContract, OverscanCustomReportsCustomBinsFailingLuhn) {
    const std::string custom = BreakLuhn(MakePan("777712", 16));
    const std::string other = BreakLuhn(MakePan("4", 16));
    lib.Settings("777712", "", "", 0, 0);
    // Without the flag, a custom BIN alone doesn't excuse a wrong check digit.
    EXPECT_TRUE(lib.Hits(custom + " " + other).empty());
    lib.Settings("777712", "", "", 0, 1);
    const auto hits = lib.Hits(custom + " " + other);
    ASSERT_EQ(hits.size(), 1u);
    // Only the first number is on the custom list; the other fails Luhn too and stays unreported.
    EXPECT_EQ(hits[0], (Hit{1, 2, 0, 16, 1}));
    lib.Settings("", "777712", "", 0, 1);
    EXPECT_TRUE(lib.Hits(custom).empty()) << "proprietary BINs still need the Luhn check";
}

TEST_F(CorvaContract, SmallResultBufferGivesPartialStatus) {
    std::string text;
    for (unsigned i = 0; i < 5; ++i) text += MakePan("4", 16, i) + "\n";
    text += "\n\n";
    lib.NewFile();
    // 41 bytes hold two 14-byte records with 13 bytes to spare, so 28 are used and three of the
    // five hits don't fit.
    ScanResult r = lib.Scan(text, 2 * 14 + 13);
    EXPECT_GT(r.status, 0);
    EXPECT_EQ(r.used, 28) << "only whole records";
    ASSERT_EQ(r.hits.size(), 2u);
    EXPECT_EQ(r.hits[1].line, 2u) << "the first hits of the buffer";
    const std::string why = lib.LastError();
    EXPECT_NE(why.find("3 further hits"), std::string::npos) << why;
    // the rest of the buffer was still read: lines go on right
    EXPECT_EQ(lib.Scan(MakePan("4", 16)).hits.at(0).line, 8u);
    // the next call starts without the old reason
    EXPECT_EQ(lib.Scan("nothing").status, 0);
    EXPECT_EQ(lib.LastError(), "");

    // No room at all is still a partial result, not an error.
    r = lib.Scan(text, 0);
    EXPECT_GT(r.status, 0);
    EXPECT_EQ(r.used, 0);
    r = lib.Scan(text, 5 * 14);
    EXPECT_EQ(r.status, 0) << "exactly enough room";
    EXPECT_EQ(r.hits.size(), 5u);
}

TEST_F(CorvaContract, BadArgumentsAreErrors) {
    uint8_t out[64];
    // Capacity on the way in, used bytes on the way out, so it is set again before each call that
    // depends on it.
    int size = sizeof out;
    EXPECT_LT(lib.RawScan("abc", -1, out, &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_NE(lib.LastError().find("negative data length"), std::string::npos);
    size = sizeof out;
    EXPECT_LT(lib.RawScan(nullptr, 10, out, &size), 0);
    EXPECT_LT(lib.RawScan("abc", 3, out, nullptr), 0);
    size = 14;
    EXPECT_LT(lib.RawScan("abc", 3, nullptr, &size), 0);
    size = -14;
    EXPECT_LT(lib.RawScan("abc", 3, out, &size), 0);
    size = 0;
    EXPECT_EQ(lib.RawScan(nullptr, 0, nullptr, &size), 0) << "nothing to scan is fine";
    EXPECT_EQ(size, 0);
}

TEST_F(CorvaContract, RecordsAreLittleEndianPacked) {
    // The offset needs a third byte: 70000 is 0x11170, stored as 70 11 01 00, and the end, 70016,
    // is 0x11180.
    const std::string text = std::string(70000, ' ') + MakePan("4", 16);
    uint8_t out[28];
    // A fill that isn't zero makes a write past the first record visible.
    std::memset(out, 0xEE, sizeof out);
    int size = sizeof out;
    lib.NewFile();
    ASSERT_EQ(lib.RawScan(text.data(), static_cast<int>(text.size()), out, &size), 0);
    ASSERT_EQ(size, 14);
    const uint8_t expect[14] = {1, 0, 0x70, 0x11, 0x01, 0, 0x80, 0x11, 0x01, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, expect, 14), 0);
    EXPECT_EQ(out[14], 0xEE) << "nothing written past the used size";
}

}  // namespace
