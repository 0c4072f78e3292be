#include "fsscan/dirwalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "config/errors.h"
#include "fsscan/iowrapper.h"

namespace fs = std::filesystem;
using namespace tvx::fsscan;

namespace {

struct Tree {
    fs::path root;
    explicit Tree(const std::string& tag = "") {
        root = fs::temp_directory_path() /
               ("tvx-walk-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + tag);
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~Tree() {
        std::error_code ec;
        fs::permissions(root, fs::perms::all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
    void File(const std::string& rel) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << "x";
    }
    void Dir(const std::string& rel) { fs::create_directories(root / rel); }
    std::string P(const std::string& rel) const {
        return rel.empty() ? root.string() : (root / rel).string();
    }
};

std::vector<WalkEntry> WalkAll(DirWalk& w) {
    std::vector<WalkEntry> out;
    while (auto e = w.Next()) out.push_back(*e);
    return out;
}

// All three fields form the key, so two entries for one path, such as folder and foldererror,
// still get a fixed order.
std::vector<WalkEntry> Sorted(std::vector<WalkEntry> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return std::tie(a.path, a.cls, a.reason) < std::tie(b.path, b.cls, b.reason);
    });
    return v;
}

}  // namespace

TEST(DirWalk, FileBlacklistsInOrder) {
    Tree t;
    for (const char* f : {"README", "REPORT.TXT", "License.RTF", "a.exe", ".profile", "b.txt.EXE"})
        t.File(f);
    WalkSettings s;
    // The lists hold lower case while the files mix cases, so matches must ignore case. Only the
    // last extension counts: b.txt.EXE is refused as exe in the first case and is not accepted as
    // txt in the second.
    s.bl_file_names = {"license.rtf"};
    s.bl_file_ext = {"exe"};
    struct {
        std::set<std::string> only;
        std::vector<WalkEntry> expect;
    } cases[] = {
        {{},
         {{t.P(""), "folder", ""},
          {t.P(".profile"), "file", ""},
          {t.P("License.RTF"), "blacklisted", "bl_file_names"},
          {t.P("README"), "file", ""},
          {t.P("REPORT.TXT"), "file", ""},
          {t.P("a.exe"), "blacklisted", "bl_file_ext"},
          {t.P("b.txt.EXE"), "blacklisted", "bl_file_ext"}}},
        {{"txt"},
         {{t.P(""), "folder", ""},
          {t.P(".profile"), "blacklisted", "!bl_only_ext"},
          {t.P("License.RTF"), "blacklisted", "!bl_only_ext"},
          {t.P("README"), "blacklisted", "!bl_only_ext"},
          {t.P("REPORT.TXT"), "file", ""},
          {t.P("a.exe"), "blacklisted", "!bl_only_ext"},
          {t.P("b.txt.EXE"), "blacklisted", "!bl_only_ext"}}},
    };
    for (auto& c : cases) {
        // The other two lists stay filled, so the second case also proves precedence: License.RTF
        // and a.exe are on them, yet the reason given is !bl_only_ext.
        s.bl_only_ext = c.only;
        DirWalk w(t.P(""), true, s);
        EXPECT_EQ(Sorted(WalkAll(w)), Sorted(c.expect));
    }
}

TEST(DirWalk, DepthFirstRecursionLimitAndFolderOnlyPass) {
    Tree t;
    t.File("A/B/C/deep.txt");
    t.File("A/a.txt");
    t.File("Z/z.txt");
    WalkSettings s;
    // With a limit of 2 the root and its direct subfolders are listed. A/B is one level deeper, so
    // it appears itself but nothing below it does.
    s.recurse_limit = 2;
    DirWalk w(t.P(""), true, s);
    auto all = WalkAll(w);
    EXPECT_EQ(Sorted(all), Sorted({{t.P(""), "folder", ""},
                                   {t.P("A"), "folder", ""},
                                   {t.P("A/B"), "folder", ""},  // reported, not listed
                                   {t.P("A/a.txt"), "file", ""},
                                   {t.P("Z"), "folder", ""},
                                   {t.P("Z/z.txt"), "file", ""}}));
    // Each folder's subtree comes right after the folder itself.
    auto pos = [&](const std::string& rel) {
        return std::find_if(all.begin(), all.end(), [&](auto& e) { return e.path == t.P(rel); }) -
               all.begin();
    };
    EXPECT_EQ(pos("Z/z.txt"), pos("Z") + 1);
    // Either of the two may come first, but B is not listed, so nothing may stand between them. A
    // missing path would give the position past the end.
    EXPECT_LT(std::abs(pos("A/a.txt") - pos("A/B")), 2);

    // With false as second argument the walk leaves out files, and what remains must equal the
    // folder entries of the full walk.
    DirWalk folders(t.P(""), false, s);
    std::vector<WalkEntry> expectFolders;
    for (auto& e : all)
        if (e.cls == "folder") expectFolders.push_back(e);
    EXPECT_EQ(Sorted(WalkAll(folders)), Sorted(expectFolders));
}

TEST(DirWalk, PathFragmentsSymlinksAndErrors) {
    Tree t;
    t.File("proc/1/status");
    t.File("proc/direct.txt");
    t.Dir("locked");
    t.File("target/inside.txt");
    fs::create_directory_symlink(t.root / "target", t.root / "link");
    WalkSettings s;
    s.bl_paths = {"/proc/"};
    DirWalk w(t.P(""), true, s);
    auto all = Sorted(WalkAll(w));
    // "/proc/" does not match the folder proc itself, but everything below it.
    EXPECT_NE(std::find(all.begin(), all.end(), WalkEntry{t.P("proc"), "folder", ""}), all.end());
    EXPECT_NE(
        std::find(all.begin(), all.end(), WalkEntry{t.P("proc/1"), "blacklisted", "bl_paths"}),
        all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), WalkEntry{t.P("proc/direct.txt"), "file", ""}),
              all.end());
    // A link to a folder is never a folder, nor a file to open: it is reported.
    EXPECT_NE(
        std::find(all.begin(), all.end(), WalkEntry{t.P("link"), "blacklisted", kReasonSymlink}),
        all.end());
    for (auto& e : all) EXPECT_EQ(e.path.find("link/"), std::string::npos) << e.path;

    // A folder that cannot be listed gives "folder" then "foldererror"; the
    // walk goes on. Root bypasses modes, so swap the folder for a dangling
    // entry that vanishes between listing and entering.
    Tree t2;
    t2.Dir("gone");
    t2.File("keep.txt");
    WalkSettings s2;
    DirWalk w2(t2.P(""), true, s2);
    std::vector<WalkEntry> seen;
    while (auto e = w2.Next()) {
        seen.push_back(*e);
        // Next hands out the folder before listing it, so removing it here makes the following
        // listing fail with ENOENT. The folder is empty, which fs::remove requires.
        if (e->path == t2.P("gone") && e->cls == "folder") fs::remove(t2.root / "gone");
    }
    bool errSeen = false;
    for (auto& e : seen)
        if (e.path == t2.P("gone") && e.cls == "foldererror") {
            errSeen = true;
            EXPECT_EQ(e.reason, OsErrorText(ENOENT, t2.P("gone")));
        }
    EXPECT_TRUE(errSeen);
    EXPECT_NE(std::find(seen.begin(), seen.end(), WalkEntry{t2.P("keep.txt"), "file", ""}),
              seen.end());
}

