// An Access database file served to the scanning process as query results:
// the part of the Access connector that runs inside the contained converter
// process, with the file's ODBC driver.
//
// Requests (frames on `inFd`): kReqTables, kReqQuery (payload: the SQL).
// Each reply is a header record (per column: name, SQL type, size), the
// rows, then kFrameDone; or kFrameError with the driver's message. The
// first reply, to no request, says whether the file opened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

inline constexpr char kReqTables = 't';
inline constexpr char kReqQuery = 'q';
/// A record continues in the next kFrameReply frames until this one.
inline constexpr char kFrameRecordEnd = 'W';
/// The header of a result.
inline constexpr char kFrameHeader = 'H';

/// Fields of a record: per field one byte (1 = NULL), the length as 4 bytes
/// little-endian and the bytes.
void AppendField(std::string& rec, const std::string_view* value);
/// Splits a record back; false when it is malformed.
bool SplitFields(std::string_view rec, std::vector<std::string>& values, std::vector<char>& nulls);

/// Serves the file (descriptor given to the process as its input) with the
/// ODBC driver `driver` until `inFd` ends; `maxValueBytes` bounds a value.
int ServeAccess(const std::string& driver, int inFd, int outFd, int64_t maxValueBytes = 67108864);

}  // namespace tvx
