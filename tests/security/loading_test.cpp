// Nothing from outside chooses code to load: an ODBC connection string names
// a registered driver, never a library file; external tools come from
// absolute folders of the search path only.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/extconverter.h"
#include "sqlscan/odbc.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using tvx::sqlscan::odbc::CheckConnectionString;
using tvx::sqlscan::odbc::OdbcError;

namespace {

// The marker really announces a load: without this the checks below could not fail.
bool MarkerWritesWhenLoaded(const fs::path& marker) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TVX_MARKER_FILE", marker.c_str(), 1);
        _exit(dlopen(TVX_MARKER_LIB, RTLD_NOW) ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 && fs::exists(marker);
}

}  // namespace

TEST(OdbcDriver, OnlyARegisteredDriverNameIsTaken) {
    const std::vector<std::string> installed = {"FreeTDS", "MDBTools"};
    const std::string lib = TVX_MARKER_LIB;
    struct Case {
        std::string conn;
        const char* why;  // nullptr: accepted
    };
    const Case cases[] = {
        {"DRIVER={FreeTDS};SERVER=db;PORT=1433;UID=u;PWD=p", nullptr},
        {"driver = freetds ;SERVER=db", nullptr},
        {"DSN=shop;UID=u", nullptr},  // a data source the administrator registered
        {"DRIVER=" + lib + ";SERVER=db", "file path"},
        {"DRIVER={" + lib + "};SERVER=db", "file path"},
        {"Driver=libtdsodbc.so;SERVER=db", "file path"},
        {"Driver=libtdsodbc.so.0;SERVER=db", "file path"},
        {"DRIVER={C:\\drivers\\evil.dll}", "file path"},
        {"DRIVER={evil.dylib}", "file path"},
        {"DRIVER={Unheard Of};SERVER=db", "not registered"},
        // A second DRIVER hidden in a braced value still counts.
        {"DRIVER={FreeTDS};PWD={x;DRIVER=" + lib + "}", "file path"},
        {"FILEDSN=/tmp/evil.dsn", "DSN file"},
        {"DRIVER={FreeTDS};SAVEFILE=/etc/cron.d/x", "DSN file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conn);
        if (!c.why) {
            EXPECT_NO_THROW(CheckConnectionString(c.conn, installed));
            continue;
        }
        try {
            CheckConnectionString(c.conn, installed);
            ADD_FAILURE() << "accepted";
        } catch (const OdbcError& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

TEST(OdbcDriver, ALibraryNamedInTheConnectionStringIsNeverLoaded) {
    tvxtest::TempDir dir("odbc_marker");
    ASSERT_TRUE(MarkerWritesWhenLoaded(dir.path() / "control"));

    const fs::path marker = dir.path() / "marker";
    ::setenv("TVX_MARKER_FILE", marker.c_str(), 1);
    for (const std::string& conn :
         {"DRIVER=" + std::string(TVX_MARKER_LIB) + ";SERVER=127.0.0.1",
          "DRIVER={" + std::string(TVX_MARKER_LIB) + "}", "FILEDSN=" + marker.string()}) {
        EXPECT_THROW(tvx::sqlscan::odbc::Connection c(conn, 1), OdbcError) << conn;
    }
    ::unsetenv("TVX_MARKER_FILE");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ExternalTools, OnlyAbsoluteFoldersOfTheSearchPathAreTried) {
    tvxtest::TempDir dir("exttools");
    const fs::path tool = dir.path() / "tvx-probe-tool";
    { std::ofstream(tool) << "#!/bin/sh\nexit 0\n"; }
    fs::permissions(tool, fs::perms::owner_all);
    const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
    const fs::path oldCwd = fs::current_path();
    fs::current_path(dir.path());
    ::setenv("PATH", ".::tvx-nowhere", 1);
    EXPECT_FALSE(tvx::FindOnPath("tvx-probe-tool").has_value());
    ::setenv("PATH", dir.path().c_str(), 1);
    EXPECT_EQ(tvx::FindOnPath("tvx-probe-tool"), tool.string());
    ::setenv("PATH", oldPath.c_str(), 1);
    fs::current_path(oldCwd);
}
