// Whether a person may be watching: the process has a console.
#pragma once

#include <string_view>

namespace tvx::platform {

/// Standard output is a terminal (POSIX); the process has a console
/// window (Windows).
bool HasConsole();

/// Standard output (or with `errorStream` standard error) goes to a
/// terminal (POSIX) or a console (Windows), not to a file or a pipe.
bool StreamIsTerminal(bool errorStream);

/// Columns of the terminal that standard error goes to; 0 when it goes to
/// none or the system does not tell.
int StderrColumns();

/// Calls `fn` when the person at the console asks the process to stop:
/// SIGINT or SIGTERM (POSIX), ctrl-c or ctrl-break (Windows). `fn` runs in
/// a signal handler or the system's handler thread: it may only set flags
/// or signal an event.
void InstallStopHandler(void (*fn)());

/// A job process leaves ctrl-c at the console to the agent that started
/// it (which stops its jobs in order): it ignores the interrupt.
void IgnoreConsoleInterrupt();

/// Writes `text` to standard error at once, unbuffered; a failure is dropped
/// (there is nowhere left to report it).
void WriteStderr(std::string_view text);

}  // namespace tvx::platform