TEST(DirWalk, FoldersSwappedForLinksAfterListingAreNeverEntered) {
    // Outside the root: folders of the same names, with files of their own.
    Tree outside("-outside");
    outside.File("c/planted.txt");
    outside.File("fake/b/planted.txt");
    WalkSettings s;
    auto walkSwapping = [&](Tree& t, const std::string& when, const std::function<void()>& swap) {
        DirWalk w(t.P(""), true, s);
        std::vector<WalkEntry> seen;
        while (auto e = w.Next()) {
            seen.push_back(*e);
            if (e->path == t.P(when) && e->cls == "folder") swap();
        }
        for (const auto& e : seen) EXPECT_EQ(e.path.find("planted"), std::string::npos) << e.path;
        return seen;
    };

    // The folder itself, between its listing and its opening: refused.
    Tree t1("-1");
    t1.File("a/c/in.txt");
    auto seen = walkSwapping(t1, "a/c", [&] {
        fs::rename(t1.root / "a" / "c", outside.root / "c-moved");
        fs::create_directory_symlink(outside.root / "c", t1.root / "a" / "c");
    });
    auto err = std::find_if(seen.begin(), seen.end(), [&](const WalkEntry& e) {
        return e.path == t1.P("a/c") && e.cls == "foldererror";
    });
    ASSERT_NE(err, seen.end());
    EXPECT_EQ(err->reason, OsErrorText(ELOOP, t1.P("a/c")) +
                               ": the folder was replaced by a symbolic link (not followed)");

    // A parent, once open: its sub-folder is opened in it, not through the link.
    Tree t2("-2");
    t2.File("a/b/in.txt");
    seen = walkSwapping(t2, "a/b", [&] {
        fs::rename(t2.root / "a", outside.root / "a-moved");
        fs::create_directory_symlink(outside.root / "fake", t2.root / "a");
    });
    EXPECT_NE(std::find(seen.begin(), seen.end(), WalkEntry{t2.P("a/b/in.txt"), "file", ""}),
              seen.end());
}

