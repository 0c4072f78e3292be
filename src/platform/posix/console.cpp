#include "platform/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/files.h"

namespace tvx::platform {

bool HasConsole() { return ::isatty(STDOUT_FILENO) == 1; }

bool StreamIsTerminal(bool errorStream) {
    return ::isatty(errorStream ? STDERR_FILENO : STDOUT_FILENO) == 1;
}

int StderrColumns() {
    winsize ws{};
    if (::isatty(STDERR_FILENO) != 1 || ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

namespace {
void (*g_stop)() = nullptr;
void OnStopSignal(int) {
    if (g_stop) g_stop();
}
}  // namespace

void InstallStopHandler(void (*fn)()) {
    g_stop = fn;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void IgnoreConsoleInterrupt() { ::signal(SIGINT, SIG_IGN); }

void WriteStderr(std::string_view text) { (void)WriteAll(STDERR_FILENO, text); }

}  // namespace tvx::platform
