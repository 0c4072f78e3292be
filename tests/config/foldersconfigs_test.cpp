/*
 * Checks how the agent's configuration file is found and loaded, how the working folders are
 * derived from it and created, and which temporary folders may be emptied. LoadConfigFile fills
 * the tree with the file's sections and the `dirs` entries for application and file; InitDirs then
 * adds and creates the folders and keeps a module-level copy, which GetDataSubdir uses when it is
 * given no tree. That copy, the default temporary base and TARVEX_AGENT_CFG belong to the whole
 * process, so the fixture sets them before a test and clears them afterwards. The exact texts and
 * order of the log lines are part of what is checked.
 */
#include "config/foldersconfigs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "config/errors.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tvx::CfgTree;

namespace {

// A scratch folder per test, and TARVEX_AGENT_CFG pointing into it so the
// machine's real configuration file is never read.
class CfgFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable buffer. The
        // canonical form is kept because the tests compare paths as text, and a symbolic link in
        // the temporary path would make them differ.
        std::string tmpl = (fs::temp_directory_path() / "tvxcfg-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = fs::canonical(tmpl);
        cfgPath = dir / "tarvexagent.cfg";
        setenv("TARVEX_AGENT_CFG", cfgPath.c_str(), 1);
        // Becomes the last part of the default temporary folder, as in systmp/Brinvale/CfgTest1234
        // for process 1234.
        appName = "CfgTest" + std::to_string(getpid());
        // Stands for /tmp: root-owned, writable by all, sticky.
        sysTmp = dir / "systmp";
        fs::create_directory(sysTmp);
        // create_directory is subject to the umask, chmod is not, so only this call gives the
        // exact mode with the sticky bit.
        ASSERT_EQ(::chmod(sysTmp.c_str(), 01777), 0);
        tvx::SetDefaultTempBase(sysTmp);
        // Drops a copy of the folders left by an earlier test; GetDataSubdirErrors relies on
        // starting with none.
        tvx::ClearDirs();
    }
    // Undoes the process-wide settings, so that tests outside the fixture see the normal defaults.
    // The error_code form of remove_all keeps a failed clean-up from throwing.
    void TearDown() override {
        unsetenv("TARVEX_AGENT_CFG");
        std::error_code ec;
        fs::remove_all(dir, ec);
        tvx::SetDefaultTempBase(std::nullopt);
        tvx::ClearDirs();
    }
    void Write(const fs::path& p, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the file is loaded.
        std::ofstream(p, std::ios::binary) << text;
    }
    // Passes an application folder explicitly, so the results do not depend on where the test
    // program lies. The folder is not created here; loading only records its path.
    CfgTree Load(std::vector<std::string>& log) {
        CfgTree cfg = {{"agent", CfgTree::object()}};
        tvx::LoadConfigFile(cfg, "tarvexagent.cfg", log, (dir / "app").string());
        return cfg;
    }

    fs::path dir, cfgPath, sysTmp;
    std::string appName;
};

// Returns the message of a ConfigError, or a marker text when nothing was thrown, which then fails
// the caller's comparison. Exceptions of other types pass through and fail the test.
std::string ConfigErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const tvx::ConfigError& e) {
        return e.what();
    }
    return "<no ConfigError>";
}

TEST_F(CfgFixture, MissingFileUsesDefaults) {
    std::vector<std::string> log;
    CfgTree cfg = Load(log);
    EXPECT_THAT(
        log, ElementsAre(
                 "INFO - Config file " + cfgPath.string() + " not found, using defaults",
                 "INFO - app path " + (dir / "app").string() + ",  cfgfile " + cfgPath.string()));
    EXPECT_EQ(cfg["agent"], CfgTree::object());
    // The empty value tells that no file was read, although the log names the path that was tried.
    EXPECT_EQ(cfg["dirs"]["cfgfile"], "");
    EXPECT_EQ(cfg["dirs"]["app"], (dir / "app").string());
}

