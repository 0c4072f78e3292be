// libcorva's file typing: the type table, every signature, text variants.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "corva/corva_fixture.h"

using namespace corvatest;

namespace {

class CorvaFileType : public ::testing::Test {
protected:
    // The keys of the JSON object are type numbers written as strings, hence stoi. If an ASSERT
    // fails here, googletest skips the test body, so no test runs against a library that did not
    // load.
    void SetUp() override {
        ASSERT_TRUE(lib.ok());
        const auto json = nlohmann::json::parse(lib.TypeNames());
        ASSERT_TRUE(json.is_object());
        for (const auto& [key, value] : json.items())
            names[std::stoi(key)] = value.get<std::string>();
    }
    // An unknown number is reported with ADD_FAILURE because ASSERT returns without a value and
    // cannot be used in a function that returns a string.
    std::string Mime(const std::string& bytes) {
        const int t = lib.TypeOf(bytes);
        const auto it = names.find(t);
        if (it == names.end()) {
            ADD_FAILURE() << "type number " << t << " is no key of FileTypeNames";
            return "";
        }
        return it->second;
    }
    static std::string Fixture(const std::string& rel) {
        std::ifstream in(std::string(TVX_FIXTURES_DIR) + "/" + rel, std::ios::binary);
        EXPECT_TRUE(in.good()) << rel;
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return data.substr(0, 1024);  // what the engine's peek reads
    }
    Corva lib;
    std::map<int, std::string> names;
};

TEST_F(CorvaFileType, TableHoldsEveryNameTheAgentLooksFor) {
    std::vector<std::string> all;
    for (const auto& [n, mime] : names) all.push_back(mime);
    for (const char* need :
         {"text/plain", "application/zip", "application/x-gzip", "application/x-bzip2",
          "application/x-tar", "application/x-7z-compressed", "application/x-rar",
          "application/pdf", "text/rtf", "application/msword", "application/x-msaccess",
          "application/vnd.sqlite3", "text/x-mail", "application/xml"}) {
        EXPECT_NE(std::find(all.begin(), all.end(), need), all.end()) << need;
    }
    // Sorting puts equal names side by side, the only repeats adjacent_find can see.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "names are distinct";
}

// Fills up with \x01, which is neither NUL nor printable, so the head alone can point to a format.
// A head with a NUL inside survives whole only as std::string(pointer, length), because a bare
// literal ends at its first NUL.
std::string Padded(std::string head, size_t size = 600) {
    head.resize(size, '\x01');
    return head;
}

TEST_F(CorvaFileType, Signatures) {
    // The checksum field stays zero, so the name must come from the magic at offset 257;
    // OldTarByChecksum tests the reverse.
    std::string tar(600, '\0');
    tar.replace(0, 8, "file.txt");
    tar.replace(257, 6, std::string("ustar\0", 6));
    const std::string bz =
        std::string("BZh9") + "\x31\x41\x59\x26\x53\x59" + std::string(20, '\x7f');
    // Some literals are split because a hex escape swallows every hex digit after it: \x7f
    // followed directly by ELF would take the E as a further digit.
    const std::pair<std::string, const char*> cases[] = {
        {Padded("PK\x03\x04"), "application/zip"},
        {std::string("PK\x05\x06") + std::string(18, '\0'), "application/zip"},
        {Padded("\x1f\x8b\x08\x00"), "application/x-gzip"},
        {bz, "application/x-bzip2"},
        {tar, "application/x-tar"},
        {Padded("7z\xbc\xaf\x27\x1c"), "application/x-7z-compressed"},
        {Padded(std::string("Rar!\x1a\x07\x00", 7)), "application/x-rar"},
        {Padded(std::string("Rar!\x1a\x07\x01\x00", 8)), "application/x-rar"},
        {"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj", "application/pdf"},
        {"{\\rtf1\\ansi\\deff0 {\\fonttbl}", "text/rtf"},
        {Padded("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"), "application/msword"},
        {Padded(std::string("\x00\x01\x00\x00Standard Jet DB\x00", 20)), "application/x-msaccess"},
        {Padded(std::string("\x00\x01\x00\x00Standard ACE DB\x00", 20)), "application/x-msaccess"},
        {Padded(std::string("SQLite format 3\x00", 16)), "application/vnd.sqlite3"},
        {Padded(std::string("\xfd"
                            "7zXZ\x00",
                            6)),
         "application/x-xz"},
        {Padded("\x89PNG\r\n\x1a\n"), "image/png"},
        {Padded("\x7f"
                "ELF\x02\x01\x01"),
         "application/x-executable"},
        {Padded("!BDN"), "application/vnd.ms-outlook"},
        {Padded(std::string("MZ\x90\x00\x03\x00", 6)), "application/x-dosexec"},
    };
    for (const auto& [bytes, mime] : cases) EXPECT_EQ(Mime(bytes), mime) << mime;
}

TEST_F(CorvaFileType, OldTarByChecksum) {
    std::string h(512, '\0');
    h.replace(0, 5, "a.txt");
    h.replace(100, 7, "0000644");
    h.replace(124, 11, "00000000005");
    unsigned sum = 0;
    // tar adds up the 512 header bytes as unsigned values and counts the eight checksum bytes, 148
    // to 155, as blanks. Here the name gives 495, the mode 350, the size 533 and the blanks 256,
    // so sum is 1634.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<uint8_t>(h[i]);
    char field[8];
    // 1634 prints as 003142; six octal digits and the NUL fit into field. Only the digits are
    // copied, and a NUL and a blank fill the last two checksum bytes.
    std::snprintf(field, sizeof field, "%06o", sum);
    h.replace(148, 6, field);
    h[154] = '\0';
    h[155] = ' ';
    EXPECT_EQ(Mime(h + "hello"), "application/x-tar");
    // The header now adds up to 1635 while its field still says 1634, and there is no ustar magic
    // to fall back on.
    h[0] = 'b';  // checksum no longer matches
    EXPECT_NE(Mime(h), "application/x-tar");
}

TEST_F(CorvaFileType, FixturesOfFormatsLinuxCannotWrite) {
    EXPECT_EQ(Mime(Fixture("rar/rar4_basic.rar")), "application/x-rar");
    EXPECT_EQ(Mime(Fixture("rar/rar5_stored.rar")), "application/x-rar");
    EXPECT_EQ(Mime(Fixture("mdb/testV1997.mdb")), "application/x-msaccess");
    EXPECT_EQ(Mime(Fixture("mdb/testPromotionV2010.accdb")), "application/x-msaccess");
    EXPECT_EQ(Mime(Fixture("msg/sample.msg")), "application/msword");
    EXPECT_EQ(Mime(Fixture("pst/dist-list.pst")), "application/vnd.ms-outlook");
}

TEST_F(CorvaFileType, TextIsRecognisedGenerously) {
    std::string withStrays = "A log line\twith a tab\r\n";
    for (int i = 0; i < 20; ++i) withStrays += "some ordinary words here ";
    withStrays[30] = '\x01';
    withStrays[200] = '\0';
    const std::pair<std::string, const char*> cases[] = {
        {"hello world\n", "ASCII"},
        {"x", "one byte"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e, \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n",
         "UTF-8"},
        {"\xef\xbb\xbfwith BOM\n", "UTF-8 BOM"},
        {"caf\xe9 cr\xe8me br\xfbl\xe9"
         "e\n",
         "Latin-1"},
        {"\xff\xfe" + Utf16("wide text\r\n", true), "UTF-16LE BOM"},
        {"\xfe\xff" + Utf16("wide text\r\n", false), "UTF-16BE BOM"},
        {Utf16("no byte order mark here\n", true), "UTF-16LE"},
        {Utf16("no byte order mark here\n", false), "UTF-16BE"},
        {withStrays, "text with stray control bytes"},
        {"id,name,card\n1,Jo,4111111111111111\n", "CSV"},
        {"\x1b[31mred\x1b[0m\n", "ANSI colours"},
        {Utf16("an odd number of bytes\n", true) + "x", "UTF-16LE, odd length"},
    };
    for (const auto& [bytes, why] : cases) EXPECT_EQ(Mime(bytes), "text/plain") << why;
}

TEST_F(CorvaFileType, OneStrayByteInThirtyTwoIsStillText) {
    // 64 bytes: two bad bytes (a NUL and a control, at an even and an odd
    // offset) are text, a third makes it binary.
    std::string two(64, 'a');
    two[10] = '\0';
    two[41] = '\x01';
    EXPECT_EQ(Mime(two), "text/plain");
    std::string three = two;
    three[63] = '\x7f';
    EXPECT_EQ(Mime(three), "application/octet-stream");
}

TEST_F(CorvaFileType, TextFormats) {
    // Several rows come in pairs that mark a border. A line starting with From is mail only when
    // it looks like an mbox separator, and headers make mail only if enough of them belong to
    // mail: a lone Subject, or Date beside Server, stays plain text.
    const std::pair<std::string, const char*> cases[] = {
        {"<?xml version=\"1.0\"?><a/>", "application/xml"},
        {"\xef\xbb\xbf  \n<?xml version=\"1.0\"?>", "application/xml"},
        {"\xff\xfe" + Utf16("<?xml version=\"1.0\"?>", true), "application/xml"},
        {"<!DOCTYPE html><html></html>", "text/html"},
        {"\n<HTML><body>x</body></HTML>", "text/html"},
        {"From alice@example.com Mon Jan  1 00:00:00 2024\nSubject: hi\n\nbody\n", "text/x-mail"},
        {"Return-Path: <a@b>\r\nReceived: from x\r\nSubject: y\r\n\r\nbody", "text/x-mail"},
        {"From: a@b\nTo: c@d\nSubject: s\nDate: Mon, 1 Jan 2024\n\nhello", "text/x-mail"},
        {"Date: Mon, 1 Jan 2024\nContent-Type: text/html\nServer: x\n\n<html>", "text/plain"},
        {"From the start of the story\n", "text/plain"},
        {"Subject: only one header\n\nbody", "text/plain"},
    };
    for (const auto& [bytes, mime] : cases) EXPECT_EQ(Mime(bytes), mime) << bytes;
}

TEST_F(CorvaFileType, BinaryAndEmpty) {
    std::string random;
    unsigned seed = 3;
    for (int i = 0; i < 1024; ++i) {
        // Unsigned arithmetic wraps, so the fixed seed gives the same bytes on every run. The
        // shift takes bits 16 to 23, since the low byte of such a generator repeats after 256
        // steps. The first seed becomes 3310558080 and yields the byte 0x53.
        seed = seed * 1103515245u + 12345u;
        random += static_cast<char>(seed >> 16);
    }
    EXPECT_EQ(Mime(random), "application/octet-stream");
    EXPECT_EQ(Mime(std::string(64, '\0')), "application/octet-stream");
    EXPECT_EQ(Mime(""), "application/x-empty");
    EXPECT_EQ(lib.TypeOf(""), lib.TypeOf(std::string()));
    // The two letters MZ are not enough by themselves: here readable text follows, while the row
    // in Signatures goes on with binary bytes.
    EXPECT_EQ(Mime("MZ is a text that starts like an executable\n"), "text/plain");
}

}  // namespace
