// Whether the test runs under Wine, which runs Windows programs but does not
// do everything Windows does (CPU rate caps, for one).
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tvxtest {

inline bool UnderWine() {
#if defined(_WIN32)
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace tvxtest
