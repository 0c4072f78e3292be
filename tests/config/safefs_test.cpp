// Folder and file handling of a root-run agent on a host with other users:
// planted links and other accounts' folders are refused or not followed, and
// what they point at stays untouched.
#include "platform/safefs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/errors.h"
#include "config/foldersconfigs.h"
#include "config/logging.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tvx::CfgTree;
using tvx::FolderError;
namespace sf = tvx::safefs;

namespace {

// Used as a group id as well as a user id; it has to differ from root's 0 for the ownership cases
// to mean anything.
constexpr uid_t kOther = 65534;  // nobody

// A macro, not a function, because GTEST_SKIP returns from the function it is written in and must
// therefore leave the test body itself.
#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown to another account"

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the sticky and
// set-id bits beside the nine permission bits: a folder made with 01777 gives "1777".
std::string Mode(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    char buf[8];
    snprintf(buf, sizeof buf, "%o", st.st_mode & 07777);
    return buf;
}

// A file that can't be opened reads as an empty string, so comparing with known text also proves
// the file is still there.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Write(const fs::path& p, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the caller's next step.
    std::ofstream(p, std::ios::binary) << text;
}

// Owner first, then mode, because chown may clear set-id bits. The explicit chmod also makes the
// mode independent of the umask. Only the last folder gets this owner and mode; missing parents
// get the defaults. A failed ASSERT returns from this helper, not from the calling test.
void MakeDir(const fs::path& p, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Only FolderError is turned into text; another exception passes through and fails the test. The
// fixed text at the end lets a caller tell acceptance from a refusal.
std::string FolderErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const FolderError& e) {
        return e.what();
    }
    return "<no FolderError>";
}

// A victim folder the attacker wants emptied or opened up.
struct Victim {
    fs::path dir;
    // Owned by root with mode 0755, so a change of mode, or loss of the file inside, shows up in
    // ExpectUntouched.
    explicit Victim(const fs::path& d) : dir(d) {
        MakeDir(dir, 0755);
        Write(dir / "precious", "keep me");
    }
    // Sees the mode and the one file, not additional entries; tests that care about those look for
    // them separately.
    void ExpectUntouched() const {
        EXPECT_EQ(Mode(dir), "755");
        EXPECT_EQ(Read(dir / "precious"), "keep me");
    }
};

}  // namespace

TEST(SafeFs, TrustRuleForEachPartOfAFolderPath) {
    REQUIRE_ROOT();
    tvxtest::TempDir t("safefs");
    struct Case {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        // The same kind of folder can be fine in one role and refused in the other: 01777 owned by
        // root passes as an ancestor but not as the folder itself.
        bool asParent;        // the part is an ancestor (else the folder itself)
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"sticky root-owned ancestor, like /tmp", 01777, 0, 0, true, nullptr},
        {"ancestor writable by all, not sticky", 0777, 0, 0, true, "can be written by other"},
        {"ancestor of another account", 0755, kOther, 0, true, "owned by another account"},
        {"sticky ancestor of another account", 01777, kOther, 0, true, "owned by another account"},
        {"ancestor writable by a foreign group", 0775, 0, kOther, true, "can be written by other"},
        {"ancestor writable by root's group", 0775, 0, 0, true, nullptr},
        {"folder of another account", 0700, kOther, 0, false, "owned by another account"},
        {"folder writable by all, even sticky", 01777, 0, 0, false, "can be written by other"},
        {"own private folder", 0700, 0, 0, false, nullptr},
        {"own folder readable by others", 0755, 0, 0, false, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, since owner and mode left by one case would decide the next.
        fs::path part = t.path() / ("p" + std::to_string(n++));
        MakeDir(part, c.mode, c.uid, c.gid);
        // For an ancestor case the target is a folder that doesn't exist yet below the part, so
        // OpenDir has to judge the part before it makes anything.
        fs::path target = c.asParent ? part / "inner" : part;
        std::string msg = FolderErrorOf([&] { sf::OpenDir(target, sf::kPrivateDir); });
        if (c.refusal) {
            EXPECT_THAT(msg, HasSubstr(c.refusal));
            // The message must name the part at fault, which for an ancestor isn't the folder that
            // was asked for.
            EXPECT_THAT(msg, HasSubstr(part.string()));
            // Refused means untouched: nothing made inside, mode unchanged.
            EXPECT_FALSE(fs::exists(part / "inner"));
            char buf[8];
            // Same octal format as Mode(), so 0775 is compared as "775".
            snprintf(buf, sizeof buf, "%o", c.mode);
            EXPECT_EQ(Mode(part), buf);
        } else {
            EXPECT_EQ(msg, "<no FolderError>");
            if (c.asParent) {
                // The missing folder was made on the way, with the private mode that was passed
                // in.
                EXPECT_EQ(Mode(part / "inner"), "700");
            }
        }
    }
}

