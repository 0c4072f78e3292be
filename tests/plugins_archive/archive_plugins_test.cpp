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
#include "plugins/archive/archivecommon.h"
#include "support/hostile.h"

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
        std::string& t = texts[fstest::SamePath(ctx.path)];  // kept as far as it was read
        for (std::string b; !(b = w.fp().read(65536)).empty();) t += b;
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
            if (fstest::SamePath(r.path) == fstest::SamePath(path)) return true;
        return false;
    }
    fs::path Scratch() { return env.dir.path(); }
    std::string Gzip(const std::string& data) { return MakeArchive("raw", "gzip", {{"d", data}}); }

    // Members are destroyed in reverse order: the engine goes first, then the selector, the
    // reporter and the environment it was built with. Keep the engine last.
    fstest::EngineEnv env;
    fstest::RecordingReporter rep;
    std::shared_ptr<RecordingSink> sink;
    PluginPtr bridge;
    std::unique_ptr<BuiltinPluginSelector> sel;
    std::unique_ptr<ScanEngine> engine;
};

TEST(ArchiveNames, MemberAndChildNames) {
    // Slashes and "./" parts are taken off the front only, however they are mixed: ".//./a/b.txt"
    // gives "a/b.txt", while the inner "./" of "a/./b" stays.
    EXPECT_EQ(archive::MemberName("/etc/passwd"), "etc/passwd");
    EXPECT_EQ(archive::MemberName(".//./a/b.txt"), "a/b.txt");
    EXPECT_EQ(archive::MemberName("a/./b"), "a/./b");
    // The suffix is matched without regard to case and cut off, so "a.txt.GZ" gives "a.txt". In
    // the next check "a.tgz" ends in "tgz" with no dot before "gz", so nothing can be cut and the
    // name stays bare.
    EXPECT_EQ(archive::CompressedChildName("gzdata", "/data/a.txt.GZ", ".gz"),
              "[gzdata /data/a.txt]");
    EXPECT_EQ(archive::CompressedChildName("gzdata", "/data/a.tgz", ".gz"), "[gzdata]");
    EXPECT_EQ(archive::CompressedChildName("zstdata", "/d/x.zst", ".zst"), "[zstdata /d/x]");
}

