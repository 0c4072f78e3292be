// UTF-8 rules shared by every component. A character is one well-formed
// UTF-8 sequence (no overlong form, no surrogate, at most U+10FFFF); a byte
// that starts none counts as one character of its own, as it does once
// ReplaceInvalidUtf8 has turned it into U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tvx {

/// Length of the valid UTF-8 sequence at bytes[i] (i < size), or 0 when
/// none starts there.
size_t Utf8SeqLen(std::string_view bytes, size_t i);

/// Whether the bytes are valid UTF-8.
bool IsValidUtf8(std::string_view bytes);

/// `bytes` with every byte that starts no valid UTF-8 sequence replaced by
/// U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view bytes);

/// Number of characters of `text`.
size_t Utf8Length(std::string_view text);

/// Byte length of the first `n` characters of `s`; never cuts a sequence.
size_t Utf8PrefixSize(std::string_view s, size_t n);

/// The first `n` characters of `s`.
std::string Utf8Prefix(std::string_view s, size_t n);

}  // namespace tvx