TEST(SafeFs, LinksOnTheWay) {
    REQUIRE_ROOT();
    tvxtest::TempDir t("safefs");
    Victim victim(t.path() / "victim");
    MakeDir(t.path() / "real", 0755);

    // A root-owned link among the ancestors is taken, its target checked too.
    fs::create_directory_symlink(t.path() / "real", t.path() / "rootlink");
    EXPECT_NO_THROW(sf::OpenDir(t.path() / "rootlink" / "made", 0700));
    // Looked up under the real folder, which shows that the link was followed and not replaced.
    EXPECT_EQ(Mode(t.path() / "real" / "made"), "700");

    // A link another account made is never followed.
    fs::create_directory_symlink(victim.dir, t.path() / "userlink");
    // lchown changes the owner of the link itself; chown would follow it and hand the victim
    // folder to the other account.
    ASSERT_EQ(::lchown((t.path() / "userlink").c_str(), kOther, kOther), 0);
    EXPECT_THAT(FolderErrorOf([&] { sf::OpenDir(t.path() / "userlink" / "x", 0700); }),
                HasSubstr("symbolic link owned by another account"));

    // The folder itself is never a link, whoever made it.
    EXPECT_THAT(FolderErrorOf([&] { sf::OpenDir(t.path() / "rootlink", 0700); }),
                HasSubstr("is a symbolic link"));

    // A trusted link into an untrusted place does not launder it.
    MakeDir(t.path() / "open", 0777);
    // The link belongs to root and would pass alone, so the refusal has to come from the mode of
    // the folder it leads to.
    fs::create_directory_symlink(t.path() / "open", t.path() / "toopen");
    EXPECT_THAT(FolderErrorOf([&] { sf::OpenDir(t.path() / "toopen" / "x", 0700); }),
                HasSubstr("can be written by other"));
    victim.ExpectUntouched();
    EXPECT_FALSE(fs::exists(victim.dir / "x"));
}

TEST(SafeFs, PrePlantedDefaultTemporaryFolderIsRefused) {
    REQUIRE_ROOT();
    tvxtest::TempDir t("safefs");
    const fs::path sysTmp = t.path() / "tmp";  // stands for /tmp
    MakeDir(sysTmp, 01777);
    // Stays in force after this test's objects are gone, so the last line of the test resets it.
    tvx::SetDefaultTempBase(sysTmp);
    Victim victim(t.path() / "profile.d");

    struct Plant {
        const char* name;
        // Run inside the loop, after the previous plant is removed, and not when the table is
        // built; the captured paths must outlive the table.
        std::function<void()> make;
        const char* refusal;
    } plants[] = {
        {"Brinvale made by a user, Agent a link in it",
         [&] {
             MakeDir(sysTmp / "Brinvale", 0755, kOther, kOther);
             fs::create_directory_symlink(victim.dir, sysTmp / "Brinvale" / "Agent");
             ASSERT_EQ(::lchown((sysTmp / "Brinvale" / "Agent").c_str(), kOther, kOther), 0);
         },
         "owned by another account"},
        {"Brinvale a link made by a user",
         [&] {
             fs::create_directory_symlink(victim.dir, sysTmp / "Brinvale");
             ASSERT_EQ(::lchown((sysTmp / "Brinvale").c_str(), kOther, kOther), 0);
         },
         "symbolic link owned by another account"},
        {"Brinvale open to everyone", [&] { MakeDir(sysTmp / "Brinvale", 0777); },
         "can be written by other accounts"},
        {"Agent made by a user in the agent's Brinvale",
         [&] {
             // This level belongs to root and is private, so it passes and the refusal must come
             // from the folder below it.
             MakeDir(sysTmp / "Brinvale", 0700);
             MakeDir(sysTmp / "Brinvale" / "Agent", 0700, kOther, kOther);
         },
         "owned by another account"},
    };
    for (const auto& p : plants) {
        SCOPED_TRACE(p.name);
        // remove_all deletes a link without following it, so clearing a plant leaves the victim
        // folder alone.
        fs::remove_all(sysTmp / "Brinvale");
        p.make();
        // Gives app and root folders but no temporary one, so InitDirs falls back to the default
        // base set above.
        CfgTree cfg = {
            {"dirs",
             {{"app", (t.path() / "app").string()}, {"root", (t.path() / "var").string()}}}};
        std::vector<std::string> log;
        std::string msg = FolderErrorOf([&] { tvx::InitDirs("Agent", cfg, log); });
        EXPECT_THAT(msg, HasSubstr(p.refusal));
        EXPECT_THAT(msg, HasSubstr("section [dirs]"));
        // The refusal has to be in the log before the exception leaves InitDirs: its last entry is
        // the error.
        EXPECT_THAT(log.back(), HasSubstr("ERR  - "));
        victim.ExpectUntouched();
        // The first entry read must still be the original file.
        EXPECT_EQ(fs::directory_iterator(victim.dir)->path().filename(), "precious");
    }
    tvx::SetDefaultTempBase(std::nullopt);
}

