#include "config/jsonconv.h"
#include "config/plat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

namespace tvx {

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12 because it indexes the table unchecked; Parse tests the month before calling
// this. February 2000 gives 29, February 1900 gives 28.
int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// std::tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 6 become July 2024.
// ToTimePoint applies the reverse offsets.
DateTime FromTm(const std::tm& t) {
    return DateTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

[[noreturn]] void BadDateTime(std::string_view text, const char* why) {
    throw JsonError(fmt::format(
        "Bad date-time '{}' ({}): expected the form %Y-%m-%dT%H:%M:%S, e.g. 2024-07-25T23:43:00",
        text, why));
}

// Writes a text value the way the wire wants it: ASCII only, short escapes
// for the usual controls, \uXXXX (lower-case hex) for everything else.
void WriteString(std::string& out, std::string_view s, const char* what) {
    // Plain printable ASCII (most keys, paths and statuses) needs no escaping.
    bool plain = true;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    if (!IsValidUtf8(s))
        throw JsonError(fmt::format(
            "{} {} is not JSON serializable (not valid UTF-8)", what,
            nlohmann::json(s).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)));
    out += nlohmann::json(s).dump(-1, ' ', true);
}

// `repair`: invalid UTF-8 in text values is replaced (ReplaceInvalidUtf8)
// instead of refused; keys and byte values are always checked.
template <class J>
void Write(std::string& out, const J& v, bool repair = false) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null:
            out += "null";
            break;
        case value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            break;
        case value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            break;
        case value_t::number_float: {
            double d = v.template get<double>();
            if (!std::isfinite(d)) throw JsonError(fmt::format("{} is not JSON serializable", d));
            out += J(d).dump();
            break;
        }
        case value_t::string: {
            const auto& text = v.template get_ref<const std::string&>();
            if (repair && !IsValidUtf8(text))
                WriteString(out, ReplaceInvalidUtf8(text), "text");
            else
                WriteString(out, text, "text");
            break;
        }
        case value_t::binary: {
            const auto& b = v.get_binary();
            WriteString(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                        "bytes");
            break;
        }
        case value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                Write(out, e, repair);
            }
            out += ']';
            break;
        }
        case value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                WriteString(out, it.key(), "key");
                out += ": ";
                Write(out, it.value(), repair);
            }
            out += '}';
            break;
        }
        case value_t::discarded:
            throw JsonError("discarded value is not JSON serializable");
    }
}

// Replaces every date-time marker below `j` by its canonical form. Walks with
// its own stack: a hostile text must not be able to exhaust the thread's.
void RestoreDateTimes(nlohmann::json& root) {
    std::vector<nlohmann::json*> todo{&root};
    while (!todo.empty()) {
        // The reference binds to the tree node, not to the stack slot, so it stays valid after
        // pop_back. Nodes are replaced in place and no container above them is resized, which
        // keeps the other stored pointers valid too.
        nlohmann::json& j = *todo.back();
        todo.pop_back();
        if (j.is_object()) {
            auto c = j.find(kDateTimeClassKey);
            if (c != j.end() && c->is_string() && *c == kDateTimeClassName) {
                // Parsing and formatting again both checks and normalises: a "val" of
                // "2024-7-5T1:2:3" becomes "2024-07-05T01:02:03", and any extra members of the
                // marker are dropped. A bad "val" throws out of the whole walk.
                j = DateTimeToJson(DateTimeFromJson(j));
                // The new marker holds only texts, so there is nothing below it to visit.
                continue;
            }
            for (auto& [k, v] : j.items())
                if (v.is_structured()) todo.push_back(&v);
        } else if (j.is_array()) {
            for (auto& e : j)
                if (e.is_structured()) todo.push_back(&e);
        }
    }
}

// Deepest nesting of arrays and objects in a JSON text (strings skipped).
size_t NestingDepth(std::string_view text) {
    // Only brackets are counted, not matched; a stray closer is ignored here and left for the
    // parser to reject. For [[1], {"a": "]"}] the depth goes 1, 2, 1, 2, 1, 0 and the result is 2,
    // as the bracket inside the string is skipped.
    size_t depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

DateTime DateTime::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

DateTime DateTime::FromTimePoint(std::chrono::system_clock::time_point tp) {
    std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
    std::tm tmv{};
    plat::LocalTime(t, tmv);
    return FromTm(tmv);
}

DateTime DateTime::Parse(std::string_view text) {
    // Fields: width limits as strptime takes them (year four digits, others one or two).
    struct Field {
        int minDigits, maxDigits;
        char sep;  // separator that follows, 0 at the end
    };
    static constexpr Field kFields[] = {{4, 4, '-'}, {1, 2, '-'}, {1, 2, 'T'},
                                        {1, 2, ':'}, {1, 2, ':'}, {1, 2, 0}};
    int vals[6] = {};
    size_t pos = 0;
    for (int f = 0; f < 6; ++f) {
        int n = 0, v = 0;
        while (pos < text.size() && n < kFields[f].maxDigits && text[pos] >= '0' &&
               text[pos] <= '9') {
            v = v * 10 + (text[pos] - '0');
            ++pos;
            ++n;
        }
        if (n < kFields[f].minDigits) BadDateTime(text, "digits missing");
        vals[f] = v;
        if (kFields[f].sep) {
            if (pos >= text.size() || text[pos] != kFields[f].sep)
                BadDateTime(text, "separator missing");
            ++pos;
        }
    }
    if (pos != text.size()) BadDateTime(text, "unexpected text at the end");
    DateTime dt{vals[0], vals[1], vals[2], vals[3], vals[4], vals[5]};
    if (dt.year < 1 || dt.month < 1 || dt.month > 12) BadDateTime(text, "month out of range");
    if (dt.day < 1 || dt.day > DaysInMonth(dt.year, dt.month))
        BadDateTime(text, "day out of range");
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) BadDateTime(text, "time out of range");
    return dt;
}

