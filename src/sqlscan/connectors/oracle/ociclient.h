// The few things the "oracle" connector needs from an Oracle Database
// client: connect with arguments, run a query, fetch rows as text, and an
// error text (every failure is thrown with the client's own text). The
// connector's behaviour lives in oracle.cpp; the real client
// (ociclient.cpp) is the client library loaded at run time, and tests give
// the connector a stand-in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sqlscan/connector.h"

namespace tvx::sqlscan {

/// Arguments of one connect call. `dsn` is a connect descriptor or an
/// easy-connect string, handed to the client as it stands.
struct OracleConnectArgs {
    std::string user;
    std::string password;
    std::string dsn;
};

/// One open session. Its cursors must be dropped before it is.
class OracleConnection {
public:
    virtual ~OracleConnection() = default;
    /// A cursor that runs queries only (anything but a query is refused); a
    /// value longer than `maxValueBytes` fails the row with an error.
    virtual std::unique_ptr<Cursor> OpenCursor(int64_t maxValueBytes) = 0;
};

class OracleClient {
public:
    virtual ~OracleClient() = default;
    /// Opens a session; throws with the client's error text.
    virtual std::unique_ptr<OracleConnection> Connect(const OracleConnectArgs& args) = 0;
};

/// Name of the client library.
inline constexpr const char* kOracleClientLibrary = "libclntsh.so";

/// The real client: the library loaded from `dir` when it is not empty, else
/// found by the system loader's own search. Throws with the loader's text
/// when the library or one of its entry points cannot be loaded. A library
/// once loaded stays loaded for the life of the process.
std::shared_ptr<OracleClient> LoadOracleClient(const std::string& dir);

}  // namespace tvx::sqlscan
