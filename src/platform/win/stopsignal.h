// Inside the Windows platform layer only: the termination request of a
// process started by this agent. Windows has no SIGTERM; Spawn gives every
// child an event of its own (inherited, its handle value in the variable
// below) that Process::Terminate sets.
#pragma once

#include <windows.h>

namespace tvx::platform::detail {

inline constexpr wchar_t kStopEventVariable[] = L"TVX_STOP_EVENT";

/// The stop event this process was given, or null when it was given none.
HANDLE OwnStopEvent();
/// From now on the request is left to TerminationRequest::Wait.
void HoldBackStop();
bool StopHeldBack();

}  // namespace tvx::platform::detail
