// The "sqlite" connector: an SQLite database file, opened read-only and
// immutable (no lock is taken, nothing is written, no journal is created).
#pragma once

#include <memory>
#include <string>

#include "sqlscan/connector.h"

namespace tvx::sqlscan {

/// Largest value (text or blob) one row may hand to the scan, in bytes, when
/// the preference `max_value_bytes` does not say otherwise. A larger value fails
/// the table with "string or blob too big" instead of being loaded whole.
inline constexpr int64_t kDefaultMaxValueBytes = 64LL * 1024 * 1024;

/// The URI that opens `path` read-only and immutable ("file:...?mode=ro&immutable=1").
std::string SqliteReadOnlyUri(const std::string& path);

std::unique_ptr<SQLScanner> MakeSqliteScanner(const Facilities& f, Instance inst);

}  // namespace tvx::sqlscan
