// The binding's handling of results that the real library does not produce,
// driven through a stand-in libcorva whose next result the test sets.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/errors.h"
#include "textscan/corvabinding.h"
#include "textscan/textscanner.h"

namespace {

using nlohmann::json;
using namespace tvx;

struct Collect : HitSink {
    std::vector<json> hits;
    bool SendHitDict(json& hit) override {
        hits.push_back(hit);
        return true;
    }
};

std::string Rec(int type, int sub, uint32_t start, uint32_t end, uint32_t line) {
    std::string r(14, '\0');
    r[0] = static_cast<char>(type);
    r[1] = static_cast<char>(sub);
    auto put = [&r](int off, uint32_t v) {
        for (int i = 0; i < 4; ++i) r[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, start);
    put(6, end);
    put(10, line);
    return r;
}

class FakeCorva : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = std::string(TVX_FAKE_CORVA_DIR) + "/libcorva.so";
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        set_ = reinterpret_cast<SetFn>(dlsym(handle_, "FakeSet"));
        count_ = reinterpret_cast<CountFn>(dlsym(handle_, "FakeCount"));
        lastSettings_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "FakeLastSettings"));
        ASSERT_TRUE(set_ && count_ && lastSettings_);
    }
    void TearDown() override {
        if (handle_) dlclose(handle_);
    }
    void Next(int status, const std::string& records, const char* error) {
        const int n = static_cast<int>(records.size());
        set_(status, records.data(), n, n, error);
    }
    void NextUsed(int status, const std::string& records, int used) {
        set_(status, records.data(), static_cast<int>(records.size()), used, nullptr);
    }
    CfgTree Cfg() const { return CfgTree{{"dirs", {{"app", TVX_FAKE_CORVA_DIR}}}}; }

    using SetFn = void (*)(int, const void*, int, int, const char*);
    using CountFn = int (*)(const char*);
    void* handle_ = nullptr;
    SetFn set_ = nullptr;
    CountFn count_ = nullptr;
    const char* (*lastSettings_)() = nullptr;
    Collect sink_;
};

TEST_F(FakeCorva, NegativeStatusIsAnErrorWithoutHits) {
    CorvaBinding ts(sink_, Cfg());
    Next(-1, Rec(1, 0, 0, 16, 1), "bad arguments");
    try {
        ts.Scan("4111111111111111 and more");
        FAIL() << "no error";
    } catch (const PartialScanError&) {
        FAIL() << "an error is not a partial scan";
    } catch (const TvxError& e) {
        EXPECT_STREQ(e.what(), "Textscan error: bad arguments");
    }
    EXPECT_TRUE(sink_.hits.empty());
}

TEST_F(FakeCorva, PositiveStatusDeliversThenSignalsPartial) {
    CorvaBinding ts(sink_, Cfg());
    const std::string buf = "4111111111111111 5555555555554444";
    Next(3, Rec(1, 0, 0, 16, 1) + Rec(1, 0, 17, 33, 1), "3 hits left out");
    try {
        ts.Scan(buf);
        FAIL() << "no partial-scan signal";
    } catch (const PartialScanError& e) {
        EXPECT_STREQ(e.what(), "Testscan partial: 3 hits left out");
    }
    ASSERT_EQ(sink_.hits.size(), 2u);
    EXPECT_EQ(sink_.hits[1]["val"], "5555555555554444");

    // Nothing used: no hits and no signal, whatever the status.
    Next(5, "", "ignored");
    EXPECT_EQ(ts.Scan(buf), 0);
}

TEST_F(FakeCorva, NullErrorTextIsEmptyAndNotFreed) {
    CorvaBinding ts(sink_, Cfg());
    const int freedBefore = count_("CFree");
    Next(1, Rec(2, 0, 0, 5, 1), nullptr);
    try {
        ts.Scan("abcdefghijklmnop");
        FAIL() << "no partial-scan signal";
    } catch (const PartialScanError& e) {
        EXPECT_STREQ(e.what(), "Testscan partial: ");
    }
    EXPECT_EQ(count_("CFree"), freedBefore);
    Next(-2, "", "why");
    EXPECT_THROW(ts.Scan("abcdefghijklmnop"), TvxError);
    EXPECT_EQ(count_("CFree"), freedBefore + 1);  // the string was handed back
}

