// The "postgresql" connector: a PostgreSQL server through libpq, in a
// read-only session, reading the information_schema catalogue. Results are
// read as COPY (...) TO STDOUT text, one row at a time, so a table of any size
// is read in bounded memory; a value that may be long is measured on the
// server, and one over max_value_bytes fails its table without being sent.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sqlscan/connector.h"

namespace tvx::sqlscan {

/// data_type values of information_schema.columns that never hold card data.
inline const std::vector<std::string> PG_TYPES_BLACKLIST = {
    "bit",  "bit varying", "varbit",  "boolean", "box",     "circle",   "line",
    "lseg", "path",        "point",   "polygon", "cidr",    "inet",     "macaddr",
    "date", "interval",    "integer", "int",     "int4",    "smallint", "int2",
    "real", "smallserial", "serial2", "serial",  "serial4", "time",     "timestamp"};
/// Character types whose declared length is tested.
inline const std::vector<std::string> PG_CHAR_TYPES = {"character varying", "varchar", "character",
                                                       "char", "text"};
/// Error fragments that mean the connection is lost.
inline const std::vector<std::string> PG_COMMS_ERRORS = {"server closed the connection",
                                                         "unexpectedly"};
/// Run after every connect: the session reads only.
inline constexpr const char* kPgReadOnlySession =
    "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY, ISOLATION LEVEL SERIALIZABLE, "
    "DEFERRABLE;";
/// connect_timeout (seconds) written into an entry's connect table that sets none,
/// so that a connection attempt never waits without bound.
inline constexpr int kPgDefaultConnectTimeout = 10;
/// TCP keepalive settings written into an entry's connect table that sets none.
inline const std::vector<std::pair<std::string, int>> kPgDefaultKeepalives = {
    {"keepalives_idle", 60}, {"keepalives_interval", 10}, {"keepalives_count", 6}};

/// The entry's connect table as libpq keyword/value pairs: texts as they
/// are, numbers in decimal, booleans as 1/0. Throws on any other value kind.
std::vector<std::pair<std::string, std::string>> PgConnectParams(const nlohmann::json& connect);

/// What the server's error says when a scan query met a value longer than
/// `max_value_bytes` (the value's length follows).
inline constexpr const char* kPgTooBig = "string or blob too big: ";

/// The column filter: true when a column of this catalogue description is a
/// value column (may hold a 13-character value).
bool PgValueColumn(const std::string& dataType, std::optional<int64_t> charMaxLen,
                   std::optional<int64_t> precision, std::optional<int64_t> radix);

std::unique_ptr<Connector> MakePostgresScanner(const Facilities& f, Instance inst);

}  // namespace tvx::sqlscan
