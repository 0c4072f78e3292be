#include "config/plat.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

// The folder holds this very program; the fallback (the current folder) does
// not, since CTest runs the tests from the build folder, not from bin/.
TEST(Plat, AppDirIsTheRunningProgramsFolder) {
    const fs::path dir = tvx::plat::GetAppDir();
    EXPECT_TRUE(dir.is_absolute()) << dir;
    const std::string exe = tvx::plat::WINDOWS ? "test_config.exe" : "test_config";
    EXPECT_TRUE(fs::is_regular_file(dir / exe)) << dir;
    const std::u8string u8 = dir.u8string();
    EXPECT_EQ(tvx::plat::appDir(), std::string(u8.begin(), u8.end()));
}

TEST(Plat, LocalTimeRoundTripsThroughMktime) {
    for (std::time_t t : {std::time_t{86400}, std::time_t{1700000000}, std::time(nullptr)}) {
        std::tm tm{};
        ASSERT_TRUE(tvx::plat::LocalTime(t, tm)) << t;
        EXPECT_GE(tm.tm_year, 70);
        EXPECT_EQ(std::mktime(&tm), t);
    }
}
