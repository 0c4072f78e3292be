// Masking of card numbers before anything reaches the console or the results
// database: only the first six and the last four digits stay readable.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/safetext.h"

namespace tvx::collector {

// The agent's own mask: one rule for what counts as a card number.
using tvx::MaskPans;
using tvx::MaskPansInPlace;

/// MaskPans applied to every text (and object key) inside a JSON value.
nlohmann::json MaskPansInJson(const nlohmann::json& value);
/// The same, changing `value` itself (no copy of the record).
void MaskPansInJsonInPlace(nlohmann::json& value);

}  // namespace tvx::collector
