// The "access" connector (Access .mdb/.accdb files through ODBC).
#pragma once

#include <string>
#include <vector>

#include "sqlscan/connectorregistry.h"

namespace tvx::sqlscan {

/// Drivers tried in order: the Access drivers on Windows, mdbtools elsewhere.
std::vector<std::string> AccessDriverList();

/// The connector's factory; throws (unavailable) when no driver of the list
/// is installed.
ConnectorFactory LoadAccessConnector();

}  // namespace tvx::sqlscan
