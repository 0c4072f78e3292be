// Loads libcorva through the dynamic loader, as the agent does.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

// Binds the C functions of libcorva at run time, so the tools need no link dependency on it.
// DefaultCorvaPath supplies the file name, LoadCorva opens it and fills the pointers, and callers
// then go through the struct. It has no destructor and the library is never unloaded, so copies
// stay valid until the process ends.
struct CorvaLib {
    void* handle = nullptr;
    char* (*LibraryVersionStr)() = nullptr;
    void (*CFree)(void*) = nullptr;
    char* (*GetLastErrorStr)() = nullptr;
    int (*ScanSettings)(const char*, const char*, const char*, int, int) = nullptr;
    int (*NewFile)() = nullptr;
    int (*ScanBuffer)(const void*, int, void*, int*) = nullptr;
    char* (*FileTypeNames)() = nullptr;
    int (*FileTypeFromBuffer)(const void*, int) = nullptr;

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
    // RTLD_NOW resolves the library's own dependencies here, so a missing one shows up now and not
    // in the middle of a scan.
    lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        std::fprintf(stderr,
                     "cannot load libcorva from '%s': %s; build the corva target or pass --lib\n",
                     path.c_str(), dlerror());
        std::exit(2);
    }
    // Ends the program when a function is missing, so a CorvaLib that is returned has all its
    // pointers set.
    auto sym = [&](const char* name) {
        void* p = dlsym(lib.handle, name);
        if (!p) {
            std::fprintf(stderr, "libcorva at '%s' lacks the function %s; rebuild it\n",
                         path.c_str(), name);
            std::exit(2);
        }
        return p;
    };
    // The casts are the only statement of each signature; neither compiler nor loader checks them,
    // so they must change together with the library.
    lib.LibraryVersionStr = reinterpret_cast<char* (*)()>(sym("LibraryVersionStr"));
    lib.CFree = reinterpret_cast<void (*)(void*)>(sym("CFree"));
    lib.GetLastErrorStr = reinterpret_cast<char* (*)()>(sym("GetLastErrorStr"));
    lib.ScanSettings = reinterpret_cast<int (*)(const char*, const char*, const char*, int, int)>(
        sym("ScanSettings"));
    lib.NewFile = reinterpret_cast<int (*)()>(sym("NewFile"));
    lib.ScanBuffer = reinterpret_cast<int (*)(const void*, int, void*, int*)>(sym("ScanBuffer"));
    lib.FileTypeNames = reinterpret_cast<char* (*)()>(sym("FileTypeNames"));
    lib.FileTypeFromBuffer = reinterpret_cast<int (*)(const void*, int)>(sym("FileTypeFromBuffer"));
    return lib;
}
