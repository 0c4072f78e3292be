#include "panmask.h"

namespace tvx::collector {

namespace {

constexpr size_t kMinDigits = 13;  // shortest card number
constexpr size_t kKeepHead = 6;
constexpr size_t kKeepTail = 4;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Blanks and hyphens group digits; '_' and NUL sit between the digits of
// UTF-16 text shown byte by byte.
bool IsSep(char c) { return c == ' ' || c == '-' || c == '_' || c == '\0'; }

}  // namespace

std::string MaskPans(std::string_view text) {
    std::string out(text);
    size_t i = 0, n = out.size();
    while (i < n) {
        if (!IsDigit(out[i])) {
            ++i;
            continue;
        }
        // Extend the run: digits, with single separators between digits.
        size_t begin = i, end = i, digits = 0;
        while (end < n) {
            if (IsDigit(out[end])) {
                ++digits;
                ++end;
            } else if (IsSep(out[end]) && end + 1 < n && IsDigit(out[end + 1])) {
                ++end;
            } else {
                break;
            }
        }
        if (digits >= kMinDigits) {
            size_t seen = 0;
            for (size_t k = begin; k < end; ++k) {
                if (!IsDigit(out[k])) continue;
                if (seen >= kKeepHead && seen < digits - kKeepTail) out[k] = '*';
                ++seen;
            }
        }
        i = end;
    }
    return out;
}

nlohmann::json MaskPansInJson(const nlohmann::json& value) {
    if (value.is_string()) return MaskPans(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : value) out.push_back(MaskPansInJson(e));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[MaskPans(it.key())] = MaskPansInJson(it.value());
        return out;
    }
    if (value.is_number_integer() || value.is_number_unsigned()) {
        // A card number sent as a number is still a card number.
        std::string d = value.dump();
        std::string m = MaskPans(d);
        if (m != d) return m;
    }
    return value;
}

}  // namespace tvx::collector
