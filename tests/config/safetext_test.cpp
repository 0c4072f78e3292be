#include "config/safetext.h"

#include <gtest/gtest.h>

#include <string>

using namespace tvx;

TEST(SafeText, EscapesControlsAndMasksCardNumbers) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"/plain/name.txt", "/plain/name.txt"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays
        {"a\nb\\c\r\t", "a\\nb\\\\c\\r\\t"},
        {"\x1b[31mred\x07\x7f", "\\x1b[31mred\\x07\\x7f"},
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},  // C1 CSI
        {"bad \xff\xfe end", "bad \\xff\\xfe end"},
        {"cards 5555555555554444 dump", "cards 555555******4444 dump"},
        {"4111 1111 1111 1111", "4111 11** **** 1111"},
        {"4111-1111-1111-1111.txt", "4111-11**-****-1111.txt"},
        // NUL between the digits (UTF-16 shown byte by byte) still joins the run.
        {std::string("4\0" "111111111111111", 17), "4\\x0011111******1111"},
        {"order 123456789012", "order 123456789012"},  // 12 digits: no card number
        // A forged log line with a card number in a member name.
        {"a.zip/x\n2027-01-01 00:00:00,000 CRITICAL - 4111111111111111",
         "a.zip/x\\n2027-01-01 00:00:00,000 CRITICAL - 411111******1111"},
    };
    for (const auto& c : cases) EXPECT_EQ(SafeText(c.in), c.out) << c.in;
}

TEST(SafeText, LogMessagesKeepLinesButNothingElse) {
    EXPECT_EQ(SafeLogMessage("trace\n  at x\tC:\\dir 4111111111111111\x1b[2J"),
              "trace\n  at x\tC:\\dir 411111******1111\\x1b[2J");
    // Text that went through SafeText passes unchanged.
    const std::string once = SafeText("a\\b\nc 5555555555554444");
    EXPECT_EQ(SafeLogMessage(once), once);
    EXPECT_TRUE(HasPanRun("x 4111111111111111"));
    EXPECT_FALSE(HasPanRun("x 411111******1111"));
    EXPECT_EQ(SafeDisplayText("HOST\\SQLEXPRESS\n\x1b 4111111111111111"),
              "HOST\\SQLEXPRESS\\n\\x1b 411111******1111");
    EXPECT_EQ(Utf8Prefix("caf\xc3\xa9s", 4), "caf\xc3\xa9");
}
