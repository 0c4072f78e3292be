// The pool that opens hits: every item worked once, taken in order and only
// after its work, whatever the number of threads and however long items take.
#include "workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using tvx::collector::WorkPool;

TEST(WorkPool, TakesEveryItemOnceInOrderAfterItsWork) {
    struct Case {
        unsigned workers;
        size_t perThread;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 1}, Case{3, 16}}) {
        WorkPool pool(c.workers);
        for (size_t n : {1u, 2u, 7u, 200u, 3u}) {
            for (int batch = 0; batch < 20; ++batch) {
                std::vector<std::atomic<int>> worked(n);
                std::vector<int> seen(n, -1);  // the work count when taken
                std::vector<size_t> order;
                pool.Run(
                    n,
                    [&](size_t i) {
                        // Uneven items: later ones often finish first.
                        if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
                        worked[i].fetch_add(1);
                    },
                    [&](size_t i) {
                        seen[i] = worked[i].load();
                        order.push_back(i);
                    },
                    c.perThread);
                ASSERT_EQ(order.size(), n);
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(order[i], i) << c.workers << " workers, n " << n;
                    ASSERT_EQ(seen[i], 1) << "item " << i << " taken before or without its work";
                    ASSERT_EQ(worked[i].load(), 1);
                }
            }
        }
    }
}

TEST(WorkPool, AFailingItemStillLetsEveryItemRunThenThrows) {
    for (unsigned workers : {0u, 3u}) {
        WorkPool pool(workers);
        std::vector<int> taken;
        std::atomic<int> worked{0};
        EXPECT_THROW(pool.Run(
                         50,
                         [&](size_t i) {
                             ++worked;
                             if (i == 10) throw std::runtime_error("item 10");
                         },
                         [&](size_t i) {
                             taken.push_back(static_cast<int>(i));
                             if (i == 20) throw std::logic_error("take 20");
                         }),
                     std::runtime_error);
        EXPECT_EQ(worked.load(), 50);
        EXPECT_EQ(taken.size(), 50u);
        // The pool is usable afterwards.
        int sum = 0;
        pool.Run(
            4, [](size_t) {}, [&](size_t i) { sum += static_cast<int>(i); });
        EXPECT_EQ(sum, 6);
    }
}
