#include "platform/dynlib.h"

#include <windows.h>

#include "platform/paths.h"
#include "platform/win/winsec.h"

namespace tvx::platform {

std::unique_ptr<DynLib> DynLib::Open(const std::string& path, std::string& error) {
    const std::wstring w = WideFromUtf8(path);
    // A library named by path finds its own dependencies beside itself.
    const bool named = path.find_first_of("/\\") != std::string::npos;
    HMODULE h = ::LoadLibraryExW(w.c_str(), nullptr, named ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (!h) {
        error = win::SystemMessage(::GetLastError());
        return nullptr;
    }
    return std::unique_ptr<DynLib>(new DynLib(reinterpret_cast<void*>(h)));
}

DynLib::~DynLib() {
    if (!keep_) ::FreeLibrary(reinterpret_cast<HMODULE>(h_));
}

void* DynLib::Symbol(const char* name, std::string& error) const {
    FARPROC p = ::GetProcAddress(reinterpret_cast<HMODULE>(h_), name);
    if (!p) {
        error = win::SystemMessage(::GetLastError());
        return nullptr;
    }
    return reinterpret_cast<void*>(p);
}

// The MinGW convention, which this project's own libraries follow.
std::string LibraryFileName(const std::string& base) { return "lib" + base + ".dll"; }

}  // namespace tvx::platform
