// Helpers the driver's files share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "config/logging.h"
#include "sqlscan/connector.h"

namespace tvx::sqlscan {

/// The driver's log ("sqlscan").
const logging::Logger& DriverLog();
/// `s` cut for a report, "..." marking the cut.
std::string ReportText(const std::string& s);
/// Python-like repr of a list of names: ['a', 'b'].
std::string ReprList(const std::vector<std::string>& v);
/// The text values of a setting that is one text or a list of texts.
std::vector<std::string> TextList(const nlohmann::json& prefs, const char* key);
/// True when `cols` holds `name`.
bool HasColumn(const std::vector<std::string>& cols, const char* name);
/// A digest of every column of the current row (NULL told apart from "").
uint64_t RowDigest(Cursor& cur, int ncols);

}  // namespace tvx::sqlscan
