#include "platform/threadslot.h"

#include <pthread.h>

#include <system_error>

namespace tvx::platform {

ThreadSlot::ThreadSlot(Destroy destroy) : destroy_(destroy) {
    pthread_key_t key;
    if (int e = ::pthread_key_create(&key, destroy_))
        throw std::system_error(e, std::generic_category(), "pthread_key_create");
    key_ = key;
}

void* ThreadSlot::Get() const noexcept {
    return ::pthread_getspecific(static_cast<pthread_key_t>(key_));
}

void ThreadSlot::Set(void* value) {
    if (int e = ::pthread_setspecific(static_cast<pthread_key_t>(key_), value))
        throw std::system_error(e, std::generic_category(), "pthread_setspecific");
}

}  // namespace tvx::platform
