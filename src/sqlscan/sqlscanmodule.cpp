// The database job's task module, and the jobs of the database command words.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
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

namespace tvx::sqlscan {

using json = nlohmann::json;

bool SQLScanModule::Start(TaskArgs& a) {
    DriverOptions o;
    IpcEvent stop = a.stopEvent;
    o.stop = [stop] { return stop.IsSet(); };
    o.upQ = a.upQ;
    driver_ = std::make_unique<Driver>(a.allCfg, std::move(o));
    driver_->ConnectDatabases();
    return !driver_->StopSet();
}

void SQLScanModule::Run(TaskArgs&) {
    ran_ = true;
    driver_->Run();
}

bool SQLScanModule::Stop(TaskArgs&) {
    if (!driver_) return false;
    // A run closes its own senders; a start that went no further leaves them open.
    if (!ran_) try {
            driver_->CloseSenders();
        } catch (const std::exception&) {
        }
    return driver_->StopSet();
}

namespace {

// The database job, declared at start-up (this library is linked whole).
[[maybe_unused]] const bool kRegistered = [] {
    RegisterTaskModule("chd_sql", [] { return std::make_unique<SQLScanModule>(); });
    return true;
}();

}  // namespace

}  // namespace tvx::sqlscan
