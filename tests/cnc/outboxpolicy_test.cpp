// The outbox's queue policy alone: where a record waits that its socket
// cannot take now, and when memory goes to the file.
#include "cnc/outboxpolicy.h"

#include <gtest/gtest.h>

using namespace tvx;

TEST(OutboxPolicy, ABusyServerWaitsInMemoryAnAbsentOneOnDisk) {
    struct Case {
        const char* what;
        bool connected, mayStore, fileUsable;
        int64_t memBytes;
        bool overMemoryOk;
        WaitIn want;
    };
    constexpr int64_t kMax = 1000, kSize = 100;
    const Case cases[] = {
        {"busy server, room in memory", true, true, true, 0, false, WaitIn::Memory},
        {"busy server, memory just fits", true, true, true, kMax - kSize, false, WaitIn::Memory},
        {"busy server, memory past its bound", true, true, true, kMax, false, WaitIn::File},
        {"server away", false, true, true, 0, false, WaitIn::File},
        {"server away, file failing", false, true, false, 0, false, WaitIn::Memory},
        {"server away, file failing, memory full", false, true, false, kMax, false,
         WaitIn::NoRoom},
        {"server away, file failing, already taken", false, true, false, kMax, true,
         WaitIn::Memory},
        {"clear card data, server away", false, false, true, 0, false, WaitIn::Memory},
        {"clear card data, memory full", false, false, true, kMax, false, WaitIn::NoRoom},
        {"clear card data, busy server, memory full", true, false, true, kMax, false,
         WaitIn::NoRoom},
        {"busy server, memory full, no file", true, true, false, kMax, false, WaitIn::NoRoom},
    };
    for (const auto& c : cases) {
        WaitFacts f;
        f.connected = c.connected;
        f.mayStore = c.mayStore;
        f.fileUsable = c.fileUsable;
        f.memBytes = c.memBytes;
        f.memMax = kMax;
        f.size = kSize;
        f.overMemoryOk = c.overMemoryOk;
        EXPECT_EQ(WhereToWait(f), c.want) << c.what;
    }
}

TEST(OutboxPolicy, MemoryGoesToDiskOnlyWhenTheServerIsAwayOrMemoryIsPastItsBound) {
    EXPECT_FALSE(MemoryGoesToFile(true, 0, 1000));
    EXPECT_FALSE(MemoryGoesToFile(true, 1000, 1000));
    EXPECT_TRUE(MemoryGoesToFile(true, 1001, 1000));
    EXPECT_TRUE(MemoryGoesToFile(false, 1, 1000));
}

TEST(OutboxPolicy, HandOffStopsOnlyWhileTheSenderMustWaitForRoom) {
    // connected, fileTakesWrites, senderWaits, memBytes (bound 1000)
    EXPECT_FALSE(MayHandOver(false, true, true, 0, 1000));
    EXPECT_TRUE(MayHandOver(true, true, true, 900, 1000));  // past half: the file takes it
    EXPECT_TRUE(MayHandOver(true, false, true, 500, 1000));
    EXPECT_FALSE(MayHandOver(true, false, true, 501, 1000));  // the sender's own path waits
    EXPECT_TRUE(MayHandOver(true, false, false, 5000, 1000));  // a sender that never waits
}
