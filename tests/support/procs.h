// Whether a process of the machine (not necessarily a child of the test)
// has gone, on every system.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#endif

namespace tvxtest {

/// Gone: no such process, or (POSIX) a zombie waiting for a reaper that is
/// not the test.
inline bool ProcessGone(long pid) {
#if defined(_WIN32)
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return true;
    const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
#else
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto rp = all.rfind(')');
    return rp != std::string::npos && rp + 2 < all.size() && all[rp + 2] == 'Z';
#endif
}

}  // namespace tvxtest
