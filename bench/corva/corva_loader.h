// Loads libcorva through the dynamic loader, as the agent does.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/corvafunctions.h"

struct CorvaLib : tvx::CorvaFunctions {
    void* handle = nullptr;

    // Text of a string function, freed as the contract says.
    std::string Str(char* (*fn)()) const {
        // The text is copied before the library's own CFree releases it, since memory has to go
        // back to the allocator it came from. A null result becomes an empty string.
        char* p = fn();
        if (!p) return "";
        std::string s(p);
        CFree(p);
        return s;
    }
};

// libcorva.so beside this executable, unless `path` names another file.
inline std::string DefaultCorvaPath() {
    char exe[PATH_MAX];
    // readlink does not terminate its result, so one byte is kept free for the zero added below.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "libcorva.so";
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/libcorva.so";
}

inline CorvaLib LoadCorva(const std::string& path) {
    CorvaLib lib;
    lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        std::fprintf(stderr,
                     "cannot load libcorva from '%s': %s; build the corva target or pass --lib\n",
                     path.c_str(), dlerror());
        std::exit(2);
    }
    if (const char* missing = tvx::ResolveCorvaFunctions(
            lib, [&](const char* name) { return dlsym(lib.handle, name); })) {
        std::fprintf(stderr, "libcorva at '%s' lacks the function %s; rebuild it\n", path.c_str(),
                     missing);
        std::exit(2);
    }
    return lib;
}
