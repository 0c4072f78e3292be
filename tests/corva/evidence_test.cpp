// Numbers that pass the check digit and an issuer prefix but are something
// else by their surroundings or their digits, beside card numbers in the
// same kinds of surroundings that must still be found.
#include <gtest/gtest.h>

#include "corva/corva_fixture.h"

using namespace corvatest;

namespace {

class CorvaEvidence : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.ok());
        lib.Defaults();
    }
    Corva lib;
};

struct Shape {
    const char* why;
    std::string text;
    std::string number;  // the accepted number inside it, as written
    bool digitsAlone = false;  // its digits alone rule it out
};

// Lines as they occur in real files with no card numbers (locale tables,
// changelogs, manuals, Unicode tables, SQL documentation, device trees,
// mailboxes).
TEST_F(CorvaEvidence, LookalikesAreNotReported) {
    const std::string visa = MakePan("4", 16), mc = MakePan("5390", 16), upi = MakePan("62", 19);
    const std::string uatp = MakePan("140253", 15);
    const Shape shapes[] = {
        {"stroke sequences drawn from five digit values",
         "<U000279C5> <U000279C5>;IGNORE;IGNORE;IGNORE # 4111251125134\n"
         "<U000279D2> <U000279D2>;IGNORE;IGNORE;IGNORE # 4111251125234\n"
         "<U000279CD> <U000279CD>;IGNORE;IGNORE;IGNORE # 4111251125351\n",
         "4111251125234"},
        {"testcase identifier in a URL path",
         "fuzzer issue https://oss-fuzz.com/testcase-detail/5390364397928448.\n",
         "5390364397928448"},
        {"identifier joined by dashes", " ...testcase-minimized-hb-subset-fuzzer-" + mc + " | Bin\n",
         mc},
        {"identifier joined by underscores", "cache_" + visa + ".bin\n", visa},
        {"identifier followed by a suffix", "id " + visa + "_v2 done\n", visa},
        {"package name", "c3l3br1t1es-b1rth5-123142143523415\t0.0.1\t2021-11\n", "123142143523415"},
        {"URL query value", "http://marc.theaimsgroup.com/?l=linux-kernel&m=110260821123863&w=2\n",
         "110260821123863"},
        {"URL query value, Mastercard-shaped", "https://example.org/view?id=1&msg=" + mc + "\n", mc},
        {"UATP-shaped address in a table", "STORE, " + uatp + ", 140253238161408,\n", uatp},
        {"UATP-shaped number alone", "ref 110260821123863 ok\n", "110260821123863"},
        {"hex code points in groups of four",
         "5420 5421 5422 5423 5424 5425 5426 5427 5428 5429\n"
         "542A 542B 542C 542D 542E 542F 5430 5431 5432 5433\n"
         "5434 5435 5436 5437 5438 5439 543A 543B\n",
         "5430 5431 5432 5433"},
        {"hex code points, hex group after",
         "524C 525E 5261 525C 84AF 527D 5282 5281 5290 5293\n5182 7F54 4EBB 4EC3\n",
         "5282 5281 5290 5293"},
        {"device-tree cells", "\t\tclock-frequency = <4224 8192 1920 4224>;\n", "4224 8192 1920 4224"},
        {"MIME boundary", "--===============" + upi + "==\nContent-Type: text/plain\n", upi},
        {"MIME boundary parameter",
         "Content-Type: multipart/mixed; boundary=\"===============" + upi + "==\"\n", upi},
        {"literal argument in code or its documentation",
         "mysql> select format_time(342342342342345);\n", "342342342342345"},
        {"literal argument, more after", "f = price(" + visa + ", 2)\n", visa},
        {"digits walking up and down", "addx6240 add '6543210123456788' 0.49 -> '6543210123456788'\n",
         "6543210123456788", true},
    };
    for (const Shape& s : shapes) {
        // The number passes the check digit (a custom BIN takes it as it is)
        // and, but for the rules on digits alone, is accepted after a word
        // naming a card: the rule under test is what keeps it out.
        ASSERT_EQ(lib.Settings(s.number.substr(0, 4).c_str(), "", "", 0, 0), 0);
        ASSERT_EQ(lib.Hits("no. " + s.number + " .\n").size(), 1u) << s.why;
        lib.Defaults();
        if (!s.digitsAlone) {
            ASSERT_EQ(lib.Hits("card no. " + s.number + " .\n").size(), 1u) << s.why;
        }
        EXPECT_TRUE(lib.Hits(s.text).empty()) << s.why << ": " << s.text;
        EXPECT_TRUE(lib.Hits(Utf16(s.text, true)).empty()) << s.why << " (UTF-16): " << s.text;
    }
}

// A column of numbers of one shape of which none passes the check digit is
// a table of codes; one passing by chance is no card.
TEST_F(CorvaEvidence, ListsOfNonCardsAreNotReported) {
    const std::string pan = MakePan("4", 16, 3);
    std::string lines;
    for (unsigned i = 0; i < 2; ++i) lines += "row " + BreakLuhn(MakePan("4", 16, 10 + i)) + "\n";
    const std::string list = lines + "row " + pan + "\n" + lines;
    EXPECT_TRUE(lib.Hits(list).empty()) << list;
    // the same number among cards is found
    std::string cards;
    for (unsigned i = 0; i < 2; ++i) cards += "row " + MakePan("4", 16, 10 + i) + "\n";
    EXPECT_EQ(lib.Hits(cards + "row " + pan + "\n" + cards).size(), 5u);
    // ... and beside a single failing neighbour
    EXPECT_EQ(lib.Hits(lines.substr(0, lines.find('\n') + 1) + "row " + pan + "\n").size(), 1u);
}