TEST(DirWalk, StarRootFiltersTopLevelByPrefix) {
    Tree t;
    t.File("alice/a.txt");
    t.File("Adam.txt");
    t.File("bob/b.txt");
    WalkSettings s;
    // The star is a prefix filter on the entries of the root, not part of a name: the root is
    // reported without it, Adam.txt matches despite its capital, and bob is left out with
    // everything below.
    DirWalk w(t.P("a*"), true, s);
    EXPECT_EQ(Sorted(WalkAll(w)), Sorted({{t.P(""), "folder", ""},
                                          {t.P("Adam.txt"), "file", ""},
                                          {t.P("alice"), "folder", ""},
                                          {t.P("alice/a.txt"), "file", ""}}));
}

TEST(DirWalk, StopEndsAtNextListingAndBadRootThrows) {
    Tree t;
    t.File("a/x.txt");
    t.File("b/y.txt");
    WalkSettings s;
    bool stop = false;
    // The lambda captures stop by reference, so the walker sees the change made after the first
    // entry.
    DirWalk w(t.P(""), true, s, [&] { return stop; });
    auto first = w.Next();
    ASSERT_TRUE(first);
    stop = true;
    // The root listing has not been looked at yet: the walk ends there.
    EXPECT_FALSE(w.Next());
    EXPECT_FALSE(w.Next());

    // Building a walk on a missing root does not throw; the first Next does.
    DirWalk bad(t.P("missing"), true, s);
    EXPECT_THROW(bad.Next(), tvx::TvxError);
}

TEST(DirWalk, SettingsFromJobConfigAndFixedDrives) {
    tvx::CfgTree cfg = {
        {"fs_scanner",
         {{"bl_file_ext", {"EXE", "dll"}}, {"bl_paths", "[\"/Proc/\"]"}, {"recurse_limit", 5}}}};
    auto s = WalkSettings::FromConfig(cfg);
    EXPECT_EQ(s.bl_file_ext, (std::set<std::string>{"exe", "dll"}));
    EXPECT_TRUE(s.path_blacklisted("/proc/12"));
    EXPECT_FALSE(s.path_blacklisted("/proc"));
    EXPECT_EQ(s.recurse_limit, 5);
    EXPECT_EQ(WalkSettings::FromConfig(tvx::CfgTree::object()).recurse_limit, 30);
    tvx::CfgTree bad = {{"fs_scanner", {{"bl_paths", "[\"not json"}}}};
    EXPECT_THROW(WalkSettings::FromConfig(bad), tvx::ConfigError);
    EXPECT_EQ(GetFixedDrives(), std::vector<std::string>{"/"});
}

