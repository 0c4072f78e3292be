#include "workpool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace tvx::collector {

WorkPool::WorkPool(unsigned workers) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { WorkerLoop(); });
        } catch (const std::system_error&) {
            break;  // work with the threads there are
        }
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

unsigned WorkPool::DefaultWorkers() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores <= 2 ? 0 : std::min(4u, cores - 1);
}

void WorkPool::Fail(std::exception_ptr e) {
    std::lock_guard lk(mu_);
    if (!error_) error_ = std::move(e);
}

bool WorkPool::WorkOne() {
    size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= n_) return false;
    try {
        (*work_)(i);
    } catch (...) {
        Fail(std::current_exception());
    }
    done_[i].store(true, std::memory_order_release);
    return true;
}

void WorkPool::WorkerLoop() {
    std::uint64_t seen = 0;
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [&] { return stop_ || batch_ != seen; });
        if (stop_) return;
        seen = batch_;
        ++busy_;
        lk.unlock();
        while (WorkOne()) {
        }
        lk.lock();
        if (--busy_ == 0) idle_.notify_all();
    }
}

void WorkPool::Run(size_t n, const std::function<void(size_t)>& work,
                   const std::function<void(size_t)>& take, size_t perThread) {
    if (n == 0) return;
    // Waking a thread costs more than a few short items: a small batch
    // stays with fewer threads.
    size_t shares = n / std::max<size_t>(perThread, 1);  // the caller has one
    size_t helpers = std::min<size_t>(threads_.size(), shares > 0 ? shares - 1 : 0);
    {
        std::unique_lock lk(mu_);
        // A worker that woke late for the last batch may still be looking
        // at it: the batch changes only when none is.
        idle_.wait(lk, [&] { return busy_ == 0; });
        if (n > doneCap_) {
            done_ = std::make_unique<std::atomic<bool>[]>(n);
            doneCap_ = n;
        }
        for (size_t i = 0; i < n; ++i) done_[i].store(false, std::memory_order_relaxed);
        work_ = &work;
        n_ = n;
        next_.store(0, std::memory_order_relaxed);
        error_ = nullptr;
        ++batch_;
    }
    if (helpers == threads_.size())
        wake_.notify_all();
    else
        for (size_t k = 0; k < helpers; ++k) wake_.notify_one();
    for (size_t i = 0; i < n; ++i) {
        // Items are claimed in order: one not done yet is on a worker or
        // comes before any this thread can still claim.
        while (!done_[i].load(std::memory_order_acquire))
            if (!WorkOne()) std::this_thread::yield();
        try {
            take(i);
        } catch (...) {
            Fail(std::current_exception());
        }
    }
    std::exception_ptr error;
    {
        std::unique_lock lk(mu_);
        idle_.wait(lk, [&] { return busy_ == 0; });
        error = std::exchange(error_, nullptr);
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace tvx::collector
