// A stop flag that may be set from a signal handler or any thread.
#pragma once

#include <atomic>

namespace tvx {

class StopFlag {
public:
    void Set() noexcept { flag_.store(true, std::memory_order_release); }
    void Clear() noexcept { flag_.store(false, std::memory_order_release); }
    bool IsSet() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    static_assert(std::atomic<bool>::is_always_lock_free, "must be safe in a signal handler");
    std::atomic<bool> flag_{false};
};

}  // namespace tvx
