// Libraries loaded at run time (an optional client library, a scanner build).
#pragma once

#include <memory>
#include <string>

namespace tvx::platform {

class DynLib {
public:
    /// Loads library `path` (UTF-8; resolved by the system when it is a bare
    /// name). Empty with the system's reason in `error` when it cannot.
    static std::unique_ptr<DynLib> Open(const std::string& path, std::string& error);
    ~DynLib();
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;

    /// Address of exported `name`; nullptr with the reason in `error`.
    void* Symbol(const char* name, std::string& error) const;

    /// Leaves the library loaded when this object goes: for libraries that
    /// start threads or handlers of their own, whose code must never be
    /// unmapped under them.
    void KeepLoaded() { keep_ = true; }

private:
    explicit DynLib(void* h) : h_(h) {}
    void* h_;
    bool keep_ = false;
};

/// File name of library `base` on this system: "lib<base>.so", "lib<base>.dll".
std::string LibraryFileName(const std::string& base);

}  // namespace tvx::platform
