// Byte filters that reduce converted document text to 7-bit text before it is
// scanned: shared by the RTF, office and mail plugins.
#pragma once

#include <string>
#include <string_view>

namespace tvx {

/// Same length; every byte of value 128 or more becomes '_', bytes 0-127 stay.
std::string AsciiSmash(std::string_view bytes);

/// The text reduction of the XML plugins: UTF-8 text encoded as Latin-1 with
/// the characters outside Latin-1 dropped, then AsciiSmash. ASCII survives,
/// other Latin-1 characters become '_', everything else vanishes. A byte that
/// is not part of valid UTF-8 counts as one character outside Latin-1.
std::string ReduceText(std::string_view utf8);

/// Appends ReduceText(utf8) to `out` (no intermediate string).
void AppendReducedText(std::string& out, std::string_view utf8);

}  // namespace tvx