TEST_F(CfgFixture, SectionsReplaceWholeAndDbTablesBecomeEntries) {
    Write(cfgPath, R"(
[agent]
server = "tarvex.example"
[logging]
master_level = "INFO"
[db.main]
type = "sqlite"
path = "/data/shop.db"
ports = [1, 2]
[db.other]
type = "mysql"
[job]
when = 1979-05-27T07:32:00
day = 1979-05-27
ratio = 2.5
on = true
)");
    std::vector<std::string> log;
    // `logging` is in both the defaults and the file, `keep` only in the defaults. This shows that
    // a section from the file replaces the default one completely, so file_level is gone, while
    // sections the file does not mention survive.
    CfgTree cfg = {
        {"agent", CfgTree::object()}, {"logging", {{"file_level", "DEBUG"}}}, {"keep", {{"a", 1}}}};
    tvx::LoadConfigFile(cfg, "tarvexagent.cfg", log, (dir / "app").string());
    EXPECT_EQ(cfg["agent"], (CfgTree{{"server", "tarvex.example"}}));
    EXPECT_EQ(cfg["logging"], (CfgTree{{"master_level", "INFO"}}));  // replaced, not merged
    EXPECT_EQ(cfg["keep"]["a"], 1);
    EXPECT_EQ(cfg["db"]["main"]["type"], "sqlite");
    EXPECT_EQ(cfg["db"]["main"]["ports"], CfgTree::parse("[1,2]"));
    EXPECT_EQ(cfg["db"]["other"]["type"], "mysql");
    // The tree has no date type, so TOML dates and times are stored as text in the form they have
    // in the file.
    EXPECT_EQ(cfg["job"]["when"], "1979-05-27T07:32:00");
    EXPECT_EQ(cfg["job"]["day"], "1979-05-27");
    EXPECT_DOUBLE_EQ(cfg["job"]["ratio"].get<double>(), 2.5);
    EXPECT_EQ(cfg["job"]["on"], true);
    EXPECT_EQ(cfg["dirs"]["cfgfile"], cfgPath.string());
    EXPECT_THAT(log, ElementsAre("INFO - Config file " + cfgPath.string() + " found, loading",
                                 "INFO - app path " + (dir / "app").string() + ",  cfgfile " +
                                     cfgPath.string()));
}

TEST_F(CfgFixture, RedirectLoadsTargetAndIgnoresFurtherLines) {
    fs::path target = dir / "real.cfg";
    Write(target, "[agent]\nserver = \"redirected\"\n");
    // Blanks and the carriage return after the file name have to be stripped, or the target would
    // not be found. Everything after the first line is ignored, although it would be valid TOML.
    Write(cfgPath, "@" + target.string() + "   \r\n[agent]\nserver = \"ignored\"\n");
    std::vector<std::string> log;
    CfgTree cfg = Load(log);
    EXPECT_EQ(cfg["agent"]["server"], "redirected");
    // After a redirect the recorded file is the one really read, not the one that pointed to it.
    EXPECT_EQ(cfg["dirs"]["cfgfile"], target.string());
    EXPECT_THAT(
        log,
        ElementsAre("INFO - Config file " + cfgPath.string() + " found, loading",
                    "INFO - Config file redirected to " + target.string() + ", loading",
                    "INFO - app path " + (dir / "app").string() + ",  cfgfile " + target.string()));
}

TEST_F(CfgFixture, RelativeRedirectIsTakenFromTheRedirectingFilesFolder) {
    Write(dir / "rel.cfg", "[agent]\nserver = \"rel\"\n");
    // The name must be resolved against the folder of the redirecting file; the test's working
    // folder holds no such file.
    Write(cfgPath, "@rel.cfg\n");
    std::vector<std::string> log;
    EXPECT_EQ(Load(log)["agent"]["server"], "rel");
}

