// Masking of card numbers before anything reaches the console or the results
// database: only the first six and the last four digits stay readable.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tvx::collector {

/// Masks every run of 13 or more digits (single blanks or dashes may separate
/// digits inside a run): digits after the sixth and before the last four
/// become '*'; separators and shorter runs stay.
std::string MaskPans(std::string_view text);

/// MaskPans in place; true when something was masked.
bool MaskPansInPlace(std::string& text);

/// MaskPans applied to every text (and object key) inside a JSON value.
nlohmann::json MaskPansInJson(const nlohmann::json& value);
/// The same, changing `value` itself (no copy of the record).
void MaskPansInJsonInPlace(nlohmann::json& value);

}  // namespace tvx::collector
