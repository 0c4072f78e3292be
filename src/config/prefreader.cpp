#include "config/prefreader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/text.h"
#include "config/errors.h"
#include "config/safetext.h"

namespace tvx::prefs {

namespace {

// Longest text a setting may hold; paths and patterns fit well inside.
constexpr size_t kMaxText = 4096;
// Sections only the configuration file may fill: what they name is loaded,
// opened or written by the agent itself.
constexpr std::string_view kFileSections[] = {"agent", "dirs", "db", "logging"};

const PrefRow& Declared(std::string_view section, std::string_view key) {
    const PrefRow* r = FindSetting(section, key);
    // A reader of an undeclared key is a fault of this program, not of the input.
    if (!r) throw std::logic_error(fmt::format("setting [{}] {} is not declared", section, key));
    return *r;
}

const CfgTree* Find(const CfgTree& cfg, std::string_view section, std::string_view key) {
    if (!cfg.is_object()) return nullptr;
    auto s = cfg.find(section);
    if (s == cfg.end() || !s->is_object()) return nullptr;
    auto k = s->find(key);
    if (k == s->end() || k->is_null()) return nullptr;
    return &*k;
}

// JSON text with control and non-ASCII characters escaped, card numbers
// masked as in every other text the agent shows.
std::string Escaped(const CfgTree& v) {
    return MaskPans(v.dump(-1, ' ', true, CfgTree::error_handler_t::replace));
}

std::string Shown(const CfgTree& v) {
    std::string t = Escaped(v);
    return t.size() > 60 ? t.substr(0, 57) + "..." : t;
}

// A name from outside, shown escaped as above.
std::string Name(std::string_view n) {
    std::string t = Escaped(CfgTree(std::string(n.substr(0, 80))));
    return t.substr(1, t.size() - 2);
}

std::vector<std::string> Choices(const PrefRow& row) {
    std::vector<std::string> out;
    if (row.choices.empty()) return out;
    for (const auto& c : CfgTree::parse(row.choices)) out.push_back(c.get<std::string>());
    return out;
}

std::string Number(double d) {
    return d == std::floor(d) && std::fabs(d) < 1e15 ? fmt::format("{}", static_cast<int64_t>(d))
                                                     : fmt::format("{}", d);
}

std::optional<double> AsNumber(const CfgTree& v);

[[noreturn]] void Bad(const PrefRow& row, std::string_view section, const CfgTree& v) {
    std::string want;
    const auto choices = Choices(row);
    const bool words = !choices.empty() && !AsNumber(CfgTree(choices.front()));
    if (row.type == "i" && !choices.empty() && !words)
        want = fmt::format("one of {}", fmt::join(choices, ", "));
    else if (row.type == "i" && words)
        want = fmt::format("a whole number from {} to {} or \"{}\"", Number(row.lo), Number(row.hi),
                           fmt::join(choices, "\", \""));
    else if (row.type == "i")
        want = fmt::format("a whole number from {} to {}", Number(row.lo), Number(row.hi));
    else if (row.type == "f")
        want = fmt::format("a number from {} to {}", Number(row.lo), Number(row.hi));
    else if (row.type == "s" && !choices.empty())
        want = fmt::format("one of \"{}\"", fmt::join(choices, "\", \""));
    else if (row.type == "s")
        want = fmt::format("a text of at most {} bytes", kMaxText);
    else if (row.type == "b")
        want = "true or false";
    else
        want = "a list of texts";
    throw ConfigError(fmt::format("Setting '{}' in section [{}] is {}: give {}", row.key, section,
                                  Shown(v), want));
}

// A number written as a number or as numeric text; nullopt otherwise.
std::optional<double> AsNumber(const CfgTree& v) {
    if (v.is_number()) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const std::string t = Trim(v.get_ref<const std::string&>(), " \t");
    if (t.empty() || t.size() > 64) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return d;
}

CfgTree CheckedInt(const PrefRow& row, std::string_view section, const CfgTree& v) {
    const auto choices = Choices(row);
    // On/off settings also take true and false.
    if (v.is_boolean() && choices.size() == 2 && choices[0] == "0" && choices[1] == "1")
        return int64_t{v.get<bool>() ? 1 : 0};
    // A word a number setting also takes ("auto"), as declared.
    if (v.is_string() && !AsNumber(v) &&
        std::find(choices.begin(), choices.end(), v.get<std::string>()) != choices.end())
        return v;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        // Compared as integers: a huge value never passes through a double.
        const int64_t i = v.get<int64_t>();
        if (static_cast<double>(i) >= row.lo && static_cast<double>(i) <= row.hi) return i;
        Bad(row, section, v);
    }
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(row.hi) && static_cast<double>(u) >= row.lo)
            return static_cast<int64_t>(u);
        Bad(row, section, v);
    }
    const auto d = AsNumber(v);
    // Finite, whole and inside the range before it is ever converted.
    if (!d || !std::isfinite(*d) || *d != std::floor(*d) || *d < row.lo || *d > row.hi)
        Bad(row, section, v);
    return static_cast<int64_t>(*d);
}

