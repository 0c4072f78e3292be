// Card-number and track-2 detection of libcorva, through the loaded library.
#include <gtest/gtest.h>

#include "corva/corva_fixture.h"

using namespace corvatest;

namespace {

// Every test starts with a library that has loaded and on which Defaults was called. The helpers
// check for one exact hit or for no hit at all.
class CorvaScan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.ok());
        lib.Defaults();
    }
    // One PAN hit exactly over `text` inside "ref <text> ok".
    void ExpectFound(const std::string& text, const std::string& why) {
        const std::string buf = "ref " + text + " ok\n";
        const auto hits = lib.Hits(buf);
        ASSERT_EQ(hits.size(), 1u) << why << ": " << text;
        // The word ref and its blank take four bytes and end is exclusive, so a 16-digit number
        // gives 4 to 20.
        EXPECT_EQ(hits[0], (Hit{1, 0, 4, static_cast<uint32_t>(4 + text.size()), 1})) << why;
    }
    // Takes the whole buffer, unlike ExpectFound, which adds the surrounding words itself. Any hit
    // fails, even one on a shorter piece of a number that is too long.
    void ExpectNothing(const std::string& buf, const std::string& why) {
        EXPECT_TRUE(lib.Hits(buf).empty()) << why << ": " << buf;
    }
    Corva lib;
};

// One row of the table below. The name is used in failure messages only; each length in either
// list becomes a number built by MakePan with this prefix.
struct Brand {
    const char* name;
    const char* prefix;
    std::vector<size_t> lengths;    // issued: must be found
    std::vector<size_t> notIssued;  // same prefix, a length nobody issues
};

TEST_F(CorvaScan, EveryBrandAtEveryLengthItIssues) {
    const Brand brands[] = {
        {"Visa", "4", {13, 16, 19}, {14, 15, 17, 18}},
        {"Mastercard", "51", {16}, {15, 17, 19}},
        {"Mastercard", "55", {16}, {}},
        {"Mastercard 2-series", "2221", {16}, {19}},
        {"Mastercard 2-series", "2720", {16}, {}},
        {"American Express", "34", {15}, {16}},
        {"American Express", "37", {15}, {14}},
        {"Discover", "6011", {16, 17, 18, 19}, {15}},
        {"Discover", "644", {16, 19}, {}},
        {"Discover", "649", {16}, {}},
        {"Discover", "65", {16, 19}, {}},
        {"JCB", "3528", {16, 17, 18, 19}, {15}},
        {"JCB", "3589", {16, 19}, {}},
        {"Diners Club", "300", {14, 16}, {13}},
        {"Diners Club", "305", {14}, {}},
        {"Diners Club", "36", {14, 19}, {}},
        {"Diners Club", "38", {14}, {}},
        {"Diners Club", "39", {14}, {}},
        {"UnionPay", "62", {16, 17, 18, 19}, {15}},
        {"Maestro", "6759", {13, 16, 19}, {}},
        {"Maestro", "5018", {16}, {}},
        {"Mir", "2200", {16, 19}, {}},
        {"RuPay", "60", {16}, {}},
        {"Troy", "9792", {16}, {19}},
        {"Verve", "506099", {16, 18, 19}, {}},
    };
    for (const Brand& b : brands) {
        for (size_t len : b.lengths) {
            const std::string pan = MakePan(b.prefix, len);
            ExpectFound(pan, std::string(b.name) + " " + std::to_string(len));
            ExpectNothing("ref " + BreakLuhn(pan) + " ok", std::string(b.name) + " Luhn failure");
        }
        for (size_t len : b.notIssued) {
            ExpectNothing("ref " + MakePan(b.prefix, len) + " ok",
                          std::string(b.name) + " length " + std::to_string(len));
        }
    }
}

TEST_F(CorvaScan, PrefixesNoIssuerOwnsAreNotCards) {
    for (const char* prefix : {"0", "7", "2220", "2721", "56", "3000"}) {
        // 300 is Diners Club, but at 14 digits and more
        const std::string pan = MakePan(prefix, prefix[0] == '3' ? 13 : 16);
        ExpectNothing("ref " + pan + " ok", std::string("prefix ") + prefix);
    }
}

