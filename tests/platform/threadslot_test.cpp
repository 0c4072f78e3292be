// Per-thread objects: one per thread, destroyed on that thread when it ends.
#include "platform/threadslot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pf = tvx::platform;

namespace {

struct Ledger {
    std::mutex m;
    std::map<std::thread::id, int> made, destroyed;
    std::vector<std::thread::id> wrongThread;
};
Ledger ledger;

// Knows the thread that made it; its destructor books itself.
struct Counted {
    std::thread::id owner = std::this_thread::get_id();
    int uses = 0;
    Counted() {
        std::lock_guard<std::mutex> l(ledger.m);
        ++ledger.made[owner];
    }
    ~Counted() {
        std::lock_guard<std::mutex> l(ledger.m);
        ++ledger.destroyed[owner];
        if (std::this_thread::get_id() != owner) ledger.wrongThread.push_back(owner);
    }
};

TEST(PlatformPerThread, EachThreadGetsItsOwnObjectDestroyedOnceOnItself) {
    constexpr int kThreads = 8;
    std::vector<std::thread::id> ids(kThreads);
    std::vector<Counted*> seen(kThreads);
    std::vector<int> uses(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ids[i] = std::this_thread::get_id();
            Counted* first = &pf::PerThread<Counted>();
            for (int n = 0; n < 100; ++n) ++pf::PerThread<Counted>().uses;
            seen[i] = &pf::PerThread<Counted>();
            uses[i] = seen[i]->uses;
            if (seen[i] != first) seen[i] = nullptr;
        });
    for (auto& t : threads) t.join();

    std::lock_guard<std::mutex> l(ledger.m);
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(seen[i], nullptr) << "thread " << i << " got a second object";
        EXPECT_EQ(uses[i], 100) << "thread " << i << " shared its object";
        EXPECT_EQ(ledger.made[ids[i]], 1);
        EXPECT_EQ(ledger.destroyed[ids[i]], 1) << "thread " << i;
    }
    EXPECT_TRUE(ledger.wrongThread.empty());
    // A thread that never asked has nothing made or destroyed.
    std::thread([] {}).join();
    EXPECT_EQ(ledger.made.size(), static_cast<size_t>(kThreads));
}

std::atomic<int> gDestroyed{0};

TEST(PlatformThreadSlot, ValuesArePerThreadAndOnlyNonNullOnesAreDestroyed) {
    pf::ThreadSlot slot([](void* p) {
        gDestroyed.fetch_add(*static_cast<int*>(p));
        delete static_cast<int*>(p);
    });
    EXPECT_EQ(slot.Get(), nullptr);
    std::thread([&] {
        EXPECT_EQ(slot.Get(), nullptr);
        slot.Set(new int(5));
        EXPECT_NE(slot.Get(), nullptr);
    }).join();
    EXPECT_EQ(slot.Get(), nullptr) << "another thread's value leaked to this one";
    EXPECT_EQ(gDestroyed.load(), 5);

    // Set back to null before the end: nothing to destroy.
    std::thread([&] {
        int* v = new int(100);
        slot.Set(v);
        slot.Set(nullptr);
        EXPECT_EQ(slot.Get(), nullptr);
        delete v;
    }).join();
    EXPECT_EQ(gDestroyed.load(), 5);
}

}  // namespace
