// On Windows a scan agent process is ended by its supervisor outright until
// it has a stop event of its own: no request ever comes.
#include "platform/stopevent.h"

#include <windows.h>

namespace tvx::platform {

void TerminationRequest::HoldBack() {}

TerminationRequest::TerminationRequest() {
    wake_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

TerminationRequest::~TerminationRequest() = default;

void TerminationRequest::Wake() {
    if (wake_) ::SetEvent(wake_.get());
}

bool TerminationRequest::Wait(int ms) {
    if (wake_) ::WaitForSingleObject(wake_.get(), static_cast<DWORD>(ms < 0 ? 0 : ms));
    return false;
}

}  // namespace tvx::platform
