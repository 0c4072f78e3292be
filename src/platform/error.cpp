#include "platform/error.h"

#include <cstring>
#include <type_traits>

namespace tvx::platform {

std::string ErrorText(int err) {
    char buf[256] = {};
#if defined(_WIN32)
    if (strerror_s(buf, sizeof buf, err) != 0) return "error " + std::to_string(err);
    return buf;
#else
    // The GNU strerror_r returns its text, the XSI one fills buf.
    auto r = strerror_r(err, buf, sizeof buf);
    if constexpr (std::is_same_v<decltype(r), char*>)
        return r;
    else
        return r == 0 ? std::string(buf) : "error " + std::to_string(err);
#endif
}

std::string SignalText(int sig) {
#if defined(_WIN32)
    (void)sig;
    return "";
#else
    const char* name = ::strsignal(sig);
    return name ? name : "";
#endif
}

void ThrowError(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

}  // namespace tvx::platform
