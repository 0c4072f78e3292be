// Text from outside (file and member names, mail subjects, table and column
// names, server fields) on its way to a log line or the console: control
// characters are escaped, so a name cannot forge a line or steer a terminal,
// and card numbers are masked, so none is ever written in full.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace tvx {

/// Masks every run of 13 or more digits (single blanks, dashes, '_' or NUL
/// may separate digits inside a run): digits after the sixth and before the
/// last four become '*'; separators and shorter runs stay.
std::string MaskPans(std::string_view text);
/// MaskPans in place; true when something was masked.
bool MaskPansInPlace(std::string& text);
/// True when the text holds a run MaskPans would mask.
bool HasPanRun(std::string_view text);

/// The text as it may be logged or printed: card numbers masked (first six
/// and last four digits kept), then backslash, line ends and tab written as
/// `\\`, `\n`, `\r`, `\t`, other control characters (C0, DEL, C1) and bytes
/// that are not UTF-8 as `\xHH`. Escaping is reversible; valid UTF-8 text
/// without controls comes out unchanged apart from the masking.
std::string SafeText(std::string_view text);

/// SafeText for a console line where backslashes are the name's own
/// (database instances such as HOST\SQLEXPRESS): they stay single; every
/// control character is still escaped.
std::string SafeDisplayText(std::string_view text);

/// The last guard of every log record, whatever its parts: card numbers
/// masked and control characters escaped as SafeText does, except that line
/// ends and tabs stay (traces span lines) and backslashes are left alone (so
/// text that went through SafeText is not escaped twice).
std::string SafeLogMessage(std::string_view message);

}  // namespace tvx
