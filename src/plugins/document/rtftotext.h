// RTF to text: a single-pass tokenizer with a small group stack. Destination
// groups (font tables, pictures, fields' instructions, ...) are dropped, body
// text is kept, a few control words become their plain characters, escaped
// bytes and Unicode characters are resolved. No code-page conversion is done:
// the result is bytes, which callers reduce with AsciiSmash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "plugins/document/asciismash.h"

namespace tvx {

/// Converts a whole RTF document to the bytes of its visible text.
///
/// Throws TvxError when a "uc" or "u" control word without a numeric parameter
/// stands outside an ignorable group. An unbalanced closing brace does not
/// fail: everything after it is dropped (and noted in the log at debug level).
/// A Unicode escape whose code is outside 0..127 gives "#[code]#".
std::string rtf_to_text(std::string_view rtf);

/// True when `word` is one of the destination control words (exact, case kept).
bool IsRtfDestination(std::string_view word);

/// Number of destination control words known.
size_t RtfDestinationCount();

}  // namespace tvx
