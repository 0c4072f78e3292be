// Listing folders and reading files for a scan, on every system: names that
// are not ASCII and paths past the old 260-character limit, links never
// entered, files below a root opened by relative names, and a file held open
// by the scan that other programs may still rename and delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "platform/dirwalk.h"
#include "platform/fileread.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
namespace pf = tvx::platform;
using pf::EntryKind;

namespace {

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

fs::path U8(const std::string& utf8) { return pf::PathFromUtf8(utf8); }

// A path the standard library may use past 260 characters.
fs::path Long(const fs::path& p) {
#if defined(_WIN32)
    return fs::path(pf::LongPath(p));
#else
    return p;
#endif
}

// Every entry of a listing with the kind it reports (KindOf where it tells none).
std::map<std::string, EntryKind> ListAll(pf::FolderListing& l) {
    std::map<std::string, EntryKind> out;
    std::string name;
    std::optional<EntryKind> kind;
    while (l.Next(name, kind)) {
        if (!kind) kind = l.KindOf(name);
        EXPECT_TRUE(kind.has_value()) << name;
        out[name] = kind.value_or(EntryKind::Other);
    }
    EXPECT_EQ(errno, 0) << "the listing ended with an error";
    return out;
}

bool MakeLink(const fs::path& target, const fs::path& at, bool dir) {
    std::error_code ec;
    dir ? fs::create_directory_symlink(target, at, ec) : fs::create_symlink(target, at, ec);
    return !ec;
}

class ScanFiles : public ::testing::Test {
protected:
    tvxtest::TempDir tmp{"tvxscanfiles"};
    fs::path root = tmp.path();
    std::string Root() const { return pf::PathUtf8(root); }
};

TEST_F(ScanFiles, ListsNamesAndKindsAndOpensChildrenByName) {
    const std::string uname = "Kl\xC3\xA4ger \xE2\x82\xAC \xF0\x9F\x92\xB3";  // Kläger € 💳
    fs::create_directories(root / U8(uname) / "inner");
    Write(root / U8(uname) / "inner" / "f.txt", "x");
    Write(root / "plain.txt", "abc");

    pf::FolderListing top = pf::FolderListing::Open(Root());
    ASSERT_TRUE(top) << errno;
    auto entries = ListAll(top);
    EXPECT_EQ(entries, (std::map<std::string, EntryKind>{{uname, EntryKind::Directory},
                                                         {"plain.txt", EntryKind::Regular}}));

    pf::FolderListing child = top.OpenChild(uname);
    ASSERT_TRUE(child) << errno;
    pf::FolderListing inner = child.OpenChild("inner");
    ASSERT_TRUE(inner) << errno;
    EXPECT_EQ(ListAll(inner), (std::map<std::string, EntryKind>{{"f.txt", EntryKind::Regular}}));

    // A file is no folder to enter, and a missing name is missing.
    EXPECT_FALSE(top.OpenChild("plain.txt"));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(top.OpenChild("gone"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(top.KindOf("plain.txt"), EntryKind::Regular);
    EXPECT_FALSE(top.KindOf("gone"));

    // The root must be a folder.
    EXPECT_FALSE(pf::FolderListing::Open(pf::PathUtf8(root / "plain.txt")));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(ScanFiles, ListsAndReadsPastTheOldPathLimit) {
    // Twelve folders of 30 characters: more than 360 characters in all.
    fs::path deep = root;
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        names.push_back(std::string(28, static_cast<char>('a' + i)) + "_" + std::to_string(i % 10));
        deep /= names.back();
    }
    std::error_code ec;
    fs::create_directories(Long(deep), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_GT(pf::PathUtf8(deep).size(), 360u);
    {
        std::ofstream out(Long(deep / "deep.txt"), std::ios::binary);
        out << "4111 1111 1111 1111";
    }

    pf::FolderListing l = pf::FolderListing::Open(Root());
    ASSERT_TRUE(l);
    for (const auto& n : names) {
        l = l.OpenChild(n);
        ASSERT_TRUE(l) << n << ": " << errno;
    }
    EXPECT_EQ(ListAll(l), (std::map<std::string, EntryKind>{{"deep.txt", EntryKind::Regular}}));

    std::string rel;
    for (const auto& n : names) rel += n + "/";
    pf::Handle r = pf::OpenFolderHandle(Root());
    ASSERT_TRUE(r);
    pf::Handle f = pf::OpenFileBelow(r.get(), rel + "deep.txt");
    ASSERT_TRUE(f) << errno;
    char buf[64];
    EXPECT_EQ(pf::ReadSome(f.get(), buf, sizeof buf), 19);
    EXPECT_EQ(std::string(buf, 19), "4111 1111 1111 1111");
    // By name too, in one piece.
    pf::Handle g = pf::OpenFileNoFollow(pf::PathUtf8(deep / "deep.txt"), false);
    ASSERT_TRUE(g) << errno;
    EXPECT_EQ(pf::KindAndSizeOf(g.get())->size, 19u);
}

TEST_F(ScanFiles, ReadsAtOffsetsAndKeepsTrackOfThePosition) {
    Write(root / "f.bin", "0123456789");
    pf::Handle r = pf::OpenFolderHandle(Root());
    pf::Handle f = pf::OpenFileBelow(r.get(), "f.bin");
    ASSERT_TRUE(f) << errno;
    auto st = pf::KindAndSizeOf(f.get());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, pf::FileKind::Regular);
    EXPECT_EQ(st->size, 10u);

    char buf[16];
    EXPECT_EQ(pf::ReadAt(f.get(), buf, 3, 7), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(pf::ReadAt(f.get(), buf, 4, 10), 0) << "at the end";
    ASSERT_TRUE(pf::SeekTo(f.get(), 2));
    EXPECT_EQ(pf::PositionOf(f.get()), 2u);
    EXPECT_EQ(pf::ReadSome(f.get(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "2345");
    EXPECT_EQ(pf::PositionOf(f.get()), 6u);
}

TEST_F(ScanFiles, OpensOnlyFilesBelowTheRoot) {
    fs::create_directories(root / "sub" / "deeper");
    Write(root / "sub" / "deeper" / "a.txt", "a");
    pf::Handle r = pf::OpenFolderHandle(Root());
    ASSERT_TRUE(r);
    // Either separator between the parts.
    EXPECT_TRUE(pf::OpenFileBelow(r.get(), "sub/deeper/a.txt"));
#if defined(_WIN32)
    EXPECT_TRUE(pf::OpenFileBelow(r.get(), "sub\\deeper\\a.txt"));
#endif
    EXPECT_FALSE(pf::OpenFileBelow(r.get(), "sub/missing.txt"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(pf::OpenFileBelow(r.get(), "sub/deeper/a.txt/more"));

    // A folder in the file's place is refused at the open or by its kind.
    pf::Handle d = pf::OpenFileBelow(r.get(), "sub/deeper");
    if (d) {
        EXPECT_EQ(pf::KindAndSizeOf(d.get())->kind, pf::FileKind::Directory);
    } else {
        EXPECT_EQ(errno, EISDIR);
    }
}

TEST_F(ScanFiles, LinksAreListedAsLinksAndNeverEntered) {
    fs::create_directories(root / "real");
    Write(root / "real" / "secret.txt", "s");
    if (!MakeLink(root / "real", root / "tolink", true) ||
        !MakeLink(root / "real" / "secret.txt", root / "tofile", false))
        GTEST_SKIP() << "this account may make no links here";

    pf::FolderListing top = pf::FolderListing::Open(Root());
    auto entries = ListAll(top);
    EXPECT_EQ(entries["tolink"], EntryKind::Link);
    EXPECT_EQ(entries["tofile"], EntryKind::Link);
    EXPECT_FALSE(top.OpenChild("tolink"));
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;

    pf::Handle r = pf::OpenFolderHandle(Root());
    EXPECT_FALSE(pf::OpenFileBelow(r.get(), "tolink/secret.txt"));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(pf::OpenFileBelow(r.get(), "tofile"));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(pf::OpenFileNoFollow(pf::PathUtf8(root / "tofile"), false));
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(ScanFiles, AFileBeingScannedMayStillBeRenamedAndDeleted) {
    Write(root / "busy.txt", "data");
    pf::Handle r = pf::OpenFolderHandle(Root());
    pf::Handle f = pf::OpenFileBelow(r.get(), "busy.txt");
    ASSERT_TRUE(f) << errno;
    pf::Handle g = pf::OpenFileNoFollow(pf::PathUtf8(root / "busy.txt"), false);
    ASSERT_TRUE(g) << errno;

    // Another program writes, renames and deletes it while the scan holds it.
    std::error_code ec;
    { std::ofstream(root / "busy.txt", std::ios::binary | std::ios::app) << "more"; }
    fs::rename(root / "busy.txt", root / "moved.txt", ec);
    EXPECT_FALSE(ec) << "rename: " << ec.message();
    fs::remove(root / "moved.txt", ec);
    EXPECT_FALSE(ec) << "delete: " << ec.message();
    char buf[16];
    EXPECT_EQ(pf::ReadAt(f.get(), buf, sizeof buf, 0), 8);
}

TEST_F(ScanFiles, TemporaryFilesAreNewAndNamedWithTheirPrefix) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string path;
        pf::Handle h = pf::CreateTempFile(root, "tvxtmp", path);
        ASSERT_TRUE(h) << errno;
        EXPECT_EQ(pf::PathFromUtf8(path).parent_path(), root);
        EXPECT_EQ(pf::PathUtf8(pf::PathFromUtf8(path).filename()).rfind("tvxtmp", 0), 0u) << path;
        EXPECT_TRUE(seen.insert(path).second) << "a name given twice: " << path;
        ASSERT_TRUE(pf::WriteAll(h.get(), "abc"));
        char buf[4];
        EXPECT_EQ(pf::ReadAt(h.get(), buf, 3, 0), 3);
    }
    std::string none;
    EXPECT_FALSE(pf::CreateTempFile(root / "missing", "tvxtmp", none));
    EXPECT_TRUE(none.empty());
}

TEST(FixedDrives, AreDriveRootsOnWindowsAndTheRootElsewhere) {
    const auto drives = pf::FixedDrives();
#if defined(_WIN32)
    ASSERT_FALSE(drives.empty()) << "not even the system drive";
    for (const auto& d : drives) {
        ASSERT_EQ(d.size(), 3u) << d;
        EXPECT_EQ(d.substr(1), ":\\") << d;
    }
    const char* sys = std::getenv("SystemDrive");
    if (sys) {
        EXPECT_NE(std::find(drives.begin(), drives.end(), std::string(sys) + "\\"), drives.end());
    }
#else
    EXPECT_EQ(drives, std::vector<std::string>{"/"});
#endif
}

}  // namespace
