// The job preference reader: the input is a job record's "prefs" (JSON),
// checked and laid over the schema's sections as a job process does, then
// read the ways the scan code reads it: every schema preference by its type,
// the walk's lists and limits, and the text scanner's settings. Checked:
// building the configuration and every read fail only with ConfigError, and
// the recursion limit read is what the preference says when it is a whole
// number that fits.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "cnc/jobprocess.h"
#include "config/cfgtree.h"
#include "config/errors.h"
#include "config/jsonconv.h"
#include "config/prefreader.h"
#include "config/prefschema.h"
#include "fsscan/dirwalk.h"
#include "fuzzcommon.h"
#include "textscan/corvabinding.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json prefs;
    try {
        prefs = tvx::json_loads(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const tvx::TvxError&) {
        return 0;
    }
    tvx::CfgTree cfg;
    try {
        cfg = tvx::BuildJobConfig(json::object(), {{"jid", "J1"}, {"tmod", "chd_fs"}, {"prefs", prefs}},
                                  "J1", true, "fuzzhost");
    } catch (const tvx::ConfigError&) {
        return 0;
    }
    for (const auto& section : tvx::prefs::PREFS_STRUCTURE()) {
        const std::string name(section.name);
        for (const auto& row : section.rows) {
            try {
                if (row.type == "i") (void)tvx::prefs::Int(cfg, name, row.key);
                if (row.type == "f") (void)tvx::prefs::Float(cfg, name, row.key);
                if (row.type == "s") (void)tvx::prefs::Text(cfg, name, row.key);
                if (row.type == "l") (void)tvx::prefs::List(cfg, name, row.key);
            } catch (const tvx::ConfigError&) {
            }
        }
    }
    try {
        const auto walk = tvx::fsscan::WalkSettings::FromConfig(cfg);
        const json& v = cfg["fs_scanner"]["recurse_limit"];
        if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 1000000)
            fuzz::Check(walk.recurse_limit == v.get<int64_t>(), "recursion limit read wrongly");
    } catch (const tvx::ConfigError&) {
    }
    try {
        (void)tvx::SettingsFromConfig(cfg);
    } catch (const tvx::ConfigError&) {
    }
    return 0;
}
