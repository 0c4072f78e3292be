// Function trails of a failure and of the current call chain, for logs and
// file names.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/errors.h"

namespace tvx {

/// (source file, function) pairs of a failure's trace, outermost first,
/// at most `limit` entries (no limit when `limit` is empty).
std::vector<std::pair<std::string, std::string>> FnTrail(const std::vector<FnFrame>& trace,
                                                         std::optional<size_t> limit = 30);

/// Function trail of the failure being handled: from the handling function
/// down to the raising one, at most 30 entries joined by " -> ".
/// Call only inside a catch block, passing the caught exception.
std::string ExcFnTrail(const std::exception& e);

/// File-name-safe name built from three functions of the current chain,
/// outermost first. callLevel 0 starts at the caller of Caller3AsFilename.
std::string Caller3AsFilename(int callLevel = 0);

}  // namespace tvx
