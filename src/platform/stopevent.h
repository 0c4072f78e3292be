// A process's termination request, taken by a thread of its own instead of
// ending the process at once: the scan agent process closes its senders with
// their linger time before it ends. On POSIX the request is SIGTERM.
#pragma once

#include "platform/handle.h"

namespace tvx::platform {

class TerminationRequest {
public:
    /// Holds the request back in the calling thread and every thread it
    /// starts from now on, so that only Wait sees it. Call before the
    /// process starts other threads.
    static void HoldBack();

    TerminationRequest();
    ~TerminationRequest();
    TerminationRequest(const TerminationRequest&) = delete;
    TerminationRequest& operator=(const TerminationRequest&) = delete;

    /// Waits up to `ms` for the request; true when it came.
    bool Wait(int ms);
    /// Ends a Wait at once (from another thread).
    void Wake();

private:
    Handle signal_, wake_;
};

}  // namespace tvx::platform