TEST_F(FakeCorva, MalformedResultsAreRefused) {
    CorvaBinding ts(sink_, Cfg());
    const std::string buf = "4111111111111111 5555555555554444";
    // Unknown type after a good record: the first hit is already delivered.
    Next(0, Rec(1, 0, 0, 16, 1) + Rec(9, 0, 17, 33, 1), nullptr);
    EXPECT_THROW(ts.Scan(buf), TvxError);
    EXPECT_EQ(sink_.hits.size(), 1u);
    // A record reaching beyond the buffer, or end before start.
    Next(0, Rec(1, 0, 20, 40, 1), nullptr);
    EXPECT_THROW(ts.Scan(buf), TvxError);
    Next(0, Rec(1, 0, 10, 5, 1), nullptr);
    EXPECT_THROW(ts.Scan(buf), TvxError);
    // A used size that is not a whole number of records, or beyond capacity.
    NextUsed(0, Rec(1, 0, 0, 16, 1), 13);
    EXPECT_THROW(ts.Scan(buf), TvxError);
    NextUsed(0, "", MEG_5 + 14);
    EXPECT_THROW(ts.Scan(buf), TvxError);
    EXPECT_EQ(sink_.hits.size(), 1u);
}

TEST_F(FakeCorva, NewFileCallsFollowCtx) {
    CorvaBinding ts(sink_, Cfg());
    Next(0, "", nullptr);
    const int before = count_("NewFile");
    ts.Scan("abcdefghijklmnop");  // empty ctx first: no NewFile
    EXPECT_EQ(count_("NewFile"), before);
    ts.Scan("abcdefghijklmnop", {{"ctx", "a"}});
    ts.Scan("abcdefghijklmnop", {{"ctx", "a"}});
    EXPECT_EQ(count_("NewFile"), before + 1);
    ts.Scan("abcdefghijklmnop", {{"ctx", "b"}});
    ts.Scan("abcdefghijklmnop");
    EXPECT_EQ(count_("NewFile"), before + 3);
}

TEST_F(FakeCorva, SettingsSentOnceAtConstruction) {
    const int before = count_("ScanSettings");
    CfgTree cfg = Cfg();
    cfg["text_scanner"] = {{"custom_bins", {"1234", "5678"}},
                           {"prop_card_bins", {"601435"}},
                           {"overscan", "ON"},
                           {"overscan_custom", "on"}};
    CorvaBinding ts(sink_, cfg);
    EXPECT_EQ(count_("ScanSettings"), before + 1);
    EXPECT_STREQ(lastSettings_(), "1234 5678|601435||1|1");
    Next(0, "", nullptr);
    ts.Scan("abcdefghijklmnop");
    EXPECT_EQ(count_("ScanSettings"), before + 1);
}

TEST_F(FakeCorva, FileTypeMapHasNumberKeys) {
    const CfgTree cfg = Cfg();
    auto lib = corva::load(&cfg);
    auto names = corva::FileTypeNamesMap(*lib);
    EXPECT_EQ(names,
              (std::map<int, std::string>{{0, "application/octet-stream"}, {7, "text/plain"}}));
    EXPECT_EQ(corva::FileTypeFromBuffer(*lib, "x"), 7);
    EXPECT_EQ(corva::FileTypeFromBuffer(*lib, ""), 0);
}

// The text scanner's own handling of a failing scan: swallowed and logged in
// testing mode, passed on unchanged otherwise.
TEST_F(FakeCorva, TextScannerFailuresByMode) {
    CfgTree cfg = Cfg();
    cfg["job"] = {{"testing", true}};
    TextScanner testing(cfg);
    Next(-1, "", "bad arguments");
    EXPECT_EQ(testing.Scan("abcdefghijklmnop"), 0);
    Next(2, Rec(1, 0, 0, 16, 1), "cut short");
    EXPECT_EQ(testing.Scan("4111111111111111 x"), 0);
    EXPECT_EQ(testing.hit_cnt(), 1);  // the hit before the signal still counts

    auto dir = std::filesystem::temp_directory_path() / ("tvx-fk-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "hitkey") << "k\n";
    ::chmod((dir / "hitkey").c_str(), 0600);
    CfgTree live = Cfg();
    live["dirs"]["certs"] = dir.string();
    live["agent"] = {{"server", "127.0.0.1"}, {"hit_port", 1}};
    {
        TextScanner ts(live);
        Next(2, "", "ignored");
        EXPECT_EQ(ts.Scan("abcdefghijklmnop"), 0);
        Next(2, Rec(1, 0, 0, 16, 1), "cut short");
        EXPECT_THROW(ts.Scan("4111111111111111 x"), PartialScanError);
        Next(-1, "", "bad arguments");
        EXPECT_THROW(ts.Scan("abcdefghijklmnop"), TvxError);
        ts.Close(0);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