CfgTree CheckedList(const PrefRow& row, std::string_view section, const CfgTree& v) {
    CfgTree list = v;
    if (v.is_string()) {
        // A list may arrive as the JSON text of a list, or as one bare item.
        const std::string t = Trim(v.get_ref<const std::string&>(), " \t");
        if (t.empty()) return CfgTree::array();
        if (t.front() == '[') {
            list = CfgTree::parse(t, nullptr, false);
            if (list.is_discarded()) Bad(row, section, v);
        } else {
            list = CfgTree::array({t});
        }
    } else if (v.is_number_integer()) {
        list = CfgTree::array({v});
    }
    if (!list.is_array()) Bad(row, section, v);
    CfgTree out = CfgTree::array();
    for (const auto& item : list) {
        if (item.is_string() && item.get_ref<const std::string&>().size() <= kMaxText)
            out.push_back(item);
        else if (item.is_number_integer())
            out.push_back(item.dump());  // a BIN written as a number
        else
            Bad(row, section, v);
    }
    return out;
}

}  // namespace

CfgTree Checked(const PrefRow& row, std::string_view section, const CfgTree& v) {
    if (row.type == "i") return CheckedInt(row, section, v);
    if (row.type == "f") {
        const auto d = AsNumber(v);
        if (!d || !std::isfinite(*d) || *d < row.lo || *d > row.hi) Bad(row, section, v);
        return *d;
    }
    if (row.type == "b") {
        if (!v.is_boolean()) Bad(row, section, v);
        return v;
    }
    if (row.type == "l") return CheckedList(row, section, v);
    // "s"
    if (!v.is_string() || v.get_ref<const std::string&>().size() > kMaxText) Bad(row, section, v);
    const auto choices = Choices(row);
    if (choices.empty()) return v;
    // Exactly as declared: "all" is not "ALL".
    if (std::find(choices.begin(), choices.end(), v.get<std::string>()) != choices.end()) return v;
    Bad(row, section, v);
}

namespace {

CfgTree Value(const CfgTree& cfg, std::string_view section, std::string_view key) {
    const PrefRow& row = Declared(section, key);
    if (const CfgTree* v = Find(cfg, section, key)) return Checked(row, section, *v);
    std::string_view text = row.fallback.empty() ? row.defaultValue : row.fallback;
    if (row.type == "l" || row.type == "b") return CfgTree::parse(text);
    if (row.type == "s") return std::string(text);
    return Checked(row, section, std::string(text));
}

}  // namespace

bool Has(const CfgTree& cfg, std::string_view section, std::string_view key) {
    Declared(section, key);
    return Find(cfg, section, key) != nullptr;
}

int64_t Int(const CfgTree& cfg, std::string_view section, std::string_view key,
            std::optional<int64_t> fallback) {
    if (fallback && !Has(cfg, section, key)) return *fallback;
    return Value(cfg, section, key).get<int64_t>();
}

std::optional<int64_t> IntOrWord(const CfgTree& cfg, std::string_view section,
                                 std::string_view key) {
    const CfgTree v = Value(cfg, section, key);
    if (v.is_string()) return std::nullopt;
    return v.get<int64_t>();
}