TEST_F(CorvaScan, GroupedLayouts) {
    const std::string visa16 = MakePan("4", 16), amex = MakePan("37", 15),
                      diners = MakePan("36", 14), visa19 = MakePan("4", 19),
                      visa13 = MakePan("4", 13), disc17 = MakePan("6011", 17);
    // In each layout expected to be found, the group sizes add up to the length of the number: 4,
    // 4, 4 and 3 make the 15 digits of American Express.
    for (char sep : {' ', '-'}) {
        const std::string s(1, sep);
        ExpectFound(Group(visa16, {4, 4, 4, 4}, sep), "4-4-4-4 with '" + s + "'");
        ExpectFound(Group(amex, {4, 6, 5}, sep), "4-6-5");
        ExpectFound(Group(amex, {4, 4, 4, 3}, sep), "4-4-4-3");
        ExpectFound(Group(diners, {4, 6, 4}, sep), "4-6-4");
        ExpectFound(Group(visa19, {4, 4, 4, 4, 3}, sep), "4-4-4-4-3");
        ExpectFound(Group(visa13, {4, 4, 5}, sep), "4-4-5");
        ExpectFound(Group(visa13, {4, 4, 4, 1}, sep), "4-4-4-1");
        ExpectFound(Group(disc17, {4, 4, 4, 4, 1}, sep), "4-4-4-4-1");
        ExpectNothing("ref " + Group(BreakLuhn(visa16), {4, 4, 4, 4}, sep) + " ok",
                      "grouped Luhn failure");
        // This and the next two checks use numbers that are found above in other layouts, so the
        // grouping alone must rule them out.
        ExpectNothing("ref " + Group(visa16, {2, 2, 4, 4, 4}, sep) + " ok", "groups of two");
        ExpectNothing("ref " + Group(visa16, {8, 8}, sep) + " ok", "8-8 is no layout");
        ExpectNothing("ref " + Group(diners, {4, 4, 4, 2}, sep) + " ok",
                      "4-4-4-2 (the digits of a GB IBAN) is no layout");
    }
    // 4111111111111111 passes the Luhn check: with every second digit doubled the sum is 8 + 14 +
    // 8 = 30, a multiple of ten. Only the separators can rule out these three.
    ExpectNothing("ref 4111-1111 1111-1111 ok", "mixed separators");
    ExpectNothing("ref 4111  1111  1111  1111 ok", "double blanks");
    ExpectNothing("ref 4111_1111_1111_1111 ok", "underscores");
}

TEST_F(CorvaScan, ChainsOfGroupsAreNotCards) {
    // By itself g is found, as GroupedLayouts shows, so each miss below is caused by the digit
    // groups that a single blank joins to it.
    const std::string g = Group(MakePan("4", 16), {4, 4, 4, 4}, ' ');
    ExpectNothing("IBAN DE89 " + g + " 00 end", "IBAN: a group before and after");
    ExpectNothing("Qty 2 " + g + " x", "a digit group before");
    ExpectNothing("x " + g + " 1234 5678 y", "more groups after");
    ExpectNothing("x 1234 5678 9012 " + g + " y", "inside a long chain");
    // ... but a date or time next to the card is no part of it
    auto found = lib.Hits("2024-05-01 " + g + " x");
    ASSERT_EQ(found.size(), 1u) << "date before";
    // The date and its blank take 11 bytes. Its 01 stands before the card just as the 2 of "Qty 2"
    // does, so the scanner has to tell a date from a plain digit group.
    EXPECT_EQ(found[0].start, 11u);
    found = lib.Hits("at 12:30 " + g + " x");
    ASSERT_EQ(found.size(), 1u) << "time before";
    found = lib.Hits("CC " + g + " 12/27 x");
    ASSERT_EQ(found.size(), 1u) << "expiry after";
    // With three blanks the 16 digits take 19 bytes, so the hit runs from 3 to 22 and leaves the
    // expiry out.
    EXPECT_EQ(found[0], (Hit{1, 0, 3, static_cast<uint32_t>(3 + g.size()), 1}));
}

TEST_F(CorvaScan, Boundaries) {
    const std::string pan = MakePan("5105", 16);
    // found: buffer edges and punctuation around the number
    const std::string edges[] = {pan,
                                 "card=" + pan,
                                 pan + ";",
                                 "\"" + pan + "\"",
                                 "(" + pan + ")",
                                 "x," + pan + ",y",
                                 "#" + pan,
                                 "-" + pan + "-",
                                 pan + ".",
                                 "_" + pan};
    // A dot may end the number, but with a digit behind it, as in the .5 case below, the whole
    // reads as a decimal and is no card.
    for (const std::string& t : edges) {
        const auto hits = lib.Hits(t);
        ASSERT_EQ(hits.size(), 1u) << t;
        EXPECT_EQ(hits[0].end - hits[0].start, pan.size()) << t;
        EXPECT_EQ(t.substr(hits[0].start, pan.size()), pan) << t;
    }
    // not found: glued to letters, in longer runs, phone numbers, decimals
    const std::string misses[] = {"a" + pan,   pan + "z",  "0" + pan,  pan + "9",
                                  "+" + pan,   "1." + pan, pan + ".5", "dead" + pan + "beef",
                                  "SO00" + pan};
    for (const std::string& t : misses) ExpectNothing(t, "boundary");
}

