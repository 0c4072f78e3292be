#include "platform/dynlib.h"

#include <dlfcn.h>

namespace tvx::platform {

std::unique_ptr<DynLib> DynLib::Open(const std::string& path, std::string& error) {
    ::dlerror();
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        error = e ? e : "unknown error";
        return nullptr;
    }
    return std::unique_ptr<DynLib>(new DynLib(h));
}

DynLib::~DynLib() {
    if (!keep_) ::dlclose(h_);
}

void* DynLib::Symbol(const char* name, std::string& error) const {
    ::dlerror();
    void* p = ::dlsym(h_, name);
    // A symbol may be null by right; only dlerror tells a failure.
    if (const char* e = ::dlerror()) {
        error = e;
        return nullptr;
    }
    if (!p) error = std::string("symbol ") + name + " is null";
    return p;
}

std::string LibraryFileName(const std::string& base) {
#if defined(__APPLE__)
    return "lib" + base + ".dylib";
#else
    return "lib" + base + ".so";
#endif
}

}  // namespace tvx::platform
