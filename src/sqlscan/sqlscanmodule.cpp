// The database job's task module, and the jobs of the database command words.
#include <fmt/format.h>
#include <sys/stat.h>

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

std::string StashedJobForTestCommand(const std::string& cmd, const std::vector<std::string>& argv) {
    const bool nameAfterOtherWord = argv.size() == 3 && argv[1] != cmd;
    if (argv.size() == 4 || nameAfterOtherWord)
        throw TvxError(
            "Sorry, connection strings cannot be specified on the command line\n"
            "Please edit the .cfg file then run db<command> <dbname>");
    const auto now = std::chrono::system_clock::now();
    json rec = {{"jid", "test_" + cmd},
                {"tmod", "chd_sql"},
                {"prefs", {{"sql_scanner", {{"topnrows", 100}}}}},
                {"parms", {{"cmdline", cmd}}},
                {"start", JobDateTimeJson(now - std::chrono::hours(24))},
                {"end", JobDateTimeJson(now + std::chrono::hours(24 * 7))}};
    if (argv.size() == 3) rec["test_db_name"] = argv[2];
    // Discovery looks for the word "write" among the words.
    if (cmd == "dbdiscover")
        rec["parms"]["argv"] = std::vector<std::string>(argv.begin() + 1, argv.end());
    return json_dumps(rec);
}

}  // namespace tvx::sqlscan