TEST_F(CorvaScan, Track1CardNumberAfterFormatCode) {
    const std::string pan = MakePan("4", 16);
    // The B touches the number, and Boundaries expects a miss for a letter there, so %B is a case
    // of its own. The hit covers only the 16 digits, 2 to 18, and keeps type 1, not the 2 of a
    // track 2 hit.
    const auto hits = lib.Hits("%B" + pan + "^DOE/JOHN^2512101000?");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0], (Hit{1, 0, 2, 18, 1}));
}

TEST_F(CorvaScan, Track2) {
    const std::string pan = MakePan("4", 16);
    struct Case {
        std::string text;
        Hit expect;
        const char* why;
    };
    const uint32_t n = static_cast<uint32_t>(pan.size());
    // A track hit runs from the ; to just past the ?. In the first row 1 + 16 + 1 + 20 + 1 bytes
    // follow offset 1, so end is 40, which is n + 24. Without sentinels it starts at the number: 2
    // + 16 + 1 + 10 = 29. Four digits of expiry, year before month, and three of service code make
    // 7 the shortest tail. A tail that breaks a rule leaves the number alone, 2 to 18.
    const Case cases[] = {
        {"x;" + pan + "=25121011234567890123?y", {2, 0, 1, n + 24, 1}, "sentinels"},
        {"x " + pan + "=2512101123 y", {2, 0, 2, n + 2 + 11, 1}, "no sentinels"},
        {"x;" + pan + "D2512101123?", {2, 0, 1, n + 2 + 12, 1}, "field separator D"},
        {"x;" + pan + "=2512101?", {2, 0, 1, n + 2 + 9, 1}, "shortest tail"},
        {"x;" + pan + "=2513101123?", {1, 0, 2, n + 2, 1}, "month 13: the PAN only"},
        {"x;" + pan + "=2512001123?", {1, 0, 2, n + 2, 1}, "service code 0xx: the PAN only"},
        {"x;" + pan + "=251210?", {1, 0, 2, n + 2, 1}, "tail too short: the PAN only"},
        {"x;" + pan + "=" + std::string(41, '1') + "?", {1, 0, 2, n + 2, 1}, "tail too long"},
    };
    for (const Case& c : cases) {
        const auto hits = lib.Hits(c.text);
        // One hit and not two: a number inside a track is not reported a second time by itself.
        ASSERT_EQ(hits.size(), 1u) << c.why;
        EXPECT_EQ(hits[0], c.expect) << c.why;
    }
    EXPECT_TRUE(lib.Hits(";" + BreakLuhn(pan) + "=2512101123?").empty()) << "bad PAN, no track";
}

TEST_F(CorvaScan, Utf16BothByteOrdersAnyAlignment) {
    const std::string pan = MakePan("4", 16);
    for (bool le : {true, false}) {
        for (size_t pad : {0u, 1u}) {
            // One extra byte moves every two-byte unit to an odd offset, so the scanner cannot
            // count on alignment.
            const std::string lead(pad, 'X');
            const std::string text = lead + Utf16("line one\nPAN " + pan + " end", le);
            const auto hits = lib.Hits(text);
            ASSERT_EQ(hits.size(), 1u) << (le ? "LE" : "BE") << " pad " << pad;
            // Thirteen characters precede the number, counting the LF and the blank after PAN.
            // Without padding it therefore starts at byte 26, and its 32 bytes end at 58.
            const uint32_t start = static_cast<uint32_t>(pad + 2 * 13);
            if (pad == 0) {
                EXPECT_EQ(hits[0], (Hit{1, 0, start, start + 32, 2})) << (le ? "LE" : "BE");
            } else {
                // Misaligned ASCII-range UTF-16 reads the same in both byte
                // orders, one byte apart: either covers the digits.
                EXPECT_EQ(hits[0].end - hits[0].start, 32u);
                // Written with additions because the offsets are unsigned and a difference below
                // zero would wrap to a huge value. Here start is 27, so 26 to 28 pass.
                EXPECT_TRUE(hits[0].start + 1 >= start && hits[0].start <= start + 1) << hits[0];
            }
        }
        const std::string grouped = Utf16("a " + Group(pan, {4, 4, 4, 4}, '-') + " b", le);
        auto hits = lib.Hits(grouped);
        ASSERT_EQ(hits.size(), 1u) << "grouped UTF-16";
        EXPECT_EQ(hits[0].end - hits[0].start, 38u);
        hits = lib.Hits(Utf16("t ;" + pan + "=2512101123? u", le));
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].type, 2) << "track 2 in UTF-16";
        EXPECT_TRUE(lib.Hits(Utf16("a" + pan + " b", le)).empty()) << "glued in UTF-16";
        EXPECT_TRUE(lib.Hits(Utf16("a 1" + pan + " b", le)).empty()) << "long run in UTF-16";
    }
}