// Each case is scanned alone and its complete set of texts compared, so a member that should stay
// silent fails the test if it reaches the bridge.
TEST_F(ArchiveTest, EveryFormatHandsItsMembersWithTheirPaths) {
    Build();
    const std::string t1 = "order 1 card " + kVisa + "\n", t2 = "order 2 card " + kMc + "\n",
                      t3 = "amex " + kAmex + " on file\n";
    std::string innerZip = arctest::MakeZip(Scratch(), {{"deep.txt", t3}});
    std::string tgz = MakeArchive("tar", "gzip", {{"h.txt", t2}});
    // In names.zip the byte 82 of the first name must come out as the UTF-8 pair C3 A9, while the
    // second name is UTF-8 already and passes unchanged. An empty map, as for book.XLSB, means
    // that no text may reach the bridge.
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
        // An XLSB workbook is a zip package that its own plugin reads.
        {"book.XLSB", arctest::MakeZip(Scratch(), {{"a.txt", t1}}), {}},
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
        // Both recorders only ever grow, and the comparison below takes in the whole map, so each
        // case must start with empty ones.
        rep.recs.clear();
        sink->texts.clear();
        Scan(c.file, c.bytes);
        EXPECT_EQ(Status("/t/" + c.file), "Scanned") << Reason("/t/" + c.file);
        EXPECT_EQ(sink->texts, c.want);
        // This covers nested objects too, such as the inner zip of f.7z and the tar inside a tgz.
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
#if defined(_WIN32)
        // libarchive converts RAR's UTF-16 names through the C locale here,
        // which mangles what is not ASCII: a known gap of the Windows build.
        if (c.fixture.find("unicode") != std::string::npos) continue;
#endif
        rep.recs.clear();
        fs::path src = fs::path(TVX_FIXTURES_DIR) / "rar" / c.fixture;
        engine->scan_file({src.string(), "/r/" + c.fixture});
        std::vector<std::string> got;
        for (const auto& r : rep.recs) {
            if (r.path == "/r/" + c.fixture) continue;
            std::string rel = fstest::SamePath(r.path).substr(c.fixture.size() + 4);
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

namespace {

TEST_F(ArchiveTest, MembersRewindPastTheirReplayBytes) {
    Build();
    // Two plugins read the whole member: the second one's rewind reads it afresh.
    std::string big;
    while (big.size() < 3 * archive::kReplayBytes) big += "line of nothing much at all\n";
    big += "card " + kMc + "\n";
    std::map<std::string, std::string> seen;
    sel->register_plugin_ext(
        ".twice",
        fstest::FnPlugin("Twice", IO_RESTARTABLE, [&](ScanEngine&, ScanContext& c, IOWrapper& w) {
            seen[fstest::SamePath(c.path)] = w.fp().readall();
        }));
    Scan("big.tar.gz", MakeArchive("tar", "gzip", {{"a.twice", big}, {"b.twice", big}}));
    Scan("big.7z", MakeArchive("7z", "", {{"a.twice", big}, {"b.twice", big}}));
    Scan("big.zip", arctest::MakeZip(Scratch(), {{"a.twice", big}}));
    for (const char* p :
         {"/t/big.tar.gz/[gzdata /t/big.tar]/a.twice", "/t/big.tar.gz/[gzdata /t/big.tar]/b.twice",
          "/t/big.7z/a.twice", "/t/big.7z/b.twice", "/t/big.zip/a.twice"}) {
        EXPECT_EQ(seen[p].size(), big.size()) << p;
        EXPECT_TRUE(seen[p] == big) << p;
        EXPECT_TRUE(sink->texts[p] == big) << p;
        EXPECT_EQ(Status(p), "Scanned") << p;
    }
}

// Counts the bytes below a folder.
uint64_t FolderBytes(const fs::path& dir) {
    uint64_t n = 0;
    // With an error code the walk does not throw: a folder that cannot be opened counts as 0
    // bytes.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
}

// Endless zeros that note the most the temporary folder ever held.
class Zeros : public FileObject {
public:
    Zeros(fs::path watch, uint64_t size) : watch_(std::move(watch)), left_(size) {}
    size_t readinto(char* buf, size_t n) override {
        // The folder is measured before each block is handed out, so the figure shows what the
        // copy has put on disk from earlier blocks.
        most = std::max(most, FolderBytes(watch_));
        // At the end of the data this becomes 0, which readers take as the end.
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
        std::fill_n(buf, k, '\0');
        left_ -= k;
        return k;
    }
    // The source cannot go back, so a caller that needs another position has to work from a copy.
    void seek(uint64_t) override { throw TvxError("no seek"); }
    uint64_t tell() override { return 0; }
    void close() override {}
    uint64_t most = 0;

private:
    fs::path watch_;
    uint64_t left_;
};

TEST_F(ArchiveTest, CopiesIntoTemporarySpaceAreBoundedWhileWritten) {
    // Set before Build, which makes the engine and its temporary space from this configuration.
    env.cfg["tempmanager"] = {{"limitmegabytes", 1}};
    Build();
    const uint64_t limit = 1 << 20;
    const fs::path folder = engine->tempmgr.Path();
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "named" : "random access");
        // The source is 64 MiB, 64 times the limit, so a copy that checks its size only when
        // finished would be seen far above it.
        auto zeros = std::make_unique<Zeros>(folder, 64ull << 20);
        // The reference stays good after the move: the object keeps its address and now belongs to
        // the wrapper, which lives until the end of this pass.
        Zeros& z = *zeros;
        IOWrapperPtr w = std::make_unique<IOWrapperStream>(std::move(zeros));
        try {
            if (named)
                w->upgrade_to_named_file("PK");
            else
                w->upgrade_to_random_access(4096, "PK");
            FAIL() << "the copy was not stopped";
        } catch (const CopyLimitError& e) {
            // Reaching the limit ends the one copy and must not ask for a shutdown.
            EXPECT_FALSE(e.requestShutdown);
            EXPECT_NE(std::string(e.what()).find("temporary space limit of 1048576 bytes"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_LE(z.most, limit);
        EXPECT_GT(z.most, limit / 2);  // it was really writing to disk
        // The unfinished copy is already gone here, while the wrapper still exists.
        EXPECT_EQ(FolderBytes(folder), 0u);
    }
    // Below the limit a copy is made as before.
    IOWrapperPtr w = std::make_unique<IOWrapperStream>(std::make_unique<Zeros>(folder, 1000));
    // The copy must be readable from its first byte, though the source has been used up to make
    // it.
    EXPECT_EQ(w->upgrade_to_named_file("")->fp().readall(), std::string(1000, '\0'));
}

TEST_F(ArchiveTest, HostileArchivesEndWithAStatusAndTheScanGoesOn) {
    env.cfg["tempmanager"] = {{"limitmegabytes", 1}};
    Build();
    engine->inmem_limit = 65536;
    const std::string t1 = "card " + kVisa + "\n", t2 = "card " + kMc + "\n",
                      t3 = "card " + kAmex + "\n";

    // A zip of members that inflate to 8 MiB of zeros behind a zip signature:
    // each must be copied for ZipScan, and each copy is stopped at the limit.
    const std::string bombMember = "PK\x03\x04" + std::string(8 << 20, '\0');
    Members bomb;
    for (int i = 0; i < 4; ++i) bomb.push_back({"b" + std::to_string(i) + ".zip", bombMember});
    bomb.push_back({"after.txt", t1});
    Scan("bomb.zip", arctest::MakeZip(Scratch(), bomb));
    EXPECT_EQ(Status("/t/bomb.zip"), "Scanned");
    for (int i = 0; i < 4; ++i) {
        std::string p = "/t/bomb.zip/b" + std::to_string(i) + ".zip";
        EXPECT_EQ(Status(p), "Partial") << p;
        EXPECT_NE(Reason(p).find("temporary space limit"), std::string::npos) << Reason(p);
    }
    EXPECT_EQ(sink->texts["/t/bomb.zip/after.txt"], t1);

    // An encrypted entry ends the archive: the entry before it is kept.
    Scan("enc.zip", arctest::MakeZip(Scratch(), {{"a.txt", t1}, {"secret.txt", t2}, {"z.txt", t3}},
                                     {}, {"secret.txt"}));
    EXPECT_EQ(Status("/t/enc.zip"), "PluginError");
    EXPECT_NE(Reason("/t/enc.zip").find("'secret.txt' is encrypted"), std::string::npos)
        << Reason("/t/enc.zip");
    EXPECT_EQ(Status("/t/enc.zip/a.txt"), "Scanned");
    EXPECT_FALSE(Reported("/t/enc.zip/z.txt"));

    // A corrupt central directory.
    std::string cd = arctest::MakeZip(Scratch(), {{"a.txt", t1}, {"b.txt", t2}});
    size_t at = cd.find("PK\x01\x02");
    ASSERT_NE(at, std::string::npos);
    cd.replace(at, 4, "XXXX");
    Scan("cd.zip", cd);
    EXPECT_EQ(Status("/t/cd.zip"), "PluginError");
    EXPECT_NE(Reason("/t/cd.zip").find("damaged or unreadable zip"), std::string::npos)
        << Reason("/t/cd.zip");

    // A truncated gzip: what was read is scanned, the file and its stream fail.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "row " + std::to_string(i * 7919) + " text\n";
    std::string gz = Gzip(t2 + text);
    Scan("cut.txt.gz", gz.substr(0, gz.size() / 2));
    EXPECT_EQ(Status("/t/cut.txt.gz"), "PluginError");
    EXPECT_NE(Reason("/t/cut.txt.gz").find("gzip data is truncated"), std::string::npos);
    EXPECT_EQ(Status("/t/cut.txt.gz/[gzdata /t/cut.txt]"), "PluginError");
    EXPECT_EQ(sink->texts["/t/cut.txt.gz/[gzdata /t/cut.txt]"].substr(0, t2.size()), t2);

    // A truncated tar.gz and 7z.
    std::string tgz = MakeArchive("tar", "gzip", {{"a.txt", t1 + text}, {"b.txt", t2}});
    Scan("cut.tgz", tgz.substr(0, tgz.size() / 2));
    EXPECT_EQ(Status("/t/cut.tgz"), "PluginError");
    std::string sz = MakeArchive("7z", "", {{"a.txt", t1 + text}, {"b.txt", t2}});
    Scan("cut.7z", sz.substr(0, sz.size() - 40));
    EXPECT_EQ(Status("/t/cut.7z"), "PluginError");
    EXPECT_NE(Reason("/t/cut.7z").find("7z"), std::string::npos) << Reason("/t/cut.7z");

    // xz: a header declaring a 2 GiB dictionary is refused before anything is
    // allocated; a truncated stream keeps what was read.
    Scan("dict.txt.xz", tvxtest::HugeDictionaryXz(t1));
    EXPECT_EQ(Status("/t/dict.txt.xz"), "PluginError");
    EXPECT_NE(Reason("/t/dict.txt.xz")
                  .find("needs 2049 MiB of memory to decompress, more than "
                        "the 128 MiB allowed"),
              std::string::npos)
        << Reason("/t/dict.txt.xz");
    std::string xz = MakeArchive("raw", "xz", {{"d", t3 + text}});
    Scan("cut.txt.xz", xz.substr(0, xz.size() / 2));
    EXPECT_EQ(Status("/t/cut.txt.xz"), "PluginError");
    EXPECT_NE(Reason("/t/cut.txt.xz").find("xz data is truncated"), std::string::npos)
        << Reason("/t/cut.txt.xz");
    EXPECT_EQ(sink->texts["/t/cut.txt.xz/[xzdata /t/cut.txt]"].substr(0, t3.size()), t3);
    Scan("two.xz", MakeArchive("raw", "xz", {{"d", t1}}) + MakeArchive("raw", "xz", {{"d", t2}}));
    EXPECT_EQ(Status("/t/two.xz"), "Scanned") << Reason("/t/two.xz");
    EXPECT_EQ(sink->texts["/t/two.xz/[xzdata /t/two]"], t1 + t2);

    // Only a zero-byte member: no child.
    Scan("zero.zip", arctest::MakeZip(Scratch(), {{"nothing.txt", ""}}));
    EXPECT_EQ(Status("/t/zero.zip"), "Scanned");
    EXPECT_FALSE(Reported("/t/zero.zip/nothing.txt"));

    // Nested 15 deep: the object past the nesting limit is reported, not opened.
    std::string nest = arctest::MakeZip(Scratch(), {{"card.txt", t3}});
    for (int i = 0; i < 14; ++i) nest = arctest::MakeZip(Scratch(), {{"n.zip", nest}});
    Scan("deep.zip", nest);
    std::string p = "/t/deep.zip";
    for (int depth = 2; depth <= 10; ++depth) {
        p += "/n.zip";
        EXPECT_EQ(Status(p), "Scanned") << p;
    }
    p += "/n.zip";
    EXPECT_EQ(Status(p), "Partial") << p;
    EXPECT_NE(Reason(p).find("nesting limit"), std::string::npos) << Reason(p);
    EXPECT_FALSE(Reported(p + "/n.zip"));

    // The next file is scanned, and nothing is left in temporary space.
    Scan("plain.txt", t2);
    EXPECT_EQ(Status("/t/plain.txt"), "Scanned");
    EXPECT_EQ(sink->texts["/t/plain.txt"], t2);
    EXPECT_EQ(FolderBytes(engine->tempmgr.Path()), 0u);
    for (const auto& r : sink->texts) EXPECT_EQ(r.first.find("card.txt"), std::string::npos);
}

}  // namespace
