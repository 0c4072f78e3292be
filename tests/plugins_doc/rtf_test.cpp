// rtf_to_text, AsciiSmash and the text reduction, and RtfScan in the engine.
#include <gtest/gtest.h>

#include <string>

#include "config/errors.h"
#include "doc_testutil.h"
#include "plugins/document/rtftotext.h"

namespace {

using namespace tvx;
using namespace std::string_literals;

// Checks the conversion of RTF to text, the two reductions to ASCII, and then both together in the
// engine. The converter turns escapes into bytes or "#[n]#" markers and drops destination groups;
// its result is reduced and scanned under the "[rtf]" child of the document. Conversion tolerates
// damaged input, with one exception: a unicode control word without its number throws, which the
// engine records as a PluginError.
struct Case {
    const char* name;
    std::string rtf;
    std::string text;
};

TEST(RtfToText, Conversions) {
    const Case cases[] = {
        {"document", R"({\rtf1{\fonttbl{\f0 Arial;}}Card 4111 1111 1111 1111\par})",
         "Card 4111 1111 1111 1111\n"},
        {"starred group dropped", R"({\*\generator X}Y)", "Y"},
        {"unicode skips one fallback", R"(\u8364?)", "#[8364]#"},
        {"uc2 skips two hex escapes", R"(\uc2\u-4000\'41\'42C)", "#[61536]#C"},
        {"hexmap dash", R"(\'96)", "-"},
        {"plain hex byte", R"(\'e9)", "\xE9"},
        {"space after word consumed", R"(\pard\plain Text)", "Text"},
        {"unbalanced braces drop the rest", R"({\rtf1 Hi}}after{x}}more)", "Hi"},
        {"nbsp symbol", R"(\~)", "\xA0"},
        {"nbsp in destination", R"({\fonttbl \~x})", ""},
        // Special characters, and their exact names only.
        {"specials", R"(a\tab b\line c\sect d\page e\emdash\endash\bullet)",
         "a\tb\nc\n\nd\n\ne--*"},
        {"quotes and spaces", R"(\lquote\rquote\ldblquote\rdblquote\emspace\enspace\qmspace)",
         "''\"\"   "},
        {"table", R"(\cell\nestcell\row)", "||\n"},
        {"hexmap", R"(\'85\'91\'92\'93\'94\'97\'A0\'B7)", "...''\"\"- ."},
        {"lower-case a0 and b7 are plain bytes", R"(\'a0\'b7)", "\xA0\xB7"},
        {"escaped braces and backslash", R"(\{\}\\)", "{}\\"},
        {"other symbols vanish", R"(a\-b\_c\:d)", "abcd"},
        {"line breaks vanish", "a\r\n\r\nb\nc", "abc"},
        {"destination case-sensitive", R"({\FONTTBL x}{\mmathPr y}z)", "xz"},
        {"destination starts ignoring mid-group", R"({a\pict b}c)", "ac"},
        {"parameter and space consumed", R"(\fs24 x\li-120 y)", "xy"},
        {"eleven digits: ten are the parameter", R"(\fs12345678901z)", "1z"},
        {"minus without digits is text", R"(\foo-x)", "-x"},
        {"33 letters: the rest is text", R"(\abcdefghijklmnopqrstuvwxyzabcdefZ)", "Z"},
        {"trailing backslash is text", "ab\\", "ab\\"},
        {"apostrophe without hex digits", R"(\'zz)", "zz"},
        {"unicode below 128 is its byte", R"(\u65?B)", "AB"},
        {"brace ends the skipping", R"(\uc3\u1000{ab})", "#[1000]#ab"},
        {"control word ends the skipping", R"(\u1000\plain ab)", "#[1000]#ab"},
        {"line break does not", "\\u1000\r\nab", "#[1000]#b"},
        {"uc restored at group end", R"({\uc0 \u300 x}\u300 yz)", "#[300]#x#[300]#z"},
        {"uc0 skips nothing", R"(\uc0\u1234 ab)", "#[1234]#ab"},
        {"u without parameter inside a destination", R"({\*\foo \u x}y)", "y"},
        {"unicode in destination", R"({\info \u8364?}ok)", "ok"},
        {"upper-case U is another word", R"(\U1234 x)", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(rtf_to_text(c.rtf), c.text) << c.name;
}

TEST(RtfToText, DestinationTable) {
    // Pins the size of the table, so adding or removing a word means changing this number too.
    EXPECT_EQ(RtfDestinationCount(), 294u);
    for (const char* w : {"aftncn", "colortbl", "fldinst", "maccPr", "mdPr", "moMathPara",
                          "xmlopen", "shppict", "upr", "g", "do", "sv"})
        EXPECT_TRUE(IsRtfDestination(w)) << w;
    // Near misses: names match whole and case-sensitively, so "MaccPr" and "fldrslt2" are ordinary
    // words.
    for (const char* w : {"par", "rtf", "b", "fldrslt2", "MaccPr", "macc_", "f"})
        EXPECT_FALSE(IsRtfDestination(w)) << w;
    // fldrslt is a destination: field results are dropped along with instructions.
    EXPECT_EQ(rtf_to_text(R"({\field{\*\fldinst HYPERLINK x}{\fldrslt link}}after)"), "after");
}

TEST(RtfToText, UnicodeWithoutParameterFails) {
    for (const char* rtf : {R"(a\u b)", R"(\uc x)", R"(\u-x)"}) {
        try {
            rtf_to_text(rtf);
            ADD_FAILURE() << rtf << " converted";
        } catch (const TvxError& e) {
            EXPECT_NE(std::string(e.what()).find("without a numeric parameter"), std::string::npos);
        }
    }
}

TEST(RtfToText, NothingElseFails) {
    // Every byte value, unbalanced groups, escapes cut by the end.
    std::string all;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and never end the
    // loop.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_NO_THROW(rtf_to_text(all));
    for (const char* rtf : {"{{{{", "}}}}", "\\'", "\\'4", "\\", "{\\*", "\\uc1"})
        EXPECT_NO_THROW(rtf_to_text(rtf)) << rtf;
    // One hex digit is not enough for an escape: the backslash and apostrophe go, and the digit
    // remains as text.
    EXPECT_EQ(rtf_to_text("\\'4"), "4");
}

TEST(RtfToText, DeepGroupsPairUpWithoutAStackEntryPerBrace) {
    const size_t d = 3000000;
    // Plain braces share one saved state, so a dropped group deep inside
    // still restores exactly.
    std::string plain = std::string(d, '{') + "a{\\*\\foo hidden}b" + std::string(d, '}') + "c";
    EXPECT_EQ(rtf_to_text(plain), "abc");
    // Past the cap of nested state changes the deeper groups are counted only;
    // once they have closed, the groups on the stack restore as before.
    std::string changes;
    const size_t k = kMaxRtfGroupStates + 500;
    for (size_t i = 0; i < k; ++i) changes += i % 2 ? "{\\uc2 " : "{\\uc1 ";
    changes += "x" + std::string(k, '}') + "{\\*\\foo gone}end";
    EXPECT_EQ(rtf_to_text(changes), "xend");
}

TEST(AsciiSmash, HighBytesBecomeUnderscores) {
    EXPECT_EQ(AsciiSmash("a\x01\x7F\x80\xFF\n"s), "a\x01\x7F__\n");
    EXPECT_EQ(AsciiSmash(""), "");
    // Both \'fc and \~ give a single high byte, hence one underscore each.
    EXPECT_EQ(AsciiSmash(rtf_to_text(R"(Z\'fcrich\~4111)")), "Z_rich_4111");
}

TEST(ReduceText, Latin1SmashedOthersDropped) {
    // The ü is two bytes in UTF-8 but one character, so it gives one underscore.
    EXPECT_EQ(ReduceText("Zürich"), "Z_rich");
    EXPECT_EQ(ReduceText("Αθήνα 4111"), " 4111");  // Greek vanishes
    // Marks the edges of the range: U+00A0 and U+00FF become underscores, U+0100 and above
    // disappear.
    EXPECT_EQ(ReduceText("a\u00A0b\u00FFc\u0100d€e😀f"), "a_b_cdef");
    EXPECT_EQ(ReduceText("x\xC3y\x80z\xF0\x9F"s), "xyz");  // broken UTF-8 dropped
}

// RtfScan in the engine: the text child "[rtf]" reaches the text scanner.
TEST(RtfScan, ScansConvertedTextUnderItsMarker) {
    doctest::DocEngine d;
    // The hex escape \'A0 in upper case converts to a space, which makes the number read "4111
    // 1111 1111 1111".
    auto f = d.env.File("letter.rtf",
                        R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}{\info{\author 5555555555554444}})"
                        R"(\f0 Card: 4111\'A01111 1111 1111\par Amex 3782 822463 10005\par})");
    d.engine->scan_file({f.string(), "/docs/letter.rtf"});
    EXPECT_EQ(d.rep.For("/docs/letter.rtf").status, "Scanned");
    EXPECT_EQ(d.rep.For("/docs/letter.rtf/[rtf]").status, "Scanned");
    // The Visa and the Amex of the body; the number in the document
    // properties is a destination and never reaches the scanner.
    EXPECT_EQ(d.ts->hit_cnt(), 2);
}

TEST(RtfScan, BadUnicodeEscapeIsAPluginError) {
    doctest::DocEngine d;
    auto f = d.env.File("bad.rtf", R"({\rtf1 4111 1111 1111 1111 \u x})");
    d.engine->scan_file({f.string(), "/docs/bad.rtf"});
    auto r = d.rep.For("/docs/bad.rtf");
    EXPECT_EQ(r.status, "PluginError");
    EXPECT_NE(r.reason.find("without a numeric parameter"), std::string::npos) << r.reason;
    // The card number stands before the bad escape, yet nothing is scanned: text converted up to
    // the error is discarded.
    EXPECT_EQ(d.ts->hit_cnt(), 0);
}

}  // namespace

