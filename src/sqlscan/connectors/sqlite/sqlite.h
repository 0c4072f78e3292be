// The "sqlite" connector: an SQLite database file, opened read-only and
// immutable (no lock is taken, nothing is written, no journal is created).
#pragma once

#include <memory>
#include <string>

#include "sqlscan/connector.h"

namespace tvx::sqlscan {

/// The URI that opens `path` read-only and immutable ("file:...?mode=ro&immutable=1").
std::string SqliteReadOnlyUri(const std::string& path);

std::unique_ptr<Connector> MakeSqliteScanner(const Facilities& f, Instance inst);

}  // namespace tvx::sqlscan