double Float(const CfgTree& cfg, std::string_view section, std::string_view key,
             std::optional<double> fallback) {
    if (fallback && !Has(cfg, section, key)) return *fallback;
    return Value(cfg, section, key).get<double>();
}

std::string Text(const CfgTree& cfg, std::string_view section, std::string_view key,
                 std::optional<std::string> fallback) {
    if (fallback && !Has(cfg, section, key)) return *fallback;
    return Value(cfg, section, key).get<std::string>();
}

bool Flag(const CfgTree& cfg, std::string_view section, std::string_view key) {
    return Value(cfg, section, key).get<bool>();
}

std::vector<std::string> List(const CfgTree& cfg, std::string_view section,
                              std::string_view key) {
    return Value(cfg, section, key).get<std::vector<std::string>>();
}

CfgTree Under(std::string_view section, const CfgTree& keys) {
    CfgTree t = CfgTree::object();
    t[std::string(section)] = keys.is_object() ? keys : CfgTree::object();
    return t;
}

void CheckSettings(const CfgTree& cfg) {
    if (!cfg.is_object()) return;
    for (const auto& [section, keys] : cfg.items()) {
        if (!keys.is_object()) continue;
        for (const auto& [key, v] : keys.items())
            if (const PrefRow* row = FindSetting(section, key); row && !v.is_null())
                Checked(*row, section, v);
    }
    // A database entry's own keys override the database job's preferences.
    auto db = cfg.find("db");
    if (db == cfg.end() || !db->is_object()) return;
    for (const auto& [name, entry] : db->items()) {
        if (!entry.is_object()) continue;
        for (const auto& [key, v] : entry.items())
            if (const PrefRow* row = FindSetting("sql_scanner", key); row && !v.is_null()) try {
                    Checked(*row, "sql_scanner", v);
                } catch (const ConfigError& e) {
                    throw ConfigError(fmt::format("Database entry [db.{}]: {}", Name(name), e.what()));
                }
    }
}

CfgTree JobPrefs(const CfgTree& prefs, std::vector<std::string>* dropped) {
    CfgTree out = CfgTree::object();
    if (prefs.is_null()) return out;
    if (!prefs.is_object())
        throw ConfigError(fmt::format("The job's \"prefs\" is not a mapping of sections (got {})",
                                      prefs.type_name()));
    auto drop = [&](std::string line) {
        if (dropped) dropped->push_back(std::move(line));
    };
    const auto schema = PREFS_STRUCTURE();
    for (const auto& [section, keys] : prefs.items()) {
        if (!keys.is_object())
            throw ConfigError(fmt::format(
                "The job's \"prefs\": section '{}' is not a mapping of keys", section));
        const bool fileOnly = std::find(std::begin(kFileSections), std::end(kFileSections),
                                        section) != std::end(kFileSections);
        if (fileOnly && !keys.empty())
            throw ConfigError(fmt::format(
                "Job preference '{}' in section [{}] is refused: the agent takes its {} settings "
                "only from tarvexagent.cfg",
                Name(keys.begin().key()), section, section));
        const bool known =
            std::any_of(schema.begin(), schema.end(),
                        [&section = section](const PrefSection& s) { return s.name == section; });
        if (!known) {
            if (!keys.empty())
                drop(fmt::format("Job preference section [{}] is not known to this agent; its "
                                 "settings are ignored",
                                 Name(section)));
            continue;
        }
        CfgTree& dst = out[section];
        dst = CfgTree::object();
        for (const auto& [key, v] : keys.items()) {
            const PrefRow* row = FindSetting(section, key);
            if (!row) {
                drop(fmt::format("Job preference '{}' in section [{}] is not known to this "
                                 "agent; ignored",
                                 Name(key), section));
                continue;
            }
            if (row->setBy != SetBy::Job)
                throw ConfigError(fmt::format(
                    "Job preference '{}' in section [{}] is refused: it is taken only from "
                    "tarvexagent.cfg",
                    key, section));
            if (v.is_null()) continue;
            dst[key] = Checked(*row, section, v);
        }
    }
    return out;
}

}  // namespace tvx::prefs