TEST_F(CfgFixture, LoadFailuresNameTheFileAndPlace) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;  // substrings of the message
    };
    fs::path target = dir / "target.cfg";
    const Case cases[] = {
        {"blank then at sign is not a redirect",
         " @" + target.string() + "\n",
         {cfgPath.string(), "line 1"}},
        {"syntax error carries line and column",
         "[agent]\nserver = \n",
         {cfgPath.string(), "line 2, column"}},
        {"missing redirect target",
         "@" + (dir / "nope.cfg").string() + "\n",
         {"nope.cfg", "Cannot read redirected configuration file"}},
        {"redirect naming nothing", "@   \n", {"names no file"}},
        {"redirect line inside the target",
         "@" + target.string() + "\n",
         {target.string(), "not valid TOML", "line 1"}},
        {"dirs not a table", "dirs = 3\n", {"Section dirs"}},
    };
    Write(target, "@" + (dir / "third.cfg").string() + "\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(cfgPath, c.text);
        std::vector<std::string> log;
        std::string msg = ConfigErrorOf([&] { Load(log); });
        for (const auto& s : c.expected) EXPECT_THAT(msg, HasSubstr(s));
    }
}

TEST_F(CfgFixture, FolderInPlaceOfTheFileIsAnError) {
    fs::create_directory(cfgPath);
    std::vector<std::string> log;
    EXPECT_THAT(ConfigErrorOf([&] { Load(log); }), HasSubstr("is a folder, not a file"));
    // The folder has to go before a file can be written under the same name; remove works because
    // it is empty.
    fs::remove(cfgPath);
    fs::create_directory(dir / "target");
    Write(cfgPath, "@" + (dir / "target").string());
    EXPECT_THAT(
        ConfigErrorOf([&] { Load(log); }),
        HasSubstr("redirected configuration file " + (dir / "target").string() + " is a folder"));
}

TEST_F(CfgFixture, EmptyFileIsAnEmptyConfiguration) {
    Write(cfgPath, "");
    std::vector<std::string> log;
    CfgTree cfg = Load(log);
    EXPECT_EQ(cfg["agent"], CfgTree::object());
    // Unlike a missing file, an empty one counts as loaded and its path is recorded.
    EXPECT_EQ(cfg["dirs"]["cfgfile"], cfgPath.string());
}

TEST_F(CfgFixture, TreeMustBeAMapping) {
    std::vector<std::string> log;
    // An array stands for a tree of the wrong kind. Both entry points must reject it with the same
    // message, so neither relies on the other having checked.
    CfgTree notDict = CfgTree::array();
    EXPECT_EQ(ConfigErrorOf([&] { tvx::LoadConfigFile(notDict, "tarvexagent.cfg", log); }),
              "incoming/default cfg object must be a dict");
    EXPECT_EQ(ConfigErrorOf([&] { tvx::InitDirs(appName, notDict, log); }),
              "incoming/default cfg object must be a dict");
}

TEST(ConfigLocation, EnvironmentVariableReplacesSystemLocation) {
    unsetenv("TARVEX_AGENT_CFG");
    EXPECT_EQ(tvx::ConfigFilePath(), fs::path("/opt/brinvale/tarvexagent.cfg"));
    // The path is taken as given: the file does not exist and is not looked for at this point.
    setenv("TARVEX_AGENT_CFG", "/somewhere/else.cfg", 1);
    EXPECT_EQ(tvx::ConfigFilePath(), fs::path("/somewhere/else.cfg"));
    unsetenv("TARVEX_AGENT_CFG");
}

