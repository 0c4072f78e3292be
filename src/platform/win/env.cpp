#include "platform/env.h"

#include <windows.h>

#include <cstdlib>

#include "platform/paths.h"

namespace tvx::platform {

std::optional<std::string> GetEnv(const std::string& name) {
    const std::wstring w = WideFromUtf8(name);
    DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring buf(n, L'\0');
    n = ::GetEnvironmentVariableW(w.c_str(), buf.data(), n);
    buf.resize(n);
    return Utf8FromWide(buf);
}

bool SetEnv(const std::string& name, const std::string& value, bool overwrite) {
    if (!overwrite && GetEnv(name)) return true;
    const std::wstring n = WideFromUtf8(name), v = WideFromUtf8(value);
    // The C runtime keeps its own copy, which libraries read through getenv.
    return ::SetEnvironmentVariableW(n.c_str(), v.c_str()) && ::_wputenv_s(n.c_str(), v.c_str()) == 0;
}

}  // namespace tvx::platform
