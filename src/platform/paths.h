// Paths are UTF-8 inside the agent and UTF-16 at the Windows boundary.
//
// Windows file names are sequences of 16-bit units that need not be valid
// UTF-16 (a lone surrogate is a legal name). Such units are carried through
// UTF-8 as their three-byte form (the generalised encoding known as WTF-8)
// so that a name read from the system goes back to the system unchanged.
// Invalid UTF-8 from elsewhere becomes U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tvx::platform {

/// UTF-16 of UTF-8 text (lone surrogates in their three-byte form kept).
std::u16string Utf16FromUtf8(std::string_view utf8);
/// UTF-8 of UTF-16 units; a lone surrogate is kept in its three-byte form.
std::string Utf8FromUtf16(std::u16string_view utf16);

#if defined(_WIN32)
std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);
#endif

/// A path as UTF-8 text, on every system (never the narrow code page).
std::string PathUtf8(const std::filesystem::path& p);
/// The path of UTF-8 text `utf8`.
std::filesystem::path PathFromUtf8(std::string_view utf8);

/// The form of Windows path `p` (UTF-8, either separator) that is free of
/// the 260-character limit: "\\?\C:\a\b" for a drive path, "\\?\UNC\srv\share\a"
/// for a share; separators become backslashes, "." parts go and ".." parts
/// take their parent away (the prefix turns off that processing in the system).
/// A path already in "\\?\" or "\\.\" form is returned as it is; a relative
/// path is returned with backslashes only, since it has no long form.
std::string LongPathText(std::string_view p);

#if defined(_WIN32)
/// LongPathText of the absolute form of `p`, in UTF-16, for the W calls.
std::wstring LongPath(const std::filesystem::path& p);
#endif

}  // namespace tvx::platform
