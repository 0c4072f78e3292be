// The driver's table policy: which tables of a database are scanned.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "cnc/jobtable.h"
#include "cnc/proccontrol.h"
#include "config/errors.h"
#include "config/fntrail.h"
#include "config/jsonconv.h"
#include "config/logging.h"
#include "config/prefreader.h"
#include "config/safetext.h"
#include "sqlscan/driver.h"
#include "sqlscan/driverhelpers.h"

namespace tvx::sqlscan {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Driver::PolicyFilterTableNames(const std::vector<std::string>& tableNames,
                                                        const std::string& dbName, bool filedb) {
    TVX_FN();
    auto lowerAll = [](std::vector<std::string> v) {
        for (auto& s : v) s = Lower(s);
        return v;
    };
    const auto bl = lowerAll(prefs::List(allCfg_, "sql_scanner", "bl_tables"));
    const auto blStarts = lowerAll(prefs::List(allCfg_, "sql_scanner", "bl_table_starts"));
    const auto only = lowerAll(prefs::List(allCfg_, "sql_scanner", "only_tables"));
    const auto onlyStarts = lowerAll(prefs::List(allCfg_, "sql_scanner", "only_table_starts"));
    auto startsWithAny = [](const std::string& l, const std::vector<std::string>& prefixes) {
        for (const auto& p : prefixes)
            if (l.rfind(p, 0) == 0) return true;
        return false;
    };

    const size_t before = tableNames.size();
    std::vector<std::string> out;
    for (const auto& t : tableNames) {
        const std::string l = Lower(t);
        if (std::find(bl.begin(), bl.end(), l) != bl.end()) {
            ReportTable(t, "tableskip", "bl_tables user denylist");
            continue;
        }
        if (startsWithAny(l, blStarts)) {
            ReportTable(t, "tableskip", "bl_table_starts user denylist");
            continue;
        }
        out.push_back(t);
    }
    const size_t afterBL = out.size();
    if (!only.empty() || !onlyStarts.empty()) {
        std::vector<std::string> kept;
        for (const auto& t : out) {
            const std::string l = Lower(t);
            if (std::find(only.begin(), only.end(), l) != only.end() ||
                startsWithAny(l, onlyStarts))
                kept.push_back(t);
            else
                ReportTable(t, "tableskip", "not in user allowlists");
        }
        out = std::move(kept);
    }
    const size_t afterONLY = out.size();
    if (!filedb)
        Message(fmt::format("Tablename filters '{}' -  before: {}  after BL_: {}  after ONLY_: {}",
                            dbName, before, afterBL, afterONLY),
                msglvl::DBG, "tablename_filters",
                json{{"before", before}, {"afterBL", afterBL}, {"afterONLY", afterONLY}}.dump());
    return out;
}

bool InStartsWiths(const std::string& name, const std::vector<std::string>& startsWiths) {
    const std::string l = Lower(name);
    for (const auto& p : startsWiths)
        if (l.rfind(Lower(p), 0) == 0) return true;
    return false;
}

}  // namespace tvx::sqlscan
