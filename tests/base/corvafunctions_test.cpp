#include "base/corvafunctions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int FakeNewFile() { return 7; }

TEST(CorvaFunctions, EveryEntryPointIsAskedForByNameAndTheFirstMissingOneIsNamed) {
    std::vector<std::string> asked;
    tvx::CorvaFunctions fns;
    const char* missing = tvx::ResolveCorvaFunctions(fns, [&](const char* name) -> void* {
        asked.push_back(name);
        if (std::string(name) == "NewFile") return reinterpret_cast<void*>(&FakeNewFile);
        if (std::string(name) == "ScanBuffer") return nullptr;
        return reinterpret_cast<void*>(&FakeNewFile);  // any address will do here
    });
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing, "ScanBuffer");
    // Lookup stops at the first missing entry point.
    EXPECT_EQ(asked, (std::vector<std::string>{"LibraryVersionStr", "CFree", "GetLastErrorStr",
                                               "ScanSettings", "NewFile", "ScanBuffer"}));
    ASSERT_NE(fns.NewFile, nullptr);
    EXPECT_EQ(fns.NewFile(), 7);
    EXPECT_EQ(fns.ScanBuffer, nullptr);

    tvx::CorvaFunctions all;
    EXPECT_EQ(tvx::ResolveCorvaFunctions(
                  all, [](const char*) { return reinterpret_cast<void*>(&FakeNewFile); }),
              nullptr);
    EXPECT_NE(all.FileTypeFromBuffer, nullptr);
}

}  // namespace