TEST(SafeFs, FilesAreNotWrittenThroughLinksOrIntoOtherNames) {
    REQUIRE_ROOT();
    tvxtest::TempDir t("safefs");
    const fs::path dir = t.path() / "logs";
    MakeDir(dir, 0750);
    const fs::path victim = t.path() / "shadow";
    Write(victim, "root:x:0:0\n");
    // Differs from the 0600 asked for below, so a mode applied to the victim through a link would
    // be noticed at the end.
    ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);

    // Each write mode is tried on its own: a refusal in one says nothing about the others.
    for (auto how : {sf::WriteMode::Append, sf::WriteMode::Truncate, sf::WriteMode::Exclusive}) {
        // Removes the link and not its target; create_symlink fails when the name already exists.
        fs::remove(dir / "f");
        fs::create_symlink(victim, dir / "f");
        EXPECT_THAT(FolderErrorOf([&] { sf::OpenWrite(dir / "f", 0600, how); }),
                    HasSubstr("symbolic link"));
    }
    fs::remove(dir / "f");
    // A hard link is a regular file with root as owner, so neither the link test nor the owner
    // test can catch it; what gives it away is the link count. Truncating it would empty the
    // victim.
    fs::create_hard_link(victim, dir / "f");
    EXPECT_THAT(FolderErrorOf([&] { sf::OpenWrite(dir / "f", 0600, sf::WriteMode::Truncate); }),
                HasSubstr("hard links"));
    fs::remove(dir / "f");
    Write(dir / "f", "theirs");
    ASSERT_EQ(::chown((dir / "f").c_str(), kOther, kOther), 0);
    EXPECT_THAT(FolderErrorOf([&] { sf::OpenWrite(dir / "f", 0600, sf::WriteMode::Truncate); }),
                HasSubstr("owned by another account"));
    // The old text is still there, so the owner was checked before anything was truncated.
    EXPECT_EQ(Read(dir / "f"), "theirs");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // would block a plain open
    EXPECT_THAT(FolderErrorOf([&] { sf::OpenWrite(dir / "fifo", 0600, sf::WriteMode::Append); }),
                HasSubstr("not a regular file"));

    EXPECT_EQ(Read(victim), "root:x:0:0\n");
    EXPECT_EQ(Mode(victim), "640");

    // The agent's own file: made with the mode asked, whatever the umask, and
    // brought down to it when it was wider.
    {
        // The braces close the descriptor before the mode is changed and the file is opened again.
        auto fd = sf::OpenWrite(dir / "own.log", sf::kGroupFile, sf::WriteMode::Append);
        ASSERT_TRUE(sf::WriteAll(fd.get(), "one\n"));
    }
    ASSERT_EQ(::chmod((dir / "own.log").c_str(), 0666), 0);
    {
        auto fd = sf::OpenWrite(dir / "own.log", sf::kGroupFile, sf::WriteMode::Append);
        ASSERT_TRUE(sf::WriteAll(fd.get(), "two\n"));
    }
    // The second open in Append mode kept the first line.
    EXPECT_EQ(Read(dir / "own.log"), "one\ntwo\n");
    // It was widened to 0666 between the two opens; the second one brought it back to 640.
    EXPECT_EQ(Mode(dir / "own.log"), "640");
    {
        auto fd = sf::OpenWrite(dir / "own.log", sf::kPrivateFile, sf::WriteMode::Truncate);
        ASSERT_TRUE(sf::WriteAll(fd.get(), "3"));
    }
    // Eight bytes were there before; a write without truncation would leave the tail of the old
    // text after the "3".
    EXPECT_EQ(Read(dir / "own.log"), "3");
}