TEST(ConfigLocation, PackagedProgramLivesUnderOptBrinvale) {
    struct Case {
        const char* app;
        // A program in or below /opt/brinvale shares one var folder there; elsewhere var lies in
        // the program's own folder. The path is normalised first, so bin/../lib still counts as
        // inside. Whole path parts are compared, so /opt/brinvalex does not match.
        const char* root;
    } const cases[] = {
        {"/opt/brinvale", "/opt/brinvale/var"},
        {"/opt/brinvale/bin", "/opt/brinvale/var"},
        {"/opt/brinvale/bin/../lib", "/opt/brinvale/var"},
        {"/opt/brinvalex/bin", "/opt/brinvalex/bin/var"},
        {"/opt", "/opt/var"},
        {"/home/dev/agent/build/bin", "/home/dev/agent/build/bin/var"},
    };
    for (const auto& c : cases) EXPECT_EQ(tvx::DefaultRootFolder(c.app), fs::path(c.root)) << c.app;
}

TEST(ConfigLocation, AppDirIsTheExecutablesFolder) {
    // /proc/self/exe is the Linux link to the running program, here the test itself.
    EXPECT_EQ(tvx::GetAppDir(), fs::canonical("/proc/self/exe").parent_path());
}

// Gives the permission bits in octal. The mask drops the file type and the sticky and set-id bits,
// so a folder with st_mode 040750 gives "750". A path that cannot be examined gives "missing",
// which matches no expected mode.
std::string Mode(const fs::path& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return "missing";
    char buf[8];
    snprintf(buf, sizeof buf, "%o", st.st_mode & 0777);
    return buf;
}

TEST_F(CfgFixture, DevelopmentRunKeepsDataUnderAppVarAndTempUnderTmpBrinvale) {
    std::vector<std::string> log;
    CfgTree cfg = Load(log);
    tvx::InitDirs(appName, cfg, log);
    // With no [dirs] section every folder is derived: the root is the application folder plus var,
    // and the others except the temporary one lie below that root.
    const std::string app = (dir / "app").string(), var = app + "/var";
    const std::string temp = (sysTmp / "Brinvale" / appName).string();
    const CfgTree& d = cfg["dirs"];
    EXPECT_EQ(d["root"], var);
    EXPECT_EQ(d["temp"], temp);
    EXPECT_EQ(d["tmp"], temp);
    EXPECT_EQ(d["data"], var + "/data");
    EXPECT_EQ(d["log"], var + "/logs");
    EXPECT_EQ(d["certs"], var + "/certs");
    EXPECT_EQ(d["lowdata"], var + "/data/low");
    EXPECT_EQ(d["defaultdata"], var + "/data/default");
    // The high-security folder exists only when InitDirs is asked for it.
    EXPECT_FALSE(d.contains("highdata"));
    // The order matters: the root is set up before the folders inside it, and the low-security
    // settings come only after all folders have passed the access test.
    EXPECT_THAT(
        log, ElementsAre("INFO - Config file " + cfgPath.string() + " not found, using defaults",
                         "INFO - app path " + app + ",  cfgfile " + cfgPath.string(),
                         "INFO -             root folder access OK      " + var,
                         "INFO -             temp folder access OK      " + temp,
                         "INFO -             data folder access OK      " + var + "/data",
                         "INFO -             log  folder access OK      " + var + "/logs",
                         "INFO -            certs folder access OK      " + var + "/certs",
                         "INFO - low security     folder access OK      " + var + "/data/low",
                         "INFO - default security folder access OK      " + var + "/data/default",
                         "INFO - set low  security folder " + temp,
                         "INFO - set low  security folder " + var + "/logs",
                         "INFO - set low  security folder " + var + "/data/low"));
    // Nothing is opened to other accounts; made whatever the umask.
    EXPECT_EQ(Mode(temp), "700");
    // This parent lies in a folder that every account can write to, so it must be closed to others
    // itself.
    EXPECT_EQ(Mode((sysTmp / "Brinvale").string()), "700");
    EXPECT_EQ(Mode(var), "750");
    EXPECT_EQ(Mode(var + "/logs"), "750");
    // The data folder needs 750 as well: without group access here, the group could not reach
    // data/low, whatever the mode of that folder.
    EXPECT_EQ(Mode(var + "/data"), "750");
    EXPECT_EQ(Mode(var + "/data/low"), "750");
    EXPECT_EQ(Mode(var + "/data/default"), "700");
    EXPECT_EQ(Mode(var + "/certs"), "700");
    // The write test leaves nothing behind.
    EXPECT_TRUE(fs::is_empty(var + "/certs"));
    // The module-level copy now serves GetDataSubdir without a tree.
    EXPECT_EQ(tvx::Dirs(), d);
    // The call creates the subfolder when it is missing and gives it the same mode as the
    // low-security folder above it.
    EXPECT_EQ(tvx::GetDataSubdir("FileScanner"), fs::path(var + "/data/low/FileScanner"));
    EXPECT_TRUE(fs::is_directory(var + "/data/low/FileScanner"));
    EXPECT_EQ(Mode(var + "/data/low/FileScanner"), "750");
}

