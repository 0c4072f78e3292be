// ASCII text helpers: digits, case folding and trimming.
#pragma once

#include <string>
#include <string_view>

namespace tvx {

/// Blank characters of the C locale's isspace.
inline constexpr std::string_view kWhitespace = " \t\r\n\f\v";

/// True for the bytes '0' to '9'.
constexpr bool IsAsciiDigit(int c) noexcept { return c >= '0' && c <= '9'; }

/// `s` with the ASCII letters A-Z in lower case; other bytes unchanged.
std::string Lower(std::string s);

/// `s` without the leading and trailing bytes found in `blanks`.
std::string Trim(std::string_view s, std::string_view blanks = kWhitespace);

}  // namespace tvx
