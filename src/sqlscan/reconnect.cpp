// The driver on a failed table: a connection error is retried after a reconnect.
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

bool Driver::ErrorLooksLikeCommsError(const std::string& stre) const {
    for (const auto& f : commsErrors_)
        if (stre.find(f) != std::string::npos) return true;
    return false;
}

bool Driver::HandleScanTableError(const std::exception& exc, Connector& scanner,
                                  const std::string& dbname, const std::string& table) {
    TVX_FN();
    const std::string stre = ErrorText(exc);
    if (!ErrorLooksLikeCommsError(stre)) {
        ReportTable(table, "fileerror", ReportText(stre), std::nullopt, ErrorTrace(exc));
        return true;
    }
    if (table == last_error_path_) {
        const std::string reason = "Two consecutive comms errors, skipping table";
        ReportTable(table, "fileerror", reason, std::nullopt, stre);
        Message(reason, msglvl::ERROR, "two_comms_errs", stre);
        return true;
    }
    last_error_path_ = table;
    const std::string path = dbname + "/" + table;
    Message("Comms error scanning " + path, msglvl::ERROR, "table_scan_comms_err", stre);
    double interval = opts_.timings.firstInterval;
    for (;;) {
        try {
            CloseConnection(scanner);
        } catch (const std::exception& e) {
            if (testing_)
                Out() << "Test Note: CloseConnection failed (but we dont really care): "
                      << ErrorText(e) << "\n";
        }
        interval = std::min(interval * 2, opts_.timings.maxInterval);
        retry_interval_ = interval;
        RowProgress(fmt::format("waiting {} to reconnect database {}",
                                static_cast<int64_t>(interval), path));
        const auto until = Clock::now() + std::chrono::duration<double>(interval);
        while (Clock::now() < until) {
            if (StopSet()) return true;
            std::this_thread::sleep_for(std::chrono::duration<double>(
                std::min(opts_.timings.pollPeriod,
                         std::chrono::duration<double>(until - Clock::now()).count())));
        }
        if (StopSet()) return true;
        RowProgress("retrying connection " + path);
        try {
            scanner.Connect();
            RowProgress("Scan " + path + " (retry scan)");
            return false;
        } catch (const std::exception& e) {
            Message("Comms error reconnecting table " + path, msglvl::ERROR, "table_reconnect_err",
                    ErrorText(e));
            if (testing_) Out() << "  exception calling connect\n" << ErrorTrace(e) << "\n";
        }
    }
}

}  // namespace tvx::sqlscan
