// Locks, the environment, libraries loaded at run time and what the system
// says about itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "config/plat.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/locks.h"
#include "platform/paths.h"
#include "platform/services.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
namespace pf = tvx::platform;

namespace {

TEST(PlatformLocks, OneHolderAtATimeAndTheFileStaysReadable) {
    tvxtest::TempDir tmp{"tvxlock"};
    const fs::path f = tmp.path() / "agent.pid";
    std::ofstream(f, std::ios::binary) << "1234\n";
    pf::Handle a = pf::OpenReadWrite(f, false, 0600);
    pf::Handle b = pf::OpenReadWrite(f, false, 0600);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(pf::TryLockExclusive(a.get()));
    EXPECT_FALSE(pf::TryLockExclusive(b.get()));
    EXPECT_EQ(errno, EWOULDBLOCK);
    // Whoever finds the lock taken can still read who holds it.
    EXPECT_EQ(pf::ReadSmallFile(f, 100).value_or(""), "1234\n");
    a.reset();  // the lock goes with its handle
    EXPECT_TRUE(pf::TryLockExclusive(b.get()));
}

TEST(PlatformEnv, SetAndReadInUtf8) {
    const std::string value = "caf\xC3\xA9";
    ASSERT_TRUE(pf::SetEnv("TVX_PLATFORM_TEST", value));
    EXPECT_EQ(pf::GetEnv("TVX_PLATFORM_TEST").value_or(""), value);
    EXPECT_TRUE(pf::SetEnv("TVX_PLATFORM_TEST", "other", /*overwrite=*/false));
    EXPECT_EQ(pf::GetEnv("TVX_PLATFORM_TEST").value_or(""), value);
    EXPECT_FALSE(pf::GetEnv("TVX_PLATFORM_TEST_UNSET_NAME"));
}

TEST(PlatformDynLib, LoadsTheScanningLibraryAndNamesWhatIsMissing) {
    const fs::path lib = fs::path(TVX_BIN_DIR) / pf::LibraryFileName("corva");
    std::string err;
    auto l = pf::DynLib::Open(pf::PathUtf8(lib), err);
    ASSERT_TRUE(l) << err;
    EXPECT_NE(l->Symbol("LibraryVersionStr", err), nullptr) << err;
    EXPECT_EQ(l->Symbol("NoSuchFunction", err), nullptr);
    EXPECT_FALSE(err.empty());
    err.clear();
    EXPECT_FALSE(pf::DynLib::Open(pf::PathUtf8(fs::path(TVX_BIN_DIR) / "no-such-library"), err));
    EXPECT_FALSE(err.empty());
}

TEST(PlatformHost, NamesTheMachineAndTheProcess) {
    EXPECT_FALSE(pf::HostName().empty());
    auto os = pf::GetOsInfo();
    ASSERT_TRUE(os);
    EXPECT_FALSE(os->sysname.empty());
    EXPECT_FALSE(os->machine.empty());
    EXPECT_GT(pf::ProcessId(), 0);
    EXPECT_FALSE(pf::UserName().empty());
    EXPECT_GE(pf::UsableCores(), 1u);
    const fs::path exe = pf::ExecutablePath();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_TRUE(fs::exists(exe));
    std::string why;
    EXPECT_EQ(pf::ResolveIPv4("127.0.0.1", why).value_or(""), "127.0.0.1") << why;
}

// The service list SQL Server discovery reads: every service in every state
// on Windows (the RPC endpoint mapper always runs, under Wine too); none is
// asked for elsewhere.
TEST(PlatformServices, ListsEveryServiceWithItsStateOnWindowsOnly) {
    EXPECT_FALSE(pf::ComputerName().empty());
    if (!tvx::plat::WINDOWS) {
        try {
            pf::ListServices();
            FAIL() << "a service list on this system";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENOSYS);
        }
        return;
    }
    const auto all = pf::ListServices();
    ASSERT_GT(all.size(), 1u);
    bool rpc = false, stopped = false;
    for (const auto& s : all) {
        EXPECT_FALSE(s.name.empty());
        if (s.name == "RpcSs") rpc = s.running;
        stopped = stopped || !s.running;
    }
    EXPECT_TRUE(rpc) << "RpcSs is not listed as running";
    EXPECT_TRUE(stopped) << "services that do not run are listed too";
}

}  // namespace
