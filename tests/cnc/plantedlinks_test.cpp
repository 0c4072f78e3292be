// Links planted where the agent keeps its temporary space, captured jobs and
// job-state store are refused or removed as links; what they point at stays.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cnc/jobstore.h"
#include "cnc/jobtable.h"
#include "cnc/tempmgr.h"
#include "config/errors.h"
#include "support/tempdir.h"

using namespace tvx;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A folder outside the agent's with entries that look like a dead process's.
struct Outside {
    tvxtest::TempDir dir{"planted_outside"};
    Outside() {
        fs::create_directories(dir.path() / "999999999" / "req");
        Write(dir.path() / "999999999" / "req" / "f", "keep");
        Write(dir.path() / "notapid", "keep too");
    }
    void ExpectUntouched() const {
        EXPECT_EQ(Read(dir.path() / "999999999" / "req" / "f"), "keep");
        EXPECT_EQ(Read(dir.path() / "notapid"), "keep too");
    }
};

class PlantedLinks : public ::testing::Test {
protected:
    tvxtest::TempDir tmp{"planted"};
    void SetUp() override { TempMgr::ForgetProcessConfig(); }
    void TearDown() override { TempMgr::ForgetProcessConfig(); }
};

}  // namespace

TEST_F(PlantedLinks, JobsLinkIsNeitherEmptiedNorUsed) {
    Outside outside;
    fs::create_directory_symlink(outside.dir.path(), tmp.path() / "jobs");
    CfgTree cfg{{"dirs", {{"tmp", tmp.path().string()}}}};

    TempMgr m(&cfg);
    m.Tick();  // the agent's two-second sweep of dead processes' folders
    outside.ExpectUntouched();
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "jobs"));

    // A job process neither makes its folder through the link nor empties it.
    EXPECT_THROW(m.ProcureFor("req"), FolderError);
    EXPECT_THROW(TempMgr(&cfg, true), FolderError);
    m.Clean();
    outside.ExpectUntouched();
    EXPECT_FALSE(fs::exists(outside.dir.path() / std::to_string(getpid())));
}

TEST_F(PlantedLinks, ProcessFolderLinkIsRemovedAsALink) {
    Outside outside;
    CfgTree cfg{{"dirs", {{"tmp", tmp.path().string()}}}};
    TempMgr m(&cfg, true);
    // A link in place of a dead process's folder, and one inside our own.
    fs::create_directory_symlink(outside.dir.path(), tmp.path() / "jobs" / "999999998");
    fs::path mine = m.ProcureFor("req");
    fs::create_directory_symlink(outside.dir.path(), mine / "link");
    m.Tick();
    m.Clean();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "jobs" / "999999998")));
    EXPECT_TRUE(fs::is_empty(m.Path()));
    outside.ExpectUntouched();
}

TEST_F(PlantedLinks, CaptureFileLinkIsNotWrittenThrough) {
    const fs::path victim = tmp.path() / "victim.txt";
    Write(victim, "original");
    const fs::path data = tmp.path() / "data";
    fs::create_directory(data);
    fs::create_symlink(victim, data / "cap_job_j1.json");
    try {
        WriteCapturedJob(data, "j1", json{{"jid", "j1"}});
        FAIL() << "the capture was written through a link";
    } catch (const FolderError& e) {
        EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Read(victim), "original");

    // Without the link the capture is the agent's private file.
    fs::remove(data / "cap_job_j1.json");
    auto path = WriteCapturedJob(data, "j1", json{{"jid", "j1"}});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PlantedLinks, StoreFileLinkIsNotOpened) {
    const fs::path victim = tmp.path() / "victim.db";
    Write(victim, "not a database");
    const fs::path data = tmp.path() / "low";
    fs::create_directory(data);
    fs::create_symlink(victim, data / JobStore::FileName("a1"));
    JobStore store;
    EXPECT_THROW(store.Open(data, "a1"), TvxError);
    EXPECT_FALSE(store.IsOpen());
    EXPECT_EQ(Read(victim), "not a database");

    fs::remove(data / JobStore::FileName("a1"));
    store.Open(data, "a1");
    struct stat st {};
    ASSERT_EQ(::stat((data / JobStore::FileName("a1")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
