// The "mysql" connector: MySQL and MariaDB servers through the MariaDB
// Connector/C. The session is read-only, rows are streamed one at a time
// (mysql_use_result) so a table of any size is read in bounded memory, and TLS
// is used whenever the server offers it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sqlscan/connectorregistry.h"

namespace tvx::sqlscan {

/// Types written without a size that may hold a card number.
inline const std::vector<std::string> MYSQL_OK_COL_TYPES = {"bigint", "numeric",    "decimal",
                                                            "char",   "varchar",    "tinytext",
                                                            "text",   "mediumtext", "longtext"};

/// The column type rule on a DESCRIBE type text (varchar(255), int(11) unsigned,
/// decimal(10,2), enum('a','b'), bigint, ...): split into runs of ASCII
/// letters and digits; with two or more runs the column is left out only when
/// the second run is a whole number below 13; with one run it is kept only
/// when that run (lower-cased) is in MYSQL_OK_COL_TYPES.
bool MysqlIsValueColumn(std::string_view type);

/// The connect arguments the connector takes (the keys of an entry's `connect`
/// table); any other key fails the connection.
const std::vector<std::string>& MysqlConnectKeys();

ConnectorFactory LoadMysqlConnector();

}  // namespace tvx::sqlscan
