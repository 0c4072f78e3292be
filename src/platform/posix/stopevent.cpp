#include "platform/stopevent.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#endif

#include <cstdint>

namespace tvx::platform {

namespace {

sigset_t TermSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void TerminationRequest::HoldBack() {
    const sigset_t term = TermSet();
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
}

TerminationRequest::TerminationRequest() {
#ifdef __linux__
    // The held-back signal reads from its descriptor; the wake descriptor
    // ends the wait at once when the process ends in order.
    const sigset_t set = TermSet();
    signal_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
#endif
}

TerminationRequest::~TerminationRequest() = default;

void TerminationRequest::Wake() {
    if (!wake_) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_.get(), &one, sizeof one);
}

bool TerminationRequest::Wait(int ms) {
    // Without the two descriptors (none left) the wait ends only by its bound.
    if (!signal_ || !wake_) {
        const sigset_t set = TermSet();
        const timespec tick{ms / 1000, (ms % 1000) * 1000L * 1000L};
        return ::sigtimedwait(&set, nullptr, &tick) == SIGTERM;
    }
#ifdef __linux__
    pollfd p[2] = {{signal_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, ms) <= 0 || !(p[0].revents & POLLIN)) return false;
    signalfd_siginfo info{};
    return ::read(signal_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
           info.ssi_signo == SIGTERM;
#else
    return false;
#endif
}

}  // namespace tvx::platform
