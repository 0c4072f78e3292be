// The libcorva binding, run against the real library built beside the tests.
#include "textscan/corvabinding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/errors.h"

namespace {

using nlohmann::json;
using namespace tvx;

// Visa test number, printed in groups.
const std::string kPanGrouped = "4111 1111 1111 1111";

struct Collect : HitSink {
    std::vector<json> hits;
    bool SendHitDict(json& hit) override {
        hits.push_back(hit);
        return true;
    }
};

struct CountOnly : HitSink {
    size_t n = 0;
    bool SendHitDict(json&) override {
        ++n;
        return true;
    }
};

CfgTree Cfg(json textScanner = json::object()) {
    return CfgTree{{"dirs", {{"app", TVX_BIN_DIR}}}, {"text_scanner", std::move(textScanner)}};
}

TEST(CorvaBinding, HitMappingFromRealLibrary) {
    Collect sink;
    CorvaBinding ts(sink, Cfg({{"context_length", 10}}));
    // Line 2 holds a grouped PAN preceded by a line end within the context, a
    // DEL byte that must stay and a high byte that must become '_'.
    const std::string buf = "first\nx\x7f\xe9 " + kPanGrouped + " ok\n;4111111111111111=2512101?";
    int n = ts.Scan(buf, {{"ctx", "/tmp/a.txt"}, {"job", "J1"}, {"TL", nullptr}});
    ASSERT_EQ(n, 2);
    ASSERT_EQ(sink.hits.size(), 2u);

    const json& pan = sink.hits[0];
    const size_t start = buf.find(kPanGrouped);
    EXPECT_EQ(pan["typ"], "PAN");
    EXPECT_EQ(pan["subtyp"], 0);
    EXPECT_EQ(pan["start"], start);
    EXPECT_EQ(pan["end"], start + kPanGrouped.size());
    EXPECT_EQ(pan["lineno"], 2);
    EXPECT_EQ(pan["val"], "4111111111111111");
    EXPECT_EQ(pan["smatch"], kPanGrouped);
    EXPECT_EQ(pan["snip0"], "first_x\x7f_ ");  // 10 bytes before, 7-bit
    EXPECT_EQ(pan["snip1"], " ok_;41111");     // 10 bytes after, 7-bit
    EXPECT_EQ(pan["fh"], "Go");
    EXPECT_EQ(pan["fx"], json::array());
    EXPECT_EQ(pan["fxtot"], 0);
    EXPECT_EQ(pan["ctx"], "/tmp/a.txt");
    EXPECT_EQ(pan["job"], "J1");
    EXPECT_TRUE(pan["TL"].is_null());
    EXPECT_FALSE(pan.contains("f0n"));

    const json& tr = sink.hits[1];
    EXPECT_EQ(tr["typ"], "tt_track2");
    EXPECT_EQ(tr["val"], "");
    EXPECT_EQ(tr["lineno"], 3);
    EXPECT_EQ(tr["end"], buf.size());
    EXPECT_EQ(tr["snip1"], "");  // match ends the buffer
}

TEST(CorvaBinding, MatchAtBufferStartAndCallerFieldsWin) {
    Collect sink;
    CorvaBinding ts(sink, Cfg());
    const std::string buf = "4111111111111111\n";
    ASSERT_EQ(
        ts.Scan(
            buf,
            {{"ctx", "db/t/c"}, {"f0n", "id"}, {"f0v", "7"}, {"fh", "caller"}, {"snip1", "a\tb"}}),
        1);
    const json& h = sink.hits[0];
    EXPECT_EQ(h["start"], 0);
    EXPECT_EQ(h["snip0"], "");
    EXPECT_EQ(h["fh"], "caller");
    EXPECT_EQ(h["snip1"], "a_b");  // the 7-bit rule applies to caller values too
    EXPECT_EQ(h["f0n"], "id");
    EXPECT_EQ(h["f0v"], "7");
}

TEST(CorvaBinding, NewFileOnlyWhenCtxChanges) {
    Collect sink;
    CorvaBinding first(sink, Cfg());
    // Leaves the library inside object "a" after 3 line ends.
    first.Scan("\n\n\n" + kPanGrouped, {{"ctx", "a"}});
    ASSERT_EQ(sink.hits.at(0)["lineno"], 4);

    // A new binding's first call with an empty ctx makes no NewFile: the
    // library still counts lines of the previous object.
    Collect s2;
    CorvaBinding ts(s2, Cfg());
    ts.Scan(kPanGrouped + "\n");
    ASSERT_EQ(s2.hits.at(0)["lineno"], 4);
    // Same ctx again: counting goes on.
    ts.Scan(kPanGrouped + "\n", {{"ctx", ""}});
    EXPECT_EQ(s2.hits.at(1)["lineno"], 5);
    // Another ctx: NewFile restarts at 1, then the same ctx continues.
    ts.Scan(kPanGrouped + "\n", {{"ctx", "b"}});
    EXPECT_EQ(s2.hits.at(2)["lineno"], 1);
    ts.Scan(kPanGrouped + "\n", {{"ctx", "b"}});
    EXPECT_EQ(s2.hits.at(3)["lineno"], 2);
    ts.Scan(kPanGrouped + "\n", {{"ctx", "a"}});
    EXPECT_EQ(s2.hits.at(4)["lineno"], 1);
}

TEST(CorvaBinding, ContextStaysInsideTheBuffer) {
    Collect sink;
    CorvaBinding ts(sink, Cfg());  // default context length 80
    ts.Scan("abc " + kPanGrouped + " xyz", {{"ctx", "c1"}});
    ASSERT_EQ(sink.hits.size(), 1u);
    EXPECT_EQ(sink.hits[0]["snip0"], "abc ");
    EXPECT_EQ(sink.hits[0]["snip1"], " xyz");
}

TEST(CorvaBinding, FullResultBufferGivesPartialScanAfterDelivering) {
    CountOnly sink;
    CorvaBinding ts(sink, Cfg());
    std::string buf;
    const size_t capacity = MEG_5 / kHitRecordSize;
    for (size_t i = 0; i < capacity + 100; ++i) buf += "4111111111111111\n";
    try {
        ts.Scan(buf, {{"ctx", "big"}});
        FAIL() << "no partial-scan signal";
    } catch (const PartialScanError& e) {
        EXPECT_EQ(e.kind(), "PartialScanError");
        EXPECT_EQ(std::string(e.what()).rfind("Testscan partial: ", 0), 0u) << e.what();
        EXPECT_GT(std::string(e.what()).size(), std::string("Testscan partial: ").size());
    }
    EXPECT_EQ(sink.n, capacity);
}

TEST(CorvaBinding, SettingsFromConfig) {
    auto s = SettingsFromConfig(Cfg({{"custom_bins", {"411111", 555555}},
                                     {"prop_card_bins", "601435"},
                                     {"overscan", "On"},
                                     {"overscan_custom", "yes"}}));
    EXPECT_EQ(s.customBins, "411111 555555");
    EXPECT_EQ(s.propCardBins, "601435");
    EXPECT_EQ(s.ignoreBins, "");
    EXPECT_EQ(s.overscan, 1);
    EXPECT_EQ(s.overscanCustom, 0);
    EXPECT_EQ(s.contextLength, 80);
    EXPECT_THROW(SettingsFromConfig(Cfg({{"overscan", 1}})), ConfigError);
    EXPECT_THROW(SettingsFromConfig(Cfg({{"context_length", 2000000000}})), ConfigError);
    EXPECT_EQ(SettingsFromConfig(Cfg({{"context_length", 60}})).contextLength, 60);
    EXPECT_THROW(SettingsFromConfig(Cfg({{"ignore_bins", {"41111\xc3\xa9"}}})), ConfigError);
    EXPECT_THROW(SettingsFromConfig(Cfg({{"ignore_bins", {1.5}}})), ConfigError);
}

TEST(CorvaBinding, SettingsReachTheLibrary) {
    Collect sink;
    CorvaBinding ts(sink, Cfg({{"custom_bins", {"411111"}}}));
    ts.Scan(kPanGrouped, {{"ctx", "s1"}});
    ASSERT_EQ(sink.hits.size(), 1u);
    EXPECT_EQ(sink.hits[0]["subtyp"], STYPE_CUSTOMBIN);

    Collect s2;
    CorvaBinding ignoring(s2, Cfg({{"ignore_bins", {"411111"}}}));
    EXPECT_EQ(ignoring.Scan(kPanGrouped, {{"ctx", "s2"}}), 0);
}

TEST(CorvaBinding, LoadFailureNamesPathAndLoaderError) {
    auto dir = std::filesystem::temp_directory_path() / ("tvx-nolib-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    CfgTree cfg{{"dirs", {{"app", dir.string()}}}};
    Collect sink;
    try {
        CorvaBinding ts(sink, cfg);
        FAIL() << "loaded a library that is not there";
    } catch (const TvxError& e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find((dir / "libcorva.so").string()), std::string::npos) << msg;
        EXPECT_NE(msg.find("No such file"), std::string::npos) << msg;
    }
    std::filesystem::remove_all(dir);
}

TEST(CorvaBinding, LoadWithoutConfigUsesExecutableFolder) {
    auto lib = corva::load(nullptr);
    EXPECT_EQ(lib->path, std::filesystem::path(TVX_BIN_DIR) / "libcorva.so");
    EXPECT_FALSE(corva::call_str(*lib, lib->LibraryVersionStr).empty());
}

TEST(CorvaBinding, FileTypeFunctions) {
    auto lib = corva::load(nullptr);
    auto names = corva::FileTypeNamesMap(*lib);
    ASSERT_FALSE(names.empty());
    int t = corva::FileTypeFromBuffer(*lib, "hello world, plain text here\n");
    ASSERT_TRUE(names.count(t));
    EXPECT_EQ(names[t], "text/plain");
    int z = corva::FileTypeFromBuffer(*lib, std::string("PK\x03\x04\x14\0\0\0", 8));
    ASSERT_TRUE(names.count(z));
    EXPECT_EQ(names[z], "application/zip");
}

TEST(CorvaBinding, RecordDecodingAndRules) {
    const unsigned char rec[14] = {2, 1, 0x10, 0, 0, 0, 0x34, 0x12, 0, 0, 0x01, 0, 0, 0x01};
    HitRecord r = DecodeHitRecord(rec);
    EXPECT_EQ(r.type, 2);
    EXPECT_EQ(r.subtype, 1);
    EXPECT_EQ(r.start, 0x10u);
    EXPECT_EQ(r.end, 0x1234u);
    EXPECT_EQ(r.line, 0x01000001u);

    EXPECT_EQ(HTypeToStrType(1), "PAN");
    EXPECT_EQ(HTypeToStrType(2), "tt_track2");
    EXPECT_THROW(HTypeToStrType(3), TvxError);

    std::string s("\x00\x1f \x7e\x7f\x80\xff", 7);
    Hack7Bit(s);
    EXPECT_EQ(s, "__ ~\x7f__");

    // Separators of any kind are dropped from val.
    json h = HitMapping(HitRecord{1, 0, 2, 21, 1}, "x 4111-1111.1111/1111 abc", 5);
    EXPECT_EQ(h["val"], "4111111111111111");
    EXPECT_EQ(h["snip0"], "x ");
    EXPECT_EQ(h["snip1"], " abc");
}

}  // namespace
