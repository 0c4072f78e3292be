// The real pstdump (libpff) over the sample stores: its protocol lines, its
// folder layout, every item dumped, and PSTScan driving it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "mailtest.h"
#include "plugins/mail/pstscan.h"

namespace {

using namespace mailtest;

const fs::path kStores = fs::path(TVX_FIXTURES_DIR) / "pst";

// The count in items has to match both what PstDumpCount returns and the number of folders a full
// dump leaves. A null someName leaves out the name check in the PSTScan test.
struct Store {
    const char* file;
    int64_t items;
    const char* someName;  // start of one message name PSTScan must report
};
const Store kSamples[] = {
    {"dist-list.pst", 4,
     "Top of Personal Folders/Calendar | Unknown <Unknown> | "},  // then the date
    {"passworded.pst", 3, nullptr},  // its items have no bodies: nothing below the store
};

// Reads until ReadLine gives nothing. It never answers a "continue?" prompt, so the block size
// passed to the tool has to exceed the items in the store, as 500 does for a store of 4.
std::vector<std::string> ReadAllLines(tvx::pst::ToolProcess& p) {
    std::vector<std::string> out;
    while (auto l = p.ReadLine()) out.push_back(*l);
    return out;
}

TEST(PstDumpTool, CountsAndDumpsEveryItemOfTheSampleStores) {
    const fs::path tool = tvx::pst::DefaultToolPath();
    ASSERT_TRUE(fs::exists(tool)) << tool;
    for (const auto& s : kSamples) {
        const std::string store = (kStores / s.file).string();
        EXPECT_EQ(tvx::pst::PstDumpCount(tool, store), s.items) << s.file;

        tvxtest::TempDir out("tvx-pstdump");
        auto proc = tvx::pst::RunPstDump(tool, out.path(), store, tvx::pst::VERHEADER, 2);
        // Blocks of two: "2 continue?", answered, then the rest and DONE.
        std::vector<std::string> lines;
        int answers = 0;
        while (auto l = proc->ReadLine()) {
            lines.push_back(*l);
            if (l->find(tvx::pst::CONT_M) != std::string::npos) {
                // The prompt carries the running total, not the size of the block: "2 continue?"
                // first, "4 continue?" next.
                EXPECT_EQ(*l, std::to_string(2 * (answers + 1)) + " continue?");
                ++answers;
                proc->Write(tvx::pst::kAnswer);
            }
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "DONE") << s.file;
        // No prompt follows the last item, hence the minus one: 4 items give 3 / 2 = 1 prompt and
        // 3 items give 2 / 2 = 1, where 4 / 2 would wrongly ask for two.
        EXPECT_EQ(answers, (s.items - 1) / 2) << s.file;
        std::set<std::string> items;
        for (const auto& e : fs::directory_iterator(out.path())) {
            EXPECT_TRUE(fs::is_regular_file(e.path() / "meta.txt")) << e.path();
            std::string meta = fstest::ReadFile(e.path() / "meta.txt");
            for (const char* key : {"folder:", "sender:", "sent_to:", "sent_date:", "subject:"})
                EXPECT_NE(meta.find(key), std::string::npos) << key << " in " << e.path();
            items.insert(e.path().filename().string());
        }
        EXPECT_EQ(static_cast<int64_t>(items.size()), s.items) << s.file;
    }
}

TEST(PstDumpTool, ResumesAtAnItemAndRefusesWhatIsNoStore) {
    const fs::path tool = tvx::pst::DefaultToolPath();
    tvxtest::TempDir out("tvx-pstdump");
    auto proc = tvx::pst::RunPstDump(tool, out.path(), (kStores / "dist-list.pst").string(),
                                     tvx::pst::VERHEADER, 500, 3);
    auto lines = ReadAllLines(*proc);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "DONE");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out.path()))
        names.push_back(e.path().filename().string());
    // Items count from zero, so starting at 3 in a store of four leaves just the last one, in a
    // folder named by its number padded to eight digits.
    EXPECT_EQ(names, std::vector<std::string>{"00000003"});

    // Without this the first child would still belong to the process and the waitpid check at the
    // end would fail.
    proc.reset();  // ended; the handle reaps it

    fs::path junk = out.path() / "junk.pst";
    fstest::WriteFile(junk, std::string(4096, 'j'));
    try {
        // The version check has to happen inside RunPstDump, before a handle is returned, so the
        // throw is expected from this call and not from a later read.
        tvx::pst::RunPstDump(tool, out.path(), junk.string(), tvx::pst::VERHEADER, 500);
        ADD_FAILURE() << "a file that is no store was accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("protocol version mismatch"), std::string::npos)
            << e.what();
    }
    // ECHILD means the process has no child left, running or ended, so the refused start must have
    // reaped its own child too.
    EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
}

// The tool contains itself before it reads the store: unprivileged when
// started as root, no_new_privs, the system-call filter; the store reaches
// it as a descriptor, so a file only root may read is dumped all the same.
TEST(PstDumpTool, RunsContainedAndGetsTheStoreAsADescriptor) {
    tvxtest::TempDir dir("tvx-pstdump");
    const fs::path store = dir.path() / "private.pst";
    fs::copy_file(kStores / "dist-list.pst", store);
    fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    auto proc = tvx::pst::RunPstDump(tvx::pst::DefaultToolPath(), out, store.string(),
                                     tvx::pst::VERHEADER, 1);
    std::optional<std::string> line;
    while ((line = proc->ReadLine()) && line->find(tvx::pst::CONT_M) == std::string::npos) {
    }
    ASSERT_TRUE(line) << proc->Failure();
    // Waiting for the answer: its state can be read now.
    const std::string status =
        fstest::ReadFile("/proc/" + std::to_string(proc->Pid()) + "/status");
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
    EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
    if (::geteuid() == 0) {
        EXPECT_EQ(status.find("Uid:\t0\t"), std::string::npos) << status;
    }
    EXPECT_TRUE(fs::is_regular_file(out / "00000000" / "meta.txt"));
    ASSERT_TRUE(proc->Write(tvx::pst::kAnswer));
}

TEST(PstDumpTool, PstScanOverTheSampleStores) {
    MailEngine me;
    me.Build();
    for (const auto& s : kSamples) {
        const std::string store = (kStores / s.file).string();
        me.ScanFile(store);
        EXPECT_EQ(me.Status(store), "Scanned") << s.file;
        if (!s.someName) continue;
        bool named = false;
        // A prefix match, because the message name goes on with a date that someName leaves out.
        for (const auto& r : me.rep.recs)
            if (r.path.rfind(store + "/" + s.someName, 0) == 0) named = true;
        EXPECT_TRUE(named) << s.file;
    }
    EXPECT_EQ(me.HitsUnder(kStores.string()), 0);
}

}  // namespace