TEST_F(CfgFixture, OverridesHighSecurityAndEmptyRootMeansDefault) {
    // The empty root must fall back to the default, while temp and lowdata are taken as given. The
    // data folders that are not overridden still follow the root.
    Write(cfgPath, "[dirs]\nroot = \"\"\ntemp = \"" + (dir / "t").string() + "\"\nlowdata = \"" +
                       (dir / "lowish").string() + "\"\n");
    std::vector<std::string> log;
    CfgTree cfg = Load(log);
    tvx::InitDirs(appName, cfg, log, /*with_high_sec=*/true);
    const CfgTree& d = cfg["dirs"];
    EXPECT_EQ(d["root"], (dir / "app/var").string());
    EXPECT_EQ(d["temp"], (dir / "t").string());
    EXPECT_EQ(d["lowdata"], (dir / "lowish").string());
    EXPECT_EQ(d["highdata"], (dir / "app/var/data/high").string());
    EXPECT_EQ(Mode(d["highdata"].get<std::string>()), "700");
    EXPECT_EQ(log.back(), "INFO - set high security folder " + d["highdata"].get<std::string>());
    EXPECT_THAT(log, ::testing::Contains("INFO - high security    folder access OK      " +
                                         d["highdata"].get<std::string>()));
    // With an explicit temporary folder the default one must not be created at all.
    EXPECT_FALSE(fs::exists(sysTmp / "Brinvale" / appName));

    std::vector<std::string> log2;
    // This tree did not pass through LoadConfigFile, so the warning about the root override is the
    // first log line. Moving the root also moves the folders derived from it, as the data path
    // shows.
    CfgTree cfg2 = {{"dirs", {{"root", (dir / "elsewhere").string()}}}};
    tvx::InitDirs(appName, cfg2, log2);
    EXPECT_EQ(log2.front(),
              "WARN - root folder explicit override to " + (dir / "elsewhere").string());
    EXPECT_EQ(cfg2["dirs"]["data"], (dir / "elsewhere/data").string());
}

TEST_F(CfgFixture, UncreatableFolderEndsSetUpWithFailureLines) {
    // A folder can never be created below a regular file, so the failure is certain even when the
    // tests run as root.
    Write(dir / "afile", "x");
    const std::string bad = (dir / "afile/temp").string();
    Write(cfgPath, "[dirs]\ntemp = \"" + bad + "\"\n");
    std::vector<std::string> log;
    CfgTree cfg = Load(log);
    try {
        tvx::InitDirs(appName, cfg, log);
        FAIL() << "InitDirs accepted a folder below a file";
    } catch (const tvx::FolderError& e) {
        EXPECT_THAT(e.what(), HasSubstr(bad));
        // Guards the access to the last but one entry. The failure leaves two lines: the folder
        // that failed, then the text of the exception.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], "ERR  -             temp folder access failed  " + bad);
        EXPECT_EQ(log.back(), std::string("ERR  - ") + e.what());
    }
    EXPECT_TRUE(tvx::Dirs().empty());  // no copy kept after a failure
}

