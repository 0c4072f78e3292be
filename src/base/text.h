// ASCII text helpers: case folding and trimming.
#pragma once

#include <string>
#include <string_view>

namespace tvx {

/// Blank characters of the C locale's isspace.
inline constexpr std::string_view kWhitespace = " \t\r\n\f\v";

/// `s` with the ASCII letters A-Z in lower case; other bytes unchanged.
std::string Lower(std::string s);

/// `s` without the leading and trailing bytes found in `blanks`.
std::string Trim(std::string_view s, std::string_view blanks = kWhitespace);

}  // namespace tvx
