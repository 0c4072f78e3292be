// The JSON text form used on the wire and in job files.
//
// Writing: ASCII only (\uXXXX escapes, surrogate pairs beyond the BMP), ", "
// between items and ": " after keys, date-times as the DTFMT1 marker object,
// binary values as their UTF-8 text. Reading: every DTFMT1 marker object is
// checked and kept in its canonical form {"__$cls__": "DTFMT1", "val": ...};
// nlohmann::json has no date-time type, so the marker object IS the decoded
// date-time: IsDateTimeJson() recognises it, DateTimeFromJson() turns it into
// a DateTime, and `json j = dt;` / `j.get<DateTime>()` convert both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/limits.h"
#include "base/utf8.h"
#include "config/errors.h"

namespace tvx {

/// Bad JSON text, a value that has no JSON form, or a bad date-time.
class JsonError : public TvxError {
public:
    explicit JsonError(const std::string& message) : TvxError("JsonError", message, false) {}
};

/// A local date-time without time zone, to the second.
struct DateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    /// Current local time, fractions of a second dropped.
    static DateTime Now();
    /// Local time of a time point, fractions of a second dropped.
    static DateTime FromTimePoint(std::chrono::system_clock::time_point tp);
    /// Parses "%Y-%m-%dT%H:%M:%S"; throws JsonError when the text does not match.
    static DateTime Parse(std::string_view text);

    /// The time point of this local time (the system's time zone rules apply).
    std::chrono::system_clock::time_point ToTimePoint() const;
    /// "%Y-%m-%dT%H:%M:%S", for example 2024-07-25T23:43:00.
    std::string Format() const;

    auto operator<=>(const DateTime&) const = default;
};

inline constexpr const char* kDateTimeClassKey = "__$cls__";
inline constexpr const char* kDateTimeClassName = "DTFMT1";

/// The marker object of a date-time.
nlohmann::json DateTimeToJson(const DateTime& dt);
/// Whether `j` is a date-time marker object.
bool IsDateTimeJson(const nlohmann::json& j);
/// The date-time of a marker object; throws JsonError for anything else.
DateTime DateTimeFromJson(const nlohmann::json& j);

void to_json(nlohmann::json& j, const DateTime& dt);
void from_json(const nlohmann::json& j, DateTime& dt);

/// JSON text with the system's rules. Throws JsonError for a value that has no
/// JSON form (invalid UTF-8 in a text or binary value, NaN or infinity).
std::string json_dumps(const nlohmann::json& value);
std::string json_dumps(const nlohmann::ordered_json& value);
/// json_dumps, with invalid UTF-8 in text values replaced as
/// ReplaceInvalidUtf8 does (keys and byte values are still refused).
std::string json_dumps_repaired(const nlohmann::json& value);
/// json_dumps_repaired, appended to `out`.
void json_append_repaired(std::string& out, const nlohmann::json& value);
/// Appends `text` as a JSON string written as json_dumps writes it. Throws
/// JsonError when it is not valid UTF-8.
void json_append_string(std::string& out, std::string_view text);

/// Value of a JSON text; date-time markers are checked and made canonical.
/// Throws JsonError on invalid JSON, a date-time whose "val" does not match,
/// or nesting deeper than kMaxJsonDepth.
nlohmann::json json_loads(std::string_view text);

/// A bytes value as JSON: its UTF-8 text. Throws JsonError when not UTF-8.
nlohmann::json JsonFromBytes(std::string_view bytes);

/// Truthiness of a value as a dynamic language sees it: null, false, 0, ""
/// and empty arrays or objects are false.
bool JsonTruthy(const nlohmann::json& j);

/// A mapping with number keys as a JSON object whose keys are decimal texts
/// ({1: "x"} becomes {"1": "x"}).
template <class K, class V>
nlohmann::json JsonObjectFromMap(const std::map<K, V>& m) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : m) {
        if constexpr (std::is_integral_v<K>)
            out[std::to_string(k)] = v;
        else
            out[std::string(k)] = v;
    }
    return out;
}

}  // namespace tvx