// Only regular files are "file"; every other kind is reported with its kind
// and never opened, and the open itself refuses them without reading.
TEST(DirWalk, OnlyRegularFilesAreFilesAndOpened) {
    Tree t;
    t.File("plain.txt");
    t.Dir("dir");
    // The link's target lies outside the walked tree, so following the link would take the walk
    // out of its root.
    fs::path outside = fs::temp_directory_path() / ("tvx-outside-" + std::to_string(getpid()));
    std::ofstream(outside) << "4111111111111111\n";
    fs::create_symlink(outside, t.root / "to_file.txt");
    fs::create_directory_symlink(t.root / "dir", t.root / "to_dir");
    ASSERT_EQ(::mkfifo(t.P("pipe.txt").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string sp = t.P("sock");
    // The strict comparison leaves room for the closing NUL, which the zeroed sa already supplies.
    // A very long temporary folder path fails here instead of overrunning sun_path.
    ASSERT_LT(sp.size(), sizeof(sa.sun_path));
    std::copy(sp.begin(), sp.end(), sa.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // A device node where the test may make one (root, and a file system that allows it).
    bool haveDev = ::mknod(t.P("zero.dev").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;

    WalkSettings s;
    s.bl_file_ext = {"txt"};  // the kind is reported before any list
    DirWalk w(t.P(""), true, s);
    std::map<std::string, WalkEntry> got;
    for (auto& e : WalkAll(w)) got[e.path] = e;
    struct Want {
        std::string rel, cls, reason;
    } want[] = {
        {"plain.txt", "blacklisted", "bl_file_ext"},    {"dir", "folder", ""},
        {"to_file.txt", "blacklisted", kReasonSymlink}, {"to_dir", "blacklisted", kReasonSymlink},
        {"pipe.txt", "blacklisted", kReasonFifo},       {"sock", "blacklisted", kReasonSocket},
    };
    for (const auto& c : want) {
        // The path must be known to exist first, because operator[] would quietly insert an empty
        // entry.
        ASSERT_TRUE(got.count(t.P(c.rel))) << c.rel;
        EXPECT_EQ(got[t.P(c.rel)].cls, c.cls) << c.rel;
        EXPECT_EQ(got[t.P(c.rel)].reason, c.reason) << c.rel;
    }
    if (haveDev) {
        EXPECT_EQ(got[t.P("zero.dev")].reason, kReasonCharDev);
    }
    EXPECT_EQ(got.count(t.P("to_dir/plain.txt")), 0u);

    // The open: a link, a FIFO (which would block a reader), a socket, a
    // device and a folder are refused; a regular file opens.
    std::vector<std::pair<std::string, int>> refused = {
        {t.P("to_file.txt"), EINVAL}, {t.P("to_dir"), EINVAL}, {t.P("pipe.txt"), EINVAL},
        {t.P("sock"), EINVAL},        {t.P("dir"), EISDIR},    {"/dev/null", EINVAL}};
    if (haveDev) refused.push_back({t.P("zero.dev"), EINVAL});
    for (const auto& [path, err] : refused) {
        // The constructor itself must throw, with the errno value as its code. A folder gives
        // EISDIR, the other kinds EINVAL.
        try {
            tvx::DiskFile f(path);
            ADD_FAILURE() << path << " was opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), err) << path << ": " << e.what();
        }
    }
    tvx::DiskFile ok(t.P("dir/../plain.txt"));
    EXPECT_EQ(ok.read(10), "x");
    EXPECT_EQ(ok.size_at_open(), 1u);
    ::close(sock);
    fs::remove(outside);
}

// The scan's open of a file below its root: one open for reading, and what
// is not a regular file is refused (a FIFO without blocking), as is a link
// anywhere below the root.
TEST(DiskFileBelow, RefusesWhatIsNotARegularFileAndLinksBelowTheRoot) {
    Tree t;
    t.File("sub/plain.txt");
    t.Dir("dir");
    fs::create_directory_symlink(t.root / "sub", t.root / "to_sub");
    fs::create_symlink(t.root / "sub" / "plain.txt", t.root / "to_file.txt");
    ASSERT_EQ(::mkfifo(t.P("pipe.txt").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string sp = t.P("sock");
    ASSERT_LT(sp.size(), sizeof(sa.sun_path));
    std::copy(sp.begin(), sp.end(), sa.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    const bool haveDev = ::mknod(t.P("zero.dev").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    const int rootFd = ::open(t.P("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);

    struct Case {
        std::string rel;
        int err;
        std::string says;
    };
    std::vector<Case> refused = {
        {"pipe.txt", EINVAL, "not a regular file"},
        {"sock", EINVAL, "not a regular file"},
        {"dir", EISDIR, "not a regular file"},
        {"to_file.txt", ELOOP, "symbolic link"},
        {"to_sub/plain.txt", ELOOP, "symbolic link"},
        {"missing.txt", ENOENT, "cannot open"},
    };
    if (haveDev) refused.push_back({"zero.dev", EINVAL, "not a regular file"});
    for (const auto& c : refused) {
        try {
            tvx::DiskFile::OpenBelow(rootFd, t.P(""), t.P(c.rel));
            ADD_FAILURE() << c.rel << " was opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.err) << c.rel << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    auto f = tvx::DiskFile::OpenBelow(rootFd, t.P(""), t.P("sub/plain.txt"));
    EXPECT_EQ(f->read(10), "x");
    EXPECT_EQ(f->stat_at_open().size, 1u);
    ::close(sock);
    ::close(rootFd);
}

// Whatever the file's size against the whole-file first read, the peek,
// the rewind and the reads after it give exactly the file's bytes; a file
// that grows or shrinks after the open is read as it is when read.
TEST(DiskFileBelow, ReadsGiveTheFileAroundTheWholeFirstRead) {
    Tree t;
    const int rootFd = ::open(t.P("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    auto bytes = [](size_t n, char salt) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
        return s;
    };
    auto write = [&](const std::string& name, const std::string& body) {
        std::ofstream(t.root / name, std::ios::binary) << body;
    };
    for (size_t n : {0u, 1u, 1023u, 1024u, 1025u, 65535u, 65536u, 65537u, 300000u}) {
        SCOPED_TRACE("size " + std::to_string(n));
        const std::string body = bytes(n, static_cast<char>(n % 5));
        write("f.bin", body);
        auto f = tvx::DiskFile::OpenBelow(rootFd, t.P(""), t.P("f.bin"));
        EXPECT_EQ(f->read(1024), body.substr(0, 1024));
        f->seek(0);
        std::string all;
        char buf[40000];
        for (size_t r; (r = f->readinto(buf, sizeof buf)) > 0;) all.append(buf, r);
        EXPECT_EQ(all, body);
        f->seek(n / 2);
        EXPECT_EQ(f->read(100), body.substr(n / 2, 100));
        EXPECT_EQ(f->readall(), body.substr(std::min(n, n / 2 + 100)));
        EXPECT_EQ(f->readinto(buf, sizeof buf), 0u);
    }
    // Grown after the open: the first read holds more than the size at the open.
    write("grow.bin", bytes(100, 1));
    auto g = tvx::DiskFile::OpenBelow(rootFd, t.P(""), t.P("grow.bin"));
    const std::string grown = bytes(100, 1) + bytes(70000, 2);
    write("grow.bin", grown);
    EXPECT_EQ(g->readall(), grown);
    // Shrunk after the open.
    write("shrink.bin", bytes(5000, 3));
    auto s = tvx::DiskFile::OpenBelow(rootFd, t.P(""), t.P("shrink.bin"));
    write("shrink.bin", bytes(10, 3));
    EXPECT_EQ(s->readall(), bytes(10, 3));
    ::close(rootFd);
}

// ALL lifts the limits even without roots and NONE never does, whatever the roots. TOP LEVEL lifts
// them for direct children of a root only: /a/b below /a, but not /a/b/c. The mode must be in
// capitals, while paths match in either case.
TEST(DirWalk, OneLimitRuleForWalkerAndEngine) {
    EXPECT_TRUE(LimitsDisabledFor("ALL", "/a/b/c", {}));
    EXPECT_FALSE(LimitsDisabledFor("NONE", "/a/b", {"/a"}));
    EXPECT_FALSE(LimitsDisabledFor("top level", "/a/b", {"/a"}));
    EXPECT_TRUE(LimitsDisabledFor("TOP LEVEL", "/a/b", {"/a"}));
    EXPECT_TRUE(LimitsDisabledFor("TOP LEVEL", "/a/b", {"/a/"}));  // trailing separator
    EXPECT_TRUE(LimitsDisabledFor("TOP LEVEL", "/A/b", {"/a//"}));
    EXPECT_FALSE(LimitsDisabledFor("TOP LEVEL", "/a/b/c", {"/a/"}));
    // Here the root consists of nothing but the separator, so ignoring trailing separators must
    // not leave it matching nothing.
    EXPECT_TRUE(LimitsDisabledFor("TOP LEVEL", "/x", {"/"}));
    // /a/x is a direct child of /a but lies two levels below /, and the root listed first settles
    // it.
    EXPECT_FALSE(LimitsDisabledFor("TOP LEVEL", "/a/x", {"/", "/a"}));  // first root only
}
