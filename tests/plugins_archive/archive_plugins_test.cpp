// The archive plugins inside the real scan engine: child paths, statuses and
// the text that reaches the text bridge, for archives made here with the
// libraries' own writers and for the RAR fixtures; then the hostile set.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <set>

#include "archive_testutil.h"
#include "config/errors.h"
#include "fsscan/fsscan_testutil.h"
#include "plugins/archivecommon.h"

namespace {

using namespace tvx;
using arctest::MakeArchive;
using arctest::Members;
namespace fs = std::filesystem;

// Published test card numbers.
const std::string kVisa = "4111111111111111", kMc = "5555555555554444", kAmex = "378282246310005";

// Keeps every text the bridge is given, by context path.
class RecordingSink : public TextSink {
public:
    void ScanText(ScanEngine&, ScanContext& ctx, IOWrapper& w) override {
        texts[ctx.path] += w.fp().readall();
    }
    std::map<std::string, std::string> texts;
};

class ArchiveTest : public ::testing::Test {
protected:
    void Build() {
        sink = std::make_shared<RecordingSink>();
        bridge = MakeTextBridge(sink);
        sel = std::make_unique<BuiltinPluginSelector>();
        AddAgentRegistrations(*sel, {{"ZScanTextScanBridge", bridge}});
        engine = std::make_unique<ScanEngine>(*sel, env.cfg, rep, bridge);
    }
    // Scans bytes written to files/<name>, reported as /t/<name>.
    void Scan(const std::string& name, const std::string& bytes) {
        engine->scan_file({env.File(name, bytes).string(), "/t/" + name});
    }
    std::string Status(const std::string& path) { return rep.For(path).status; }
    std::string Reason(const std::string& path) { return rep.For(path).reason; }
    bool Reported(const std::string& path) {
        for (const auto& r : rep.recs)
            if (r.path == path) return true;
        return false;
    }
    fs::path Scratch() { return env.dir.path(); }
    std::string Gzip(const std::string& data) { return MakeArchive("raw", "gzip", {{"d", data}}); }

