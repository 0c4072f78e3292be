// Number text of the legacy spreadsheet plugin.
#pragma once

#include <string>

namespace tvx {

/// The shortest decimal text that reads back to `v`, with ".0" after whole
/// numbers; exponent form ("1e+16", "1e-05") from 1e16 on and below 1e-4.
std::string FormatFloatShortest(double v);

}  // namespace tvx
