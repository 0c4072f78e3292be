#include "platform/paths.h"

#include <gtest/gtest.h>

namespace tvx::platform {
namespace {

TEST(PlatformPaths, Utf16RoundTripsText) {
    // ASCII, two-, three- and four-byte characters.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xB3z";
    const std::u16string u = Utf16FromUtf8(text);
    EXPECT_EQ(u, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDCB3, u'z'}));
    EXPECT_EQ(Utf8FromUtf16(u), text);
}

TEST(PlatformPaths, LoneSurrogateSurvivesTheRoundTrip) {
    // A legal Windows file name that is not valid UTF-16.
    const std::u16string name{u'x', 0xD800, u'y', 0xDC01};
    const std::string utf8 = Utf8FromUtf16(name);
    EXPECT_EQ(utf8, "x\xED\xA0\x80y\xED\xB0\x81");
    EXPECT_EQ(Utf16FromUtf8(utf8), name);
}

TEST(PlatformPaths, InvalidUtf8BecomesReplacement) {
    const struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"\xFF", {0xFFFD}},
        {"a\xC3", {u'a', 0xFFFD}},               // cut short at the end
        {"\xC3(", {0xFFFD, u'('}},               // bad continuation: '(' kept
        {"\xC0\xAF", {0xFFFD, 0xFFFD}},          // overlong '/'
        {"\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(Utf16FromUtf8(c.in), c.out) << c.in;
}

TEST(PlatformPaths, LongPathForms) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\data\\x.txt", "\\\\?\\C:\\data\\x.txt"},
        {"c:/a/./b//c/", "\\\\?\\c:\\a\\b\\c"},
        {"C:\\a\\..\\..\\b", "\\\\?\\C:\\b"},  // ".." stops at the drive
        {"C:\\", "\\\\?\\C:\\"},
        {"\\\\srv\\share\\dir\\f", "\\\\?\\UNC\\srv\\share\\dir\\f"},
        {"//srv/share/../../x", "\\\\?\\UNC\\srv\\share\\x"},  // nor above the share
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},        // already long: untouched
        {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
        {"rel/dir", "rel\\dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(LongPathText(c.in), c.out) << c.in;
}

TEST(PlatformPaths, PathTextIsUtf8) {
    const std::string name = "caf\xC3\xA9/\xE2\x82\xAC.txt";
    EXPECT_EQ(PathUtf8(PathFromUtf8(name)), name);
}

}  // namespace
}  // namespace tvx::platform
