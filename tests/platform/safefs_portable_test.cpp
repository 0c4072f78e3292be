// The safe folder walk on every system: what the agent makes is its own,
// what it removes stays inside the folder, and a planted link is never
// followed (where this account may make links at all).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "config/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/safefs.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
namespace sf = tvx::safefs;
namespace pf = tvx::platform;
using ::testing::HasSubstr;

namespace {

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string FolderErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const tvx::FolderError& e) {
        return e.what();
    }
    return "";
}

// A link to `target` at `at`, or false where the account may make none
// (Windows without the right, some Wine versions).
bool MakeLink(const fs::path& target, const fs::path& at, bool dir) {
    std::error_code ec;
    if (dir)
        fs::create_directory_symlink(target, at, ec);
    else
        fs::create_symlink(target, at, ec);
    return !ec;
}

class SafeFsPortable : public ::testing::Test {
protected:
    // The agent's own folder below the system's temporary folder: the
    // folders above it are the system's.
    tvxtest::TempDir tmp{"tvxsafefs"};
    fs::path base = tmp.path() / "agent";
    void SetUp() override { sf::OpenDir(base, sf::kPrivateDir); }
};

TEST_F(SafeFsPortable, CreatesMissingPartsAndWritesInThem) {
    const fs::path deep = base / "a" / "b" / "c";
    sf::UniqueFd dir = sf::OpenDir(deep, sf::kPrivateDir);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(fs::is_directory(deep));
    {
        sf::UniqueFd f = sf::OpenWriteAt(dir.get(), "x.txt", sf::kPrivateFile,
                                         sf::WriteMode::Exclusive, deep / "x.txt");
        ASSERT_TRUE(pf::WriteAll(f.get(), "one\n"));
    }
    {
        sf::UniqueFd f = sf::OpenWriteAt(dir.get(), "x.txt", sf::kPrivateFile,
                                         sf::WriteMode::Append, deep / "x.txt");
        ASSERT_TRUE(pf::WriteAll(f.get(), "two\n"));
    }
    EXPECT_EQ(Read(deep / "x.txt"), "one\ntwo\n");
    // The agent's file is its own: nobody else may read it.
    auto st = pf::LinkStatus(deep / "x.txt");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, pf::FileKind::Regular);
    EXPECT_FALSE(st->othersMayRead);
    // Exclusive refuses what exists; Truncate empties it.
    EXPECT_THAT(FolderErrorOf([&] {
                    sf::OpenWriteAt(dir.get(), "x.txt", sf::kPrivateFile, sf::WriteMode::Exclusive,
                                    deep / "x.txt");
                }),
                HasSubstr("x.txt"));
    sf::OpenWriteAt(dir.get(), "x.txt", sf::kPrivateFile, sf::WriteMode::Truncate, deep / "x.txt");
    EXPECT_EQ(Read(deep / "x.txt"), "");
}

TEST_F(SafeFsPortable, RefusesAFolderWhereAFileMustBe) {
    fs::create_directory(base / "d");
    sf::UniqueFd dir = sf::OpenDir(base);
    EXPECT_THAT(FolderErrorOf([&] {
                    sf::OpenWriteAt(dir.get(), "d", sf::kPrivateFile, sf::WriteMode::Append,
                                    base / "d");
                }),
                HasSubstr("not a regular file"));
    Write(base / "f", "x");
    EXPECT_THAT(FolderErrorOf([&] { sf::OpenDir(base / "f"); }), HasSubstr("not a folder"));
}