std::chrono::system_clock::time_point DateTime::ToTimePoint() const {
    std::tm tmv{};
    tmv.tm_year = year - 1900;
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    tmv.tm_sec = second;
    tmv.tm_isdst = -1;  // let the zone rules decide
    std::time_t t = std::mktime(&tmv);
    // The clock counts nanoseconds in 64 bits (years 1678 to 2262): dates
    // beyond are clamped a year inside, so later arithmetic cannot wrap.
    using namespace std::chrono;
    using tp = system_clock::time_point;
    constexpr auto kYear = hours(24 * 366);
    const auto hi = duration_cast<seconds>(tp::max().time_since_epoch() - kYear).count();
    const auto lo = duration_cast<seconds>(tp::min().time_since_epoch() + kYear).count();
    if (t == static_cast<std::time_t>(-1) && year > 1970) t = hi;
    if (t > hi) return tp::max() - kYear;
    if (t < lo) return tp::min() + kYear;
    return system_clock::from_time_t(t);
}

std::string DateTime::Format() const {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, hour, minute,
                       second);
}

nlohmann::json DateTimeToJson(const DateTime& dt) {
    return nlohmann::json{{kDateTimeClassKey, kDateTimeClassName}, {"val", dt.Format()}};
}

bool IsDateTimeJson(const nlohmann::json& j) {
    if (!j.is_object()) return false;
    auto c = j.find(kDateTimeClassKey);
    return c != j.end() && c->is_string() && *c == kDateTimeClassName;
}

DateTime DateTimeFromJson(const nlohmann::json& j) {
    if (!IsDateTimeJson(j))
        throw JsonError(
            fmt::format("Expected a date-time object ({{\"{}\": \"{}\", \"val\": ...}}), got {}",
                        kDateTimeClassKey, kDateTimeClassName,
                        j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)));
    auto v = j.find("val");
    if (v == j.end() || !v->is_string())
        throw JsonError("Date-time object has no text \"val\": " +
                        j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    return DateTime::Parse(v->get_ref<const std::string&>());
}

// These two are found by nlohmann through argument-dependent lookup, so they must stay in the
// namespace of DateTime.
void to_json(nlohmann::json& j, const DateTime& dt) { j = DateTimeToJson(dt); }
void from_json(const nlohmann::json& j, DateTime& dt) { dt = DateTimeFromJson(j); }

void json_append_string(std::string& out, std::string_view text) { WriteString(out, text, "text"); }

std::string json_dumps(const nlohmann::json& value) {
    std::string out;
    Write(out, value);
    return out;
}

std::string json_dumps_repaired(const nlohmann::json& value) {
    std::string out;
    Write(out, value, true);
    return out;
}

void json_append_repaired(std::string& out, const nlohmann::json& value) {
    Write(out, value, true);
}

std::string json_dumps(const nlohmann::ordered_json& value) {
    std::string out;
    Write(out, value);
    return out;
}

nlohmann::json json_loads(std::string_view text) {
    if (size_t d = NestingDepth(text); d > kMaxJsonDepth)
        throw JsonError(fmt::format(
            "JSON text nested {} levels deep (at most {} accepted), starting {}", d, kMaxJsonDepth,
            nlohmann::json(std::string(text.substr(0, 60)))
                .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)));
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        std::string head(text.substr(0, 60));
        throw JsonError(fmt::format(
            "Invalid JSON text starting {}: {}",
            nlohmann::json(head).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace),
            e.what()));
    }
    RestoreDateTimes(j);
    return j;
}

nlohmann::json JsonFromBytes(std::string_view bytes) {
    // Checked here because a json string accepts any bytes and would fail only later, when dumped.
    if (!IsValidUtf8(bytes))
        throw JsonError(fmt::format("bytes of length {} are not valid UTF-8 and have no JSON form",
                                    bytes.size()));
    return nlohmann::json(std::string(bytes));
}

bool JsonTruthy(const nlohmann::json& j) {
    using nlohmann::detail::value_t;
    switch (j.type()) {
        case value_t::null:
        case value_t::discarded:
            return false;
        case value_t::boolean:
            return j.get<bool>();
        case value_t::number_integer:
            return j.get<std::int64_t>() != 0;
        case value_t::number_unsigned:
            return j.get<std::uint64_t>() != 0;
        case value_t::number_float:
            // Negative zero is false, while NaN compares unequal to zero and so is true.
            return j.get<double>() != 0.0;
        case value_t::string:
            // Only emptiness counts, so the texts "0" and "false" are true.
            return !j.get_ref<const std::string&>().empty();
        case value_t::binary:
            return !j.get_binary().empty();
        case value_t::array:
        case value_t::object:
            return !j.empty();
    }
    return false;
}

}  // namespace tvx