TEST(EnsureDir, ExistingFolderThatCannotBeWrittenFailsTheWriteTest) {
    // /proc exists, but nobody (root included) can create a file in it.
    std::vector<std::string> log;
    EXPECT_THROW(tvx::EnsureDir("/proc", &log, "data"), tvx::FolderError);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "ERR  -             data folder access failed  /proc");
    EXPECT_THAT(log[1], HasSubstr("Cannot write in folder /proc"));
    // The log and label may be left out, and an empty path is refused rather than taken as the
    // current folder.
    EXPECT_THROW(tvx::EnsureDir(""), tvx::FolderError);
}

TEST_F(CfgFixture, GetDataSubdirErrors) {
    try {
        tvx::GetDataSubdir();
        FAIL();
    } catch (const tvx::FolderError& e) {
        EXPECT_STREQ(e.what(), "Dirs are not set up - please call InitDirs()/SetDirsFromConfig()");
    }
    CfgTree cfg = {
        {"dirs", {{"lowdata", (dir / "low").string()}, {"defaultdata", (dir / "def").string()}}}};
    // An empty subfolder name gives the security folder itself, and the level is low unless
    // another is named.
    EXPECT_EQ(tvx::GetDataSubdir("", &cfg), dir / "low");
    EXPECT_EQ(tvx::GetDataSubdir("x/y", &cfg, "default"), dir / "def/x/y");
    EXPECT_TRUE(fs::is_directory(dir / "def/x/y"));
    // A known level without a folder in the tree is a FolderError, whereas an unknown level is a
    // ConfigError.
    EXPECT_THROW(tvx::GetDataSubdir("", &cfg, "high"), tvx::FolderError);
    EXPECT_THROW(tvx::GetDataSubdir("", &cfg, "medium"), tvx::ConfigError);
    // Joining an absolute path to a base with std::filesystem discards the base, so the result
    // would be /etc itself, outside the data folder.
    EXPECT_THROW(tvx::GetDataSubdir("/etc", &cfg), tvx::FolderError);
    // A tree without folders is not set up either, even with a module copy.
    tvx::SetDirsFromConfig(cfg);
    CfgTree none = CfgTree::object();
    // A tree passed by the caller takes precedence, even when it is empty; the module copy serves
    // only calls without a tree.
    EXPECT_THROW(tvx::GetDataSubdir("", &none), tvx::FolderError);
    EXPECT_EQ(tvx::GetDataSubdir("FileScanner"), dir / "low/FileScanner");
}

TEST(RandChars, PairsOfConsonantAndVowel) {
    for (int n : {-3, 0, 1, 2, 7, 20}) {
        std::string s = tvx::RandChars(n);
        // Letters come in pairs, so an odd count is rounded down: 7 gives 6 and 1 gives 0. Zero
        // and negative counts give an empty string.
        ASSERT_EQ(s.size(), static_cast<size_t>(n > 0 ? n / 2 * 2 : 0)) << n;
        for (size_t i = 0; i < s.size(); ++i)
            EXPECT_NE(std::string_view(i % 2 ? "aiueo" : "bdfgjklmnprstvwxz").find(s[i]),
                      std::string_view::npos)
                << s;
    }
    EXPECT_NE(tvx::RandChars(20), tvx::RandChars(20));
}

// ---- the temporary folder is emptied at every start: guard against mistakes

