#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, LowerFoldsAsciiLettersOnly) {
    EXPECT_EQ(tvx::Lower("MiXeD 09_Z@["), "mixed 09_z@[");
    // UTF-8 bytes of non-ASCII letters stay as they are.
    EXPECT_EQ(tvx::Lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
}

TEST(Text, AsciiDigitBounds) {
    EXPECT_FALSE(tvx::IsAsciiDigit('0' - 1));
    EXPECT_TRUE(tvx::IsAsciiDigit('0'));
    EXPECT_TRUE(tvx::IsAsciiDigit('9'));
    EXPECT_FALSE(tvx::IsAsciiDigit('9' + 1));
    EXPECT_FALSE(tvx::IsAsciiDigit(0xB2));  // superscript two in Latin-1
}

TEST(Text, TrimDropsTheGivenBlanksAtBothEnds) {
    struct Case {
        std::string in;
        std::string blanks;
        std::string out;
    } cases[] = {
        {"  a b \t", std::string(tvx::kWhitespace), "a b"},
        {"\r\n\f\vx\v", std::string(tvx::kWhitespace), "x"},
        {" \t\r\n", std::string(tvx::kWhitespace), ""},
        {"", std::string(tvx::kWhitespace), ""},
        {" x\r\n", " \t", "x\r\n"},
        {"xx", " ", "xx"},
    };
    for (const auto& c : cases) EXPECT_EQ(tvx::Trim(c.in, c.blanks), c.out) << c.in;
    EXPECT_EQ(tvx::Trim("  y  "), "y");
}

}  // namespace
