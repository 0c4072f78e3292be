#include "platform/console.h"

#include <windows.h>

namespace tvx::platform {

bool HasConsole() { return ::GetConsoleWindow() != nullptr; }

bool StreamIsTerminal(bool errorStream) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(errorStream ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE),
                            &mode) != 0;
}

int StderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

namespace {
void (*g_stop)() = nullptr;
BOOL WINAPI OnConsoleEvent(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    if (g_stop) g_stop();
    return TRUE;
}
}  // namespace

void InstallStopHandler(void (*fn)()) {
    g_stop = fn;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void IgnoreConsoleInterrupt() { ::SetConsoleCtrlHandler(nullptr, TRUE); }

void WriteStderr(std::string_view text) {
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        DWORD n = 0;
        if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
        text.remove_prefix(n);
    }
}

}  // namespace tvx::platform
