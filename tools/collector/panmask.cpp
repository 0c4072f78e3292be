#include "panmask.h"

namespace tvx::collector {

namespace {

constexpr size_t kMinDigits = 13;  // shortest card number
constexpr size_t kKeepHead = 6;
constexpr size_t kKeepTail = 4;
constexpr std::int64_t kMinPanNumber = 1'000'000'000'000;  // the smallest of kMinDigits digits

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Blanks and hyphens group digits; '_' and NUL sit between the digits of
// UTF-16 text shown byte by byte.
bool IsSep(char c) { return c == ' ' || c == '-' || c == '_' || c == '\0'; }

// Calls f(begin, end, digits) for each run of kMinDigits or more digits.
template <class F>
void ForEachPanRun(std::string_view s, F&& f) {
    size_t i = 0, n = s.size();
    while (i < n) {
        if (!IsDigit(s[i])) {
            ++i;
            continue;
        }
        // Extend the run: digits, with single separators between digits.
        size_t begin = i, end = i, digits = 0;
        while (end < n) {
            if (IsDigit(s[end])) {
                ++digits;
                ++end;
            } else if (IsSep(s[end]) && end + 1 < n && IsDigit(s[end + 1])) {
                ++end;
            } else {
                break;
            }
        }
        if (digits >= kMinDigits && !f(begin, end, digits)) return;
        i = end;
    }
}

bool HasPan(std::string_view s) {
    bool found = false;
    ForEachPanRun(s, [&](size_t, size_t, size_t) { return !(found = true); });
    return found;
}

}  // namespace

std::string MaskPans(std::string_view text) {
    std::string out(text);
    MaskPansInPlace(out);
    return out;
}

bool MaskPansInPlace(std::string& out) {
    bool changed = false;
    ForEachPanRun(out, [&](size_t begin, size_t end, size_t digits) {
        size_t seen = 0;
        for (size_t k = begin; k < end; ++k) {
            if (!IsDigit(out[k])) continue;
            if (seen >= kKeepHead && seen < digits - kKeepTail) out[k] = '*';
            ++seen;
        }
        changed = true;
        return true;
    });
    return changed;
}

nlohmann::json MaskPansInJson(const nlohmann::json& value) {
    nlohmann::json out = value;
    MaskPansInJsonInPlace(out);
    return out;
}

void MaskPansInJsonInPlace(nlohmann::json& value) {
    if (value.is_string()) {
        MaskPansInPlace(value.get_ref<std::string&>());
    } else if (value.is_array()) {
        for (auto& e : value) MaskPansInJsonInPlace(e);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) MaskPansInJsonInPlace(it.value());
        // Keys cannot change in place; an object with a card number in a key
        // (rare) is rebuilt.
        bool keyHasPan = false;
        for (auto it = value.begin(); it != value.end() && !keyHasPan; ++it)
            keyHasPan = HasPan(it.key());
        if (keyHasPan) {
            nlohmann::json out = nlohmann::json::object();
            for (auto it = value.begin(); it != value.end(); ++it)
                out[MaskPans(it.key())] = std::move(it.value());
            value = std::move(out);
        }
    } else if (value.is_number_unsigned()
                   ? value.get<std::uint64_t>() >= std::uint64_t(kMinPanNumber)
                   : value.is_number_integer() && (value.get<std::int64_t>() >= kMinPanNumber ||
                                                   value.get<std::int64_t>() <= -kMinPanNumber)) {
        // A card number sent as a number is still a card number (shorter
        // numbers cannot be one).
        std::string d = value.dump();
        if (MaskPansInPlace(d)) value = std::move(d);
    }
}

}  // namespace tvx::collector