// Needs no root: the link belongs to the account that runs the test and is refused all the same.
TEST(SafeFs, LogFileLinkIsNotFollowed) {
    tvxtest::TempDir t("safefs");
    const fs::path logs = t.path() / "logs";
    fs::create_directory(logs);
    const fs::path victim = t.path() / "victim.conf";
    Write(victim, "setting=1\n");
    fs::create_symlink(victim, logs / "tarvexagent.log");
    CfgTree cfg = {{"dirs", {{"log", logs.string()}}}, {"logging", {{"file_level", "DEBUG"}}}};
    try {
        tvx::logging::InitLogger(&cfg, std::string("tarvexagent.log"));
        // Reached only when nothing was thrown; FAIL also ends the test.
        FAIL() << "the log file was opened through a link";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("symbolic link"));
    }
    EXPECT_EQ(Read(victim), "setting=1\n");
    // The link is left in place, neither deleted nor replaced by a fresh log file.
    EXPECT_TRUE(fs::is_symlink(logs / "tarvexagent.log"));
}

TEST(SafeFs, EmptyingNeverCrossesALink) {
    tvxtest::TempDir t("safefs");
    const fs::path dir = t.path() / "temp";
    fs::create_directories(dir / "a" / "b" / "c");
    Write(dir / "a" / "b" / "c" / "f", "x");
    Write(dir / "top", "y");
    const fs::path outside = t.path() / "outside";
    fs::create_directories(outside / "sub");
    Write(outside / "sub" / "keep", "z");
    // Links at the top, two levels down and to a single file, so both the first level and the
    // recursion meet one. The links themselves must go, their targets must stay.
    fs::create_directory_symlink(outside, dir / "dirlink");
    fs::create_directory_symlink(outside, dir / "a" / "b" / "deeplink");
    fs::create_symlink(outside / "sub" / "keep", dir / "filelink");

    // The descriptor stays open after the emptying and serves the RemoveAt calls below, since the
    // folder itself isn't removed.
    auto fd = sf::OpenDir(dir);
    std::vector<std::string> failed;
    int fails = sf::EmptyDirAt(fd.get(), dir,
                               [&](const fs::path& p, int) { failed.push_back(p.string()); });
    // Failures are both counted in the result and reported through the callback; neither may show
    // one.
    EXPECT_EQ(fails, 0);
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(Read(outside / "sub" / "keep"), "z");

    // RemoveAt takes names only, never a path that leaves the folder.
    EXPECT_EQ(sf::RemoveAt(fd.get(), "../outside", dir / "../outside"), 1);
    // 1 stands for a failure, and 0 also covers a name that is already gone, as the next line
    // shows. The sibling folder in the first call really exists, so following that path would have
    // deleted something.
    EXPECT_EQ(sf::RemoveAt(fd.get(), "..", dir / ".."), 1);
    EXPECT_EQ(sf::RemoveAt(fd.get(), "missing", dir / "missing"), 0);
    EXPECT_TRUE(fs::exists(outside / "sub" / "keep"));
}

TEST(SafeFs, OpenNoLinksAtRefusesALinkInAnyPart) {
    tvxtest::TempDir d{"nolinks"};
    const fs::path r = d.path();
    fs::create_directories(r / "a" / "b");
    std::ofstream(r / "a" / "b" / "f") << "x";
    fs::create_directory_symlink(r / "a", r / "la");
    fs::create_directory_symlink(r / "a" / "b", r / "a" / "lb");
    fs::create_symlink(r / "a" / "b" / "f", r / "a" / "b" / "lf");
    sf::UniqueFd root(::open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    struct {
        const char* rel;
        int err;  // 0: opens
    } cases[] = {
        {"a/b/f", 0},         {"la/b/f", ELOOP},      {"a/lb/f", ELOOP},  {"a/b/lf", ELOOP},
        {"a/b/gone", ENOENT}, {"a/../a/b/f", EINVAL}, {"/a/b/f", EINVAL}, {"", EINVAL},
    };
    for (bool openat2 : {true, false})
        for (const auto& c : cases) {
            errno = 0;
            sf::UniqueFd fd(sf::OpenNoLinksAt(root.get(), c.rel, O_RDONLY, openat2));
            const int err = errno;
            EXPECT_EQ(bool(fd), c.err == 0) << c.rel << " openat2=" << openat2;
            if (c.err) {
                EXPECT_EQ(err, c.err) << c.rel << " openat2=" << openat2;
            }
        }
}