TEST_F(CfgFixture, CheckSafeToEmptyRefusesFoldersThatHoldOtherData) {
    const std::string app = (dir / "app").string();
    fs::create_directories(dir / "app/var");
    fs::create_directories(dir / "home/user");
    // Links to the root and to the application folder show that the check judges where a path
    // leads, not how it is written.
    fs::create_symlink("/", dir / "to-root");
    fs::create_symlink(dir / "app", dir / "to-app");
    // Several of these folders are never created, so the check has to work on paths that do not
    // exist.
    CfgTree cfg = {{"dirs",
                    {{"app", app},
                     {"root", app + "/var"},
                     {"data", (dir / "store/data").string()},
                     {"log", (dir / "logs").string()},
                     {"certs", (dir / "keys/certs").string()},
                     {"lowdata", (dir / "store/data/low").string()},
                     {"cfgfile", (dir / "conf/tarvexagent.cfg").string()}}}};
    const char* oldHome = std::getenv("HOME");
    // The value is copied because a later setenv may invalidate the pointer from getenv.
    // Afterwards oldHome only tells whether the variable was set.
    std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", (dir / "home/user").c_str(), 1);

    // A passwd home two levels deep, when the machine has one.
    std::string passwdHome;
    std::ifstream pw("/etc/passwd");
    for (std::string line; std::getline(pw, line) && passwdHome.empty();) {
        // The home folder is the last field but one of a passwd line, so it lies between the last
        // two colons. In a line ending in :/home/user:/bin/sh, b and f are the colons around
        // /home/user.
        auto f = line.rfind(':'), b = line.rfind(':', f - 1);
        fs::path h = line.substr(b + 1, f - b - 1);
        auto rel = h.relative_path();
        // Counts path parts without the leading slash, so /home/user has two and /root only one.
        // The loop ends at the first match.
        if (std::distance(rel.begin(), rel.end()) >= 2) passwdHome = h.string();
    }

    struct Case {
        std::string temp;
        bool refused;
    };
    // A folder is refused when it is one of the folders in use or holds one, not when it merely
    // lies inside one: logs/tmp is allowed, keys is not because certs is in it. System trees such
    // as /usr and /etc are refused at any depth.
    std::vector<Case> cases = {
        {"", true},
        {"/", true},
        {"//", true},
        {"/usr", true},
        {"/etc/", true},
        {"/etc/profile.d", true},
        {"/usr/local/share/x", true},
        {"/var/lib/tarvex", true},
        {"/home", true},
        {"/var", true},
        {"/opt", true},
        {"/tmp", true},
        {"/tmp/../usr", true},
        {"/var/tmp", true},
        {(dir / "to-root").string(), true},         // link to the file-system root
        {(dir / "home/user").string(), true},       // $HOME
        {(dir / "home").string(), true},            // holds $HOME
        {app, true},                                // application folder
        {(dir / "to-app").string(), true},          // link to it
        {dir.string(), true},                       // holds everything
        {app + "/var", true},                       // root folder
        {(dir / "store").string(), true},           // holds data and lowdata
        {(dir / "store/data/low").string(), true},  // low-security data folder
        {(dir / "logs/").string(), true},           // log folder
        {(dir / "keys").string(), true},            // holds certs
        {(dir / "conf").string(), true},            // holds the configuration file
        {"/tmp/Brinvale/Agent", false},
        {(dir / "scratch").string(), false},
        {app + "/var/temp", false},  // inside root is fine: emptying it touches nothing else
        {(dir / "logs/tmp").string(), false},
        {(dir / "home/user/tmp").string(), false},
    };
    if (!passwdHome.empty()) {
        cases.push_back({passwdHome, true});
        // The parent holds the home folder, so emptying it would empty the home as well.
        cases.push_back({fs::path(passwdHome).parent_path().string(), true});
    }
    for (const auto& c : cases) {
        bool refused = false;
        std::string msg;
        try {
            tvx::CheckSafeToEmpty(c.temp, cfg);
        } catch (const tvx::FolderError& e) {
            refused = true;
            msg = e.what();
        }
        EXPECT_EQ(refused, c.refused) << "temp = '" << c.temp << "' " << msg;
        if (refused) {
            // The message must quote the path as it was configured, not its resolved form, and
            // point to the [dirs] section where it can be changed.
            EXPECT_THAT(msg, HasSubstr("Refusing to empty the temporary folder '" + c.temp + "'"));
            EXPECT_THAT(msg, HasSubstr("[dirs]"));
        }
    }
    // Puts HOME back, or removes it if it was not set before; otherwise later tests would see a
    // path that TearDown has deleted.
    if (oldHome)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

}  // namespace
