// Per-thread objects with a destructor. A C++ thread_local with a non-trivial
// destructor is not safe everywhere: with GCC's emulated TLS on Windows the
// destructor may run after the storage it works on is freed. The objects
// here live on the heap, found through the system's own per-thread slot, and
// are destroyed by the system when their thread ends.
#pragma once

#include <memory>

namespace tvx::platform {

/// One per-thread pointer for every thread of the process. A thread's value
/// starts null; when a thread ends holding a non-null value, `destroy` is
/// called on that thread with it. A slot is never released (threads may end
/// while static objects are destroyed): make a bounded number of them.
class ThreadSlot {
public:
    using Destroy = void (*)(void*);
    /// Throws std::system_error when the system has no slot left.
    explicit ThreadSlot(Destroy destroy);
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    /// The calling thread's value.
    void* Get() const noexcept;
    /// Replaces the calling thread's value (the old one is not destroyed).
    /// Throws std::system_error when the system cannot store it.
    void Set(void* value);

private:
    Destroy destroy_;
    unsigned long key_ = 0;
};

/// The calling thread's T, made on first use and destroyed when the thread
/// ends (on that thread). Use it in place of a thread_local with a destructor.
/// Throws what T's constructor throws or std::system_error.
template <class T>
T& PerThread() {
    // Never freed: a thread ending during static destruction still finds it.
    static ThreadSlot* const slot = new ThreadSlot([](void* p) { delete static_cast<T*>(p); });
    if (void* p = slot->Get()) return *static_cast<T*>(p);
    auto made = std::make_unique<T>();
    slot->Set(made.get());
    return *made.release();
}

}  // namespace tvx::platform
