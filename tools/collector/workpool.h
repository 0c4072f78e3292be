// A small fixed pool of threads for work that is independent per item (the
// opening of sealed hits) and whose results the calling thread takes in
// order (writing them). The calling thread works too, so a pool of no
// workers runs everything inline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tvx::collector {

class WorkPool {
public:
    /// Starts `workers` threads (fewer when the system refuses more).
    explicit WorkPool(unsigned workers);
    /// Ends and joins every worker.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

    /// Runs work(i) for every i in [0, n) on the calling thread and as many
    /// workers as give each at least `perThread` items, and calls take(i) on
    /// the calling thread for i = 0, 1, ... n-1, each as soon as work(i) has
    /// finished (so taking overlaps the work on later items). Returns when
    /// all are done. An exception from work(i) or take(i) is rethrown at the
    /// end (the first one; every item is still worked and taken).
    void Run(size_t n, const std::function<void(size_t)>& work,
             const std::function<void(size_t)>& take, size_t perThread = 1);

    /// min(4, cores - 1); none on one or two cores, where a worker would
    /// only take turns with the receiving thread.
    static unsigned DefaultWorkers();

private:
    void WorkerLoop();
    /// Works the next unclaimed item; false when none is left.
    bool WorkOne();
    void Fail(std::exception_ptr e);

    std::mutex mu_;
    std::condition_variable wake_;  // a new batch or stop
    std::condition_variable idle_;  // a worker left its batch
    std::vector<std::thread> threads_;
    // The batch: set under mu_ only while no worker is inside one.
    const std::function<void(size_t)>* work_ = nullptr;
    size_t n_ = 0;
    std::unique_ptr<std::atomic<bool>[]> done_;  // work(i) finished
    size_t doneCap_ = 0;
    std::atomic<size_t> next_{0};  // next item to claim
    std::uint64_t batch_ = 0;
    unsigned busy_ = 0;  // workers inside a batch
    bool stop_ = false;
    std::exception_ptr error_;
};

}  // namespace tvx::collector
