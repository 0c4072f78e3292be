// The one reader of settings: every value is read against its declaration in
// the preference schema or the agent's own settings (type, range, choices),
// and a value that breaks it is a ConfigError naming its section and key.
// A missing key gives the declared fallback, or the caller's where the
// reading component has its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/cfgtree.h"
#include "config/prefschema.h"

namespace tvx::prefs {

/// Whether `cfg` holds section/key (not null).
bool Has(const CfgTree& cfg, std::string_view section, std::string_view key);

int64_t Int(const CfgTree& cfg, std::string_view section, std::string_view key,
            std::optional<int64_t> fallback = std::nullopt);
/// A number setting that also takes the word declared as its choice ("auto"):
/// none when it holds the word.
std::optional<int64_t> IntOrWord(const CfgTree& cfg, std::string_view section,
                                 std::string_view key);
double Float(const CfgTree& cfg, std::string_view section, std::string_view key,
             std::optional<double> fallback = std::nullopt);
std::string Text(const CfgTree& cfg, std::string_view section, std::string_view key,
                 std::optional<std::string> fallback = std::nullopt);
bool Flag(const CfgTree& cfg, std::string_view section, std::string_view key);
std::vector<std::string> List(const CfgTree& cfg, std::string_view section,
                              std::string_view key);

/// A tree holding `keys` as section `section` (for reading one mapping, such
/// as a database entry's merged preferences, with the readers above).
CfgTree Under(std::string_view section, const CfgTree& keys);

/// `value` checked against `row` and brought to its plain form (a whole
/// number, a number, a text, a boolean or a list of texts); throws
/// ConfigError naming section and key.
CfgTree Checked(const PrefRow& row, std::string_view section, const CfgTree& value);

/// Checks every declared setting that `cfg` carries (the configuration
/// file at start-up), and the database-job preferences that `[db.<name>]`
/// entries override. Keys nobody declared are left alone.
void CheckSettings(const CfgTree& cfg);

/// What a job's preferences may set. Returns the preferences to lay over
/// the agent's configuration: declared job settings, checked. Keys of
/// sections or keys this agent does not know are left out, with a line in
/// `dropped` each. Throws ConfigError for a setting only the configuration
/// file may carry (sections agent, dirs, db, logging and the file-only keys)
/// and for a value that breaks its declaration.
CfgTree JobPrefs(const CfgTree& prefs, std::vector<std::string>* dropped);

}  // namespace tvx::prefs
