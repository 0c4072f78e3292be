#include "platform/paths.h"

#include <windows.h>

namespace tvx::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring WideFromUtf8(std::string_view utf8) {
    const std::u16string u = Utf16FromUtf8(utf8);
    return std::wstring(u.begin(), u.end());
}

std::string Utf8FromWide(std::wstring_view wide) {
    return Utf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::string PathUtf8(const std::filesystem::path& p) { return Utf8FromWide(p.native()); }
std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(WideFromUtf8(utf8)); }

std::wstring LongPath(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) abs = p;
    return WideFromUtf8(LongPathText(PathUtf8(abs)));
}

}  // namespace tvx::platform
