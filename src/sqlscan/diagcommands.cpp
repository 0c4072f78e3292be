// The driver's diagnostic commands: row counts and local database discovery.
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

void Driver::DoDBCounts() {
    TVX_FN();
    if (!testing_) throw TvxError("cant currently be called from the server");
    int64_t total = 0;
    for (auto& db : dbs_) {
        if (!db.scanner) {
            Out() << "Skipping db '" << SafeText(db.name) << "', had connect error\n";
            continue;
        }
        Out() << Hdr("Row counts for " + db.name + ":") << "\n";
        const auto t0 = Clock::now();
        auto counts = db.scanner->EstimateRowCounts();
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        if (counts) {
            for (const auto& [t, n] : *counts) {
                Out() << fmt::format("{:<30} : {}\n", SafeText(t), WithThousands(n));
                total += n;
            }
        } else {
            Out() << " - No information returned\n";
        }
        Out() << "\nTotal: " << WithThousands(total) << fmt::format("   (Took {:.3f})", took)
              << "\n";
    }
    Out() << std::flush;
    Progress("Counts complete", 100.0);
}

void Driver::DoDBDiscover() {
    TVX_FN();
    for (const auto& e : registry_.Entries()) {
        if (!e.available || !e.discovery) {
            if (testing_) Out() << "             - skipping " << e.name << "\n";
            continue;
        }
        const std::string txt = fmt::format("Discovering local databases, engine \"{}\"", e.name);
        Progress(txt);
        Message(txt, msglvl::INFO, "dbdiscover");
        LOG_DEBUG(DriverLog(), "{}", SafeText(txt));
        auto dbe = e.discovery(
            allCfg_, [this](const std::string& s) { Progress(s); }, opts_.out);
        if (testing_)
            CommandlineEnumDiscover(*dbe);
        else
            dbe->EnumAndUpdateConfig();
    }
    Progress("Discover complete", 100.0);
}

void Driver::CommandlineEnumDiscover(DbDiscovery& dbe) {
    TVX_FN();
    // The job of a command line carries its words after the program.
    bool write = false;
    for (const auto& w : TextList(parms_, "argv")) write = write || w == "write";
    const auto lines = write ? dbe.EnumAndUpdateConfig() : dbe.EnumReadOnly();
    for (const auto& l : lines) Out() << "    " << SafeDisplayText(l) << "\n";
    Out() << "\n" << std::flush;
}

}  // namespace tvx::sqlscan
