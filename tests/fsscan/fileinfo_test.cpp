// Top-level file information on Linux: fields, times, owner cache, failures.
#include "fsscan/fileinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsscan_testutil.h"

namespace {

using namespace tvx;
using nlohmann::json;
namespace fs = std::filesystem;

// Checks the record GetTLinfo builds for a file on disk: the full record of nine fields, the
// three-field record for a path that is gone, and how owner names are looked up. The tests share
// the process-wide OwnerCache, whose lookup counter they read, so the fixture resets it before and
// after each test and also removes a replaced lookup function. Each test works on files in its own
// temporary folder.
class FileInfoTest : public ::testing::Test {
protected:
    void SetUp() override { OwnerCache::Global().ResetForTests(); }
    void TearDown() override {
        OwnerCache::Global().SetLookupForTests({});
        OwnerCache::Global().ResetForTests();
    }
    tvxtest::TempDir dir{"tvx-tl"};
};

TEST_F(FileInfoTest, RecordOfAFile) {
    fs::path p = dir.path() / "a.bin";
    fstest::WriteFile(p, std::string(1234, 'x'));
    // Times with a fraction: 0.9 s past a whole second is dropped, never rounded up.
    struct timespec ts[2] = {{1700000000, 900000000}, {1600000000, 999999999}};
    // The first entry is the access time and the second the modification time. The fractions .9
    // and .999999999 would both move to the next second if the code rounded.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    struct stat st {};
    // Read after utimensat, because setting the times also moves the change time, which cannot be
    // set by hand.
    ASSERT_EQ(::stat(p.c_str(), &st), 0);

    json tl = GetTLinfo(p.string(), "/shown/a.bin");
    EXPECT_EQ(tl["tlpath"], "/shown/a.bin");
    EXPECT_EQ(tl["fsize"], 1234);
    EXPECT_EQ(tl["atime"], 1700000000);
    EXPECT_EQ(tl["mtime"], 1600000000);
    EXPECT_EQ(tl["ctime"], static_cast<int64_t>(st.st_ctime));
    EXPECT_EQ(tl["owner"], LookupUserName(getuid()));
    EXPECT_EQ(tl["domain"], "");
    EXPECT_TRUE(tl.contains("sidtype") && tl["sidtype"].is_null());
    EXPECT_EQ(tl["hostname"], TLHostName());
    EXPECT_EQ(tl.size(), 9u);
    EXPECT_FALSE(TLHostName().empty());
    EXPECT_TRUE(WindowsGetStat(p.string()).empty());
    EXPECT_TRUE(WindowsGetOwner(p.string()).empty());
}

TEST_F(FileInfoTest, VanishedFileGetsTheFailureRecord) {
    json tl = GetTLinfo((dir.path() / "gone").string(), "/shown/gone");
    EXPECT_EQ(tl.size(), 3u);
    EXPECT_EQ(tl["path"], "/shown/gone");
    EXPECT_EQ(tl["hostname"], TLHostName());
    const std::string owner = tl["owner"];
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(owner.rfind("ERROR:OSError(", 0), 0u) << owner;
    EXPECT_NE(owner.find("No such file or directory"), std::string::npos) << owner;
}

TEST_F(FileInfoTest, OneLookupPerOwner) {
    fs::path a = dir.path() / "a", b = dir.path() / "b";
    fstest::WriteFile(a, "1");
    fstest::WriteFile(b, "2");
    EXPECT_EQ(GetTLinfo(a.string(), "a")["owner"], LookupUserName(getuid()));
    EXPECT_EQ(GetTLinfo(b.string(), "b")["owner"], LookupUserName(getuid()));
    // Two files with one owner cost one lookup. The direct LookupUserName calls above do not
    // count.
    EXPECT_EQ(OwnerCache::Global().lookups(), 1);
}

TEST_F(FileInfoTest, OwnerWithoutAUserEntryIsRetriedEveryTime) {
    fs::path a = dir.path() / "a", b = dir.path() / "b";
    fstest::WriteFile(a, "1");
    fstest::WriteFile(b, "22");
    uid_t stranger = 54321;
    ASSERT_THROW(LookupUserName(stranger), TvxError)
        << "uid 54321 has a user entry on this machine";
    // A group of -1 leaves the group as it is.
    if (::chown(a.c_str(), stranger, static_cast<gid_t>(-1)) != 0 ||
        ::chown(b.c_str(), stranger, static_cast<gid_t>(-1)) != 0) {
        // Without the right to give files away, stand in for the user database.
        OwnerCache::Global().SetLookupForTests([](uid_t u) -> std::string {
            throw TvxError("KeyError", "getpwuid(): uid not found: " + std::to_string(u), false);
        });
    }
    json ta = GetTLinfo(a.string(), "a");
    json tb = GetTLinfo(b.string(), "b");
    EXPECT_EQ(
        ta["owner"].get<std::string>().rfind("ERROR: KeyError('getpwuid(): uid not found: ", 0), 0u)
        << ta["owner"];
    EXPECT_EQ(ta["fsize"], 1);
    EXPECT_EQ(tb["fsize"], 2);
    EXPECT_EQ(ta.size(), 9u);
    // Both files have the same uid, yet the count is 2: a failed lookup is not kept, unlike the
    // successful one in OneLookupPerOwner.
    EXPECT_EQ(OwnerCache::Global().lookups(), 2);
}

}  // namespace