    fstest::EngineEnv env;
    fstest::RecordingReporter rep;
    std::shared_ptr<RecordingSink> sink;
    PluginPtr bridge;
    std::unique_ptr<BuiltinPluginSelector> sel;
    std::unique_ptr<ScanEngine> engine;
};

TEST(ArchiveNames, MemberAndChildNames) {
    EXPECT_EQ(archive::MemberName("/etc/passwd"), "etc/passwd");
    EXPECT_EQ(archive::MemberName(".//./a/b.txt"), "a/b.txt");
    EXPECT_EQ(archive::MemberName("a/./b"), "a/./b");
    EXPECT_EQ(archive::CompressedChildName("gzdata", "/data/a.txt.GZ", ".gz"),
              "[gzdata /data/a.txt]");
    EXPECT_EQ(archive::CompressedChildName("gzdata", "/data/a.tgz", ".gz"), "[gzdata]");
    EXPECT_EQ(archive::CompressedChildName("zstdata", "/d/x.zst", ".zst"), "[zstdata /d/x]");
}

TEST_F(ArchiveTest, EveryFormatHandsItsMembersWithTheirPaths) {
    Build();
    const std::string t1 = "order 1 card " + kVisa + "\n", t2 = "order 2 card " + kMc + "\n",
                      t3 = "amex " + kAmex + " on file\n";
    std::string innerZip = arctest::MakeZip(Scratch(), {{"deep.txt", t3}});
    std::string tgz = MakeArchive("tar", "gzip", {{"h.txt", t2}});
    struct Case {
        std::string file, bytes;
        std::map<std::string, std::string> want;  // child path -> text it holds
    } cases[] = {
        {"a.zip",
         arctest::MakeZip(Scratch(),
                          {{"docs/a.txt", t1}, {"empty.txt", ""}, {"dir/", ""}, {"b.txt", t2}}),
         {{"/t/a.zip/docs/a.txt", t1}, {"/t/a.zip/b.txt", t2}}},
        {"names.zip",
         arctest::MakeZip(Scratch(), {{"caf\x82.txt", t1}, {"na\xc3\xafve.txt", t2}},
                          {"caf\x82.txt"}),
         {{"/t/names.zip/caf\xc3\xa9.txt", t1}, {"/t/names.zip/na\xc3\xafve.txt", t2}}},
        {"a.txt.gz",
         Gzip(t1) + Gzip(t2),  // two members read as one stream
         {{"/t/a.txt.gz/[gzdata /t/a.txt]", t1 + t2}}},
        {"b.tgz", tgz, {{"/t/b.tgz/[gzdata]/h.txt", t2}}},
        {"c.tar.bz2",
         MakeArchive("tar", "bzip2", {{"x.txt", t1}, {"sub/", ""}, {"sub/y.txt", t3}}),
         {{"/t/c.tar.bz2/[bzdata]/x.txt", t1}, {"/t/c.tar.bz2/[bzdata]/sub/y.txt", t3}}},
        {"m.bz2",  // two bzip2 streams read as one
         MakeArchive("raw", "bzip2", {{"d", t1}}) + MakeArchive("raw", "bzip2", {{"d", t2}}),
         {{"/t/m.bz2/[bzdata]", t1 + t2}}},
        {"d.tar.xz",
         MakeArchive("tar", "xz", {{"y.txt", t3}}),
         {{"/t/d.tar.xz/[xzdata /t/d.tar]/y.txt", t3}}},
        {"e.txt.zst",
         MakeArchive("raw", "zstd", {{"d", t2}}),
         {{"/t/e.txt.zst/[zstdata /t/e.txt]", t2}}},
        {"f.7z",
         MakeArchive("7z", "", {{"z.txt", t1}, {"in.zip", innerZip}, {"e/", ""}}),
         {{"/t/f.7z/z.txt", t1}, {"/t/f.7z/in.zip/deep.txt", t3}}},
        {"g.zip",
         arctest::MakeZip(Scratch(), {{"g.tgz", tgz}}),
         {{"/t/g.zip/g.tgz/[gzdata]/h.txt", t2}}},
        {"links.tar",
         MakeArchive(
             "tar", "",
             {{"link:ln", "/etc/shadow"}, {"fifo:pipe", ""}, {"none.txt", ""}, {"/abs/x.txt", t1}}),
         {{"/t/links.tar/abs/x.txt", t1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        rep.recs.clear();
        sink->texts.clear();
        Scan(c.file, c.bytes);
        EXPECT_EQ(Status("/t/" + c.file), "Scanned") << Reason("/t/" + c.file);
        EXPECT_EQ(sink->texts, c.want);
        for (const auto& r : rep.recs)
            EXPECT_TRUE(r.status == "Scanned") << r.path << " " << r.status << " " << r.reason;
    }
    // Folders, empty members, links and pipes give no child report.
    for (const char* p : {"/t/a.zip/empty.txt", "/t/a.zip/dir/", "/t/a.zip/dir", "/t/links.tar/ln",
                          "/t/links.tar/pipe", "/t/links.tar/none.txt"})
        EXPECT_FALSE(Reported(p)) << p;
}

TEST_F(ArchiveTest, RarFixturesOnLinux) {
    Build();
    struct Case {
        std::string fixture, status;
        std::vector<std::string> children;  // reported "Scanned", in order
    } cases[] = {
        {"rar4_basic.rar", "Scanned", {"test.txt", "testdir/test.txt"}},
        {"rar5_stored.rar", "Scanned", {"helloworld.txt"}},
        {"rar5_multiple_files.rar",
         "Scanned",
         {"test1.bin", "test2.bin", "test3.bin", "test4.bin"}},
        {"rar5_solid.rar",
         "Scanned",
         {"test.bin", "test1.bin", "test2.bin", "test3.bin", "test4.bin", "test5.bin",
          "test6.bin"}},
        {"rar5_zip_in_rar.rar", "Scanned", {"payload/inner.zip", "payload/real_after.txt"}},
        {"rar4_unicode.rar",
         "Scanned",
         {"表だよ/漢字長いファイル名long-filename-in-漢字.txt", "abcdefghijklmnopqrsテスト.txt"}},
        {"rar5_unicode.rar", "Scanned", {"👋🌎.txt"}},
        // Encrypted members end the archive; the members before them stay reported.
        {"rar4_encrypted.rar", "PluginError", {"a.txt"}},
        {"rar5_encrypted.rar", "PluginError", {"a.txt", "b.txt"}},
        {"rar4_encrypted_data.rar", "PluginError", {}},
        {"rar4_encrypted_header.rar", "PluginError", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        rep.recs.clear();
        fs::path src = fs::path(TVX_FIXTURES_DIR) / "rar" / c.fixture;
        engine->scan_file({src.string(), "/r/" + c.fixture});
        std::vector<std::string> got;
        for (const auto& r : rep.recs) {
            if (r.path == "/r/" + c.fixture) continue;
            std::string rel = r.path.substr(c.fixture.size() + 4);
            if (rel.rfind("payload/inner.zip/", 0) != 0) got.push_back(rel);
        }
        EXPECT_EQ(got, c.children);
        const std::string top = "/r/" + c.fixture;
        EXPECT_EQ(Status(top), c.status) << Reason(top);
        if (c.status == "PluginError") {
            EXPECT_NE(Reason(top).find("encrypt"), std::string::npos) << Reason(top);
        }
    }
}

}  // namespace
