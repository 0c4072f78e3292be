// The configuration tree: section -> key -> value. Held as JSON so that it
// travels unchanged to child processes and merges with job preferences.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tvx {

using CfgTree = nlohmann::json;

/// Value of section/key converted to T, or `fallback` when the section or key
/// is missing, null, or of another type. For job parameters ("PARMS") and
/// values the program itself puts in the tree; settings are read through
/// prefs:: (config/prefreader.h), which checks them against their declaration.
template <class T>
T CfgGet(const CfgTree& cfg, const std::string& section, const std::string& key, T fallback) {
    if (!cfg.is_object()) return fallback;
    auto s = cfg.find(section);
    if (s == cfg.end() || !s->is_object()) return fallback;
    auto k = s->find(key);
    if (k == s->end() || k->is_null()) return fallback;
    try {
        return k->get<T>();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

/// Whether section/key is present (and not null).
inline bool CfgHas(const CfgTree& cfg, const std::string& section, const std::string& key) {
    if (!cfg.is_object()) return false;
    auto s = cfg.find(section);
    if (s == cfg.end() || !s->is_object()) return false;
    auto k = s->find(key);
    return k != s->end() && !k->is_null();
}

}  // namespace tvx
