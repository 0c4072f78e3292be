#include "panmask.h"

namespace tvx::collector {

namespace {

constexpr std::int64_t kMinPanNumber = 1'000'000'000'000;  // the smallest 13-digit number

}  // namespace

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
            keyHasPan = HasPanRun(it.key());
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