namespace {

TEST(RtfScan, OversizedDocumentIsConvertedToItsLimitAndPartial) {
    doctest::CaptureEngine c;
    const size_t limit = 64u << 20;
    std::string rtf = "{\\rtf1 ";
    // The opening takes 7 bytes and the card with its two spaces 18, so the filler is limit - 25
    // and the space after the card is the last byte inside the limit.
    rtf += std::string(limit - rtf.size() - 18, 'a');  // the card ends at the limit
    rtf += " 4111111111111111 ";
    rtf += std::string(1000, 'b');  // past the limit: never converted
    rtf += "}";
    c.Scan("huge.rtf", rtf);
    auto r = c.rep.For("/d/huge.rtf");
    EXPECT_EQ(r.status, "Partial");
    EXPECT_NE(r.reason.find("RTF document larger than 67108864 bytes"), std::string::npos)
        << r.reason;
    const std::string& text = c.sink->texts["/d/huge.rtf/[rtf]"];
    // Only the 7 bytes of the opening brace and control word, including the space it consumes,
    // produce no text.
    EXPECT_EQ(text.size(), limit - 7);
    EXPECT_NE(text.find(" 4111111111111111 "), std::string::npos);
    EXPECT_EQ(text.find('b'), std::string::npos);
}

}  // namespace