TEST_F(SafeFsPortable, EntriesAreListedRenamedAndRemoved) {
    sf::UniqueFd dir = sf::OpenDir(base);
    Write(base / "a", "1");
    Write(base / "b", "2");
    fs::create_directories(base / "t" / "u");
    Write(base / "t" / "u" / "deep", "3");
    const auto names = sf::ListDirAt(dir.get(), base);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"a", "b", "t"}));
    EXPECT_EQ(sf::KindAt(dir.get(), "a"), pf::FileKind::Regular);
    EXPECT_EQ(sf::KindAt(dir.get(), "t"), pf::FileKind::Directory);
    ASSERT_TRUE(sf::RenameAt(dir.get(), "a", "b"));  // replaces b
    EXPECT_EQ(Read(base / "b"), "1");
    EXPECT_FALSE(fs::exists(base / "a"));
    ASSERT_TRUE(sf::UnlinkAt(dir.get(), "b"));
    EXPECT_FALSE(sf::UnlinkAt(dir.get(), "b"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sf::RemoveAt(dir.get(), "missing", base / "missing"), 0);
    std::string why;
    EXPECT_EQ(sf::RemoveAt(dir.get(), "t", base / "t",
                           [&](const fs::path& p, int e) { why += pf::PathUtf8(p) + ": " + std::to_string(e) + "\n"; }),
              0)
        << why;
    EXPECT_TRUE(fs::is_empty(base));
    // A name that leaves the folder is refused, not resolved.
    int err = 0;
    EXPECT_EQ(sf::RemoveAt(dir.get(), "..", base / "..", [&](const fs::path&, int e) { err = e; }), 1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_TRUE(fs::exists(base));
}

TEST_F(SafeFsPortable, SetAsideKeepsTheFileAndItsCompanions) {
    Write(base / "store.db", "db");
    Write(base / "store.db-wal", "wal");
    const fs::path aside = sf::SetAside(base / "store.db");
    EXPECT_FALSE(fs::exists(base / "store.db"));
    EXPECT_EQ(Read(aside), "db");
    fs::path wal = aside;
    wal += "-wal";
    EXPECT_EQ(Read(wal), "wal");
    EXPECT_THAT(pf::PathUtf8(aside.filename()), HasSubstr("store.db.corrupt-"));
}

TEST_F(SafeFsPortable, PlantedLinksAreNeverFollowed) {
    tvxtest::TempDir outside{"tvxoutside"};
    Write(outside.path() / "victim", "keep");
    if (!MakeLink(outside.path(), base / "dirlink", true) ||
        !MakeLink(outside.path() / "victim", base / "filelink", false))
        GTEST_SKIP() << "this account may not make links here";
    sf::UniqueFd dir = sf::OpenDir(base);
    EXPECT_THAT(FolderErrorOf([&] { sf::OpenDir(base / "dirlink"); }), HasSubstr("link"));
    EXPECT_THAT(FolderErrorOf([&] {
                    sf::OpenWriteAt(dir.get(), "filelink", sf::kPrivateFile, sf::WriteMode::Truncate,
                                    base / "filelink");
                }),
                HasSubstr("symbolic link"));
    EXPECT_FALSE(pf::ReadSmallFile(base / "filelink", 100));
    EXPECT_EQ(errno, ELOOP);
    // Emptying the folder removes the links, not what they point at.
    EXPECT_EQ(sf::EmptyDirAt(dir.get(), base), 0);
    EXPECT_TRUE(fs::is_empty(base));
    EXPECT_EQ(Read(outside.path() / "victim"), "keep");
}

TEST(PlatformFiles, SmallFilesAreReadWhole) {
    tvxtest::TempDir tmp{"tvxfiles"};
    const fs::path f = tmp.path() / "f";
    Write(f, std::string(100, 'x'));
    EXPECT_EQ(pf::ReadSmallFile(f, 100).value_or(""), std::string(100, 'x'));
    EXPECT_FALSE(pf::ReadSmallFile(f, 99));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_FALSE(pf::ReadSmallFile(tmp.path(), 100));
    EXPECT_FALSE(pf::ReadSmallFile(tmp.path() / "missing", 100));
    EXPECT_EQ(errno, ENOENT);
    // A new file only: an existing name is EEXIST.
    EXPECT_FALSE(pf::CreateNewFile(f, 0600));
    EXPECT_EQ(errno, EEXIST);
    {
        pf::Handle h = pf::CreateNewFile(tmp.path() / "g", 0600);
        ASSERT_TRUE(h);
        EXPECT_TRUE(pf::WriteAll(h.get(), "abc") && pf::SyncFile(h.get()));
        EXPECT_TRUE(pf::CloseChecked(h));
    }
    ASSERT_TRUE(pf::HardLink(tmp.path() / "g", tmp.path() / "h"));
    EXPECT_FALSE(pf::HardLink(tmp.path() / "g", tmp.path() / "h"));
    EXPECT_EQ(errno, EEXIST);
    ASSERT_TRUE(pf::RenameReplace(tmp.path() / "h", f));
    EXPECT_EQ(Read(f), "abc");
    EXPECT_TRUE(pf::RemoveFile(f));
    EXPECT_FALSE(pf::RemoveFile(f));
    EXPECT_EQ(errno, ENOENT);
}

// Reads at an offset leave the file position alone: a reader that seeks on
// its own (the PST tool's store) and sequential reads can share a handle.
TEST(PlatformFiles, ReadsAtAnOffsetWithoutMovingThePosition) {
    tvxtest::TempDir tmp{"tvxfiles"};
    const fs::path f = tmp.path() / "f";
    Write(f, "0123456789");
    pf::Handle h = pf::OpenForRead(f);
    ASSERT_TRUE(h);
    char buf[8] = {};
    EXPECT_EQ(pf::ReadAt(h.get(), 6, buf, sizeof buf), 4);  // cut at the end
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(pf::ReadAt(h.get(), 2, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "234");
    EXPECT_EQ(pf::ReadAt(h.get(), 10, buf, 1), 0);
    EXPECT_EQ(pf::ReadAt(h.get(), uint64_t{1} << 40, buf, 1), 0);
    EXPECT_EQ(pf::ReadUpTo(h.get(), 3).value_or(""), "012");
}

// The status names the very file (what a scan compares to see that the file
// it opened by name is the one it checked) and carries the file's own times.
TEST(PlatformFiles, StatusTellsWhichFileItIsAndWhenItChanged) {
    tvxtest::TempDir tmp{"tvxfiles"};
    const fs::path a = tmp.path() / "a", b = tmp.path() / "b", second = tmp.path() / "a2";
    const int64_t before = std::time(nullptr) - 5;
    Write(a, "12345");
    Write(b, "x");
    ASSERT_TRUE(pf::HardLink(a, second));
    pf::Handle h = pf::OpenForRead(a);
    ASSERT_TRUE(h);
    const auto open = pf::StatusOf(h.get());
    const auto byName = pf::Status(a), other = pf::Status(b), alias = pf::Status(second);
    ASSERT_TRUE(open && byName && other && alias);
    auto same = [](const pf::FileStatus& x, const pf::FileStatus& y) {
        return x.device == y.device && x.fileId == y.fileId;
    };
    EXPECT_NE(open->fileId, 0u);
    EXPECT_TRUE(same(*open, *byName));
    EXPECT_TRUE(same(*open, *alias));
    EXPECT_FALSE(same(*open, *other));
    EXPECT_EQ(open->size, 5u);
    const int64_t after = std::time(nullptr) + 5;
    for (int64_t t : {open->mtime, open->atime, open->ctime}) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
}

}  // namespace