struct Found {
    const char* why;
    std::string text;
    std::string digits;  // the hit covers exactly this text
};

TEST_F(CorvaEvidence, CardShapesStayFound) {
    const std::string visa = MakePan("4", 16), amex = MakePan("37", 15), diners = MakePan("36", 14);
    const std::string uatp = MakePan("1", 15);
    const std::string spaced = Group(visa, {4, 4, 4, 4}, ' '), dashed = Group(visa, {4, 4, 4, 4}, '-');
    const Found cases[] = {
        {"contiguous", "ref " + visa + " ok\n", visa},
        {"spaced", "ref " + spaced + " ok\n", spaced},
        {"dashed", "ref " + dashed + " ok\n", dashed},
        {"4-6-5", "Amex " + Group(amex, {4, 6, 5}, ' ') + " exp\n", Group(amex, {4, 6, 5}, ' ')},
        {"4-6-4", "Diners " + Group(diners, {4, 6, 4}, '-') + "\n", Group(diners, {4, 6, 4}, '-')},
        {"CSV cell", "17,2024-05-01,Emma Brown," + visa + ",12/27,19.99\n", visa},
        {"JSON string", "{\"id\": 4, \"card_number\": \"" + visa + "\", \"exp\": \"11/28\"}\n", visa},
        {"after card:", "card:" + visa + "\n", visa},
        {"after PAN=", "PAN=" + visa + "\n", visa},
        {"single quotes", "charge('" + visa + "')\n", visa},
        {"XML element", "<Payment><PAN>" + visa + "</PAN></Payment>\n", visa},
        {"line start", visa + " is on file\n", visa},
        {"line end", "on file: " + visa + "\n", visa},
        {"number cell .0", "4060955691136109.0\n", "4060955691136109"},
        {"number cell .00 in CSV", "a," + visa + ".00,b\n", visa},
        {"Amex number cell", "x\t" + amex + ".0\tx\n", amex},
        {"card query value", "GET /pay?amount=5&card=" + visa + "&cvv=1\n", visa},
        {"after a date", "2024-05-01 " + spaced + " x\n", spaced},
        {"published test number, one repeated digit", "try 4111111111111111 now\n",
         "4111111111111111"},
        {"published test number, repeated pattern", "try 5105105105105100 now\n",
         "5105105105105100"},
        {"published test number, repeated pair", "stripe 4242424242424242\n", "4242424242424242"},
        {"eight digits counting by chance", "509635,2024-05-01,Kenji Sato,62514449876543206,12/27\n",
         "62514449876543206"},
        {"call naming a card", "charge_card(" + visa + ")\n", visa},
        {"file name naming a card", "saved card-" + amex + ".txt\n", amex},
        {"identifier naming a card", "cc_" + visa + "_old\n", visa},
        {"in parentheses in prose", "my card (" + visa + ") expired\n", visa},
        {"UATP after a card word", "UATP card " + uatp + "\n", uatp},
        {"UATP printed 4-6-5", "ref " + Group(uatp, {4, 6, 5}, ' ') + " ok\n",
         Group(uatp, {4, 6, 5}, ' ')},
    };
    for (const Found& f : cases) {
        for (bool wide : {false, true}) {
            const std::string text = wide ? Utf16(f.text, true) : f.text;
            const auto hits = lib.Hits(text);
            ASSERT_EQ(hits.size(), 1u) << f.why << (wide ? " (UTF-16)" : "") << ": " << f.text;
            const size_t at = f.text.find(f.digits), k = wide ? 2 : 1;
            EXPECT_EQ(hits[0].start, at * k) << f.why;
            EXPECT_EQ(hits[0].end, (at + f.digits.size()) * k) << f.why;
        }
    }
    const auto track = lib.Hits("x;" + visa + "=25121011234567890123?\n");
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].type, 2);
    // Well-known test numbers one per line: few digit values each, but cards.
    const auto known =
        lib.Hits("4111111111111111\n5555555555554444\n4012888888881881\n378282246310005\n");
    EXPECT_EQ(known.size(), 4u);
}

TEST_F(CorvaEvidence, OnlyZeroDecimalsKeepTheNumber) {
    const std::string visa = MakePan("4", 16);
    for (const char* tail : {".5", ".05", ".0001", ".0.1", ".0e3"})
        EXPECT_TRUE(lib.Hits("x " + visa + tail + " y").empty()) << tail;
    EXPECT_EQ(lib.Hits("x " + visa + ".").size(), 1u) << "sentence end";
    EXPECT_EQ(lib.Hits("x " + visa + ".000").size(), 1u) << "buffer end";
}

// BINs the caller configured are its own: no second look.
TEST_F(CorvaEvidence, CustomBinsAreTakenAsTheyAre) {
    ASSERT_EQ(lib.Settings("5390", "", "", 0, 0), 0);
    const auto hits = lib.Hits("testcase-detail/5390364397928448\n");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subtype, 2);
}

}  // namespace
