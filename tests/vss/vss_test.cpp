// Shadow-copy set-up: the steps on their own (every system), and the whole
// set-up through the real tool on Windows.
#include "fsscan/vss.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/errors.h"
#include "config/plat.h"
#include "platform/host.h"
#include "platform/shadowcopy.h"
#include "support/wine.h"

namespace tvx {
namespace {

std::string Thrown(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

CfgTree VssCfg(const std::string& useVss) {
    CfgTree cfg = CfgTree::object();
    cfg["fs_scanner"]["use_vss"] = useVss;
    return cfg;
}

TEST(VssSetup, RootsSplitAtTheirDrive) {
    const auto r = vss::SplitDrive("C:\\data");
    EXPECT_EQ(r.letter, "C");
    EXPECT_EQ(r.rest, "\\data");
    EXPECT_EQ(vss::SplitDrive("d:\\").rest, "\\");
    for (const char* bad : {"\\data", "\\\\server\\share\\x", "data", "1:\\x", ""})
        EXPECT_EQ(Thrown([&] { vss::SplitDrive(bad); }),
                  std::string("Path [") + bad + "] does not start with a drive, cannot VSS");
    // One letter per drive, whatever case the roots spell it in.
    EXPECT_EQ(vss::Letters({vss::SplitDrive("C:\\data"), vss::SplitDrive("c:\\logs"),
                            vss::SplitDrive("D:\\x")}),
              "CD");
}

TEST(VssSetup, ToolNameFollowsReleaseAndArchitecture) {
    EXPECT_EQ(vss::ToolFileName("10", "AMD64"), "tvss_SHINY_AMD64.exe");
    EXPECT_EQ(vss::ToolFileName("6", "x86"), "tvss_SHINY_x86.exe");
    EXPECT_EQ(vss::ToolFileName("8.1", "ARM64"), "tvss_SHINY_ARM64.exe");
    EXPECT_EQ(vss::ToolFileName("5", "x86"), "tvss_5_x86.exe");
    EXPECT_EQ(vss::ToolFileName("XP", "x86"), "tvss_XP_x86.exe");
}

TEST(VssSetup, SuccessPairsSnapshotRootsWithDisplayRoots) {
    const std::string snap = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3";
    const std::string other = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4";
    const std::vector<vss::DriveRoot> roots = {vss::SplitDrive("C:\\data"), vss::SplitDrive("C:\\logs"),
                                               vss::SplitDrive("c:\\"), vss::SplitDrive("D:\\x")};
    const auto pairs = vss::PairsFromAnswer(roots, "SUCCESS C" + snap + "|D" + other);
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0].truePath, snap + "\\data");
    EXPECT_EQ(pairs[0].displayPath, "C:\\data");
    EXPECT_EQ(pairs[1].truePath, snap + "\\logs");
    EXPECT_EQ(pairs[2].truePath, snap + "\\");
    EXPECT_EQ(pairs[2].displayPath, "c:\\");
    EXPECT_EQ(pairs[3].truePath, other + "\\x");
    // An answer that lacks a drive fails rather than scanning it live.
    EXPECT_NE(Thrown([&] { vss::PairsFromAnswer(roots, "SUCCESS C" + snap); }).find("made no copy of drive D"),
              std::string::npos);
}

TEST(VssSetup, ErrorAnswerNamesStepAndCode) {
    const std::vector<vss::DriveRoot> roots = {vss::SplitDrive("C:\\data")};
    EXPECT_EQ(Thrown([&] { vss::PairsFromAnswer(roots, "ERROR 0x80042317L DoSnapshotSet now"); }),
              "VSS init failed at DoSnapshotSet now : (0x80042317L)- VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED : "
              "The volume has been added to the maximum number of shadow copy sets.");
    // Without the prefix, and a success code of the table.
    EXPECT_EQ(vss::ErrorText("4230A"), "(4230A)- VSS_S_ASYNC_FINISHED : The asynchronous operation was completed successfully.");
    EXPECT_EQ(vss::TableText(0x80042416).value_or(""),
              "VSS_E_ASRERROR_SYSTEM_PARTITION_HIDDEN : The system partition is hidden or has no drive letter.");
    EXPECT_FALSE(vss::TableText(0x80042417));  // newer than the table
}

TEST(VssSetup, CodesOutsideTheTable) {
    // Not hexadecimal: nothing to look up.
    EXPECT_EQ(vss::ErrorText("zz"), "(zz)* Unknown error (i tried but [zz] is no hexadecimal result code)");
    const std::string unknown = vss::ErrorText("0x8FFF7777");
    if (plat::WINDOWS) {
        // Access denied has a system text; a made-up code has none.
        EXPECT_EQ(vss::ErrorText("0x80070005").rfind("(0x80070005)+ ", 0), 0u) << vss::ErrorText("0x80070005");
        EXPECT_EQ(unknown.rfind("(0x8FFF7777)* Unknown error (i tried but ", 0), 0u) << unknown;
    } else {
        EXPECT_EQ(unknown, "(0x8FFF7777)* Unknown error (i tried but this system keeps no texts for Windows "
                           "result codes)");
    }
}

TEST(VssSetup, OffScansTheLiveRoots) {
    std::unique_ptr<VssTool> tool;
    CfgTree unset = CfgTree::object();
    for (const CfgTree& cfg : {VssCfg("OFF"), unset}) {
        const auto pairs = InitVssFromConfig(cfg, {"C:\\data", "/srv"}, tool);
        ASSERT_EQ(pairs.size(), 2u);
        EXPECT_EQ(pairs[1].truePath, "/srv");
        EXPECT_EQ(pairs[1].displayPath, "/srv");
        EXPECT_FALSE(tool);
    }
    EXPECT_EQ(VssWanted(VssCfg("HARD")), plat::WINDOWS);
}

// The shipped tool beside this program, as the job finds it.
std::filesystem::path ToolPath() {
    const auto os = platform::GetOsInfo();
    return plat::GetAppDir() / "ext-plugins" / "vss" / vss::ToolFileName(os->release, os->machine);
}

TEST(VssSetup, HardFailsTheStartWhenTheServiceFails) {
    if (!plat::WINDOWS) GTEST_SKIP() << "shadow copies exist only on Windows";
    if (!tvxtest::UnderWine() && platform::IsPrivileged())
        GTEST_SKIP() << "this Windows can make shadow copies (see MakesCopiesOnWindows)";
    ASSERT_TRUE(std::filesystem::exists(ToolPath())) << ToolPath();
    std::unique_ptr<VssTool> tool;
    const std::string why = Thrown([&] { InitVssFromConfig(VssCfg("HARD"), {"C:\\data"}, tool); });
    EXPECT_FALSE(tool);
    if (tvxtest::UnderWine()) {
        // Wine has no shadow-copy service: its entry point answers "not implemented".
        EXPECT_EQ(why.rfind("VSS init failed at CreateVssBackupComponents : (0x80004001)+ ", 0), 0u) << why;
    } else {
        EXPECT_EQ(why.rfind("VSS init failed at ", 0), 0u) << why;
    }
}

TEST(VssSetup, MissingToolListsTheToolsThere) {
    if (!plat::WINDOWS) GTEST_SKIP() << "shadow copies exist only on Windows";
    // A root without a drive fails before any tool is looked for.
    std::unique_ptr<VssTool> tool;
    EXPECT_EQ(Thrown([&] { InitVssFromConfig(VssCfg("HARD"), {"\\\\server\\share"}, tool); }),
              "Path [\\\\server\\share] does not start with a drive, cannot VSS");
    const auto path = ToolPath();
    const auto moved = path.string() + ".away";
    const auto other = path.parent_path() / "tvss_XP_x86.EXE";
    std::filesystem::rename(path, moved);
    std::ofstream(other).put('x');
    std::ofstream(path.parent_path() / "notes.txt").put('x');
    const std::string why = Thrown([&] { InitVssFromConfig(VssCfg("HARD"), {"C:\\data"}, tool); });
    // A program in its place that ends without an answer fails the start too.
    std::filesystem::copy_file(platform::ExecutablePath().parent_path() / "tarvexagent.exe", path);
    const std::string silent = Thrown([&] { InitVssFromConfig(VssCfg("HARD"), {"C:\\data"}, tool); });
    std::filesystem::remove(path);
    std::filesystem::remove(other);
    std::filesystem::remove(path.parent_path() / "notes.txt");
    std::filesystem::rename(moved, path);
    EXPECT_EQ(why, "Unsupported platform or VSS exe missing: want " + path.filename().string() +
                       ", (avail tvss_XP_x86.EXE)");
    EXPECT_EQ(silent.rfind("VSS init failed: the shadow-copy tool " + path.filename().string() +
                               " ended without an answer (last line: [",
                           0),
              0u)
        << silent;
    EXPECT_FALSE(tool);
}

TEST(VssSetup, MakesCopiesOnWindows) {
    if (!plat::WINDOWS) GTEST_SKIP() << "shadow copies exist only on Windows";
    if (tvxtest::UnderWine()) GTEST_SKIP() << "Wine has no Volume Shadow Copy Service: needs a real Windows host";
    if (!platform::IsPrivileged()) GTEST_SKIP() << "making shadow copies needs an elevated administrator";
    const auto dir = plat::GetAppDir();
    const std::string root = dir.root_name().string() + "\\";
    std::unique_ptr<VssTool> tool;
    const auto pairs = InitVssFromConfig(VssCfg("HARD"), {dir.string()}, tool);
    ASSERT_TRUE(tool);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].displayPath, dir.string());
    EXPECT_EQ(pairs[0].truePath.rfind("\\\\?\\GLOBALROOT\\Device\\", 0), 0u) << pairs[0].truePath;
    // This program, read through the copy.
    std::ifstream in(std::filesystem::path(pairs[0].truePath) / platform::ExecutablePath().filename(),
                     std::ios::binary);
    EXPECT_TRUE(in.good());
    tool->Release();
}

}  // namespace
}  // namespace tvx
