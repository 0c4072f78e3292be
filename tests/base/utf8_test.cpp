#include "base/utf8.h"

#include <gtest/gtest.h>

namespace {

struct PrefixCase {
    const char* name;
    std::string text;
    size_t n;
    std::string prefix;
};

TEST(Utf8, PrefixCountsWellFormedSequencesAndLoneBytesAsOneCharacterEach) {
    const PrefixCase cases[] = {
        {"ascii", "abcdef", 3, "abc"},
        {"shorter than n", "ab", 5, "ab"},
        {"zero", "abc", 0, ""},
        {"two-byte", "caf\xC3\xA9s", 4, "caf\xC3\xA9"},
        {"four-byte", "\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
        // A lead byte whose sequence is cut short does not swallow the next
        // character (trusting the lead byte alone would take "A" with it).
        {"cut two-byte",
         "\xC3"
         "AB",
         2,
         "\xC3"
         "A"},
        {"cut three-byte",
         "\xE2\x82"
         "x",
         2, "\xE2\x82"},
        // Stray continuation bytes are characters of their own, never glued
        // to the character before.
        {"stray continuation",
         "a\x80\x80"
         "b",
         2, "a\x80"},
        {"leading continuation",
         "\x80"
         "ab",
         1, "\x80"},
        {"overlong",
         "\xC0\xAF"
         "a",
         2, "\xC0\xAF"},
        {"surrogate",
         "\xED\xA0\x80"
         "a",
         3, "\xED\xA0\x80"},
        {"truncated at end", "ab\xF0\x9F", 3, "ab\xF0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tvx::Utf8Prefix(c.text, c.n), c.prefix) << c.name;
        EXPECT_EQ(tvx::Utf8PrefixSize(c.text, c.n), c.prefix.size()) << c.name;
    }
}

TEST(Utf8, LengthCountsWhatReplacementWouldLeave) {
    const std::string texts[] = {"",
                                 "abc",
                                 "caf\xC3\xA9\xF0\x9F\x98\x80",
                                 "a\x80\x80"
                                 "b",
                                 "\xC3"
                                 "AB",
                                 "\xED\xA0\x80",
                                 "ab\xF0\x9F"};
    for (const auto& t : texts) {
        const std::string repaired = tvx::ReplaceInvalidUtf8(t);
        EXPECT_TRUE(tvx::IsValidUtf8(repaired));
        EXPECT_EQ(tvx::Utf8Length(t), tvx::Utf8Length(repaired)) << t;
        EXPECT_EQ(tvx::Utf8PrefixSize(t, tvx::Utf8Length(t)), t.size()) << t;
        if (!t.empty()) {
            EXPECT_LT(tvx::Utf8PrefixSize(t, tvx::Utf8Length(t) - 1), t.size()) << t;
        }
    }
    EXPECT_EQ(tvx::Utf8Length("a\x80\x80"
                              "b"),
              4u);
    EXPECT_EQ(tvx::ReplaceInvalidUtf8("a\x80"
                                      "b"),
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
