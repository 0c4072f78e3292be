/*
 * Pins down the JSON text that json_dumps writes and json_loads accepts. Output is pure ASCII with
 * a space after each comma and colon, and input is parsed strictly. Dates travel as objects with a
 * marker key and a val text; loading checks them and rewrites them in one canonical form, so that
 * reading and writing again gives the same text. Values or texts without a valid form must end in
 * JsonError, with a message that says what was wrong.
 */
#include "config/jsonconv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>

using nlohmann::json;
using nlohmann::ordered_json;
using tvx::DateTime;
using tvx::json_dumps;
using tvx::json_loads;
using tvx::JsonError;

TEST(JsonConv, TextIsWrittenAsAsciiWithPythonStyleEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The surrogate pair comes from U+1F600: less 0x10000 that leaves 0xF600, whose upper ten bits
    // 0x3D give d83d and whose lower ten bits 0x200 give de00. DEL is escaped although it is
    // ASCII, while the slash is not. The text with the NUL needs its explicit length, or it would
    // end at that byte.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\xE2\x82\xAC", R"("\u20ac")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // beyond the BMP: surrogate pair
        {"\x7f", R"("\u007f")"},
        {std::string("\x01\x00", 2), R"("\u0001\u0000")"},
        {"a\"b\\c\n\r\t\b\f/", R"("a\"b\\c\n\r\t\b\f/")"},
    };
    for (const auto& c : cases) {
        std::string out = json_dumps(json(c.in));
        EXPECT_EQ(out, c.out) << c.in;
        // The loop variable is unsigned because, where char is signed, a byte of 0x80 or more
        // would be negative and pass the check.
        for (unsigned char ch : out) ASSERT_LT(ch, 0x80) << out;
        EXPECT_EQ(json_loads(out).get<std::string>(), c.in);
    }
}

