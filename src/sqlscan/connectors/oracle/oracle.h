// The "oracle" connector: an Oracle database through the Oracle client
// library, loaded at run time. Tables are named owner.table; the objects of
// Oracle's own schema owners and the overflow segments of index-organised
// tables are left out; columns that cannot hold a card number are filtered by
// their catalogue type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sqlscan/connectors/oracle/ociclient.h"
#include "sqlscan/connectorregistry.h"

namespace tvx::sqlscan {

namespace oracle {

inline const std::vector<std::string> TYPES_BLACKLIST = {"DATE",
                                                         "BINARY_FLOAT",
                                                         "TIMESTAMP",
                                                         "TIMESTAMP WITH TIME ZONE",
                                                         "TIMESTAMP WITH LOCAL TIME ZONE",
                                                         "INTERVAL DAY TO SECOND",
                                                         "INTERVAL YEAR TO MONTH",
                                                         "ROWID",
                                                         "UROWID",
                                                         "BFILE"};

/// Schema owners that hold Oracle's own objects.
inline const std::vector<std::string> TABLE_OWNER_BLACKLIST = {
    "SYS",       "SYSTEM",  "CTXSYS",  "EXFSYS",    "WMSYS",
    "XDB",       "OUTLN",   "DBSNMP",  "APPQOSSYS", "GSMADMIN_INTERNAL",
    "AUDSYS",    "MDSYS",   "ORDDATA", "DVSYS",     "LBACSYS",
    "DBSFWUSER", "OJVMSYS", "OLAPSYS", "ORDSYS"};

inline const std::vector<std::string> CHAR_TYPES = {"CHAR", "VARCHAR2", "NCHAR", "NVARCHAR2"};

/// Error fragments that mean the session is lost.
inline const std::vector<std::string> COMMS_ERRORS = {"connection was closed",
                                                      "closed the connection"};

}  // namespace oracle

/// A connect descriptor from its parts: `host` (required), `port` (default
/// 1521), exactly one of `sid` and `service_name`, and optionally `protocol`
/// ("TCP" or "TCPS"), `server` ("DEDICATED", "SHARED" or "POOLED"),
/// `instance_name`, `region`, `sharding_key`, `super_sharding_key`. A part
/// that is not known, is empty, or holds descriptor syntax (parentheses, '=',
/// quotes, backslash, control characters) is rejected, so a value can never
/// add to or change the descriptor. Throws TvxError saying which part.
std::string MakeOracleConnectDescriptor(const nlohmann::json& parts);

/// Whether a column of this catalogue type (ALL_TAB_COLS data_type,
/// data_precision, char_length) is a value column.
bool OracleValueColumn(const std::string& dataType, std::optional<int64_t> dataPrecision,
                       std::optional<int64_t> charLength);

/// The text of a client error: the client's message, and for the errors that
/// mean the session is gone (end of file on the channel, killed session,
/// instance shut down, ...) "connection was closed by ORA-<code>: " in front,
/// so that the driver reconnects.
std::string OracleClientErrorText(int code, const std::string& message);

/// Loads a client library from a folder (or by the system search when the
/// folder is empty); throws with the loader's text.
using OracleClientLoader = std::function<std::shared_ptr<OracleClient>(const std::string& dir)>;

/// The connector over `direct` (the client used when the entry does not ask
/// for the Instant Client) and `instantLoader` (used at construction when
/// `use_instant_client` is exactly true).
ConnectorFactory OracleConnectorFactory(std::shared_ptr<OracleClient> direct,
                                        OracleClientLoader instantLoader);

/// The registry's loader: the client library found by the system loader's
/// search; throws with the loader's text when it is not there.
ConnectorFactory LoadOracleConnector();

}  // namespace tvx::sqlscan
