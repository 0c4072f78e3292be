// The walk and the engine together, as a file job's scan agent runs them, on
// every system: a tree with plain text, zip, 7z and tar.gz files, a folder
// whose name is not ASCII and a path past 260 characters, walked with the
// system's separator and scanned with the built-in plugins; every planted
// number is found and every file has its path record.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "archive_testutil.h"
#include "fsscan/dirwalk.h"
#include "fsscan/fsscan_testutil.h"
#include "platform/paths.h"
#include "textscan/textscanner.h"

using nlohmann::json;

namespace {

using namespace tvx;
namespace fs = std::filesystem;
using arctest::MakeArchive;

#if defined(_WIN32)
const std::string kSep = "\\";
#else
const std::string kSep = "/";
#endif

// Published test card numbers.
const std::string kVisa = "4111111111111111", kMc = "5555555555554444", kAmex = "378282246310005";

void Put(const fs::path& p, const std::string& bytes) {
#if defined(_WIN32)
    const fs::path at(platform::LongPath(p));  // past 260 characters too
#else
    const fs::path& at = p;
#endif
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    fstest::WriteFile(at, bytes);
}

class WalkAndScan : public ::testing::Test {
protected:
    void SetUp() override {
        ts = std::make_unique<TextScanner>(env.cfg, true);
        sink = std::make_shared<TextScannerSink>(*ts, "J1");
        bridge = MakeTextBridge(sink);
        AddAgentRegistrations(sel, {{"ZScanTextScanBridge", bridge}});
        engine = std::make_unique<ScanEngine>(sel, env.cfg, rep, bridge);
    }
    std::string Root() { return platform::PathUtf8(env.dir.path() / "files"); }

    fstest::EngineEnv env;
    fstest::RecordingReporter rep;
    BuiltinPluginSelector sel;
    std::unique_ptr<TextScanner> ts;
    std::shared_ptr<TextScannerSink> sink;
    PluginPtr bridge;
    std::unique_ptr<ScanEngine> engine;
};

TEST_F(WalkAndScan, EveryPlantedNumberIsFoundAndEveryFileReported) {
    const fs::path files = env.dir.path() / "files";
    const std::string uname = "Kl\xC3\xA4ger \xE2\x82\xAC";  // "Kläger €"
    std::string deep;  // twelve folders of 30 characters below the root
    for (int i = 0; i < 12; ++i) deep += (i ? kSep : "") + std::string(29, char('a' + i)) + "x";
    Put(files / "plain.txt", "card " + kVisa + " exp 12/27\n");
    const std::string notes = "pan: " + kMc + "\n";
    Put(files / platform::PathFromUtf8(uname) / "notes.txt", notes);
    Put(files / "a.zip", MakeArchive("zip", "", {{"sub/m.txt", "amex " + kAmex + "\n"}}));
    Put(files / "b.7z", MakeArchive("7z", "", {{"in7z.txt", "visa " + kVisa + "\n"}}));
    Put(files / "c.tar.gz",
        MakeArchive("tar", "gzip", {{"d/t.txt", "mc " + kMc + "\n"}, {"e.txt", "none here"}}));
    const std::string deepZip = MakeArchive("zip", "", {{"x.txt", kAmex + "\n"}});
    Put(files / platform::PathFromUtf8(deep) / "deep.zip", deepZip);
    Put(files / "skip.log", "not scanned " + kVisa + "\n");

    fsscan::WalkSettings ws;
    ws.bl_file_ext = {"log"};
    fsscan::DirWalk walk(Root(), true, ws);
    std::map<std::string, std::string> entries;  // path below the root -> class
    std::vector<std::string> scanned;
    const std::string root = Root();
    while (auto e = walk.Next()) {
        ASSERT_EQ(e->path.rfind(root, 0), 0u) << e->path;
        entries[e->path.substr(root.size())] = e->cls + (e->reason.empty() ? "" : ":" + e->reason);
        if (e->cls == "file") {
            engine->scan_file({e->path, e->path});
            scanned.push_back(e->path);
        }
    }
    const std::string deepFolder = kSep + deep;
    EXPECT_EQ(entries[""], "folder");
    EXPECT_EQ(entries[kSep + "plain.txt"], "file");
    EXPECT_EQ(entries[kSep + uname], "folder");
    EXPECT_EQ(entries[kSep + uname + kSep + "notes.txt"], "file");
    EXPECT_EQ(entries[kSep + "a.zip"], "file");
    EXPECT_EQ(entries[kSep + "b.7z"], "file");
    EXPECT_EQ(entries[kSep + "c.tar.gz"], "file");
    EXPECT_EQ(entries[deepFolder + kSep + "deep.zip"], "file");
    EXPECT_EQ(entries[kSep + "skip.log"], "blacklisted:bl_file_ext");
    EXPECT_EQ(scanned.size(), 6u);

    // Six numbers in the six files scanned; none from the skipped one.
    EXPECT_EQ(ts->hit_cnt(), 6);
    for (const auto& p : scanned) EXPECT_EQ(rep.For(p).status, "Scanned") << p;
    // Members are named below their archive, with the system's separator.
    EXPECT_EQ(rep.For(root + kSep + "a.zip" + kSep + "sub/m.txt").status, "Scanned");
    EXPECT_EQ(rep.For(root + kSep + "b.7z" + kSep + "in7z.txt").status, "Scanned");
    const fstest::Rec tgz = rep.For(root + kSep + "c.tar.gz");
    EXPECT_EQ(tgz.status, "Scanned");
    EXPECT_EQ(tgz.fields["TL"]["fsize"], fs::file_size(files / "c.tar.gz"));
    EXPECT_EQ(rep.For(root + kSep + "plain.txt").fields["TL"]["tlpath"], root + kSep + "plain.txt");
    // The file's own size and times, under a name that is not ASCII and past 260 characters.
    const std::map<std::string, size_t> sizes = {{kSep + uname + kSep + "notes.txt", notes.size()},
                                                 {deepFolder + kSep + "deep.zip", deepZip.size()}};
    for (const auto& [rel, size] : sizes) {
        const json tl = rep.For(root + rel).fields["TL"];
        EXPECT_EQ(tl["fsize"], size) << rel << " " << tl.dump();
        EXPECT_TRUE(tl["mtime"].is_number()) << rel << " " << tl.dump();
    }
}

TEST_F(WalkAndScan, APrefixRootWalksItsFolderKeepingTheNamesThatStartWithIt) {
    const fs::path files = env.dir.path() / "files";
    Put(files / "Alpha" / "in.txt", "a");
    Put(files / "apple.txt", "b");
    Put(files / "beta.txt", "c");
    fsscan::WalkSettings ws;
    fsscan::DirWalk walk(Root() + kSep + "a*", true, ws);
    std::set<std::string> seen;
    while (auto e = walk.Next()) seen.insert(e->path + "=" + e->cls);
    const std::string r = Root();
    EXPECT_EQ(seen, (std::set<std::string>{r + "=folder", r + kSep + "Alpha=folder",
                                           r + kSep + "Alpha" + kSep + "in.txt=file",
                                           r + kSep + "apple.txt=file"}));
}

}  // namespace