TEST_F(CorvaScan, HitsComeInOrderWithTheirLines) {
    const std::string a = MakePan("4", 16, 1), b = MakePan("51", 16, 2), c = MakePan("37", 15, 3);
    const std::string text = a + "\n\r\nx " + b + "\n" + std::string(200, 'y') + "\n" + c;
    const auto hits = lib.Hits(text);
    ASSERT_EQ(hits.size(), 3u) << text;
    EXPECT_EQ(hits[0].line, 1u);
    EXPECT_EQ(hits[1].line, 3u) << "CR LF counts once " << hits[1];
    EXPECT_EQ(hits[2].line, 5u);
    EXPECT_LT(hits[0].start, hits[1].start);
    EXPECT_LT(hits[1].start, hits[2].start);
}

TEST_F(CorvaScan, LinesCountAcrossBuffersUntilNewFile) {
    const std::string pan = MakePan("4", 16);
    lib.NewFile();
    EXPECT_EQ(lib.Scan("a\nb\n" + pan).hits.at(0).line, 3u);
    EXPECT_EQ(lib.Scan(std::string(100, '\n') + pan).hits.at(0).line, 103u);
    EXPECT_EQ(lib.Scan(pan).hits.at(0).line, 103u) << "a buffer without LF adds none";
    lib.NewFile();
    EXPECT_EQ(lib.Scan(pan).hits.at(0).line, 1u);
}

TEST_F(CorvaScan, EveryPositionInLongBuffers) {
    // Candidates at and around the 64-byte block edges and the buffer's ends,
    // where the scanner switches between its paths.
    const std::string pan = MakePan("4", 16), grouped = Group(pan, {4, 4, 4, 4}, ' ');
    for (const std::string& item : {pan, grouped}) {
        for (size_t at = 0; at + item.size() <= 300; ++at) {
            // An x touching the number would prevent the hit, so a blank replaces it on each side
            // that has a neighbour. At offset 0 and at the far end, where a 16-byte item at 284
            // ends at 300, the buffer's edge takes that role.
            std::string buf(300, 'x');
            buf.replace(at, item.size(), item);
            if (at > 0) buf[at - 1] = ' ';
            if (at + item.size() < buf.size()) buf[at + item.size()] = ' ';
            const auto hits = lib.Hits(buf);
            ASSERT_EQ(hits.size(), 1u) << "at " << at;
            EXPECT_EQ(hits[0].start, at);
            EXPECT_EQ(hits[0].end, at + item.size());
        }
    }
}

TEST_F(CorvaScan, FloodsOfDigitsAndGroupsGiveNothingFalse) {
    std::string digits(100000, '7'), groups;
    // Blank and hyphen take turns between the groups, so two separators in a row are never the
    // same and no layout can form.
    for (int i = 0; i < 20000; ++i) groups += (i % 2 ? "1234-" : "5678 ");
    EXPECT_TRUE(lib.Hits(digits).empty());
    EXPECT_TRUE(lib.Hits(groups).empty());
    std::string zeros(4096, '\0');
    EXPECT_TRUE(lib.Hits(zeros).empty());
}

TEST_F(CorvaScan, DenseCardsAllFound) {
    std::string text;
    std::vector<size_t> starts;
    for (unsigned i = 0; i < 2000; ++i) {
        starts.push_back(text.size());
        // Every third number is followed by a blank and so shares its line with the next one: two
        // solid numbers side by side must not merge into a chain as groups of four do.
        text += MakePan("4", 16, i) + (i % 3 ? "\n" : " ");
    }
    const auto hits = lib.Hits(text);
    ASSERT_EQ(hits.size(), starts.size());
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].start, starts[i]);
}

}  // namespace
