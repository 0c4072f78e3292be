#include <gtest/gtest.h>

#include "fsscan/iowrapper.h"
#include "fsscan/pathreporter.h"
#include "fsscan/plugins.h"
#include "fsscan/scanengine.h"
#include "fsscan_testutil.h"
#include "textscan/textscanner.h"

using namespace tvx;

namespace {

std::vector<std::string> Blocks(const std::string& text, size_t blockSize,
                                TextBlockReader::Buffer* shared = nullptr) {
    IOWrapperRewindable w(std::make_unique<MemoryFile>(text), IO_RESTARTABLE);
    TextBlockReader r(w, blockSize, shared);
    std::vector<std::string> out;
    for (std::string_view b; r.Next(b);) out.emplace_back(b);
    return out;
}

}  // namespace

TEST(TextBlockReader, BlocksEndWhereNoNumberIsCut) {
    struct Case {
        std::string text;
        size_t block;
        std::vector<std::string> expect;
    } cases[] = {
        {"ab\ncd 4111\nxy", 8, {"ab\n", "cd 4111\n", "xy"}},             // at line ends
        {"name 4111111111111111 end", 20, {"nam", "e 4111111111111111 e", "nd"}},  // between letters
        {"0123456789012345", 8, {"01234567", "89012345"}},  // digits only: nothing to protect
        {"", 8, {}},
    };
    // Each case with a buffer of its own, then all with one buffer kept from
    // object to object (no bytes of an earlier object may show).
    TextBlockReader::Buffer shared;
    for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
        auto blocks = Blocks(c.text, c.block, round ? &shared : nullptr);
        std::string joined;
        for (auto& b : blocks) {
            EXPECT_LE(b.size(), c.block);
            joined += b;
        }
        EXPECT_EQ(joined, c.text);
        EXPECT_EQ(blocks, c.expect) << c.text;
    }
}

// A second reader while the shared buffer is in use reads into its own.
TEST(TextBlockReader, SharedBufferServesOneReaderAtATime) {
    TextBlockReader::Buffer shared;
    IOWrapperRewindable outer(std::make_unique<MemoryFile>("outer 1\nouter 2\n"), IO_RESTARTABLE);
    IOWrapperRewindable inner(std::make_unique<MemoryFile>("inner\n"), IO_RESTARTABLE);
    TextBlockReader a(outer, 8, &shared);
    std::string_view first;
    ASSERT_TRUE(a.Next(first));
    std::string kept(first);
    {
        TextBlockReader b(inner, 8, &shared);
        std::string_view in;
        ASSERT_TRUE(b.Next(in));
        EXPECT_EQ(in, "inner\n");
        EXPECT_FALSE(b.Next(in));
    }
    EXPECT_EQ(first, kept);  // the outer block was not overwritten
    std::string_view second;
    ASSERT_TRUE(a.Next(second));
    EXPECT_EQ(kept + std::string(second), "outer 1\nouter 2\n");
}

// A card number standing across the 1 MiB block edge is still found.
TEST(TextBlockReader, NumberAcrossTheBlockEdgeIsFound) {
    fstest::EngineEnv env;
    PathReporter rep(env.cfg);
    TextScanner ts(env.cfg, true);
    auto bridge = MakeTextBridge(std::make_shared<TextScannerSink>(ts, "J1"));
    PluginSelector sel;
    AddAgentRegistrations(sel, {{"ZScanTextScanBridge", bridge}});
    ScanEngine engine(sel, env.cfg, rep, bridge);
    std::string line = "filler text line without numbers\n";
    std::string text;
    while (text.size() + line.size() < kTextBlock - 40) text += line;
    text.resize(kTextBlock - 10, 'x');
    text += " " + fstest::kPanVisa + " in the middle\n";
    ASSERT_LT(text.find(fstest::kPanVisa), kTextBlock);
    ASSERT_GT(text.find(fstest::kPanVisa) + fstest::kPanVisa.size(), kTextBlock);
    auto f = env.File("edge.txt", text);
    engine.scan_file({f.string(), f.string()});
    EXPECT_EQ(ts.hit_cnt(), 1);
}