TEST(JsonConv, SeparatorsAndNumbers) {
    // 50.0 must keep its fraction, so that a reader still sees a floating number and not an
    // integer.
    json v = json::parse(R"({"b": {"c": null, "d": []}, "a": [1, -2, 2.5, 50.0, true, {}]})");
    // nlohmann objects are keyed in sorted order; the separators are what matters here.
    EXPECT_EQ(json_dumps(v), R"({"a": [1, -2, 2.5, 50.0, true, {}], "b": {"c": null, "d": []}})");
    // The largest unsigned 64-bit value: going through a signed integer or a double would change
    // it.
    EXPECT_EQ(json_dumps(json(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(json_dumps(json(0.1)), "0.1");
}

TEST(JsonConv, OrderedObjectsKeepTheirOrder) {
    ordered_json o = ordered_json::object();
    o["z"] = 1;
    o["a"] = "x";
    EXPECT_EQ(json_dumps(o), R"({"z": 1, "a": "x"})");
}

TEST(JsonConv, NumberKeysAreWrittenAsDecimalText) {
    std::map<int, std::string> m{{1, "x"}, {-20, "y"}};
    json j = tvx::JsonObjectFromMap(m);
    EXPECT_EQ(json_dumps(j), R"({"-20": "y", "1": "x"})");
    // Keys come back as text, so an int key has to be looked up by its decimal form.
    EXPECT_EQ(json_loads(json_dumps(j))["1"], "x");
}

TEST(JsonConv, BytesAreWrittenAsTheirUtf8Text) {
    // The bytes C3 A9 are the UTF-8 form of one character and come out as one escape, not two.
    json b = json::binary({'h', 0xC3, 0xA9});
    EXPECT_EQ(json_dumps(json{{"k", b}}), R"({"k": "h\u00e9"})");
    EXPECT_EQ(tvx::JsonFromBytes("ok"), json("ok"));
}

TEST(JsonConv, ValuesWithoutJsonFormFail) {
    // Invalid UTF-8 is tried as bytes, as text and as an object key; NaN and infinity have no JSON
    // number.
    const json bad[] = {
        json::binary({0xff, 0xfe}),
        json(std::string("bad \xC3 text")),
        json{{std::string("key\xff"), 1}},
        json(std::numeric_limits<double>::quiet_NaN()),
        json(std::numeric_limits<double>::infinity()),
    };
    for (const auto& v : bad) {
        try {
            // Wrapped in an array so that the failure must also be found below the top level.
            json_dumps(json::array({v}));
            ADD_FAILURE() << "no failure for a value without JSON form";
        } catch (const JsonError& e) {
            EXPECT_NE(std::string(e.what()).find("is not JSON serializable"), std::string::npos)
                << e.what();
            EXPECT_EQ(e.kind(), "JsonError");
        }
    }
    EXPECT_THROW(tvx::JsonFromBytes("\xff"), JsonError);
}

TEST(JsonConv, DateTimeRoundTrip) {
    DateTime dt{2024, 7, 25, 23, 43, 0};
    // The date stands both as a member and inside a list, so restoring has to go down into arrays
    // too.
    json job = {{"jid", "J1"}, {"start", dt}, {"list", json::array({dt})}};
    std::string text = json_dumps(job);
    EXPECT_NE(text.find(R"("start": {"__$cls__": "DTFMT1", "val": "2024-07-25T23:43:00"})"),
              std::string::npos)
        << text;
    json back = json_loads(text);
    EXPECT_TRUE(tvx::IsDateTimeJson(back["start"]));
    EXPECT_EQ(back["start"].get<DateTime>(), dt);
    EXPECT_EQ(tvx::DateTimeFromJson(back["list"][0]), dt);
    EXPECT_EQ(json_dumps(back), text);
}

TEST(JsonConv, DateTimeDropsFractionsAndFollowsLocalTime) {
    DateTime dt{2024, 1, 15, 12, 30, 45};
    // 987654 microseconds is almost a full second: rounding would give 46 seconds, dropping the
    // fraction keeps 45.
    auto tp = dt.ToTimePoint() + std::chrono::microseconds(987654);
    EXPECT_EQ(DateTime::FromTimePoint(tp), dt);
    // A summer date as well, so a daylight-saving zone is exercised too.
    DateTime summer{2024, 7, 1, 0, 0, 0};
    EXPECT_EQ(DateTime::FromTimePoint(summer.ToTimePoint()), summer);
    auto now = DateTime::Now();
    // Now() has lost its fraction, so up to a second of drift is normal; the limit of 3 leaves
    // room for a slow run.
    auto drift = std::chrono::system_clock::now() - now.ToTimePoint();
    EXPECT_LT(std::chrono::abs(drift), std::chrono::seconds(3));
}

TEST(JsonConv, DecodedDateTimesAreCanonical) {
    json j = json_loads(
        R"([{"__$cls__": "DTFMT1", "val": "2024-7-5T1:2:3", "extra": 1}, {"__$cls__": "other"}])");
    // Loading pads the date's fields and drops the extra member. An object with another marker
    // value is left untouched.
    EXPECT_EQ(json_dumps(j), R"([{"__$cls__": "DTFMT1", "val": "2024-07-05T01:02:03"}, {"__$cls__": "other"}])");
}

TEST(JsonConv, BadDateTimesFail) {
    // Besides wrong shapes, the list holds dates that look right but do not exist, such as 29
    // February 2023, which was no leap year; the same day in 2024 is accepted below.
    const char* bad[] = {"2024-07-25 23:43:00", "2024-13-01T00:00:00", "2023-02-29T00:00:00",
                         "2024-07-25T23:43:00.123", "", "2024-07-25T24:00:00",
                         "24-07-25T23:43:00", "2024-07-25T23:60:00", "2024-07-25T23:43"};
    for (const char* v : bad) {
        std::string text = std::string(R"({"start": {"__$cls__": "DTFMT1", "val": ")") + v + "\"}}";
        try {
            json_loads(text);
            ADD_FAILURE() << "accepted " << v;
        } catch (const JsonError& e) {
            EXPECT_NE(std::string(e.what()).find("%Y-%m-%dT%H:%M:%S"), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(json_loads(R"({"__$cls__": "DTFMT1", "val": "2024-02-29T00:00:00"})"));
    EXPECT_THROW(json_loads(R"({"__$cls__": "DTFMT1"})"), JsonError);
    EXPECT_THROW(json_loads(R"({"__$cls__": "DTFMT1", "val": 5})"), JsonError);
    EXPECT_THROW(tvx::DateTimeFromJson(json("2024-07-25T23:43:00")), JsonError);
}

TEST(JsonConv, BadJsonTextFails) {
    // Covers common extensions that a lenient parser would let through: single quotes, a trailing
    // comma, a comment, and a second value after the first.
    const std::string bad[] = {"", "{", "{'a': 1}", "[1,]", "{\"a\" 1}", "\"\xff\"", "1 2",
                               "// comment\n{}"};
    for (const auto& t : bad) {
        try {
            json_loads(t);
            ADD_FAILURE() << "accepted " << t;
        } catch (const JsonError& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid JSON text"), std::string::npos);
        }
    }
}

TEST(JsonConv, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"abc", true},
        {"\xC3\xA9", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\x80", false},          // overlong NUL
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC3", false},              // truncated
        {"\x80", false},              // stray continuation
    };
    for (const auto& c : cases) EXPECT_EQ(tvx::IsValidUtf8(c.bytes), c.valid) << c.bytes;
    // Counts characters, not bytes: three letters, one two-byte and one four-byte character make 5
    // out of 9 bytes.
    EXPECT_EQ(tvx::Utf8Length("caf\xC3\xA9\xF0\x9F\x98\x80"), 5u);
}

TEST(JsonConv, Truthiness) {
    for (const json& v : {json(nullptr), json(false), json(0), json(0.0), json(""),
                          json::array(), json::object()})
        EXPECT_FALSE(tvx::JsonTruthy(v)) << v.dump();
    // A container counts by whether it has elements, not by what they are, so a list holding just
    // 0 is true.
    for (const json& v : {json(true), json(1), json("x"), json::array({0}), json{{"a", 0}}})
        EXPECT_TRUE(tvx::JsonTruthy(v)) << v.dump();
}

TEST(JsonConv, NestingIsCappedAndDeepDateTimesAreStillRestored) {
    // About 100 KB from a server: must end in an error, never in a stack overflow.
    const size_t deep = 50000;
    std::string hostile = "{\"j\": " + std::string(deep, '[') + std::string(deep, ']') + "}";
    try {
        json_loads(hostile);
        ADD_FAILURE() << "accepted nesting " << deep;
    } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("levels deep"), std::string::npos) << e.what();
        // The message must not carry the whole input along, which here is about 100 KB.
        EXPECT_LT(std::string(e.what()).size(), 400u);
    }
    // Brackets inside texts do not count; the limit itself is accepted.
    EXPECT_NO_THROW(json_loads("[\"" + std::string(deep, '[') + "\\\"[\"]"));
    // One level is left for the date object itself, so arrays and object together reach the limit
    // exactly.
    const size_t ok = tvx::kMaxJsonDepth - 1;
    std::string inner = R"({"__$cls__": "DTFMT1", "val": "2024-7-5T1:2:3"})";
    std::string text = std::string(ok, '[') + inner + std::string(ok, ']');
    json j = json_loads(text);
    const json* p = &j;
    // Goes down through the first element of each array to the date, which must have been made
    // canonical even at that depth.
    for (size_t i = 0; i < ok; ++i) p = &(*p)[0];
    EXPECT_EQ((*p)["val"], "2024-07-05T01:02:03");
    // One level above the limit already fails.
    EXPECT_THROW(json_loads(std::string(tvx::kMaxJsonDepth + 1, '[') +
                            std::string(tvx::kMaxJsonDepth + 1, ']')),
                 JsonError);
}
