// The job record a database command of the command line runs as.
#include <chrono>

#include "cnc/jobtable.h"
#include "config/errors.h"
#include "config/jsonconv.h"
#include "sqlscan/driver.h"

namespace tvx::sqlscan {

using json = nlohmann::json;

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
