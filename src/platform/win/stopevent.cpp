// The termination request on Windows: the event the parent's Spawn gave
// this process (stopsignal.h), waited on beside a wake event of our own.
#include "platform/stopevent.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>

#include "platform/win/stopsignal.h"

namespace tvx::platform {

namespace detail {

namespace {
std::atomic<bool> g_heldBack{false};
}  // namespace

HANDLE OwnStopEvent() {
    static const HANDLE event = []() -> HANDLE {
        wchar_t text[32];
        const DWORD n = ::GetEnvironmentVariableW(kStopEventVariable, text, 32);
        if (n == 0 || n >= 32) return nullptr;
        wchar_t* end = nullptr;
        const unsigned long long v = std::wcstoull(text, &end, 10);
        if (v == 0 || *end != L'\0') return nullptr;
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
        // Only a handle this process really holds, of a kind one can wait on.
        DWORD flags = 0;
        if (!::GetHandleInformation(h, &flags) || ::WaitForSingleObject(h, 0) == WAIT_FAILED)
            return nullptr;
        // Its own children get events of their own.
        ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
        return h;
    }();
    return event;
}

void HoldBackStop() { g_heldBack = true; }
bool StopHeldBack() { return g_heldBack; }

}  // namespace detail

void TerminationRequest::HoldBack() { detail::HoldBackStop(); }

TerminationRequest::TerminationRequest() {
    wake_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE mine = nullptr;
    if (HANDLE ev = detail::OwnStopEvent())
        if (::DuplicateHandle(::GetCurrentProcess(), ev, ::GetCurrentProcess(), &mine, SYNCHRONIZE,
                              FALSE, 0))
            signal_.reset(mine);
}

TerminationRequest::~TerminationRequest() = default;

void TerminationRequest::Wake() {
    if (wake_) ::SetEvent(wake_.get());
}

bool TerminationRequest::Wait(int ms) {
    const DWORD wait = static_cast<DWORD>(ms < 0 ? 0 : ms);
    // Without a stop event (a process not started by the agent) only the
    // wake or the bound ends the wait.
    if (!signal_) {
        if (wake_) ::WaitForSingleObject(wake_.get(), wait);
        return false;
    }
    HANDLE both[2] = {signal_.get(), wake_.get()};
    return ::WaitForMultipleObjects(wake_ ? 2 : 1, both, FALSE, wait) == WAIT_OBJECT_0;
}

}  // namespace tvx::platform
